"""Found images and tools while another user races the search: their `bin` or `contrib` appears and vanishes in
the user's sticky working directory as fast as they can rename it. The user is a plain uid with a HOME and a
working directory of its own; nothing of the other user's is ever run or read, and the user's own still are.

Everything happens in a mount namespace of the test's own: /media there is a scratch directory of the test (so both
users reach it), with /etc/passwd and /etc/group naming the two users and their private groups."""
import hashlib
import os
import shlex
import subprocess

import pytest

from boardsim.coldinit import uf2_image
from framework import AS_OTHER, OTHER_UID, PYTHON, CordelProcess, scaled
from framework.mountns import MountNamespace, mount_namespace_available

pytestmark = pytest.mark.skipif(not mount_namespace_available(), reason="needs root, unshare and nsenter")

UID = 4243
AS_USER = ["/usr/bin/setpriv", f"--reuid={UID}", f"--regid={UID}", "--clear-groups"]
RUNS = 200
HAT = "just-cold-init-fujinet-esp32-devkitc"
VEXA = "just-cold-init-vexa42m"
IMAGES = ("bootloader.bin", "partitions.bin", "firmware.bin", "littlefs.bin")
ADDRESSES = ("0x1000", "0x8000", "0x10000", "0x570000")
BUILD = ".pio/build/fujinet-coco-devkitc-brontil"
HOME_ESPTOOL = "/media/home/.platformio/packages/tool-esptool/esptool"

# Says whose it is and what it was given, and fails at once: the run ends at the flash.
ESPTOOL = """#!/bin/sh
echo "{whose} esptool"
for a in "$@"; do echo "$a"; done
exit 1
"""

# Renames their entry away and back until its standard input closes, then says how often it did.
RENAMER = """
import os, select, sys
name, away = sys.argv[1], sys.argv[2]
print("ready", flush=True)
swaps = 0
while not select.select([sys.stdin], [], [], 0)[0]:
    for _ in range(50):
        os.rename(name, away)
        os.rename(away, name)
        swaps += 1
print(swaps, flush=True)
"""


