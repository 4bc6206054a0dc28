"""~load and ~save typed at the console under a pty, against a board running Color BASIC."""
import os

import pexpect
import pytest

import boardsim as bs
from framework import BASE_FLAGS, FIXTURES, wait_unechoed

DEMO_TOK_FILE = FIXTURES / "basic" / "demo.tok"
DEMO_TOK = DEMO_TOK_FILE.read_bytes()
DEMO_BAS = FIXTURES / "basic" / "demo.bas"
# The program as it was typed, but for ?, which BASIC keeps as PRINT.
DEMO_LISTING = DEMO_BAS.read_text().replace('90 ?"', '90 PRINT"')


def basic_ram(txttab, memsiz=0x7FFF):
    """A 64K image with Color BASIC's zero page and no program."""
    ram = bytearray(bs.RAM_SIZE)
    ram[0x19:0x1B] = txttab.to_bytes(2, "big")
    ram[0x1B:0x1D] = (txttab + 2).to_bytes(2, "big")
    ram[0x27:0x29] = memsiz.to_bytes(2, "big")
    return ram


def word(ram, at):
    return int.from_bytes(ram[at:at + 2], "big")


@pytest.fixture
def console(cordel_bin, insim):
    """console(ram) -> (the board, a pexpect child typing at cordel's terminal)."""
    children = []

    def start(ram):
        sim = insim("tcp", board=bs.Board(ram=ram))
        child = pexpect.spawn(cordel_bin, [*BASE_FLAGS, "-wire", sim.wire], timeout=10)
        children.append(child)
        sim.wait_hello(10)
        wait_unechoed(child)
        return sim, child
    yield start
    for child in children:
        child.close(force=True)


def command(child, line, answer):
    """Types ~line and waits for the answer (the terminal shows each \\n as \\r\\n)."""
    child.send("~" + line + "\r")
    child.expect_exact(answer.replace(b"\n", b"\r\n"))


@pytest.mark.parametrize("txttab", [0x2601, 0x0E01])
def test_load_then_save_both_ways(console, tmp_path, txttab):
    sim, child = console(basic_ram(txttab))
    tok = tmp_path / "demo.tok"
    tok.write_bytes(DEMO_TOK)
    size = len(DEMO_TOK) - 3
    end = txttab + size
    command(child, f"load   {tok}  ",
            f"\r*** Loaded 10 lines ({size} bytes) from {tok} into RAM at 0x{txttab:04X} (VARTAB=0x{end:04X})\r\n"
            .encode())
    ram = sim.board.ram
    if txttab == 0x2601:  # where the stored image was made: the very same bytes, links and all
        assert ram[txttab:end] == DEMO_TOK[3:]
    assert ram[txttab - 1] == 0
    assert [word(ram, a) for a in (0x1B, 0x1D, 0x1F)] == [end] * 3
    assert [word(ram, a) for a in (0x23, 0x2D, 0x33, 0xA6)] == [0x7FFF, 0, txttab - 1, txttab - 1]
    assert ram[0x08] == 0

    saved = tmp_path / "out" / "x.bas"
    command(child, f"save {saved}", f"\r*** Saved 10 lines ({size + 3} bytes) to {saved}\r\n".encode())
    if txttab == 0x2601:
        assert saved.read_bytes() == DEMO_TOK
    else:
        assert saved.read_bytes()[:3] == DEMO_TOK[:3]

    listing = tmp_path / "X.TXT"
    command(child, f'save "{listing}"', b"\r*** Saved 10 lines (")
    assert listing.read_text() == DEMO_LISTING

    before = bytes(ram)
    command(child, f"load {tok}", b"\r*** Program already in RAM. Please type NEW before ~load\r\n")
    assert bytes(ram) == before


def test_the_demo_guest_gives_back_what_was_loaded_and_takes_another_program_after_new(cordel_bin, boardsim_exec,
                                                                                      tmp_path):
    wire, _ = boardsim_exec("--demo")  # started by cordel over exec:, as scripts/demo does
    child = pexpect.spawn(cordel_bin, [*BASE_FLAGS, "-wire", wire], timeout=10)
    try:
        child.expect_exact(b"> ")  # the guest's prompt
        wait_unechoed(child)
        tok, listing = tmp_path / "x.bas", tmp_path / "x.txt"
        for source in (DEMO_TOK_FILE, DEMO_BAS):
            command(child, f"load {source}",
                    f"\r*** Loaded 10 lines (298 bytes) from {source} into RAM at 0x2601 (VARTAB=0x272B)\r\n".encode())
            command(child, f"save {tok}", f"\r*** Saved 10 lines (301 bytes) to {tok}\r\n".encode())
            command(child, f"save {listing}", b"\r*** Saved 10 lines (")
            # Disk BASIC's program area is where the stored image was made: the very bytes, links and all.
            assert tok.read_bytes() == DEMO_TOK, source
            assert listing.read_text() == DEMO_LISTING, source
            command(child, f"load {source}", b"\r*** Program already in RAM. Please type NEW before ~load\r\n")
            child.send("NEW\r")
            child.expect(rb"NEW\r+\n> ")  # the guest's echo, then its next prompt
            command(child, f"save {tmp_path}/none.bas", b"\r*** No program in RAM to save\r\n")
        assert not (tmp_path / "none.bas").exists()
    finally:
        child.close(force=True)


