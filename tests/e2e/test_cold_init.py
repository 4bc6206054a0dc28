"""Board cold-init: from a board in BOOTSEL to a labelled, formatted board running its system.

The simulated board runs inside a mount namespace of the test's own, with a tmpfs on /media: its
BOOTSEL volume is /media/u/RP2350 there; its serial device is a link in a device root of the test's
own, which appears once the image is taken and is replaced at every restart."""
import os
import subprocess

import pytest

from boardsim.coldinit import uf2_image
from framework import BASE_FLAGS, rpc_requests, scaled, start_boardsim, wait_until
from framework.others import give_away

VEXA = "just-cold-init-vexa42m"
BRONTIL = "just-cold-init-brontil7q"
LABEL = "p=1,b=vexa,v=42m,mhz=250,id=lab1,name=lab1"
SAFETY = ": safety check failed: you MUST explicitly pass -wire=/dev/ttyACM... (refusing to guess a board)\n"


@pytest.fixture
def rig(tmp_path, mount_ns, short_tmp):
    """A work directory holding build/<image>, a device root, and a way to start the board and cordel."""
    class Rig:
        work = tmp_path / "work"
        devroot = tmp_path / "dev"
        wire = str(tmp_path / "dev" / "ttyACM0")
        flashed = tmp_path / "flashed.uf2"
        image = uf2_image(3)
        sims = []

        def board(self, *args):
            sim = start_boardsim("pty", short_tmp, "--start-in-bootsel", "--bootsel-root", "/media/u",
                                 "--bootsel-delay", "0", "--flashed", str(self.flashed),
                                 "--firmware-link", self.wire, *args, prefix=mount_ns.prefix)
            self.sims.append(sim)
            wait_until(lambda: os.path.exists(mount_ns.outside("/media/u/RP2350/INFO_UF2.TXT")), 5,
                       "the BOOTSEL volume")
            return sim

        def cordel(self, cordel_bin, *args, timeout=60):
            env = dict(os.environ, USER="u", CORDEL_DEVICE_ROOT=str(self.devroot))
            return subprocess.run([*mount_ns.prefix_in(self.work), cordel_bin, *BASE_FLAGS, *args], env=env,
                                  capture_output=True, timeout=scaled(timeout))

    r = Rig()
    (r.work / "build").mkdir(parents=True)
    r.devroot.mkdir()
    for name in ("vexa42m.uf2", "brontil7q.uf2"):
        (r.work / "build" / name).write_bytes(r.image)
    yield r
    for sim in r.sims:
        sim.stop()


def steps(mode, label, tail):
    head = [
        f"[{mode}] Step 1/5: Copying build/{mode[15:]}.uf2 to BOOTSEL mount (/media/$USER/RP*)...",
        f"  copied build/{mode[15:]}.uf2 -> /media/u/RP2350/{mode[15:]}.uf2, waiting for reboot on @WIRE@...",
        f'[{mode}] Step 2/5: Setting flash label "{label}"...',
        f"  label verified: {label}",
        f"[{mode}] Step 3/5: Reformatting LittleFS filesystem...",
        "  LittleFS reformatted: OK",
        f"[{mode}] Step 4/5: Installing required LittleFS files (none required with .pak — OK)",
        f"[{mode}] Step 5/5: Rebooting into TCL> and running smoke test...",
        "  TCL> verified: Label(id)=lab1, LittleFS mounted OK",
    ]
    return head + tail + [f'[{mode}] COMPLETE — board "lab1" (@WIRE@) is ready!']


def out_lines(r, rig):
    return r.stdout.decode().replace(rig.wire, "@WIRE@").splitlines()


@pytest.mark.parametrize("given", [None, "errata", "padded"],
                         ids=["found-in-build", "uf2-with-errata-block-first", "uf2-with-a-zero-sector-and-a-line-end"])
