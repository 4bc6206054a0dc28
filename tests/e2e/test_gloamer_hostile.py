"""The adapter against what a hostile guest, a hostile TNFS server, odd files in its state directory or another
user's state directory hand it: each answer still comes, nothing outside the state directory is handed out or
written, and the board's shutdown is acted on."""
import json
import os
import pathlib
import stat
import time

import pytest

from boardsim.gloamer import read_gloamer, send_gloamer
from framework import scaled, session, wait_until
from framework.others import give_away
from test_gloamer import LOOPBACK_ENV, fuji, fuji_status, image, padded, read_sector, seed, start
from test_gloamer_tnfs import tnfs_peer

END_MARKER = b"\x7f\x7f"


def shut_down(c, sim):
    """The board's shutdown is acted on: cordel ends with its status."""
    sim.send_shutdown(0)
    assert c.wait(scaled(10)) == 0, c.stderr.decode(errors="replace")


def open_dir(sim, host_slot, path, pattern=""):
    fuji(sim, 0xF7, bytes([host_slot]) + padded(path + "\0" + pattern, 256))


def next_entry(sim, n=32):
    fuji(sim, 0xF6, bytes([n, 0]))
    fuji(sim, 0x01)
    return read_gloamer(sim, n)


def memory_kb(pid, field):
    """VmRSS (now) or VmHWM (the peak so far) of a process, in KiB."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise AssertionError(f"no {field} for {pid}")


@pytest.mark.serial
def test_a_pattern_of_many_stars_answers_at_once(cordel_bin, insim, tmp_path):
    state = tmp_path / "state"
    seed(state)
    (state / "sd" / ("a" * 60)).write_bytes(b"x")
    (state / "sd" / ("a" * 59 + "b")).write_bytes(b"x")
    sim = insim("tcp")
    c = start(cordel_bin, sim, state)
    assert fuji_status(sim) == 1  # the tunnel is up before the clock starts

    t0 = time.monotonic()
    open_dir(sim, 0, "/", "*a" * 14 + "*b")
    assert fuji_status(sim) == 1
    elapsed = time.monotonic() - t0
    assert elapsed < scaled(0.1), f"the listing took {elapsed:.3f} s"
    assert next_entry(sim, 64) == padded("a" * 59 + "b", 64)
    assert next_entry(sim)[:2] == END_MARKER
    shut_down(c, sim)


@pytest.mark.parametrize("listing,flags", [
    ("extended", ["--batch", "8"]),
    # Hidden names are dropped without asking for their details, and still count.
    ("basic", ["--no-opendirx", "--generate-prefix", "."]),
])
def test_a_tnfs_listing_without_end_is_cut_off(cordel_bin, insim, tmp_path, listing, flags):
    log = tmp_path / "tnfs.log"
    with tnfs_peer(tmp_path, "--generate", "-1", *flags) as port:
        c, sim = tnfs_session(cordel_bin, insim, tmp_path, port)
        before = memory_kb(c.proc.pid, "VmRSS")

        open_dir(sim, 1, "/")
        fuji(sim, 0x02)
        assert read_gloamer(sim, 1, timeout=scaled(60)) == bytes([144])
        c.wait_log('[gloamer] FUJI OpenDir hs=1 path="/" error: tnfs listing of "/" stopped after 65536 entries')
        grown_mb = (memory_kb(c.proc.pid, "VmHWM") - before) / 1024
        assert grown_mb < 48, f"cordel grew by {grown_mb:.0f} MB"
        fuji(sim, 0xF6, b"\x20\x00")
        assert fuji_status(sim) == 144, "no directory is left open"

        cmds = [json.loads(line)["cmd"] for line in log.read_text().splitlines()]
        assert cmds[-1] == 0x12, "the server's directory is closed"
        assert (0x10 in cmds) == (listing == "basic"), "a cut-off listing is not tried again another way"
        shut_down(c, sim)


def tnfs_session(cordel_bin, insim, tmp_path, port, mount_status=1):
    """cordel with host slot 1 on the peer at port, its mount answered with mount_status (1: mounted)."""
    state = tmp_path / "state"
    seed(state, host1=f"127.0.0.1:{port}")
    sim = insim("tcp")
    c = start(cordel_bin, sim, state)
    fuji(sim, 0xF9, b"\x01")
    assert fuji_status(sim) == mount_status
    return c, sim


# A guest speaks DriveWire one request at a time; one that runs past the 1 MiB the adapter may have
# waiting loses whole messages, said once, and the link goes on.
@pytest.mark.parametrize("queued,drops", [
    (b"\xE2\x02", []),
    (bytes(1100 * 1024), ["gloamer: 512 bytes from the board dropped: the adapter has 1048576 bytes not yet read"]),
], ids=["status-query", "overrun"])
def test_a_late_tnfs_peer_stalls_neither_the_console_nor_the_shutdown(cordel_bin, insim, tmp_path, queued, drops):
    log = tmp_path / "tnfs.log"
    with tnfs_peer(tmp_path, "--generate", "-1", "--batch", "8", "--readdirx-delay", "2") as port:
        c, sim = tnfs_session(cordel_bin, insim, tmp_path, port)
        open_dir(sim, 1, "/")
        wait_until(lambda: '"cmd": 24' in log.read_text(), what="the listing to be under way")
        # What the guest sends meanwhile (the status query, as right after the command) waits behind the listing.
        send_gloamer(sim, queued)
        sim.send_putchar("still here\r\n")
        c.wait_output(b"still here", timeout=4)
        sim.send_shutdown(0)
        assert c.wait(5) == 0, c.stderr.decode(errors="replace")
        assert b"target shutdown OK (0)" in c.stdout
        dropped = [line for line in c.stderr.decode(errors="replace").splitlines() if "from the board dropped" in line]
        assert dropped == drops


SECRET = b"TOPSECRET-outside-the-state-dir"
KEY = "appkey-1234-01-02"


def open_key(sim):
    fuji(sim, 0xDC, b"\x12\x34\x01\x02\x01\x00")


PLANTS = {
    "link": (lambda path, outside: os.symlink(outside, path), stat.S_ISLNK),
    "fifo": (lambda path, outside: os.mkfifo(path), stat.S_ISFIFO),
    "dir": (lambda path, outside: os.mkdir(path), stat.S_ISDIR),
}


@pytest.mark.parametrize("kind", sorted(PLANTS))
def test_an_app_key_is_only_ever_a_regular_file(cordel_bin, insim, tmp_path, kind):
    """Anything but a regular file at a key's name reads as an empty key, and is never written through."""
    state = tmp_path / "state"
    seed(state)
    (state / "appkeys").mkdir()
    outside = tmp_path / "secret.txt"
    outside.write_bytes(SECRET)
    key = state / "appkeys" / KEY
    plant, is_kind = PLANTS[kind]
    plant(key, outside)
    sim = insim("tcp")
    c = start(cordel_bin, sim, state)

    open_key(sim)
    fuji(sim, 0xDD)
    assert fuji_status(sim) == 1
    fuji(sim, 0x01)
    assert read_gloamer(sim, 66) == bytes(66)
    fuji(sim, 0xDD)
    assert fuji_status(sim) == 144, "the read closed the key"

    open_key(sim)
    fuji(sim, 0xDE, b"\x00\x05" + padded("EVIL!", 64))
    assert fuji_status(sim) == 144
    assert outside.read_bytes() == SECRET
    assert is_kind(os.lstat(key).st_mode)

    # A key of its own is still written and read back.
    fuji(sim, 0xDC, b"\x12\x34\x01\x03\x01\x00")
    fuji(sim, 0xDE, b"\x00\x03" + padded("abc", 64))
    assert fuji_status(sim) == 1
    fuji(sim, 0xDC, b"\x12\x34\x01\x03\x01\x00")
    fuji(sim, 0xDD)
    assert fuji_status(sim) == 1
    fuji(sim, 0x01)
    assert read_gloamer(sim, 66) == b"\x00\x03" + padded("abc", 64)
    shut_down(c, sim)