def test_usage_missing_files_and_a_program_too_large(console, tmp_path):
    ram = basic_ram(0x7F01, memsiz=0)
    sim, child = console(ram)
    command(child, "load", b"\r*** Usage: ~load <filename.bas>\r\n")
    command(child, "save  ", b"\r*** Usage: ~save <filename.bas|filename.txt>\r\n")
    command(child, f"load {tmp_path}/none", f"\r*** File error: stat {tmp_path}/none: no such file or directory\r\n"
            .encode())
    command(child, f"save {tmp_path}/x.bas", b"\r*** No program in RAM to save\r\n")
    big = tmp_path / "big.bas"
    big.write_text("".join(f"{n} PRINT \"{'X' * 60}\"\n" for n in range(1, 600)))
    before = bytes(ram)
    command(child, f"load {big}", b"\r*** Error: program too large for memory (ends at 0x")
    assert bytes(sim.board.ram) == before
    rpc = [e for e in sim.events if e.kind == "msg" and e.data[0] == bs.T_PICO_RPC]
    assert not any(bs.decode_rpc_request(e.data[1:]).method == "put-ram" for e in rpc)


@pytest.mark.parametrize("txttab,vartab,load_answer,save_answer", [
    # The link word would straddle the top of memory: half of it is not there.
    (0xFFFF, 0x0000, b"\r*** Error: short read of TXTTAB link pointer\r\n", b"\r*** No program in RAM to save\r\n"),
    (0x2601, 0x0E01, None, b"\r*** No program in RAM to save\r\n"),
])
def test_zero_page_words_from_the_guest_never_end_the_session(console, tmp_path, txttab, vartab, load_answer,
                                                              save_answer):
    ram = basic_ram(0x2601)
    ram[0x19:0x1B] = txttab.to_bytes(2, "big")
    ram[0x1B:0x1D] = vartab.to_bytes(2, "big")
    if txttab == 0x2601:
        ram[txttab:txttab + 2] = b"\x26\x10"  # a program is there, but VARTAB lies below it
    sim, child = console(ram)
    tok = tmp_path / "demo.tok"
    tok.write_bytes(DEMO_TOK)
    before = bytes(sim.board.ram)
    if load_answer:
        command(child, f"load {tok}", load_answer)
    command(child, f"save {tmp_path}/x.bas", save_answer)
    assert bytes(sim.board.ram) == before
    assert not (tmp_path / "x.bas").exists()
    # Still the same session: the board hears the next key.
    child.send("k")
    sim.wait_event(lambda e: e.kind == "msg" and e.data == b"k", 5, "the key after the commands")
    assert child.isalive()


def test_a_file_that_is_not_regular_or_too_large_is_one_load_error_and_the_session_goes_on(console, tmp_path):
    sim, child = console(basic_ram(0x2601))
    (tmp_path / "adir").mkdir()
    os.mkfifo(tmp_path / "pipe")
    big = tmp_path / "big.bas"
    big.write_text("10 END\n")
    os.truncate(big, (1 << 20) + 1)
    for name, why in [
        ("/dev/zero", "open /dev/zero: not a regular file"),
        (f"{tmp_path}/pipe", f"open {tmp_path}/pipe: not a regular file"),  # no writer: a read would block
        (f"{tmp_path}/adir", f"open {tmp_path}/adir: not a regular file"),
        (str(big), f"read {big}: larger than 1048576 bytes"),
    ]:
        command(child, f"load {name}", f"\r*** Load error: {why}\r\n".encode())
    assert child.isalive()
    tok = tmp_path / "demo.tok"
    tok.write_bytes(DEMO_TOK)
    command(child, f"load {tok}", b"\r*** Loaded 10 lines (")


def test_a_save_onto_a_fifo_nobody_reads_fails_at_once_and_the_next_commands_run(console, tmp_path):
    sim, child = console(basic_ram(0x2601))
    tok = tmp_path / "demo.tok"
    tok.write_bytes(DEMO_TOK)
    command(child, f"load {tok}", b"\r*** Loaded 10 lines (")
    fifo = tmp_path / "fifo.bas"
    os.mkfifo(fifo)
    command(child, f"save {fifo}", f"\r*** File write error: open {fifo}: no such device or address\r\n".encode())
    saved = tmp_path / "x.bas"
    saved_line = f"\r*** Saved 10 lines ({len(DEMO_TOK)} bytes) to {{}}\r\n"
    command(child, f"save {saved}", saved_line.format(saved).encode())
    assert saved.read_bytes() == DEMO_TOK
    # A FIFO with its reader there and a device are written as they always were.
    reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
    try:
        command(child, f"save {fifo}", saved_line.format(fifo).encode())
        assert os.read(reader, 4096) == DEMO_TOK  # it fits the pipe's buffer
    finally:
        os.close(reader)
    command(child, "save /dev/null", saved_line.format("/dev/null").encode())
