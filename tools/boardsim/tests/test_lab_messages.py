"""The simulated board's lab run: the bytes of its four messages."""
import boardsim as bs
from boardsim import lab


def test_start_carries_the_bitmask_and_watchpoints():
    assert lab.encode_start(9, [(ord("r"), 0x2013), (0, 0xFFFE)]) == bytes.fromhex("0902" "722013" "00fffe")


def test_trace_records_have_little_endian_cycles_and_big_endian_addresses():
    (p,) = lab.encode_trace([(0x0102030405060708, 0xC000, 0x86, 0x51)])
    assert p == bytes.fromhex("01" "0807060504030201" "c000" "86" "51")
    parts = lab.encode_trace([(i, 0, 0, 0) for i in range(300)])
    assert [p[0] for p in parts] == [255, 45]
    assert [len(p) for p in parts] == [1 + 255 * 12, 1 + 45 * 12]


def test_fault_register_block_sits_at_its_offsets():
    regs = {"mode": "6309", "pc": "0x2013", "s": 0x7EF0, "u": 0x0100, "y": 0x0200, "x": 0x0300,
            "dp": 0, "a": 0x0A, "b": 0x0B, "e": 0x0E, "f": 0x0F, "cc": 0x85}
    msg = bytes([lab.C_FAULT]) + lab.encode_fault(1, 1000000, 0x2013, 0x5A, regs)
    assert len(msg) == 31
    assert msg[1] == 1 and msg[2:10] == (1000000).to_bytes(8, "little")
    assert msg[10:13] == bytes.fromhex("20135a") and msg[13:15] == b"\x01\x01"
    assert msg[15:25] == bytes.fromhex("2013" "7ef0" "0100" "0200" "0300")
    assert msg[25:31] == bytes.fromhex("000a0b0e0f85")
    none = bytes([lab.C_FAULT]) + lab.encode_fault(7, 5, 0x10)
    assert len(none) == 31 and none[13] == 0
    assert len(bytes([lab.C_FAULT]) + lab.encode_fault(7, 5, 0x10, length=12)) == 12


def test_core_dump_is_the_ram_in_256_numbered_chunks():
    ram = bytearray(bs.RAM_SIZE)
    ram[0xFF00:] = bytes(range(256))
    chunks = lab.core_dump_payloads(ram)
    assert len(chunks) == 256 and all(len(c) == 257 for c in chunks)
    assert chunks[255] == b"\xff" + bytes(range(256))
    assert b"".join(c[1:] for c in chunks) == bytes(ram)


def test_script_steps_are_registered():
    assert {"lab_start", "lab_trace", "lab_fault", "core_dump"} <= set(bs.SCRIPT_OPS)
