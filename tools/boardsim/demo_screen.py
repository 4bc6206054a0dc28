"""The demo guest's screen: its console text also goes to a 32x16 VDG text
screen at $0400 of the board's RAM, and every byte that changes there is
announced to the host with a C_RAM5_WRITE write notice, as a real guest's
writes would be. So the web console shows the guest's screen."""

from .extensions import DEMO_OUTPUT_HOOKS
from .messages import C_RAM5_WRITE

SCREEN_BASE = 0x0400
COLUMNS, ROWS = 32, 16
BLANK = 0x60  # a blank in normal video


def vdg_byte(ch):
    """The screen byte showing ASCII ch; lower case shows as inverse upper case, as on the guest."""
    if 0x40 <= ch <= 0x5F:
        return ch
    if 0x20 <= ch <= 0x3F:
        return ch + 0x40
    if 0x61 <= ch <= 0x7A:
        return ch - 0x60
    return None


def write_notice(addr, value):
    """A C_RAM5_WRITE message: physical address (3 bytes), CPU address (2), the byte."""
    return bytes([C_RAM5_WRITE, 0, addr >> 8, addr & 0xFF, addr >> 8, addr & 0xFF, value])


class DemoScreen:
    def __init__(self):
        self.row = self.col = 0

    def _put(self, ram, changes, addr, value):
        if ram[addr] != value:
            ram[addr] = value
            changes.append((addr, value))

    def clear(self, ram):
        changes = []
        for i in range(COLUMNS * ROWS):
            self._put(ram, changes, SCREEN_BASE + i, BLANK)
        self.row = self.col = 0
        return changes

    def _newline(self, ram, changes):
        self.col = 0
        if self.row < ROWS - 1:
            self.row += 1
            return
        for i in range(COLUMNS * (ROWS - 1)):  # scroll up one row
            self._put(ram, changes, SCREEN_BASE + i, ram[SCREEN_BASE + COLUMNS + i])
        for i in range(COLUMNS):
            self._put(ram, changes, SCREEN_BASE + COLUMNS * (ROWS - 1) + i, BLANK)

    def write(self, ram, text):
        """Puts text at the cursor; returns the (address, byte) pairs that changed, in order."""
        changes = []
        for ch in text:
            if ch == 0x0D:
                self.col = 0
            elif ch == 0x0A:
                self._newline(ram, changes)
            elif ch == 0x08:
                if self.col > 0:
                    self.col -= 1
                    self._put(ram, changes, SCREEN_BASE + self.row * COLUMNS + self.col, BLANK)
            else:
                b = vdg_byte(ch)
                if b is None:
                    continue
                self._put(ram, changes, SCREEN_BASE + self.row * COLUMNS + self.col, b)
                self.col += 1
                if self.col == COLUMNS:
                    self._newline(ram, changes)
        return changes


def on_demo_output(sim, link, text, hello):
    screen = sim.board.ext.setdefault("demo_screen", DemoScreen())
    changes = screen.clear(sim.board.ram) if hello else []
    changes += screen.write(sim.board.ram, text)
    for addr, value in changes:
        sim._send_on(link, write_notice(addr, value))


DEMO_OUTPUT_HOOKS.append(on_demo_output)
