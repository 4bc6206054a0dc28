"""The board's disk requests and the pre-load messages it takes from the host."""
import threading

import pytest

import boardsim as bs
from boardsim import disks
from test_boardsim import Client, _run_cli

SECTOR = bytes(range(256))


def test_disk_steps_put_their_requests_on_the_wire_and_take_the_matching_reply(tmp_path):
    log = tmp_path / "sim.log"
    script = [
        {"op": "wait_hello", "timeout": 5},
        {"op": "disk_write", "drive": 3, "lsn": 0x10203, "fill": 0xE5},
        {"op": "disk_write", "latch": 0x41, "track": 2, "sector": 1, "data": SECTOR.hex()},
        {"op": "disk_read", "request": "6680410201", "timeout": 5},
        {"op": "shutdown", "status": 0},
        {"op": "disconnect"},
    ]
    proc, c = _run_cli(tmp_path, script, "--log", str(log))
    try:
        c.hello()
        assert c.recv() == bytes.fromhex("ae 03 01 02 03") + b"\xe5" * 256
        assert c.recv() == bytes.fromhex("ae 66 80 41 02 01") + SECTOR
        assert c.recv() == bytes.fromhex("ad 66 80 41 02 01")
        c.send(bytes.fromhex("ad c4 84 00 00 00 01") + bytes(256))     # the reply to another request
        c.send(bytes.fromhex("ad c4 85 66 80 41 02 01") + SECTOR[::-1])
        assert c.recv() == b"\xff\x00"
        assert proc.wait(5) == 0
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait(3)
    assert f"disk-reply 6680410201 {SECTOR[::-1].hex()}" in log.read_text().splitlines()


def test_disk_read_refuses_a_reply_of_the_wrong_length(insim):
    sim = insim("tcp")
    c = Client.connect(sim.wire)
    try:
        c.hello()
        sim.wait_hello()
        result = {}

        def read():
            try:
                disks.disk_read(sim, disks.direct_request(1, 2), timeout=5)
            except ValueError as e:
                result["error"] = str(e)
        t = threading.Thread(target=read)
        t.start()
        assert c.recv() == bytes.fromhex("ad 01 00 00 02")
        c.send(bytes.fromhex("ad c4 84 01 00 00 02") + bytes(255))
        t.join(5)
        assert result == {"error": "disk reply of 262 bytes, want 263"}
        with pytest.raises(ValueError):
            disks.disk_write(sim, disks.direct_request(1, 2), bytes(255))
    finally:
        c.close()


def test_preload_messages_land_in_ram_and_in_the_log(insim, tmp_path):
    log = tmp_path / "sim.log"
    sim = insim("tcp", log_path=str(log))
    c = Client.connect(sim.wire)
    try:
        c.hello()
        c.send(bytes.fromhex("a3 85 30 00 aa bb cc"))
        c.send(bytes.fromhex("a3 84 ff fe 30 00"))
        c.send(bytes.fromhex("a3 85 ff ff 11 22 33"))   # the part past $FFFF is dropped
        c.send(bytes.fromhex("a3 90 00 00 01"))
        c.send(b"B")
        sim.wait_for(0x42)
    finally:
        c.close()
    assert sim.board.ram[0x3000:0x3003] == bytes.fromhex("aabbcc")
    assert sim.board.ram[0xFFFE] == 0x30 and sim.board.ram[0xFFFF] == 0x11
    assert sim.board.ram[0] == 0
    lines = log.read_text().splitlines()
    for want in ("preload 3000 aabbcc", "preload fffe 3000", "preload ffff 112233", "preload-bad a390000001"):
        assert want in lines
