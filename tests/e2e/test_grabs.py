"""RAM, cycle and screen grabs of the real binary against the simulated board; PNGs read back by Pillow."""
import os
import resource
import signal
import subprocess

import pytest
from PIL import Image

from framework import BASE_FLAGS, scaled

# The short reply limit only where a time-out is the outcome. It runs from the first request, which an exec:
# board still starting its interpreter on a busy machine answers late: hence not shorter than this.
SHORT = {"CORDEL_TEST_REPLY_TIMEOUT_MS": str(round(scaled(3) * 1000)), "PATH": "/usr/bin:/bin"}
PLAIN = {"PATH": "/usr/bin:/bin"}

PMODE_SET0 = [(50, 200, 50), (220, 220, 50), (50, 80, 220), (200, 50, 50)]
PMODE_SET1 = [(220, 220, 220), (50, 200, 200), (200, 50, 200), (220, 140, 40)]
HSCREEN_DEFAULT = [(50, 200, 50), (220, 220, 50), (50, 80, 220), (220, 50, 50), (240, 240, 240), (50, 200, 200),
                   (200, 50, 200), (240, 140, 40), (0, 0, 0), (50, 200, 50), (0, 0, 0), (240, 240, 240), (0, 0, 0),
                   (50, 200, 50), (0, 0, 0), (240, 140, 40)]


@pytest.fixture(params=["exec", "unix"])
def board(request, boardsim_exec, boardsim_factory):
    """board(*boardsim args) -> a wire: cordel's own exec: child, or a unix:// listener."""
    def start(*args):
        if request.param == "exec":
            return boardsim_exec(*args)[0]
        return boardsim_factory("unix", *args).wire
    return start


@pytest.fixture
def exec_board(boardsim_exec):
    return lambda *args: boardsim_exec(*args)[0]


def grab(cordel_bin, wire, *args, cwd, env=None):
    return subprocess.run([cordel_bin, *BASE_FLAGS, "-wire", wire, *args], cwd=cwd, capture_output=True,
                          timeout=60, env=env)


def pattern(n):
    return bytes((i * 7 + (i >> 8)) & 0xFF for i in range(n))


def ram_file(tmp_path, data, name="ram.img"):
    path = tmp_path / name
    path.write_bytes(data)
    return str(path)


def colours(png):
    """The RGB colours and the alpha values a PNG holds."""
    img = Image.open(png)
    assert img.mode == "RGBA"
    used = [c for _, c in img.getcolors(1 << 20)]
    return {c[:3] for c in used}, {c[3] for c in used}


# -- RAM grabs