def test_vexa_board_from_bootsel_to_its_running_system(cordel_bin, rig, given):
    uf2 = []
    if given:
        # An RP2350 image as its image tools write it, or with sectors the boot loader passes over, named by
        # -uf2 where the search would find it too.
        if given == "errata":
            rig.image = uf2_image(5, errata=True)
        else:
            whole = uf2_image(3)
            rig.image = whole[:1024] + bytes(512) + whole[1024:] + b"\n"
        (rig.work / "build" / "vexa42m.uf2").write_bytes(rig.image)
        uf2 = ["-uf2", "build/vexa42m.uf2"]
    sim = rig.board()
    r = rig.cordel(cordel_bin, f"-{VEXA}", " lab1 ", "-wire", rig.wire, *uf2)
    assert (r.returncode, r.stderr) == (0, b""), r.stderr.decode()
    assert out_lines(r, rig) == steps(VEXA, LABEL, [
        "  Launching built-in 'on vexa42m run rizovediz for razevivavo; bye'...",
        "  built-in rizovediz launched OK!"])
    assert rig.flashed.read_bytes() == rig.image
    reqs = rpc_requests(sim.log_path)
    calls = [(q["method"], bytes.fromhex(q["data"])) for q in reqs if q["method"] != "get-label"]
    tcl27 = (27).to_bytes(4, "big")
    assert calls == [("restart", tcl27), ("set-label", LABEL.encode()), ("reformat", b""), ("restart", tcl27),
                     ("ping", (12345).to_bytes(4, "little")), ("inject", b"set Label(id)"), ("inject", b"ls /"),
                     ("inject", b"on vexa42m run rizovediz for razevivavo; bye")]
    log = sim.log_lines()
    assert log.index("bootsel flashed vexa42m.uf2") < log.index("firmware-link up")
    assert 'tcl ["on", "vexa42m", "run", "rizovediz", "for", "razevivavo"]' in log
    # The label the board keeps, asked for afresh.
    label = subprocess.run([cordel_bin, *BASE_FLAGS, "-wire", rig.wire, "-just-get-label"], capture_output=True,
                           timeout=scaled(30))
    assert label.stdout.decode() == LABEL + "\n"


@pytest.mark.parametrize("e_clock, tail", [
    (False, ["  No CoCo E-clock detected (board is standalone on USB); staying in TCL>."]),
    (True, ["  CoCo E-clock detected: launching built-in 'on coco2 run rsbasic for coco2; bye'...",
            "  built-in rsbasic launched OK!"]),
])
def test_brontil_board_launches_only_inside_a_coco(cordel_bin, rig, e_clock, tail):
    sim = rig.board(*(["--e-clock"] if e_clock else []))
    r = rig.cordel(cordel_bin, f"-{BRONTIL}", "lab1", "-wire", rig.wire)
    assert r.returncode == 0, r.stderr.decode()
    assert out_lines(r, rig) == steps(BRONTIL, "p=1,b=brontil,v=7q,mhz=250,id=lab1,name=lab1", tail)
    launched = [q for q in rpc_requests(sim.log_path) if q["method"] == "inject" and "rsbasic" in bytes.fromhex(q["data"]).decode()]
    assert len(launched) == e_clock


def test_a_device_already_there_is_another_board(cordel_bin, rig, mount_ns):
    rig.board()
    os.symlink("/dev/null", rig.wire)
    r = rig.cordel(cordel_bin, f"-{VEXA}", "lab1", "-wire", rig.wire)
    assert r.returncode == 1
    assert r.stderr.decode().endswith(f"{VEXA}: FAIL: {rig.wire} already exists before flashing; refusing to guess a board\n")
    assert os.listdir(mount_ns.outside("/media/u/RP2350")) == ["INFO_UF2.TXT"]


RP2040_BUILD = uf2_image(3, family=0xE48BFF56)
RP2040_REFUSED = "not a UF2 image for the RP2350: its blocks are for family 0xE48BFF56 (RP2040)"


