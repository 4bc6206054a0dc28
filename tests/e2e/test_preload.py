"""Memory images named on the command line, pre-loaded into the board at every session."""
import shutil
import subprocess

import pytest

from boardsim import C_PRE_LOAD
from framework import BASE_FLAGS, FIXTURES, start_cordel, wait_until

ASM = FIXTURES / "asm"
DATA = bytes((0x10 + i) & 0xFF for i in range(130))
START = bytes.fromhex("a384fffe")



def session(cordel_bin, sim, *images):
    """cordel on sim's wire with these images; the images come last, after every option."""
    c = start_cordel(cordel_bin, *BASE_FLAGS, "-n", "-wire", sim.wire, *map(str, images))
    sim.wait_hello(timeout=10)
    return c


def preloads(sim, count, timeout=10):
    """The next count C_PRE_LOAD messages the board receives."""
    return [sim.wait_for(C_PRE_LOAD, timeout) for _ in range(count)]


def memory(messages):
    """What the data messages store, as {address: byte}, and the start address, if any."""
    mem, start = {}, None
    for m in messages:
        assert m[1] == 0x80 + len(m) - 2 and 1 <= len(m) - 4 <= 60, m.hex()
        addr = m[2] << 8 | m[3]
        if m[:4] == START:
            start = addr and (m[4] << 8 | m[5])
            continue
        for i, b in enumerate(m[4:]):
            mem[addr + i] = b
    return mem, start


def srec_cat(src, dst, *extra, at=0x3000):
    """src as S-records at address at, which is also the start address; with at None, from 0 and no start."""
    tool = shutil.which("srec_cat")
    if tool is None:
        pytest.fail("srec_cat (Debian srecord) is not installed")
    placed = ["-offset", hex(at)] if at is not None else []
    start = [f"-execution-start-address={at:#x}"] if at is not None else []
    subprocess.run([tool, str(src), "-binary", *placed, "-o", str(dst), "-motorola", "-address-length=2", *start,
                    *extra], check=True, capture_output=True, timeout=30)


def test_decb_record_goes_in_sixty_byte_messages_then_the_start(cordel_bin, insim, tmp_path):
    f = tmp_path / "prog.decb"
    f.write_bytes(bytes([0, 0, 130, 0x30, 0x00]) + DATA + bytes([0xFF, 0, 0, 0x30, 0x00]))
    sim = insim("tcp")
    c = session(cordel_bin, sim, f)
    got = preloads(sim, 4)
    assert got == [bytes([0xA3, 0xBE, 0x30, 0x00]) + DATA[:60],
                   bytes([0xA3, 0xBE, 0x30, 0x3C]) + DATA[60:120],
                   bytes([0xA3, 0x8C, 0x30, 0x78]) + DATA[120:],
                   bytes.fromhex("a384fffe3000")]
    assert sim.board.ram[0x3000:0x3000 + 130] == DATA
    sim.send_shutdown(0)
    assert c.wait() == 0
    assert b"PreUploadArgs: done." in c.stderr


