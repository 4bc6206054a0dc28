"""Virtual disks: the board's sector requests served from image files made by imgtool."""
import shutil
import subprocess

import pytest

from boardsim import disks
from framework import BASE_FLAGS, session, start_cordel

FORMAT = "coco_jvc_rsdos"
LINE = b"a line of text\n" * 20


def imgtool(*args):
    tool = shutil.which("imgtool")
    if tool is None:
        pytest.fail("imgtool (Debian mame-tools) is not installed")
    return subprocess.run([tool, *map(str, args)], check=True, capture_output=True, timeout=30).stdout


def make_disk(path, heads=1, put=None):
    """An RS-DOS image; put is (name on disk, host file) to copy into it."""
    imgtool("create", FORMAT, path, *(["--heads=2"] if heads == 2 else []))
    if put:
        imgtool("put", FORMAT, path, put[1], put[0])
    return path


def read_sector(path, track, head, sector, tmp_path):
    out = tmp_path / "sector.bin"
    imgtool("readsector", FORMAT, path, track, head, sector, out)
    return out.read_bytes()


def write_sector(path, track, head, sector, data, tmp_path):
    src = tmp_path / "sector.in"
    src.write_bytes(data)
    imgtool("writesector", FORMAT, path, track, head, sector, src)



def end(c, sim):
    sim.send_shutdown(0)
    assert c.wait() == 0, c.stderr.decode(errors="replace")


@pytest.fixture
def text_file(tmp_path):
    f = tmp_path / "notes.txt"
    f.write_bytes(LINE)
    return f


def test_direct_read_answers_the_sector_imgtool_reads(cordel_bin, insim, tmp_path, text_file):
    disk = make_disk(tmp_path / "d.dsk", put=("NOTES.TXT", text_file))
    sim = insim("tcp")
    c = session(cordel_bin, sim, "-n", f"-disks={disk}")
    sim.send(disks.C_DISK_READ, bytes.fromhex("00000134"))
    reply = sim.wait_for(disks.T_DISK_READ, timeout=10)
    assert reply[:7] == bytes.fromhex("adc48400000134")
    assert len(reply) == 263
    directory = read_sector(disk, 17, 0, 3, tmp_path)
    assert reply[7:] == directory
    assert directory.startswith(b"NOTES   TXT")
    end(c, sim)
    assert f'Mounted disk 0 on "{disk}"'.encode() in c.stderr


def test_double_sided_image_with_header_reads_and_writes_at_its_offsets(cordel_bin, insim, tmp_path, text_file):
    disk = make_disk(tmp_path / "ds.dsk", heads=2, put=("NOTES.TXT", text_file))
    size = disk.stat().st_size
    assert size % 256 == 2, "imgtool writes a 2-byte header for two sides"
    mark = bytes(range(256))
    write_sector(disk, 2, 1, 1, mark, tmp_path)      # LSN 90 of a double-sided disk
    write_sector(disk, 2, 0, 1, b"\x11" * 256, tmp_path)
    header = disk.read_bytes()[:2]
    sim = insim("tcp")
    c = session(cordel_bin, sim, "-n", f"-disks=D0:{disk}")
    assert disks.disk_read(sim, disks.floppy_request(0x41, 2, 1)) == mark
    assert disks.disk_read(sim, disks.floppy_request(0x01, 2, 1)) == b"\x11" * 256

    new = bytes(reversed(range(256)))
    disks.disk_write(sim, disks.floppy_request(0x41, 3, 18), new)
    # A read after the write is served after it: the request order is kept.
    assert disks.disk_read(sim, disks.floppy_request(0x41, 3, 18)) == new
    end(c, sim)
    assert read_sector(disk, 3, 1, 18, tmp_path) == new
    data = disk.read_bytes()
    assert (len(data), data[:2]) == (size, header)
    assert b"NOTES" in imgtool("dir", FORMAT, disk)
    assert f'Mounted disk 64 on "{disk}" (header of 2 bytes)'.encode() in c.stderr
    assert b"T_DISK_READ dev=64. latch=$41  track=2. sect=1.   lsn 90." in c.stderr


