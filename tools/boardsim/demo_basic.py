"""The demo guest's BASIC memory: its RAM holds the zero page and the empty program of a Disk Extended Color
BASIC just started on a 32K machine, so the host's ~load and ~save find BASIC running. The guest runs no BASIC;
only a line of NEW alone, typed at its prompt, clears the program as BASIC would, so another ~load can follow.

Without --ram or --ram-image the demo guest starts this way; a RAM image given is left as it is."""

from .demo_screen import write_notice
from .extensions import CONFIGURE_HOOKS, DEMO_KEY_HOOKS, DEMO_OUTPUT_HOOKS

TXTTAB, VARTAB, ARYTAB, ARYEND, FRETOP, STRTAB, MEMSIZ, OLDPTR, DATPTR = (
    0x19, 0x1B, 0x1D, 0x1F, 0x21, 0x23, 0x27, 0x2D, 0x33)
# Disk BASIC's buffers take $0600-$0DFF and four graphics pages $0E00-$25FF; the program comes after them.
PROGRAM_START = 0x2601
TOP_OF_MEMORY = 0x7FFE    # MEMSIZ: BASIC sees 32K
STRING_SPACE = 200       # what CLEAR leaves for strings at start-up
LINE_MAX = 250           # BASIC's line buffer: keys past it are dropped
BACKSPACE, CR = 0x08, 0x0D


def word(ram, at):
    return int.from_bytes(ram[at:at + 2], "big")


def _put(ram, changes, at, data):
    for i, value in enumerate(data):
        if ram[at + i] != value:
            ram[at + i] = value
            changes.append((at + i, value))


def _put_word(ram, changes, at, value):
    _put(ram, changes, at, value.to_bytes(2, "big"))


def new(ram):
    """NEW in RAM whose zero page names a program area: no program, no variables or strings, DATA read from the
    start. Returns the (address, byte) pairs that changed; none when TXTTAB is 0 (BASIC is not there)."""
    changes = []
    start = word(ram, TXTTAB)
    if not 0 < start <= len(ram) - 2 or len(ram) <= DATPTR + 1:
        return changes
    _put(ram, changes, start - 1, bytes(3))  # the 0 before the program and a zero link: no lines
    for at in (VARTAB, ARYTAB, ARYEND):
        _put_word(ram, changes, at, start + 2)
    _put_word(ram, changes, STRTAB, word(ram, MEMSIZ))
    _put_word(ram, changes, OLDPTR, 0)
    _put_word(ram, changes, DATPTR, start - 1)
    return changes


def cold_start(ram):
    """The memory of BASIC just started: its bounds, then NEW."""
    _put_word(ram, [], MEMSIZ, TOP_OF_MEMORY)
    _put_word(ram, [], FRETOP, TOP_OF_MEMORY - STRING_SPACE)
    _put_word(ram, [], TXTTAB, PROGRAM_START)
    new(ram)


def configure(board, args):
    if args.demo and not args.ram and not args.ram_image:
        cold_start(board.ram)


def on_key(sim, link, key):
    """Gathers the line typed at the prompt; a NEW alone clears the program, each byte it changes announced."""
    line = sim.board.ext.setdefault("demo_basic", bytearray())
    if key == CR:
        typed = bytes(line).strip().upper()
        line.clear()
        if typed == b"NEW":
            for addr, value in new(sim.board.ram):
                sim._send_on(link, write_notice(addr, value))
    elif key == BACKSPACE:
        del line[-1:]
    elif 0x20 <= key <= 0x7E and len(line) < LINE_MAX:
        line.append(key)


def on_output(sim, link, text, hello):
    if hello:  # a new prompt: what was typed before it is gone
        sim.board.ext.setdefault("demo_basic", bytearray()).clear()


CONFIGURE_HOOKS.append(configure)
DEMO_KEY_HOOKS.append(on_key)
DEMO_OUTPUT_HOOKS.append(on_output)
