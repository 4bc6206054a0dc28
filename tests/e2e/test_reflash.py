"""Reflash over BOOTSEL: the real binary and the simulated board, which plays its own boot loader, in a mount
namespace of the test's own whose /media is a fresh tmpfs."""
import json
import os
import pathlib
import struct
import subprocess

import pytest

from boardsim.coldinit import uf2_block
from boardsim.coldinit import uf2_image as board_uf2_image
from framework import BASE_FLAGS, BOARDSIM, PYTHON

FRAMEWORK = pathlib.Path(__file__).parent / "framework"  # its waits module, for the script inside the namespace

# Runs inside the namespace: a fresh /media, the volumes already there, the board, then cordel; prints the
# outcome and every file left under /media as JSON.
# With "between", once the board has been asked to reflash the image is rewritten in place with its first half
# and only then does the gate let the board's volume appear.
INSIDE = r'''
import json, os, subprocess, sys
cfg = json.loads(sys.argv[1])
subprocess.run(["mount", "-t", "tmpfs", "tmpfs", "/media"], check=True)
for d in cfg["before"]:
    os.makedirs(d)
    with open(os.path.join(d, "INFO_UF2.TXT"), "w") as f:
        f.write("UF2 Bootloader\n")
sim = subprocess.Popen(cfg["sim"], stderr=subprocess.PIPE, text=True)
ready = sim.stderr.readline()
cordel = subprocess.Popen(cfg["cordel"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=cfg["env"])
between = cfg["between"]
if between:
    sys.path.insert(0, between["waits"])
    from waits import wait_until
    def asked():
        if not os.path.exists(between["log"]):
            return False
        with open(between["log"]) as f:
            return any(json.loads(l[4:])["method"] == "reflash" for l in f if l.startswith("rpc "))
    wait_until(asked, 20, "the board asked to reflash")
    with open(between["image"], "r+b") as f:
        whole = f.read()
        f.seek(0)
        f.truncate()
        f.write(whole[:len(whole) // 2])
    open(between["gate"], "w").close()
out, err = cordel.communicate(timeout=60)
left = sorted(os.path.join(top, f) for top, _, files in os.walk("/media") for f in files)
sim.terminate()
sim.wait(5)
print(json.dumps({"ready": ready, "rc": cordel.returncode, "out": out.decode(), "err": err.decode(),
                  "left": left}))
'''

ENTERING = "just-reflash: Pico entering BOOTSEL mode, waiting for mount...\n"


def can_unshare():
    return subprocess.run(["unshare", "--mount", "true"], capture_output=True).returncode == 0


needs_namespace = pytest.mark.skipif(not can_unshare(), reason="needs a private mount namespace for /media")


def rp2350_image(blocks):
    """As the RP2350's image tools write it: their errata block first."""
    return board_uf2_image(blocks, errata=True)


RP2040 = 0xE48BFF56
RP2040_REFUSED = "not a UF2 image for the RP2350: its blocks are for family 0xE48BFF56 (RP2040)"
PAYLOADS = bytes(range(256)) * 3


def uf2_image(blocks):
    return b"".join(struct.pack("<8I", 0x0A324655, 0x9E5D5157, 0x2000, 0x10000000 + 256 * i, 256, i, blocks, 0xE48BFF59)
                    + PAYLOADS[i % 256:i % 256 + 476] + struct.pack("<I", 0x0AB16F30) for i in range(blocks))


def ram_image(blocks):
    """blocks into RAM page after page: SRAM's 2080, XIP SRAM's 64, then SRAM's again."""
    pages = [0x20000000 + 256 * p for p in range(2080)] + [0x13FFC000 + 256 * p for p in range(64)]
    return b"".join(uf2_block(n, blocks, 0xE48BFF59, pages[n % len(pages)], bytes([n & 0xFF]) * 256)
                    for n in range(blocks))