@pytest.mark.parametrize("image, uf2, err", [
    (b"notes on the firmware build\n", [],
     f"{VEXA}: found build/vexa42m.uf2: not a UF2 image (build with 'make vexa42m' or pass -uf2=...)\n"),
    (RP2040_BUILD, [],
     f"{VEXA}: found build/vexa42m.uf2: {RP2040_REFUSED} (build with 'make vexa42m' or pass -uf2=...)\n"),
    (RP2040_BUILD, ["-uf2", "build/vexa42m.uf2"], f'{VEXA}: invalid -uf2 path "build/vexa42m.uf2": {RP2040_REFUSED}\n'),
], ids=["found-text", "found-rp2040-build", "uf2-rp2040-build"])
def test_an_image_the_boot_loader_would_not_flash_is_refused_before_the_copy(cordel_bin, rig, mount_ns, image, uf2,
                                                                              err):
    sim = rig.board()
    (rig.work / "build" / "vexa42m.uf2").write_bytes(image)
    r = rig.cordel(cordel_bin, f"-{VEXA}", "lab1", "-wire", rig.wire, *uf2)
    assert (r.returncode, r.stdout, r.stderr.decode()) == (1, b"", err)
    assert os.listdir(mount_ns.outside("/media/u/RP2350")) == ["INFO_UF2.TXT"]
    assert rpc_requests(sim.log_path) == []


def test_volumes_none_or_several(cordel_bin, rig):
    r = rig.cordel(cordel_bin, f"-{VEXA}", "lab1", "-wire", rig.wire)
    assert r.returncode == 1
    assert r.stderr.decode().endswith(
        f"{VEXA}: no mounted BOOTSEL volume (/media/$USER/RP* with INFO_UF2.TXT) found.\n"
        "  Hold the BOOTSEL button while plugging in / resetting the RP2350B first.\n")
    rig.board("--bootsel-volumes", "2")
    r = rig.cordel(cordel_bin, f"-{VEXA}", "lab1", "-wire", rig.wire)
    assert r.returncode == 1
    assert r.stderr.decode().endswith(
        f"{VEXA}: multiple BOOTSEL volumes mounted ([/media/u/RP2350 /media/u/RP2350-2]); refusing ambiguous flash.\n")


def test_a_label_read_back_wrong_stops_the_run(cordel_bin, rig):
    sim = rig.board("--label-echo", "p=1,b=vexa\r\n")
    r = rig.cordel(cordel_bin, f"-{VEXA}", "lab1", "-wire", rig.wire)
    assert r.returncode == 1
    assert r.stderr.decode().endswith(f'{VEXA}: set-label readback mismatch: got "p=1,b=vexa", want "{LABEL}"\n')
    assert "reformat" not in [q["method"] for q in rpc_requests(sim.log_path)]