def make_special(kind, path):
    if kind == "fifo":
        os.mkfifo(path)
        return
    try:
        os.mknod(path, stat.S_IFCHR | 0o600, os.makedev(1, 5))  # /dev/zero's numbers
    except PermissionError:
        pytest.skip("making a device node needs root")


@pytest.mark.parametrize("kind", ["fifo", "device"])
def test_an_sd_image_that_is_not_a_regular_file_is_refused(cordel_bin, insim, tmp_path, kind):
    state = tmp_path / "state"
    seed(state, [(0, 1, "odd.dsk"), (0, 1, "good.dsk")])
    make_special(kind, state / "sd" / "odd.dsk")
    img = image(2)
    (state / "sd" / "good.dsk").write_bytes(img)
    sim = insim("tcp")
    c = start(cordel_bin, sim, state)

    fuji(sim, 0xF8, b"\x00\x00")
    assert fuji_status(sim) == 144
    c.wait_log(f'[gloamer] FUJI MountImage error: open {state}/sd/odd.dsk: not a regular file')
    assert read_sector(sim, 0, 0) == (bytes(256), 246), "the drive stays empty"
    fuji(sim, 0xF8, b"\x01\x00")
    assert fuji_status(sim) == 1
    assert read_sector(sim, 1, 1) == (img[256:], 0)
    shut_down(c, sim)


