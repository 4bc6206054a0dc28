"""Bus-cycle traces from the board: compressed cycle messages, single read, fetch and write cycles and the
older board's C_CYCLE records, as they appear in the log."""
import pathlib

from boardsim import cycles
from framework import HOSTILE, SHOWN, as_bytes, assert_nothing_raw, session

HELLO_LIST = pathlib.Path(__file__).resolve().parents[1] / "fixtures" / "asm" / "hello.list"
SYNCED = "SyncInitialRamFromPico: synced"


def start(cordel_bin, sim, *args):
    c = session(cordel_bin, sim, *args)
    c.wait_log(SYNCED)  # the initial RAM sync would overwrite what the test writes
    return c


def finish(c, sim, status=0):
    sim.send_shutdown(0)
    assert c.wait() == status
    return c.stderr.decode().splitlines()


def test_a_written_byte_is_read_back_by_an_old_read(cordel_bin, insim):
    sim = insim("tcp")
    c = start(cordel_bin, sim)
    cycles.send_write_cycle(sim, 0x0001, 0x5A)
    cycles.send_cycles(sim, [("R", 0x0001, 0)], resync=True)
    lines = finish(c, sim)
    assert [line for line in lines if line.startswith("cy-")] == ["cy-r 0001   -> 5a  #2"]


def test_counter_gaps_push_failures_and_a_messages_own_writes(cordel_bin, insim):
    sim = insim("tcp")
    c = start(cordel_bin, sim)
    cycles.send_write_cycle(sim, 0x0400, 0x11)
    cycles.send_cycles(sim, [("w", 0x0400, 0x22), ("R", 0x0400, 0)], resync=True)
    cycles.send_cycles(sim, [("R", 0x0400, 0)], write_counter=7, push_fail=3)
    lines = finish(c, sim)
    assert [line for line in lines if line.startswith(("cy-", "WARNING"))] == [
        "cy-r 0400   -> 11  #3",  # decoded before the message's own write reached the mirror
        "WARNING: write counter gap detected! got 7, expected 1 (prev 0 + 1 writes)",
        "WARNING: push failures detected! push_fail_counter LSB=3 (was 0)",
        "cy-r 0400   -> 22  #4",
    ]


def test_a_listed_fetch_shows_disassembly_and_source(cordel_bin, insim):
    sim = insim("tcp")
    c = start(cordel_bin, sim, "-abslists", str(HELLO_LIST))
    for i, b in enumerate([0x8E, 0x04, 0x00]):
        cycles.send_write_cycle(sim, 0x0E00 + i, b)
    cycles.send_cycles(sim, [("F", 0x0E00, 0), ("R", 0x0E01, 0), ("R", 0x0E02, 0)], resync=True)
    cycles.send_read_cycle(sim, 0x0E0F, 0x20, fetch=True)
    lines = finish(c, sim)
    assert [line for line in lines if line.startswith("cy-")] == [
        "cy-w 0e00 <- 8e    #1     ",
        "cy-w 0e01 <- 04    #2  'D'#",
        "cy-w 0e02 <- 00    #3  '@'#",
        "cy-F 0e00   -> 8e  #4  LDX #$0400 ; start   ldx     #$0400 (hello.asm):00003 ",
        "cy-r 0e01   -> 04  #5",
        "cy-r 0e02   -> 00  #6",
        "cy-F 0e0f   -> 20  #7  BRA 0 ; done    bra     done (hello.asm):00009 ",
    ]


def test_a_listings_text_reaches_the_trace_escaped(cordel_bin, insim, tmp_path):
    listing = tmp_path / "hello.list"
    listing.write_bytes(HELLO_LIST.read_bytes().replace(b"#$0400\n", b"#$0400 ; " + as_bytes(HOSTILE) + b"\n"))
    sim = insim("tcp")
    c = start(cordel_bin, sim, "-abslists", str(listing))
    for i, b in enumerate([0x8E, 0x04, 0x00]):
        cycles.send_write_cycle(sim, 0x0E00 + i, b)
    cycles.send_cycles(sim, [("F", 0x0E00, 0)], resync=True)
    lines = finish(c, sim)
    assert f"cy-F 0e00   -> 8e  #4  LDX #$0400 ; start   ldx     #$0400 ; {SHOWN} (hello.asm):00003 " in lines
    assert_nothing_raw(c.stdout + c.stderr)


def test_a_branch_to_itself_ends_the_program(cordel_bin, insim):
    sim = insim("tcp")
    c = start(cordel_bin, sim)
    cycles.send_cycles(sim, [("f", 0x0E0F, 0x20), ("r", 0x0E10, 0xFE)] * 4, resync=True)
    assert c.wait() == 13
    lines = c.stderr.decode().splitlines()
    assert lines.count("INFINITE LOOP") == 2
    assert [line for line in lines if line.startswith("cy-")][-1] == "cy-r 0e10   -> fe  #8"


