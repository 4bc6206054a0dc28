"""OS-9 system calls traced from the board's C_EVENT records, as they appear in the log."""
import struct

from framework import session

C_EVENT = 0xAC
C_RAM_CONFIG = 0xA4
C_WRITE_CYCLE = 0xC3
EVENT_RTI = 0xB0
EVENT_SWI2 = 0xB1

SWI_AT = 0x2A00
RTI_AT = 0xF0E1
OPEN = '$84 = I$Open ( A=access_mode=01, X=$pathname=2a10="/dd/cmds/shell", )'


def record(number, pc, cycle, triples):
    out = struct.pack(">BBHI", number, len(triples), pc, cycle)
    for data, addr in triples:
        out += struct.pack(">BH", data, addr)
    return out


def frame(cc=0, a=0, b=0, dp=0, x=0, y=0, u=0, pc=0):
    """The 12 stacked bytes in pull order: CC A B DP X Y U PC, words high byte first."""
    return [cc, a, b, dp, x >> 8, x & 0xFF, y >> 8, y & 0xFF, u >> 8, u & 0xFF, pc >> 8, pc & 0xFF]


def swi2(cycle, sp, num, **regs):
    """SWI2 pushes PC low at sp-1 first, down to CC at sp-12."""
    pulled = frame(pc=SWI_AT + 3, **regs)
    pushed = [(pulled[i], sp - 12 + i) for i in range(11, -1, -1)]
    return record(EVENT_SWI2, SWI_AT, cycle, [(num, SWI_AT + 2), (0, 0)] + pushed)


def rti(cycle, sp, **regs):
    pulled = frame(**regs)
    return record(EVENT_RTI, RTI_AT, cycle, [(pulled[i], sp - 12 + i) for i in range(12)])


def level1_session(cordel_bin, sim):
    # Guest writes reach the mirror only without the Brontil write path.
    c = session(cordel_bin, sim, "-n", "-brontil=false")
    sim.send(C_RAM_CONFIG, b"1")
    # Process 3 current (D.Proc at $4B points to its descriptor) and a path name at $2A10.
    writes = [(0x004B, 0x06), (0x004C, 0x00), (0x0600, 3)]
    writes += [(0x2A10 + i, ch) for i, ch in enumerate(b"/dd/cmds/shell\r")]
    for addr, data in writes:
        sim.send(C_WRITE_CYCLE, struct.pack(">HB", addr, data))
    return c


def test_calls_and_returns_are_logged_in_pairs(cordel_bin, insim):
    sim = insim("tcp")
    c = level1_session(cordel_bin, sim)
    sim.send(C_EVENT, swi2(1000, 0x7FF2, 0x84, cc=0x80, a=0x01, x=0x2A10))
    sim.send(C_EVENT, rti(5000, 0x7FF2, cc=0x80, a=0x03, x=0x2A1B, pc=SWI_AT + 3))
    sim.send(C_EVENT, swi2(6000, 0x7FF2, 0x84, cc=0x80, a=0x01, x=0x2A10))
    sim.send(C_EVENT, rti(7000, 0x7FF2, cc=0x81, b=0xD8, pc=SWI_AT + 3))
    sim.send(C_EVENT, rti(8000, 0x6000, pc=SWI_AT + 3))
    sim.send_shutdown(0)
    assert c.wait() == 0
    err = c.stderr.decode()
    swi_line = ('C_EVENT "EVENT_SWI2" $2a00 #1000: 2a02:84 0000:00 7ff1:03 7ff0:2a 7fef:00 7fee:00 7fed:00'
                ' 7fec:00 7feb:10 7fea:2a 7fe9:00 7fe8:00 7fe7:01 7fe6:80\n')
    assert swi_line in err
    assert ("\n" + swi_line + "80 01 00 00 2a 10 00 00 00 00 2a 03\n"
            f'\n"<3>" === OS9_CALL _1_ "2a00_7ff1":  {OPEN} #1000 ...... \n\n') in err
    assert ('C_EVENT "EVENT_RTI" $f0e1 #5000: 7fe6:80 7fe7:03 7fe8:00 7fe9:00 7fea:2a 7feb:1b 7fec:00'
            ' 7fed:00 7fee:00 7fef:00 7ff0:2a 7ff1:03\n') in err
    assert (f'\n"<3>" === OS9_RETURN _1_ "2a00_7ff1":  {OPEN} #1000 --> '
            '( RA=path=03, RX=$after_pathname=2a1b="ell", ) #5000 \n\n') in err
    assert f'\n"<3>" === OS9_CALL _2_ "2a00_7ff1":  {OPEN} #6000 ...... \n\n' in err
    assert (f'\n"<3>" === OS9_RETURN _2_ "2a00_7ff1":  {OPEN} #6000 --> '
            'ERROR(=$d8=216.=E$PNNF=) *** Path Name Not Found *** #7000 \n\n') in err
    assert '\n"<3>" === OS9_RETURN _0_ "2a00_5fff":xxxxxxx #8000 \n\n' in err
    assert err.count("=== OS9_") == 5


def test_a_record_longer_than_its_triples_is_handled_then_stops_the_program(cordel_bin, insim):
    sim = insim("tcp")
    c = level1_session(cordel_bin, sim)
    sim.send(C_EVENT, swi2(1000, 0x7FF2, 0x84, cc=0x80, a=0x01, x=0x2A10) + b"\x00")
    status = c.wait()
    err = c.stderr.decode()
    call = err.find(f'=== OS9_CALL _1_ "2a00_7ff1":  {OPEN} #1000')
    stop = err.find("AssertEQ fails: 51 vs 50")
    assert 0 <= call < stop, err
    assert status == 13
