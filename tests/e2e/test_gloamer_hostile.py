"""The adapter against what a hostile guest, a hostile TNFS server or odd files in its state directory hand it:
each answer still comes, nothing outside the state directory is handed out, and the board's shutdown is acted on."""
import json
import os
import stat
import time

import pytest

from boardsim.gloamer import read_gloamer, send_gloamer
from framework import scaled, wait_until
from test_gloamer import fuji, fuji_status, image, padded, read_sector, seed, start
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
        state = tmp_path / "state"
        seed(state, host1=f"127.0.0.1:{port}")
        sim = insim("tcp")
        c = start(cordel_bin, sim, state)
        fuji(sim, 0xF9, b"\x01")
        assert fuji_status(sim) == 1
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


SECRET = b"TOPSECRET-outside-the-state-dir"
KEY = "appkey-1234-01-02"


def open_key(sim):
    fuji(sim, 0xDC, b"\x12\x34\x01\x02\x01\x00")


def plant(kind, path, outside):
    if kind == "link":
        os.symlink(outside, path)
    else:
        os.mkfifo(path)


@pytest.mark.parametrize("kind", ["link", "fifo"])
def test_an_app_key_is_only_ever_a_regular_file(cordel_bin, insim, tmp_path, kind):
    state = tmp_path / "state"
    seed(state)
    (state / "appkeys").mkdir()
    outside = tmp_path / "secret.txt"
    outside.write_bytes(SECRET)
    key = state / "appkeys" / KEY
    plant(kind, key, outside)
    sim = insim("tcp")
    c = start(cordel_bin, sim, state)

    open_key(sim)
    fuji(sim, 0xDD)
    assert fuji_status(sim) == 144
    fuji(sim, 0x01)
    assert read_gloamer(sim, 66) == bytes(66)

    open_key(sim)
    fuji(sim, 0xDE, b"\x00\x05" + padded("EVIL!", 64))
    assert fuji_status(sim) == 144
    assert outside.read_bytes() == SECRET
    st = os.lstat(key)
    assert stat.S_ISLNK(st.st_mode) if kind == "link" else stat.S_ISFIFO(st.st_mode)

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
def test_an_sd_image_that_is_not_a_regular_file_is_missing(cordel_bin, insim, tmp_path, kind):
    state = tmp_path / "state"
    seed(state, [(0, 1, "odd.dsk"), (0, 1, "good.dsk")])
    make_special(kind, state / "sd" / "odd.dsk")
    img = image(2)
    (state / "sd" / "good.dsk").write_bytes(img)
    sim = insim("tcp")
    c = start(cordel_bin, sim, state)

    fuji(sim, 0xF8, b"\x00\x00")
    assert fuji_status(sim) == 144
    c.wait_log(f'[gloamer] FUJI MountImage error: open {state}/sd/odd.dsk: No such file or directory')
    assert read_sector(sim, 0, 0) == (bytes(256), 246), "the drive stays empty"
    fuji(sim, 0xF8, b"\x01\x00")
    assert fuji_status(sim) == 1
    assert read_sector(sim, 1, 1) == (img[256:], 0)
    shut_down(c, sim)


def test_a_config_that_is_not_a_regular_file_counts_as_corrupt(cordel_bin, insim, tmp_path):
    state = tmp_path / "state"
    (state / "sd").mkdir(parents=True)
    os.mkfifo(state / "config.json")
    sim = insim("tcp")
    c = start(cordel_bin, sim, state)
    send_gloamer(sim, b"\xA5")
    assert read_gloamer(sim, 7) == b"FUJINET"
    c.wait_log(f'[gloamer] FUJI config "{state}/config.json" not used (not a regular file); using the defaults')
    fuji(sim, 0xFE)
    fuji(sim, 0x01)
    assert read_gloamer(sim, 97) == padded("simulated", 97)

    fuji(sim, 0xFB, padded("attic", 33) + padded("", 64))
    assert fuji_status(sim) == 1
    path = state / "config.json"
    wait_until(lambda: stat.S_ISREG(os.lstat(path).st_mode), what="the save to replace the pipe")
    assert json.loads(path.read_text())["ssid"] == "attic"
    shut_down(c, sim)