@pytest.mark.parametrize("extra", [(), ("-line-length=250",)], ids=["short-lines", "long-lines"])
def test_srec_cat_output_loads_the_same_bytes(cordel_bin, insim, tmp_path, extra):
    src = tmp_path / "data.bin"
    src.write_bytes(DATA)
    srec = tmp_path / "data.srec"
    srec_cat(src, srec, *extra)
    text = srec.read_text()
    assert text.startswith("S0") and "\nS5" in text
    sim = insim("tcp")
    c = session(cordel_bin, sim, srec)
    lines = [ln for ln in text.splitlines() if ln.startswith("S1")]
    sizes = [int(ln[2:4], 16) - 3 for ln in lines]
    got = preloads(sim, sum((n + 59) // 60 for n in sizes) + 1)
    mem, start = memory(got)
    assert bytes(mem[0x3000 + i] for i in range(130)) == DATA and len(mem) == 130
    assert start == 0x3000 and got[-1] == bytes.fromhex("a384fffe3000")
    sim.send_shutdown(0)
    assert c.wait() == 0


def test_the_whole_address_space_at_one_byte_a_record_loads(cordel_bin, insim, tmp_path):
    data = bytes((i * 7 + (i >> 8)) & 0xFF for i in range(0x10000))
    src = tmp_path / "all.bin"
    src.write_bytes(data)
    srec = tmp_path / "all.srec"
    srec_cat(src, srec, "-output-block-size=1", "-crlf", at=None)
    # 14 bytes of text a byte: the file is many times the memory it fills.
    assert srec.stat().st_size > 14 * len(data)
    sim = insim("tcp")
    c = session(cordel_bin, sim, srec)
    wait_until(lambda: bytes(sim.board.ram) == data, timeout=120, what="the whole image in the board's RAM")
    c.wait_output(b"PreUploadArgs: done.", stream="stderr", timeout=30)
    sim.send_shutdown(0)
    assert c.wait() == 0
    assert b"cannot ReadFile" not in c.stdout


@pytest.mark.parametrize("name", ["hello.decb", "hello.srec"])
def test_assembler_output_reassembles_to_the_raw_binary(cordel_bin, insim, name):
    raw = (ASM / "hello.bin").read_bytes()
    sim = insim("tcp")
    c = session(cordel_bin, sim, ASM / name)
    messages = []
    while not messages or messages[-1][:4] != START:
        messages.append(sim.wait_for(C_PRE_LOAD, 10))
    mem, start = memory(messages)
    assert bytes(mem[0x0E00 + i] for i in range(len(raw))) == raw and len(mem) == len(raw)
    assert start == 0x0E00
    sim.send_shutdown(0)
    assert c.wait() == 0


def test_bad_decb_fails_every_session_until_the_panic_limit(cordel_bin, insim, tmp_path):
    bad = tmp_path / "bad.decb"
    bad.write_bytes(b"\x55" + bytes(32))
    good = tmp_path / "good.decb"
    good.write_bytes(bytes([0, 0, 1, 0x20, 0x00, 0x99, 0xFF, 0, 0, 0, 0]))
    sim = insim("tcp")
    c = start_cordel(cordel_bin, *BASE_FLAGS, "-n", "-wire", sim.wire, str(good), str(bad))
    assert c.wait(timeout=60) == 2
    want = (f'[recover: "PANIC: Error during PreUploadDecb(\\"{bad}\\"): PANIC: bad control byte $55, '
            f'which is 33 bytes from end"]\n').encode()
    assert c.stdout.count(want) == 5, c.stdout
    # Each session sends the good image again before it meets the bad one (the last may not get out).
    assert sim.messages().count(bytes([0xA3, 0x83, 0x20, 0x00, 0x99])) in (5, 6)


def test_unknown_suffix_fails_before_anything_of_it_is_sent(cordel_bin, insim, tmp_path):
    f = tmp_path / "x.bin"
    f.write_bytes(bytes([0, 0, 1, 0x20, 0x00, 0x99]))
    sim = insim("tcp")
    c = start_cordel(cordel_bin, *BASE_FLAGS, "-n", "-wire", sim.wire, str(f))
    c.wait_output(b"[recover: ", timeout=10)
    c.wait_output(b"expected '.decb' or '.srec' or '.rom')\"]\n", timeout=10)
    c.kill()
    assert f'Missing suffix on filename: \\"{f}\\"'.encode() in c.stdout
    assert not [m for m in sim.messages() if m[0] == C_PRE_LOAD]


def test_rom_image_stays_on_the_host(cordel_bin, insim, tmp_path):
    rom = tmp_path / "ext.$C000.rom"
    rom.write_bytes(bytes(range(256)) * 64)
    sim = insim("tcp")
    c = session(cordel_bin, sim, rom)
    sim.send_shutdown(0)
    assert c.wait() == 0
    assert f'PreUploadRom: loaded "{rom}" (16384 bytes) at $C000 into the_ram'.encode() in c.stderr
    assert not [m for m in sim.messages() if m[0] == C_PRE_LOAD]
