"""The simulated board's bus-cycle messages: the compressed stream's bits, C_CYCLE records, script steps."""
import pytest

import boardsim as bs
from boardsim import cycles
from test_boardsim import _run_cli


def bits(text):
    """Bytes of a bit string written first bit first (blanks ignored), the last byte padded with zeros."""
    text = text.replace(" ", "")
    text += "0" * (-len(text) % 8)
    return bytes(int(text[i:i + 8], 2) for i in range(0, len(text), 8))


@pytest.mark.parametrize("steps,want", [
    # (cycles of one message, the bit stream after the 3-byte header)
    ([("R", 1, 0)], "11"),
    ([("R", 0, 0)], "00 01"),
    ([("F", 1, 0), ("R", 2, 0)], "0000 11 11"),
    ([("w", 0x1234, 0x5A)], "10 11 0001 00 0010 00 00110100 01011010"),
    ([("w", 0x1234, 1), ("w", 0x1231, 2)], "10 11 0001 00 0010 00 00110100 00000001  10 11 0001 1 101 00000010"),
    ([("w", 0x1234, 1), ("w", 0x1214, 2)], "10 11 0001 00 0010 00 00110100 00000001  10 11 0001 01 100000 00000010"),
    ([("r", 0x3000, 1), ("r", 0x3300, 2)],
     "01 11 0011 00 0000 00 00000000 00000001  01 11 0011 00 0011 00 00000000 00000010"),
    ([("r", 0x3000, 1), ("r", 0x3300, 2), ("r", 0x3004, 3)],
     "01 11 0011 00 0000 00 00000000 00000001  01 11 0011 00 0011 00 00000000 00000010"
     "  01 11 0011 00 0000 01 000100 00000011"),
    ([("r", 0xFFFF, 1), ("r", 0xFFFF, 2), ("r", 0, 3), ("r", 0xFFFF, 4)],
     "01 00 00000001  01 01 00000010  01 10 00000011  01 00 00000100"),
    ([("f", 5, 0x86)], "0000 01 11 0000 01 000101 10000110"),
])
def test_encoder_bits(steps, want):
    msg = cycles.CycleEncoder().message(steps, resync=True)
    assert msg[0] == 0x80 | len(steps)
    assert msg[3:] == bits(want)


def test_end_code_counters_and_resync():
    enc = cycles.CycleEncoder()
    first = enc.message([("w", 1, 9), ("w", 1, 9)], resync=True, push_fail=3, end=True)
    assert first[:3] == bytes([0x82, 0, 3])
    assert first[3:] == bits("10 10 00001001  10 01 00001001  0010")
    second = enc.message([("R", 2, 0)])
    assert second[:3] == bytes([0x01, 2, 3])
    assert enc.message([], write_counter=250)[:3] == bytes([0x00, 250, 3])
    # Writes leave the old-read context alone.
    assert second[3:] == bits("00 11 0000 1 010") and enc.old.prev == 2
    with pytest.raises(ValueError):
        enc.message([("R", 0, 0)] * 128)


def test_c_cycle_record_and_single_cycles():
    assert cycles.c_cycle(0x01020304, "fic", 0x1F, 0xCC, 0x0E00) == bytes.fromhex("01020304ffcc0e00")
    assert cycles.c_cycle(7, 4, 0x04, 0x12, 0xFFFF) == bytes.fromhex("0000000784 12ffff".replace(" ", ""))
    assert cycles.single_cycle(0x0001, 0x5A) == bytes.fromhex("00015a")


def test_script_steps_send_cycle_messages(tmp_path):
    script = [
        {"op": "write_cycle", "addr": "0x0001", "data": 90},
        {"op": "read_cycle", "addr": 1, "data": 0},
        {"op": "fic_cycle", "addr": "0x0e00", "data": "0x8e"},
        {"op": "cycles", "resync": True, "cycles": [["R", 1], ["w", "0x1234", "0x5a"]], "end": True},
        {"op": "c_cycle", "records": [[1, "fic", 2, "0xcc", "0x0e00"], [2, 4, 0, 18, "0x0e01"]]},
        {"op": "disconnect"},
    ]
    proc, c = _run_cli(tmp_path, script)
    try:
        got = [c.recv() for _ in range(6)]
        assert proc.wait(5) == 0
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait(3)
    assert got == [
        bytes([bs.C_WRITE_CYCLE]) + bytes.fromhex("00015a"),
        bytes([bs.C_READ_CYCLE]) + bytes.fromhex("000100"),
        bytes([bs.C_FIC_CYCLE]) + bytes.fromhex("0e008e"),
        bytes([bs.C_COMPRESSED_CYCLES, 0x82, 0, 0]) + bits("11  10 11 0001 00 0010 00 00110100 01011010  0010"),
        bytes([cycles.C_CYCLE]) + bytes.fromhex("00000001e2cc0e00"),
        bytes([cycles.C_CYCLE]) + bytes.fromhex("0000000280120e01"),
    ]
