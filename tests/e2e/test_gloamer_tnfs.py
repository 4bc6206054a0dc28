"""A host slot on a TNFS server of the test's own, through the real binary."""
import contextlib
import json
import subprocess

import pytest

from boardsim.gloamer import send_gloamer, read_gloamer
from framework import paths
from test_gloamer import fuji, fuji_status, image, no_adapter_errors, padded, read_sector, start

PEER = paths.ROOT / "host" / "internal" / "gloamer" / "testdata" / "tnfs_peer.py"


@contextlib.contextmanager
def tnfs_peer(tmp_path, *flags):
    """The peer serving tmp_path/tnfs, logging to tmp_path/tnfs.log; yields its port."""
    root = tmp_path / "tnfs"
    root.mkdir(exist_ok=True)
    proc = subprocess.Popen([paths.PYTHON, str(PEER), "--root", str(root), "--log", str(tmp_path / "tnfs.log"),
                             *flags], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    try:
        yield int(proc.stdout.readline())
    finally:
        proc.stdin.close()
        proc.terminate()
        proc.wait(5)


@pytest.fixture
def tnfs(tmp_path):
    with tnfs_peer(tmp_path) as port:
        yield tmp_path / "tnfs", port


@pytest.mark.parametrize("marker", ["", "_udp."])
def test_sectors_of_an_image_on_a_tnfs_host(cordel_bin, insim, tmp_path, tnfs, marker):
    root, port = tnfs
    img = image(3)
    (root / "remote.dsk").write_bytes(img)
    state = tmp_path / "state"
    (state / "sd").mkdir(parents=True)
    slots = [{"host_slot": 255, "mode": 0, "filename": ""} for _ in range(4)]
    cfg = {"ssid": "simulated", "password": "", "host_slots": ["SD", f"{marker}127.0.0.1:{port}"] + [""] * 6,
           "device_slots": slots}
    (state / "config.json").write_text(json.dumps(cfg, indent=2))
    sim = insim("tcp")
    c = start(cordel_bin, sim, state)

    fuji(sim, 0xE2, b"\x00\x01\x02" + padded("remote.dsk", 256))
    fuji(sim, 0xF8, b"\x00\x02")
    assert fuji_status(sim) == 1
    assert [read_sector(sim, 0, lsn) for lsn in range(4)] == [
        (img[:256], 0), (img[256:512], 0), (img[512:], 0), (bytes(256), 211)]

    sector = bytes(range(256))
    s = sum(sector)
    send_gloamer(sim, b"\x57\x00\x00\x00\x01" + sector + bytes([s >> 8, s & 0xFF]))
    assert read_gloamer(sim, 1) == b"\x00"
    assert (root / "remote.dsk").read_bytes() == img[:256] + sector + img[512:]
    c.stop(stderr=no_adapter_errors)