@pytest.fixture
def reflash(cordel_bin, short_tmp):
    """reflash(image, *board args, before=[volume dirs], halved=False) -> (outcome dict, the image the board took
    or None). halved: the image is cut to its first half between the verb and the volume."""
    def run(image, *sim_args, before=(), halved=False):
        sock, flashed = short_tmp / "b.sock", short_tmp / "flashed.uf2"
        log, gate = short_tmp / "board.log", short_tmp / "gate"
        between = {"log": str(log), "image": str(image), "gate": str(gate), "waits": str(FRAMEWORK)} if halved else None
        cfg = {
            "before": list(before),
            "sim": [PYTHON, str(BOARDSIM), f"unix://{sock}", "--bootsel-root", "/media/tester",
                    "--flashed", str(flashed), "--log", str(log),
                    *(["--bootsel-gate", str(gate)] if halved else []), *sim_args],
            "cordel": [cordel_bin, *BASE_FLAGS, "-wire", f"unix://{sock}", "-just-reflash", str(image)],
            "env": {"USER": "tester", "PATH": "/usr/bin:/bin"},
            "between": between,
        }
        r = subprocess.run(["unshare", "--mount", "--propagation", "private", PYTHON, "-c", INSIDE, json.dumps(cfg)],
                           capture_output=True, timeout=90)
        assert r.returncode == 0, r.stderr
        outcome = json.loads(r.stdout)
        assert outcome["ready"].startswith("boardsim: listening unix"), outcome
        return outcome, flashed.read_bytes() if flashed.exists() else None
    return run


@needs_namespace
@pytest.mark.parametrize("before, data", [
    ([], uf2_image(40)),
    (["/media/other/RP2040"], uf2_image(40)),
    ([], rp2350_image(12)),
    ([], uf2_image(6)[:1024] + bytes(512) + uf2_image(6)[1024:] + b"\r\n"),
    ([], board_uf2_image(4, family=RP2040) + rp2350_image(4)),
    # The build's family with another count, flagged "not main flash": the boot loader passes it over.
    ([], uf2_image(6)[:1024] + uf2_block(0, 9, 0xE48BFF59, 0x10000000, bytes(256), flags=0x2001) + uf2_image(6)[1024:]),
    ([], ram_image(2144)),
], ids=["alone", "another-board-in-bootsel", "errata-block-first", "zero-sector-inside-line-end-after",
        "universal-build", "extra-block-not-main-flash", "ram-image-of-2144-blocks"])
def test_reflash_copies_the_image_onto_the_new_volume(reflash, tmp_path, before, data):
    image = tmp_path / "fw.uf2"
    image.write_bytes(data)
    # The volume is found through both /media/tester/RP* and /media/*/RP*, and counted once.
    outcome, flashed = reflash(image, before=before)
    assert (outcome["rc"], outcome["err"]) == (0, ""), outcome
    assert outcome["out"] == (ENTERING + f"just-reflash: {image} -> /media/tester/RP2350/fw.uf2\n"
                              "just-reflash: copy done, waiting for reboot...\njust-reflash: OK\n")
    assert flashed == data
    # The board went away with its volume; one already there before the verb is left as it was.
    assert outcome["left"] == [f"{d}/INFO_UF2.TXT" for d in before]