@pytest.fixture
def place(tmp_path):
    """/media of a namespace of its own: the user's sticky working directory, HOME and firmware build there."""
    media = tmp_path / "media"
    media.mkdir()
    os.chmod(media, 0o755)
    etc = {}
    for name, lines in (("passwd", f"u{UID}:x:{UID}:{UID}::/media/home:/bin/sh\n"
                                   f"other:x:{OTHER_UID}:{OTHER_UID}::/:/bin/false\n"),
                        ("group", f"u{UID}:x:{UID}:\nother:x:{OTHER_UID}:\n")):
        etc[name] = tmp_path / name
        with open(f"/etc/{name}") as f:
            etc[name].write_text(f.read() + lines)
    ns = MountNamespace(" && ".join(f"mount --bind {shlex.quote(str(src))} {dst}" for src, dst in (
        (media, "/media"), (etc["passwd"], "/etc/passwd"), (etc["group"], "/etc/group"))))

    # nsenter opens the working directory before it enters: reached through the namespace's root.
    in_work = [*ns.prefix[:-1], f"--wd={ns.outside('/media/work')}", "--"]

    def made(rel, data, mode, uid, top):
        """rel with data (a directory when None), given to uid up to top."""
        path = media / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        if data is None:
            path.mkdir(exist_ok=True)
        else:
            path.write_bytes(data)
        if mode is not None:
            os.chmod(path, mode)
        p = path
        while p != top:
            os.lchown(p, uid, uid)
            p = p.parent
        return path

    class Place:
        work = media / "work"

        def mine(self, rel, data=None, mode=None):
            """rel made the user's, with every directory above it in /media."""
            return made(rel, data, mode, UID, media)

        def theirs(self, rel, data):
            """rel made the other user's, with its directories up to the working directory."""
            return made(rel, data, 0o755, OTHER_UID, self.work)

        def run(self, cordel_bin, *args, timeout=30):
            return subprocess.run(self.argv(cordel_bin, *args), env=self.env(), capture_output=True,
                                  timeout=scaled(timeout))

        def argv(self, cordel_bin, *args):
            return [*in_work, *AS_USER, cordel_bin, "-bind=", *args]

        def env(self):
            return {"PATH": "/usr/bin:/bin", "HOME": "/media/home", "USER": f"u{UID}", "FUJINET_FIRMWARE_DIR": "/media/fw"}

        def renamer(self, name):
            r = subprocess.Popen([*in_work, *AS_OTHER, PYTHON, "-c", RENAMER, name, name + "-away"],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
            assert r.stdout.readline() == "ready\n"
            return r

    p = Place()
    p.mine("work", mode=0o1777)
    p.mine("home")
    (media / "ttyUSB0").write_bytes(b"")
    yield p
    ns.close()


def digest(path):
    return hashlib.sha256(path.read_bytes()).hexdigest()


def race(place, cordel_bin, their_dir, args, check):
    """RUNS runs of cordel while the other user renames their_dir away and back; check judges each run and says
    whether it passed their file over with a line. Their files stay as they were."""
    theirs = {p: digest(p) for p in (place.work / their_dir).rglob("*") if p.is_file()}
    renamer = place.renamer(their_dir)
    lines = 0
    try:
        for _ in range(RUNS):
            lines += check(place.run(cordel_bin, *args))
        assert renamer.poll() is None, "the renamer stopped early"
        renamer.stdin.close()
        swaps = int(renamer.stdout.readline())
        assert renamer.wait(scaled(10)) == 0
    finally:
        renamer.kill()
        renamer.wait()
    # Their entry was both there and away while cordel looked: some runs saw it, some did not.
    assert 0 < lines < RUNS, (lines, swaps)
    assert {p: digest(p) for p in theirs} == theirs


def test_another_users_contrib_racing_the_hat_set_up_is_never_run(cordel_bin, place):
    for name in ("esptool", *IMAGES):
        place.theirs(f"work/contrib/fujinet/{name}", ESPTOOL.format(whose="their").encode() if name == "esptool"
                     else b"\xe9their " + name.encode())
    place.mine("home/.platformio/packages/tool-esptool/esptool", ESPTOOL.format(whose="own").encode(), 0o755)
    for name in IMAGES:
        place.mine(f"fw/{BUILD}/{name}", b"\xe9own " + name.encode())
    images = [a for pair in zip(ADDRESSES, (f"/media/fw/{BUILD}/{n}" for n in IMAGES)) for a in pair]
    out = [f"[{HAT}] Step 1/5: Flashing ESP32 on /media/ttyUSB0 using {HOME_ESPTOOL}...", "own esptool",
           "--port", "/media/ttyUSB0", "--baud", "460800", "write-flash", *images]
    passed = {f'{HAT}: found "contrib/fujinet/{n}" not used (contrib/fujinet/{n}: /media/work/contrib is owned by '
              'another user)' for n in ("esptool", IMAGES[0])}

    def check(r):
        err = r.stderr.decode().splitlines()
        assert (r.returncode, r.stdout.decode().splitlines(), err[-1:]) == (
            1, out, [f"{HAT}: esptool flash failed: exit status 1"]), r.stderr.decode()
        assert set(err[:-1]) <= passed, err
        return bool(err[:-1])
    race(place, cordel_bin, "contrib", [f"-{HAT}", "net:pw", "-wire", "/media/ttyACM0", "-esp32wire",
                                        "/media/ttyUSB0"], check)


def test_another_users_bin_racing_the_cold_init_is_never_read(cordel_bin, place):
    place.theirs("work/bin/vexa42m.uf2", uf2_image(4))
    place.mine("work/build/vexa42m.uf2", uf2_image(3))
    out = f"[{VEXA}] Step 1/5: Copying build/vexa42m.uf2 to BOOTSEL mount (/media/$USER/RP*)...\n"
    passed = f'{VEXA}: found "bin/vexa42m.uf2" not used (bin/vexa42m.uf2: /media/work/bin is owned by another user)\n'
    none = (f"{VEXA}: no mounted BOOTSEL volume (/media/$USER/RP* with INFO_UF2.TXT) found.\n"
            "  Hold the BOOTSEL button while plugging in / resetting the RP2350B first.\n")

    def check(r):
        assert (r.returncode, r.stdout.decode()) == (1, out), r.stderr.decode()
        assert r.stderr.decode() in (none, passed + none)
        return r.stderr.decode() != none
    race(place, cordel_bin, "bin", [f"-{VEXA}", "lab1", "-wire", "/media/ttyACM0"], check)


def test_the_users_own_tool_and_images_in_a_group_writable_contrib_are_run(cordel_bin, place):
    # Writable by the user's private group, as under umask 002.
    place.mine("work/contrib", mode=0o775)
    place.mine("work/contrib/fujinet", mode=0o775)
    place.mine("work/contrib/fujinet/esptool", ESPTOOL.format(whose="own").encode(), 0o775)
    for name in IMAGES:
        place.mine(f"work/contrib/fujinet/{name}", b"\xe9own " + name.encode())
    r = place.run(cordel_bin, f"-{HAT}", "net:pw", "-wire", "/media/ttyACM0", "-esp32wire", "/media/ttyUSB0")
    assert r.stderr.decode() == f"{HAT}: esptool flash failed: exit status 1\n"
    images = [a for pair in zip(ADDRESSES, (f"contrib/fujinet/{n}" for n in IMAGES)) for a in pair]
    assert r.stdout.decode().splitlines() == [
        f"[{HAT}] Step 1/5: Flashing ESP32 on /media/ttyUSB0 using /media/work/contrib/fujinet/esptool...",
        "own esptool", "--port", "/media/ttyUSB0", "--baud", "460800", "write-flash", *images]


def test_the_users_own_image_in_a_group_writable_bin_is_copied(cordel_bin, place):
    image = uf2_image(5)
    place.mine("work/bin", mode=0o775)
    place.mine("work/bin/vexa42m.uf2", image)
    volume = place.mine(f"u{UID}/RP2350")
    place.mine(f"u{UID}/RP2350/INFO_UF2.TXT", b"UF2 Bootloader\n")
    c = CordelProcess(place.argv(cordel_bin, f"-{VEXA}", "lab1", "-wire", "/media/ttyACM0"), env=place.env())
    try:
        # It then waits for a boot loader that never reboots, so it is stopped.
        out = c.wait_output(b"waiting for reboot", timeout=10)
    finally:
        c.stop(stderr=None)
    assert out.decode() == (f"[{VEXA}] Step 1/5: Copying bin/vexa42m.uf2 to BOOTSEL mount (/media/$USER/RP*)...\n"
                            f"  copied bin/vexa42m.uf2 -> /media/u{UID}/RP2350/vexa42m.uf2, waiting for reboot on "
                            "/media/ttyACM0...\n")
    assert (volume / "vexa42m.uf2").read_bytes() == image