@pytest.mark.parametrize("args, files, err", [
    (["-just-cold-init-vexa42m", "lab1"], {"build/vexa42m.uf2": b"x"}, VEXA + SAFETY),
    (["-just-cold-init-vexa42m", "lab1", "-just-cold-init-brontil7q", "lab2"], {}, BRONTIL + SAFETY),
    (["-just-cold-init-vexa42m", "lab1", "-wire", "id=lab1"], {},
     f'{VEXA}: -wire must be a concrete serial device path (e.g. /dev/ttyACM0), not a label selector "id=lab1"\n'),
    (["-just-cold-init-vexa42m", " ", "-wire", "/dev/ttyACM9"], {},
     f"{VEXA}: invalid board id \"\" (must be printable non-space ASCII without ',' or '=')\n"),
    (["-just-cold-init-vexa42m", "lab1", "-wire", "/dev/ttyACM9", "-uf2", "empty.uf2"], {"empty.uf2": b""},
     f'{VEXA}: invalid -uf2 path "empty.uf2": file is empty\n'),
    (["-just-cold-init-vexa42m", "lab1", "-wire", "/dev/ttyACM9", "-uf2", "text.uf2"], {"text.uf2": b"UF2\n"},
     f'{VEXA}: invalid -uf2 path "text.uf2": not a UF2 image\n'),
    (["-just-cold-init-vexa42m", "lab1", "-wire", "/dev/ttyACM9", "-uf2", "cut.uf2"], {"cut.uf2": uf2_image(3)[:1024]},
     f'{VEXA}: invalid -uf2 path "cut.uf2": not a UF2 image\n'),
    (["-just-cold-init-vexa42m", "lab1", "-wire", "/dev/ttyACM9", "-uf2", "big.uf2"],
     {"big.uf2": lambda path: path.write_bytes(uf2_image((64 << 20) // 512 + 1))},
     f'{VEXA}: invalid -uf2 path "big.uf2": file is larger than 64 MiB, the limit of a UF2 image\n'),
    (["-just-cold-init-vexa42m", "lab1", "-wire", "/dev/ttyACM9", "-uf2", "fifo.uf2"], {"fifo.uf2": os.mkfifo},
     f'{VEXA}: invalid -uf2 path "fifo.uf2": not a regular file\n'),
    (["-just-cold-init-vexa42m", "lab1", "-wire", "/dev/ttyACM9", "-uf2", "/dev/zero"], {},
     f'{VEXA}: invalid -uf2 path "/dev/zero": not a regular file\n'),
], ids=["no-wire", "both-modes", "selector", "blank-id", "empty", "text", "cut", "over-64-MiB", "fifo", "device"])
def test_checks_before_any_board_is_touched(cordel_bin, tmp_path, args, files, err):
    for name, data in files.items():
        (tmp_path / name).parent.mkdir(parents=True, exist_ok=True)
        # Made in the test, not at collection: a FIFO (no writer ever comes), an image over the limit.
        if callable(data):
            data(tmp_path / name)
        else:
            (tmp_path / name).write_bytes(data)
    r = subprocess.run([cordel_bin, *BASE_FLAGS, *args], cwd=tmp_path, capture_output=True, timeout=scaled(30))
    assert (r.returncode, r.stdout, r.stderr.decode()) == (1, b"", err)


def test_no_image_anywhere_lists_every_place_looked(cordel_bin, tmp_path):
    r = subprocess.run([cordel_bin, *BASE_FLAGS, "-just-cold-init-brontil7q", "lab1", "-wire", "/dev/ttyACM9"],
                       cwd=tmp_path, capture_output=True, timeout=scaled(30))
    d = os.path.dirname(os.path.realpath(cordel_bin))
    p = os.path.dirname(d)
    places = ["bin/brontil7q.uf2", "build/brontil7q.uf2", "brontil7q.uf2", f"{d}/brontil7q.uf2", f"{p}/bin/brontil7q.uf2",
              f"{p}/build/brontil7q.uf2", f"{p}/brontil7q.uf2"]
    assert r.returncode == 1
    assert r.stderr.decode() == (f"{BRONTIL}: could not find brontil7q.uf2 (checked [{' '.join(places)}]; "
                                 "build with 'make brontil7q' or pass -uf2=...)\n")


@pytest.mark.parametrize("mode", [VEXA, BRONTIL])
def test_an_image_in_another_users_working_directory_is_passed_over(cordel_bin, tmp_path, mode):
    # Their program, run as root, left an image where the search looks first; no board is reached.
    work = tmp_path / "theirs"
    name = mode[15:] + ".uf2"
    (work / "bin").mkdir(parents=True)
    (work / "bin" / name).write_bytes(uf2_image(3))
    give_away(work)
    r = subprocess.run([cordel_bin, *BASE_FLAGS, f"-{mode}", "lab1", "-wire", str(tmp_path / "ttyACM0")],
                       cwd=work, capture_output=True, timeout=scaled(30))
    assert (r.returncode, r.stdout) == (1, b"")
    lines = r.stderr.decode().splitlines()
    assert lines[0] == f'{mode}: found "bin/{name}" not used (bin/{name}: {work} is owned by another user)'
    assert lines[1].startswith(f"{mode}: could not find {name} (checked [bin/{name} build/{name} {name} ")
    assert len(lines) == 2