def sparse_record(path):
    path.write_text('{"ssid": "attic"}')
    os.truncate(path, 2 << 30)


@pytest.mark.parametrize("make,why", [
    (os.mkfifo, "not a regular file"),
    # Sized before it is read: neither its 2 GiB nor the time to read them.
    (sparse_record, "larger than 1048576 bytes"),
], ids=["fifo", "sparse-2GiB"])
def test_a_config_that_is_odd_or_too_large_counts_as_corrupt(cordel_bin, insim, tmp_path, make, why):
    state = tmp_path / "state"
    (state / "sd").mkdir(parents=True)
    make(state / "config.json")
    sim = insim("tcp")
    c = start(cordel_bin, sim, state)
    send_gloamer(sim, b"\xA5")
    assert read_gloamer(sim, 7) == b"FUJINET"
    c.wait_log(f'[gloamer] FUJI config "{state}/config.json" not used ({why}); using the defaults')
    peak_mb = memory_kb(c.proc.pid, "VmHWM") / 1024
    assert peak_mb < 256, f"cordel peaked at {peak_mb:.0f} MB"
    fuji(sim, 0xFE)
    fuji(sim, 0x01)
    assert read_gloamer(sim, 97) == padded("simulated", 97)

    fuji(sim, 0xFB, padded("cellar", 33) + padded("", 64))
    assert fuji_status(sim) == 1
    path = state / "config.json"
    wait_until(lambda: stat.S_ISREG(os.lstat(path).st_mode) and os.path.getsize(path) < 4096,
               what="the save to replace the file")
    assert json.loads(path.read_text())["ssid"] == "cellar"
    shut_down(c, sim)


@pytest.mark.parametrize("where", ["gloamer-dir", "pc-root"])
def test_another_users_state_directory_is_not_used(cordel_bin, insim, tmp_path, where):
    """Their directory, with their sd link to a private image of the user's: the adapter keeps its state in a
    private directory of its own for the session, and nothing reaches the image or their directory."""
    private = tmp_path / "private"
    private.mkdir(mode=0o700)
    img = image(2)
    (private / "disk.dsk").write_bytes(img)
    theirs = tmp_path / "theirs"
    state = theirs / "gloamer" if where == "pc-root" else theirs
    seed(state, [(0, 3, "disk.dsk")])
    (state / "sd").rmdir()
    os.symlink(private, state / "sd")
    planted = (state / "config.json").read_bytes()
    give_away(theirs)
    args = ["-gloamer-dir", str(state)] if where == "gloamer-dir" else ["-bind=", "-pc", str(theirs)]
    sim = insim("tcp")
    c = session(cordel_bin, sim, "-gloamer", "-gloamer-log", *args, base=where == "gloamer-dir", env=LOOPBACK_ENV)
    line = c.wait_log(f'gloamer: state directory "{state}" not used (')
    assert f"{theirs} is owned by another user); using " in line
    fresh = pathlib.Path(line.rsplit('"', 2)[1])

    fuji(sim, 0xD7)  # mount all: the slots are the fresh directory's, none
    assert fuji_status(sim) == 1
    fuji(sim, 0xE2, b"\x00\x00\x03" + padded("disk.dsk", 256))
    fuji(sim, 0xF8, b"\x00\x03")
    assert fuji_status(sim) == 144
    fuji(sim, 0xFB, padded("attic", 33) + padded("hunter2", 64))
    assert fuji_status(sim) == 1
    assert b"hunter2" in (fresh / "config.json").read_bytes()
    assert stat.S_IMODE(os.stat(fresh).st_mode) == 0o700
    shut_down(c, sim)

    assert (private / "disk.dsk").read_bytes() == img
    assert (state / "config.json").read_bytes() == planted
    assert sorted(p.name for p in state.iterdir()) == ["config.json", "sd"]
    assert not fresh.exists()  # the session's own, gone with it


def test_the_users_own_pc_root_holds_the_state_and_its_sd_link_is_served(cordel_bin, insim, tmp_path):
    images = tmp_path / "images"
    images.mkdir()
    img = image(2)
    (images / "disk.dsk").write_bytes(img)
    pc = tmp_path / "pc"
    state = pc / "gloamer"
    seed(state, [(0, 1, "disk.dsk")])
    (state / "sd").rmdir()
    os.symlink(images, state / "sd")
    sim = insim("tcp")
    c = session(cordel_bin, sim, "-bind=", "-pc", str(pc), "-gloamer", "-gloamer-log", base=False, env=LOOPBACK_ENV)
    fuji(sim, 0xF8, b"\x00\x01")
    assert fuji_status(sim) == 1
    assert read_sector(sim, 0, 1) == (img[256:512], 0)
    c.stop(stderr=None)
    assert b"not used" not in c.stderr