def test_ram_grab_saves_the_whole_image(cordel_bin, board, tmp_path):
    image = pattern(128 * 1024)
    wire = board("--ram-image", ram_file(tmp_path, image))
    r = grab(cordel_bin, wire, "-just-get-ram=r.bin", cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    assert r.stdout == (b"just-get-ram: reading 131072 bytes in 256-byte chunks...\n"
                        b"just-get-ram: OK (saved 131072 bytes to r.bin)\n")
    assert subprocess.run(["cmp", str(tmp_path / "r.bin"), str(tmp_path / "ram.img")]).returncode == 0


@pytest.mark.parametrize("image_size, reported, saved", [
    (65536, 131072, 131072),   # replies stop early: the rest stays zero
    (65536, 0, 65536),         # no Size: 64K
    (4096, -5, 65536),
])
def test_ram_grab_takes_its_size_from_the_first_reply(cordel_bin, exec_board, tmp_path, image_size, reported, saved):
    image = pattern(image_size)
    wire = exec_board("--ram-image", ram_file(tmp_path, image), "--ram-size", str(reported))
    r = grab(cordel_bin, wire, "-just-get-ram", "r.bin", cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines()[0] == f"just-get-ram: reading {saved} bytes in 256-byte chunks...".encode()
    assert (tmp_path / "r.bin").read_bytes() == image + bytes(saved - image_size)


@pytest.mark.parametrize("sim_args, target, stderr", [
    (["--ram-size", str(16 << 20 | 1)], "r.bin", b"just-get-ram: FAIL: board reports 16777217 bytes of RAM\n"),
    (["--refuse", "get-ram:4:bus fault"], "r.bin", b"just-get-ram: FAIL at offset 0x0000: status=4 bus fault\n"),
    (["--no-reply", "get-ram"], "r.bin",
     b"just-get-ram: FAIL at offset 0x0000: RodeROV timeout: method=get-ram serial=1\n"),
    ([], "nodir/r.bin", b"just-get-ram: FAIL writing nodir/r.bin: open nodir/r.bin: No such file or directory\n"),
    ([], "adir", b"just-get-ram: FAIL writing adir: open adir: Is a directory\n"),
])
def test_ram_grab_failures_leave_the_target_alone(cordel_bin, exec_board, tmp_path, sim_args, target, stderr):
    (tmp_path / "r.bin").write_bytes(b"earlier grab")
    (tmp_path / "adir").mkdir()
    r = grab(cordel_bin, exec_board(*sim_args), "-just-get-ram", target, cwd=tmp_path,
             env=SHORT if b"RodeROV timeout" in stderr else PLAIN)
    assert (r.returncode, r.stderr) == (1, stderr)
    assert (tmp_path / "r.bin").read_bytes() == b"earlier grab"
    assert sorted(os.listdir(tmp_path)) == ["adir", "boardsim-exec.log", "r.bin"]


def small_files():
    # Writes past 1000 bytes fail (EFBIG) instead of killing the writer.
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (1000, 1000))


@pytest.mark.parametrize("mode, stderr", [
    ("-just-get-ram=r.bin", b"just-get-ram: FAIL writing r.bin: write r.bin: File too large\n"),
    ("-just-get-pmode=4,1,1,r.bin", b"just-get-pmode: cannot encode png: write r.bin: File too large\n"),
], ids=["ram", "pmode"])
@pytest.mark.parametrize("earlier", [False, True], ids=["new file", "earlier file"])
def test_a_write_failing_part_way_is_a_failure_and_leaves_no_other_file(cordel_bin, boardsim_factory, tmp_path, mode,
                                                                       stderr, earlier):
    """A new file is made beside its name and never shows up half written; an earlier one is written in place,
    as the shell's ">" would write it, so it is the same file still, and the failure is said."""
    target = tmp_path / "r.bin"
    if earlier:
        target.write_bytes(b"earlier grab")
        inode = target.stat().st_ino
    wire = boardsim_factory("unix", "--ram", ram_file(tmp_path, pattern(65536))).wire
    r = subprocess.run([cordel_bin, *BASE_FLAGS, "-wire", wire, mode], cwd=tmp_path, capture_output=True, timeout=60,
                       preexec_fn=small_files)
    assert (r.returncode, r.stderr) == (1, stderr)
    assert b"OK" not in r.stdout
    if earlier:
        assert target.stat().st_ino == inode
        assert sorted(os.listdir(tmp_path)) == ["r.bin", "ram.img"]
    else:
        assert sorted(os.listdir(tmp_path)) == ["ram.img"]


# -- cycle grabs

CYCLES_10 = "04000113" "ff0e8e00" "abcd"   # a read, a write, and two bytes of a record cut short
CYCLE_LINES = b"LAST 2 BUS CYCLES:\n  [  0] R $0400 -> $01\n  [  1] W $FF0E -> $8E\n"


@pytest.mark.parametrize("sim_args, status, stdout, stderr", [
    (["--status-text", "run 6309 1.79MHz"], 0, b"STATUS: run 6309 1.79MHz\n" + CYCLE_LINES, b""),
    (["--refuse", "get-status:1:unknown method"], 0, CYCLE_LINES, b""),
    (["--no-reply", "get-status"], 0, CYCLE_LINES,
     b"get-status err: RodeROV timeout: method=get-status serial=1\n"),
    (["--refuse", "get-cycles:3:trace off"], 1, b"STATUS: boardsim: running\n",
     b"just-get-cycles: FAIL: status=3 trace off\n"),
    (["--no-reply", "get-cycles"], 1, b"STATUS: boardsim: running\n",
     b"just-get-cycles: FAIL: RodeROV timeout: method=get-cycles serial=2\n"),
])
def test_cycle_grab(cordel_bin, board, tmp_path, sim_args, status, stdout, stderr):
    r = grab(cordel_bin, board("--cycles", CYCLES_10, *sim_args), "-just-get-cycles", cwd=tmp_path,
             env=SHORT if b"RodeROV timeout" in stderr else PLAIN)
    assert (r.returncode, r.stdout, r.stderr) == (status, stdout, stderr)


# -- text grabs

def text_ram(tmp_path):
    ram = bytearray(b"\x60" * 65536)                      # VDG blanks
    ram[0x400:0x405] = b"\x48\x45\x4c\x4c\x4f"            # HELLO
    ram[0x420:0x423] = b"\x01\x02\x8f"                    # inverse A, B, a semigraphics block
    ram[0x600:0x602] = b"\x4f\x4b"                        # OK at $600
    ram[0xFFFE:] = b"\x4f\x4b"                            # and at the very end
    return ram_file(tmp_path, bytes(ram))


@pytest.mark.parametrize("value, lines", [
    ("", [b"HELLO" + b" " * 27, b"AB#" + b" " * 29] + [b" " * 32] * 14),
    ("zz,8,2", [b"HELLO" + b" " * 27, b"AB#" + b" " * 29] + [b" " * 32] * 14),   # width and height ignored
    ("$600,4,2", [b"OK  ", b"    "]),
    ("65534,3,2", [b"OK ", b"   "]),                  # the data ends after 2 bytes: blanks
])
def test_text_grab(cordel_bin, board, tmp_path, value, lines):
    r = grab(cordel_bin, board("--ram", text_ram(tmp_path)), "-just-get-text=" + value, cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    want = [line.ljust(len(lines[0])) for line in lines]
    assert r.stdout.split(b"\n") == want + [b""]


def test_text_grab_refuses_a_screen_beyond_what_a_request_can_name(cordel_bin, exec_board, tmp_path):
    r = grab(cordel_bin, exec_board(), "-just-get-text=0,65536,32768", cwd=tmp_path)
    assert (r.returncode, r.stdout) == (1, b"")
    assert r.stderr == b"just-get-text: FAIL: 65536x32768 characters at address 0 is out of range\n"


@pytest.mark.parametrize("sig, status, stderr", [
    (signal.SIGINT, -signal.SIGINT, b"\n[SIGINT]\nInterrupted by SIGINT (^C); cordel exiting.\n"),
    (signal.SIGTERM, -signal.SIGTERM, b"\n[SIGTERM]\nTerminated by SIGTERM; cordel exiting.\n"),
], ids=["SIGINT", "SIGTERM"])
def test_a_signal_during_a_text_grab_leaves_standard_output_to_the_text(cordel_bin, boardsim_factory, tmp_path, sig,
                                                                         status, stderr):
    sim = boardsim_factory("unix", "--no-reply", "get-ram")
    c = subprocess.Popen([cordel_bin, *BASE_FLAGS, "-wire", sim.wire, "-just-get-text="], cwd=tmp_path,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        sim.wait_log(lambda line: line.startswith("noreply get-ram"), timeout=30)
        c.send_signal(sig)
        stdout, err = c.communicate(timeout=scaled(30))
    finally:
        if c.poll() is None:
            c.kill()
            c.wait()
    assert (c.returncode, stdout, err) == (status, b"", stderr)


# -- PMODE grabs

def pmode3_picture():
    """128x192 at 2 bits per pixel: four colour bands, a diagonal of colour 3 and a frame of colour 1."""
    rows = []
    for y in range(192):
        px = [min(x // 32, 3) for x in range(128)]
        if y % 48 < 2:
            px = [1] * 128
        for d in range(-1, 2):
            if 0 <= (y * 2 // 3) + d < 128:
                px[(y * 2 // 3) + d] = 3
        rows.append(bytes(px[i] << 6 | px[i + 1] << 4 | px[i + 2] << 2 | px[i + 3] for i in range(0, 128, 4)))
    return b"".join(rows), rows


def test_pmode3_page2_uses_colour_set_1(cordel_bin, board, tmp_path):
    picture, _ = pmode3_picture()
    ram = bytearray(65536)
    ram[3072:3072 + len(picture)] = picture
    r = grab(cordel_bin, board("--ram", ram_file(tmp_path, bytes(ram))), "-just-get-pmode=3,2", cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    assert r.stdout == b"just-get-pmode: OK (saved 128x192 PMODE 3 PNG to pmode3.png from 0x0C00, colorset=1)\n"
    img = Image.open(tmp_path / "pmode3.png")
    assert img.size == (128, 192)
    rgb, alpha = colours(tmp_path / "pmode3.png")
    assert rgb == set(PMODE_SET1) and alpha == {255}
    px = img.convert("RGB").load()
    assert [px[x, 10] for x in (0, 40, 70, 100)] == PMODE_SET1     # the bands, leftmost pixel in the high bits
    assert px[64, 0] == PMODE_SET1[1] and px[20, 30] == PMODE_SET1[3]


def test_pmode_blank_page_is_read_again_in_the_other_bank(cordel_bin, exec_board, tmp_path):
    ram = bytearray(131072)
    ram[65536 + 3072] = 0b10000001                     # PMODE 4: the first and eighth pixel set
    wire = exec_board("--ram-image", ram_file(tmp_path, bytes(ram)))
    r = grab(cordel_bin, wire, "-just-get-pmode=4,2,0,grab.png", cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    assert r.stdout == b"just-get-pmode: OK (saved 256x192 PMODE 4 PNG to grab.png from 0x10C00, colorset=0)\n"
    px = Image.open(tmp_path / "grab.png").convert("RGB").load()
    assert [px[x, 0] for x in range(9)] == [PMODE_SET0[0]] + [(0, 0, 0)] * 6 + [PMODE_SET0[0], (0, 0, 0)]


def test_pmode_page_blank_in_both_banks_keeps_the_first_address(cordel_bin, exec_board, tmp_path):
    r = grab(cordel_bin, exec_board("--ram-image", ram_file(tmp_path, bytes(131072))), "-just-get-pmode=0",
             cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    assert r.stdout == b"just-get-pmode: OK (saved 128x96 PMODE 0 PNG to pmode0.png from 0x0600, colorset=1)\n"
    assert colours(tmp_path / "pmode0.png")[0] == {(0, 0, 0)}


@pytest.mark.parametrize("sim_args, value, stderr", [
    (["--refuse", "get-ram:2:busy"], "3", b"just-get-pmode: FAIL at offset 0x0600: status=2 busy\n"),
    ([], "3,1,1,nodir/x.png", b"just-get-pmode: cannot create nodir/x.png: open nodir/x.png: No such file or directory\n"),
    ([], "3,99999999999", b"just-get-pmode: FAIL: 6144 bytes at address 99999999999 is out of range\n"),
])
def test_pmode_failures(cordel_bin, exec_board, tmp_path, sim_args, value, stderr):
    r = grab(cordel_bin, exec_board(*sim_args), "-just-get-pmode=" + value, cwd=tmp_path)
    assert (r.returncode, r.stdout, r.stderr) == (1, b"", stderr)
    assert [f for f in os.listdir(tmp_path) if f != "boardsim-exec.log"] == []


# -- HSCREEN grabs

def hscreen2_picture():
    """320x192 at 4 bits per pixel: sixteen bars of 20 pixels, one per palette entry, and a white stripe."""
    rows = []
    for y in range(192):
        px = [x // 20 for x in range(320)]
        if 90 <= y < 100:
            px = [4] * 320
        rows.append(bytes(px[i] << 4 | px[i + 1] for i in range(0, 320, 2)))
    return b"".join(rows)


def test_hscreen2_uses_the_palette_registers(cordel_bin, board, tmp_path):
    ram = bytearray(65536)
    picture = hscreen2_picture()
    ram[:len(picture)] = picture
    regs = [0, 7, 9, 11, 18, 27, 36, 38, 63, 0x40 | 7, 0xC0 | 18, 45, 54, 31, 0, 0xFF]
    ram[0xFFB0:0xFFC0] = bytes(regs)
    r = grab(cordel_bin, board("--ram", ram_file(tmp_path, bytes(ram))), "-just-get-hscreen=2", cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    assert r.stdout == b"just-get-hscreen: OK (saved 320x192 HSCREEN 2 PNG to hscreen2.png)\n"
    img = Image.open(tmp_path / "hscreen2.png").convert("RGB")
    assert img.size == (320, 192)
    bars = [img.getpixel((i * 20 + 10, 10)) for i in range(16)]
    # Only the low six bits of a register name a colour.
    assert bars[9] == bars[1] and bars[10] == bars[4] and bars[15] == bars[8] == (240, 240, 240)
    assert bars[0] == bars[14] == (0, 0, 0) and len(set(bars)) == 9
    assert img.getpixel((10, 95)) == bars[4]


@pytest.mark.parametrize("value, file, size", [
    ("3", "hscreen3.png", (640, 192)),
    ("3,", "hscreen2.png", (640, 192)),
    ("7", "7", (320, 192)),
    ("", "hscreen2.png", (320, 192)),
    ("1, one.png ", "one.png", (320, 192)),
])
def test_hscreen_modes_and_files_with_the_default_palette(cordel_bin, exec_board, tmp_path, value, file, size):
    # A 32K board: the palette registers at $FFB0 cannot be read, so the default palette draws.
    ram = bytes([0b01010101, 0b11110000] * 16384)
    r = grab(cordel_bin, exec_board("--ram-image", ram_file(tmp_path, ram)), "-just-get-hscreen=" + value,
             cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    mode = {"3": 3, "3,": 3, "1, one.png ": 1}.get(value, 2)
    assert r.stdout == f"just-get-hscreen: OK (saved {size[0]}x192 HSCREEN {mode} PNG to {file})\n".encode()
    img = Image.open(tmp_path / file)
    assert img.size == size
    rgb, alpha = colours(tmp_path / file)
    assert alpha == {255}
    used = {3: [0, 1], 2: [5, 15, 0], 1: [1, 3, 0]}[mode]
    assert rgb == {HSCREEN_DEFAULT[i] for i in used}
