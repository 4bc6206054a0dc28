"""OS-9 Level 2 on a CoCo 3 mirror: call texts read through the guest's MMU map, and fetch lines naming
the module of each physical address."""
import struct

from boardsim import cycles
from framework import BASE_FLAGS, FIXTURES, start_cordel
from test_os9_events import C_EVENT, OPEN, SWI_AT, rti, swi2

HELLO = (FIXTURES / "asm" / "hellomod.mod").read_bytes()
HELLO_ID = "hello.0034b46f09"
# Task 1 as a booted Level 2 system has it; block $30 of $2000-$3FFF is physical $20000 in 256K.
TASK1 = [0x38, 0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x3F]


def level2_session(cordel_bin, sim):
    # Guest writes reach the mirror only without the Brontil write path.
    return start_cordel(cordel_bin, *BASE_FLAGS, "-n", "-brontil=false", "-level", "2", "-wire", sim.wire)


def write(sim, addr, data):
    for i, b in enumerate(data):
        cycles.send_write_cycle(sim, addr + i, b)


def mmu_on(sim, task1):
    write(sim, 0xFFA8, task1)
    write(sim, 0xFF91, [0x01])
    write(sim, 0xFF90, [0x40])


def finish(c, sim):
    sim.send_shutdown(0)
    assert c.wait() == 0
    return c.stderr.decode()


def test_an_open_reads_its_path_through_the_mmu_map(cordel_bin, insim):
    sim = insim("tcp")
    c = level2_session(cordel_bin, sim)
    sim.wait_hello()
    write(sim, 0x2A10, b"/mmu/off\r")  # with the MMU off: physical $32A10
    mmu_on(sim, TASK1)
    write(sim, 0x2A10, b"/dd/cmds/shell\r")
    sim.send(C_EVENT, swi2(1000, 0x7FF2, 0x84, cc=0x80, a=0x01, x=0x2A10))
    sim.send(C_EVENT, rti(5000, 0x7FF2, cc=0x80, a=0x03, x=0x2A1B, pc=SWI_AT + 3))
    err = finish(c, sim)
    mapping = "T1[38 30 31 32 33 34 35 3f ]"
    assert f'\n"" === OS9_CALL _1_ "2a00_7ff1":  {OPEN} #1000 ...... {mapping}\n\n' in err
    assert (f'\n"" === OS9_RETURN _1_ "2a00_7ff1":  {OPEN} #1000 --> '
            f'( RA=path=03, RX=$after_pathname=2a1b="ell", ) #5000 {mapping}\n\n') in err
    assert "/mmu/off" not in err


def module(name, size, crc):
    """A module header with its parity, the name after it and the CRC bytes at the end."""
    head = [0x87, 0xCD, size >> 8, size & 0xFF, 0x00, 0x0D, 0x11, 0x81]
    parity = 0
    for b in head:
        parity ^= b
    body = bytes(head + [parity ^ 0xFF] + [0] * 4) + name[:-1] + bytes([name[-1] | 0x80])
    return body + bytes(size - 3 - len(body)) + bytes(crc)


def test_fetch_lines_show_the_map_and_the_module_found_by_boot_pictures_then_the_directory(cordel_bin, insim):
    sim = insim("tcp")
    c = level2_session(cordel_bin, sim)
    sim.wait_hello()
    # Logical $0000-$3FFF on physical blocks 0 and 1, $4000-$5FFF on block $31 (physical $22000).
    task1 = [0x00, 0x01, 0x31, 0x32, 0x33, 0x34, 0x35, 0x3F]
    mmu_on(sim, task1)
    write(sim, 0x2000, HELLO)  # physical $2000, where the boot pictures look
    write(sim, 0x4000, module(b"Dirmod", 0x60, [1, 2, 3]))  # beyond them: only the directory knows it
    write(sim, 0x0600, b"".join(struct.pack(">H", b) for b in task1))  # its DAT image
    write(sim, 0x0700, struct.pack(">HHHH", 0x0600, 0, 0x4000, 0))  # one directory entry
    write(sim, 0x0044, struct.pack(">HH", 0x0700, 0x0708))
    cycles.send_c_cycles(sim, [
        (1, "fic", 0, 0x12, 0x2010),  # the first lookup takes the first picture
        (2, "fic", 0, 0x12, 0x2010),
        (3, "fic", 0, 0x12, 0xED10),  # physical $3ED10: above the boot track, the second picture
        (4, "fic", 0, 0x12, 0x2011),  # below it again: the third and last picture
        (5, "fic", 0, 0x12, 0x4020),
        (6, "fic", 0, 0x12, 0x6000),
    ])
    lines = [line for line in finish(c, sim).splitlines() if line.startswith("cy ")]
    hwm = "T1(0 1 31 32  33 34 35 3f)"
    assert [line.split(" ", 5)[5] for line in lines] == [
        f'{hwm}%002010 :""+0000 ',
        f'{hwm}%002010 :"{HELLO_ID}"+0010 ',
        f'{hwm}%03ed10 :""+0000 ',
        f'{hwm}%002011 :"{HELLO_ID}"+0011 ',
        f'{hwm}%022020 :"dirmod.0060010203"+0020 ',
        f'{hwm}%024000 :"=="+24000 ',
    ], lines
