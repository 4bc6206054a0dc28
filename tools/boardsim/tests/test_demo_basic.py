"""The demo guest's BASIC memory: the zero page and empty program of BASIC just started, and a typed NEW."""
import pytest

import boardsim as bs
from boardsim import demo_screen
from test_boardsim import HELLO, Client

# $0010-$0034 as BASIC leaves them at start-up: TXTTAB $2601; VARTAB, ARYTAB and the end of arrays just past
# the empty program; 200 bytes of string space below MEMSIZ, and no strings in it yet; DATPTR at TXTTAB-1.
FRESH_ZERO_PAGE = bytes.fromhex("000000000000000000" "2601" "2603" "2603" "2603" "7f36" "7ffe" "0000" "7ffe"
                                "00000000000000000000" "2600")
ZERO_PAGE, PROGRAM = (0x10, len(FRESH_ZERO_PAGE)), (0x2600, 16)  # the program area and what follows it
# One line, 10 PRINT, put in as ~load would.
ONE_LINE = bytes.fromhex("00" "2608" "000a" "87" "00" "0000")


class Guest:
    def __init__(self, wire):
        self.c = Client.connect(wire)
        self.c.hello()
        self.serial = 0

    def call(self, **fields):
        self.serial += 1
        resp = self.c.call(serial=self.serial, **fields)
        assert resp.status == 0, resp.message
        return resp

    def read(self, offset, length):
        return self.call(method="get-ram", offset=offset, length=length).data

    def memory(self):
        return self.read(*ZERO_PAGE), self.read(*PROGRAM)

    def type_keys(self, steps):
        """Keys one message each; ("type", text) as one "type" request; HELLO as a new hello."""
        for step in steps:
            if step == HELLO:
                self.c.send(HELLO)
            elif isinstance(step, tuple):
                self.call(method="type", data=step[1])
            else:
                for key in step:
                    self.c.send(bytes([key]))

    def close(self):
        self.c.close()


@pytest.fixture
def guest(boardsim_factory):
    started = []

    def start(*args):
        g = Guest(boardsim_factory("tcp", *args).wire)
        started.append(g)
        return g
    yield start
    for g in started:
        g.close()


def test_the_demo_guest_starts_with_basics_pointers_and_no_program(guest):
    g = guest("--demo")
    zero_page, program = g.memory()  # read after the hello, whose banner went onto the screen at $0400
    assert zero_page == FRESH_ZERO_PAGE
    assert program == bytes(16)  # the 0 before the program, its zero link, and nothing after


@pytest.mark.parametrize("steps,cleared", [
    ([b"new\r"], True),
    ([b"  NEW \r"], True),
    ([b"NEX\bW\r"], True),
    ([("type", b"NEW\r")], True),
    ([b"new\n"], True),              # the web page's Enter is a line feed
    ([("type", b"NEW\n")], True),
    ([b"NEWS\r"], False),
    ([b"PRINT NEW\r"], False),
    ([b"NE\rW\r"], False),
    ([b"NE\nW\r"], False),
    ([b"NE", HELLO, b"W\r"], False),  # a new hello's prompt starts a new line
    ([b"NEW"], False),                # not entered yet
])
def test_a_typed_new_alone_clears_the_program_and_announces_each_changed_byte(guest, steps, cleared):
    g = guest("--demo")
    g.call(method="put-ram", offset=0x2600, data=ONE_LINE)
    g.call(method="put-ram", offset=0x1B, data=bytes.fromhex("260a" * 3))
    g.call(method="put-ram", offset=0x23, data=bytes.fromhex("7f00"))
    g.call(method="put-ram", offset=0x33, data=bytes.fromhex("2605"))
    before = g.memory()
    g.c.inbox.clear()
    g.type_keys(steps)
    after = g.memory()  # answered only once every key before it was taken
    # NEW only ends the chain at its start: the old line's bytes stay behind the zero link.
    emptied = (FRESH_ZERO_PAGE, (bytes(3) + ONE_LINE[3:]).ljust(16, b"\0"))
    assert after == (emptied if cleared else before)
    changed = [(base + i, new) for (base, _), old_bytes, new_bytes in zip((ZERO_PAGE, PROGRAM), before, after)
               for i, (old, new) in enumerate(zip(old_bytes, new_bytes)) if old != new]
    screen = range(demo_screen.SCREEN_BASE, demo_screen.SCREEN_BASE + 512)
    notices = [m for m in g.c.inbox if m[0] == bs.C_RAM5_WRITE and m[2] << 8 | m[3] not in screen]
    assert sorted(notices) == sorted(demo_screen.write_notice(addr, value) for addr, value in changed)


def test_a_ram_image_given_is_left_as_it_is_and_new_finds_no_program_area_there(guest, tmp_path):
    image = b"\x5a" * 0x19 + bytes(2) + b"\xa5" * 0x3000  # TXTTAB 0: BASIC is not running
    small = image[:0x19] + b"\x26\x01" + image[0x1B:0x1000]  # its TXTTAB lies past its end
    for name, data in (("image", image), ("small", small)):
        (tmp_path / name).write_bytes(data)
    for args, ram in [((), bytes(0x3100)),
                      (("--demo", "--ram", tmp_path / "image"), image),
                      (("--demo", "--ram-image", tmp_path / "image"), image),
                      (("--demo", "--ram-image", tmp_path / "small"), small)]:
        g = guest(*map(str, args))
        want = ram[ZERO_PAGE[0]:sum(ZERO_PAGE)], ram[PROGRAM[0]:sum(PROGRAM)]
        assert g.memory() == want, args
        g.type_keys([b"NEW\r"])
        assert g.memory() == want, args