@needs_namespace
def test_an_image_rewritten_during_the_reboot_reaches_the_volume_as_checked(reflash, tmp_path):
    image = tmp_path / "fw.uf2"
    whole = uf2_image(40)
    image.write_bytes(whole)
    # As a build writing its output in place would leave it while the board reboots.
    outcome, flashed = reflash(image, halved=True)
    assert image.read_bytes() == whole[:len(whole) // 2]
    assert (outcome["rc"], outcome["err"]) == (0, ""), outcome
    assert outcome["out"] == (ENTERING + f"just-reflash: {image} -> /media/tester/RP2350/fw.uf2\n"
                              "just-reflash: copy done, waiting for reboot...\njust-reflash: OK\n")
    assert flashed == whole
    assert outcome["left"] == []


@needs_namespace
def test_two_new_volumes_are_refused_and_nothing_is_copied(reflash, tmp_path):
    image = tmp_path / "fw.uf2"
    image.write_bytes(uf2_image(2))
    outcome, flashed = reflash(image, "--bootsel-volumes", "2")
    assert (outcome["rc"], outcome["out"]) == (1, ENTERING)
    assert outcome["err"] == ("just-reflash: FAIL: multiple BOOTSEL volumes mounted "
                              "([/media/tester/RP2350 /media/tester/RP2350-2]); refusing ambiguous flash\n")
    assert flashed is None
    assert outcome["left"] == ["/media/tester/RP2350-2/INFO_UF2.TXT", "/media/tester/RP2350/INFO_UF2.TXT"]


@needs_namespace
def test_no_new_volume_within_the_wait(reflash, tmp_path):
    image = tmp_path / "fw.uf2"
    image.write_bytes(uf2_image(2))
    # Only a volume that was there before the verb: it is never taken.
    outcome, flashed = reflash(image, "--bootsel-delay", "60", before=["/media/tester/RP2350-OLD"])
    assert (outcome["rc"], outcome["out"]) == (1, ENTERING)
    assert outcome["err"] == "just-reflash: FAIL: no mounted BOOTSEL volume (INFO_UF2.TXT) found within 13s\n"
    assert outcome["left"] == ["/media/tester/RP2350-OLD/INFO_UF2.TXT"] and flashed is None


@pytest.mark.parametrize("kind, reason", [
    ("empty", "<nil>"),
    ("directory", "<nil>"),
    ("missing", "stat {path}: No such file or directory"),
    ("text", "not a UF2 image"),
    ("cut inside a block", "not a UF2 image"),
    ("cut at a block's end", "not a UF2 image"),
    ("errata block alone", "not a UF2 image"),
    ("RP2040 build", RP2040_REFUSED),
    ("ESP32-S3 build", "not a UF2 image for the RP2350: its blocks are for family 0xC47E5767 (ESP32-S3)"),
    ("blocks flagged not main flash", "not a UF2 image"),
    ("RAM image of 2145 blocks", "not a UF2 image"),
    ("one block over 64 MiB", "file is larger than 64 MiB, the limit of a UF2 image"),
    ("fifo", "<nil>"),
    ("device", "<nil>"),
])
def test_unusable_images_are_refused_before_the_board_is_touched(cordel_bin, boardsim_exec, tmp_path, kind, reason):
    path = tmp_path / "fw.uf2"
    if kind == "empty":
        path.write_bytes(b"")
    elif kind == "directory":
        path.mkdir()
    elif kind == "text":
        path.write_text("firmware for the board\n")
    elif kind == "cut inside a block":
        path.write_bytes(uf2_image(4)[:-100])
    elif kind == "cut at a block's end":
        path.write_bytes(uf2_image(4)[:3 * 512])
    elif kind == "errata block alone":
        path.write_bytes(rp2350_image(2)[:512])
    elif kind == "RP2040 build":
        path.write_bytes(board_uf2_image(40, family=RP2040))
    elif kind == "ESP32-S3 build":
        path.write_bytes(board_uf2_image(4, family=0xC47E5767))
    elif kind == "blocks flagged not main flash":
        path.write_bytes(b"".join(uf2_block(n, 4, 0xE48BFF59, 0x10000000 + 256 * n, bytes(256), flags=0x2001)
                                  for n in range(4)))
    elif kind == "RAM image of 2145 blocks":
        path.write_bytes(ram_image(2145))
    elif kind == "one block over 64 MiB":
        path.write_bytes(uf2_image((64 << 20) // 512 + 1))
    elif kind == "fifo":
        os.mkfifo(path)
    elif kind == "device":
        path = "/dev/zero"
    wire, log = boardsim_exec()
    r = subprocess.run([cordel_bin, *BASE_FLAGS, "-wire", wire, "-just-reflash", str(path)], capture_output=True,
                       timeout=30)
    assert (r.returncode, r.stdout) == (1, b"")
    assert r.stderr.decode() == f'just-reflash: invalid UF2 path "{path}": {reason.format(path=path)}\n'
    assert not log.exists()   # the board was never started


def test_a_refused_verb_ends_the_mode(cordel_bin, boardsim_exec, tmp_path):
    image = tmp_path / "fw.uf2"
    image.write_bytes(uf2_image(1))
    wire, _ = boardsim_exec("--refuse", "reflash:5:not now")
    r = subprocess.run([cordel_bin, *BASE_FLAGS, "-wire", wire, "-just-reflash", str(image)], capture_output=True,
                       timeout=30)
    assert (r.returncode, r.stdout, r.stderr) == (1, b"", b"just-reflash: FAIL: status=5 not now\n")