def test_written_directory_sector_is_what_imgtool_then_sees(cordel_bin, insim, tmp_path, text_file):
    disk = make_disk(tmp_path / "d.dsk", put=("NOTES.TXT", text_file))
    sim = insim("tcp")
    c = session(cordel_bin, sim, "-n", f"-disks=F0:{disk}")
    directory = disks.disk_read(sim, disks.floppy_request(0x01, 17, 3))
    renamed = b"RENAMED " + directory[8:]
    disks.disk_write(sim, disks.direct_request(64, 17 * 18 + 2), renamed)
    disks.disk_read(sim, disks.direct_request(64, 0))  # the write is done once this is answered
    end(c, sim)
    assert read_sector(disk, 17, 0, 3, tmp_path) == renamed
    listing = imgtool("dir", FORMAT, disk)
    assert b"RENAMED.TXT" in listing and b"NOTES" not in listing
    out = tmp_path / "back.txt"
    imgtool("get", FORMAT, disk, "RENAMED.TXT", out)
    assert out.read_bytes() == LINE
    assert b"C_DISK_WRITE num 40 lsn 134" in c.stderr


def test_dos_hack_redirects_exactly_the_first_eighteen_floppy_reads(cordel_bin, insim, tmp_path):
    boot = make_disk(tmp_path / "boot.dsk", heads=2)
    floppy = make_disk(tmp_path / "floppy.dsk")
    for i in range(18):
        lsn = 1224 + i
        write_sector(boot, lsn // 36, lsn % 36 // 18, lsn % 18 + 1, bytes([i + 1]) * 256, tmp_path)
    write_sector(floppy, 0, 0, 2, b"\xaa" * 256, tmp_path)
    sim = insim("tcp")
    c = session(cordel_bin, sim, "-n", f"-disks=H0:{boot},F0:{floppy}", "-dos_hack")
    for i in range(18):
        got = disks.disk_read(sim, disks.floppy_request(0x01, 0, 2))
        assert got == bytes([i + 1]) * 256, f"read {i}"
    assert disks.disk_read(sim, disks.floppy_request(0x01, 0, 2)) == b"\xaa" * 256
    end(c, sim)
    assert b"T_DISK_READ dev=0. DOS_HACK(17.)   lsn 1241." in c.stderr


def test_missing_drive_and_sector_zero_are_answered_not_fatal(cordel_bin, insim, tmp_path):
    disk = make_disk(tmp_path / "d.dsk")
    before = disk.read_bytes()
    sim = insim("tcp")
    c = session(cordel_bin, sim, "-n", f"-disks=F0:{disk}")
    zeros = bytes(256)
    for request in (disks.direct_request(5, 0), disks.direct_request(0x80, 0),
                    disks.floppy_request(0x02, 0, 1), disks.floppy_request(0x01, 3, 0)):
        assert disks.disk_read(sim, request) == zeros, request.hex()
    disks.disk_write(sim, disks.direct_request(5, 0), b"\x55" * 256)
    disks.disk_write(sim, disks.floppy_request(0x01, 3, 0), b"\x55" * 256)
    assert disks.disk_read(sim, disks.floppy_request(0x01, 17, 3)) == read_sector(disk, 17, 0, 3, tmp_path)
    end(c, sim)
    assert disk.read_bytes() == before
    for line in (b"EmulateDiskRead: no image for drive 128", b"EmulateDiskRead: no image for drive 65",
                 b"EmulateDiskRead: no sector 0 (dev=64. track=3.)",
                 b"EmulateDiskWrite: no image for drive 5; dropped",
                 b"EmulateDiskWrite: no sector 0 (dev=64. track=3.); dropped"):
        assert line in c.stderr


def test_fatal_disk_faults_end_with_status_13(cordel_bin, insim, tmp_path):
    missing = tmp_path / "none.dsk"
    c = start_cordel(cordel_bin, *BASE_FLAGS, "-n", f"-disks=,{missing}", "-wire", "tcp://127.0.0.1:1")
    assert c.wait() == 13
    assert f'PANIC: Cannot open disk 1 file "{missing}": open {missing}: no such file or directory'.encode() \
        in c.stdout
    assert not missing.exists()

    disk = make_disk(tmp_path / "d.dsk")
    sim = insim("tcp")
    c = session(cordel_bin, sim, "-n", f"-disks=F0:{disk}")
    sim.send(disks.C_DISK_READ, bytes.fromhex("6580010001"))
    assert c.wait() == 13
    assert b"PANIC: unknown EmulateDiskRead param 0 (want 0x66): 65 80 01 00 01" in c.stdout