def test_swi2_with_its_stack_writes_and_the_matching_rti(cordel_bin, insim):
    sim = insim("tcp")
    c = start(cordel_bin, sim)
    # SWI2 at $2A00 with call $84; it pushes PC, U, Y, X, DP, B, A, CC below S = $7FF2.
    pulled = [0x80, 0x01, 0x00, 0x00, 0x2A, 0x10, 0x00, 0x00, 0x00, 0x00, 0x2A, 0x03]
    swi = [("f", 0x2A00, 0x10), ("r", 0x2A01, 0x3F), ("r", 0x2A02, 0x84)]
    swi += [("w", 0x7FF1 - i, pulled[11 - i]) for i in range(12)]
    # The system call returns with carry clear and A = 3: RTI at $F0E1 pulls the frame back.
    back = [0x80, 0x03] + pulled[2:]
    rti = [("f", 0xF0E1, 0x3B), ("r", 0xF0E2, 0x12)] + [("r", 0x7FE6 + i, back[i]) for i in range(12)]
    rti += [("f", 0x2A03, 0x39)]
    cycles.send_cycles(sim, swi, resync=True)
    cycles.send_cycles(sim, rti)
    lines = finish(c, sim)
    assert "GOT SWI2(84)" in lines
    regs = ["PC.lo", "PC.hi", "U.lo", "U.hi", "Y.lo", "Y.hi", "X.lo", "X.hi", "DP", "B", "A", "CC"]
    writes = [line for line in lines if line.startswith("cy-w")]
    assert len(writes) == 12
    for i, line in enumerate(writes):
        assert line.startswith(f"cy-w {0x7FF1 - i:04x} <- {pulled[11 - i]:02x}    #{4 + i}  ")
        assert line.endswith("        =" + regs[i])
    assert ("RTI: 29f7_2a00 (10) PC f0e1 S 7fe6 :: OKAY :: 80 03 00 00 2a 10 00 00 00 00 2a 03 <== _0_ ?"
            in lines)


def test_c_cycle_records_with_kinds_flags_and_register_glosses(cordel_bin, insim):
    sim = insim("tcp")
    c = start(cordel_bin, sim)
    cycles.send_c_cycles(sim, [
        (100, "fic", 0x02, 0xCC, 0x0E00),    # LDD #$1234, first fetch from $0E00
        (101, "read", 0x00, 0x12, 0x0E01),
        (102, "read", 0x00, 0x34, 0x0E02),
        (103, "read", 0x1F, 0x00, 0xFFFF),   # a dead cycle
        (104, "fic", 0x10, 0x34, 0x0E00),    # PSHS A,B, fetched before
        (105, "read", 0x00, 0x06, 0x0E01),
        (106, "write", 0x00, 0x42, 0x7FF1),
        (107, "write", 0x00, 0x41, 0x7FF0),
        (108, "write", 0x00, 0x41, 0x7FEF),
        (109, "write", 0x00, 0x41, 0x7FEE),
    ])
    lines = finish(c, sim)
    assert [line for line in lines if line.startswith("cy ")] == [
        'cy @@ 0e00 cc V#02#100 :""+0000 ',
        "cy & 0e01 12 #00#101  (A)  18 [R]#",
        "cy & 0e02 34 #00#102  (B) `4` [4]#",
        "cy - ---- -- VLAS#1f#103",
        'cy @ 0e00 34 S#10#104 :""+0000 ',
        "cy & 0e01 06 #00#105 ",
        "cy w 7ff1 42 #00#106 ",
        "cy w 7ff0 41 #00#107  (B) `A` [A]",
        "cy w 7fef 41 #00#108  (A) `A` [A]",
        "cy w 7fee 41 #00#109 ",
    ]


def test_single_cycles_of_the_wrong_length_or_without_brontil_are_ignored(cordel_bin, insim):
    sim = insim("tcp")
    c = session(cordel_bin, sim, "-brontil=false")
    sim.send(cycles.C_READ_CYCLE, cycles.single_cycle(0x1000, 1))          # needs brontil
    sim.send(cycles.C_FIC_CYCLE, cycles.single_cycle(0x1001, 2) + b"\x00")  # one byte too many
    sim.send(cycles.C_FIC_CYCLE, cycles.single_cycle(0x1002, 3)[:2])
    sim.send(cycles.C_CYCLE, cycles.c_cycle(1, "read", 0, 4, 0x1003)[:7])
    sim.send(cycles.C_FIC_CYCLE, cycles.single_cycle(0x1004, 0x12))
    lines = finish(c, sim)
    assert [line for line in lines if line.startswith("cy")] == ["cy-F 1004   -> 12  #1  NOP"]
