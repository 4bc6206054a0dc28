"""C_PRE_LOAD from the host: bytes stored into the board's RAM at a 16-bit address.

Each message is 0xA3, 0x80 + 2 + n, the address (high, low), then n data bytes; it is logged as
`preload ADDR HEX` (the address as four hex digits), or `preload-bad HEX` when its length byte is wrong.
"""
from . import extensions
from .messages import C_PRE_LOAD


def on_preload(sim, link, msg):
    if len(msg) < 5 or msg[1] != 0x80 + len(msg) - 2:
        sim._log_line(f"preload-bad {msg.hex()}")
        return
    addr = msg[2] << 8 | msg[3]
    data = msg[4:]
    sim._log_line(f"preload {addr:04x} {data.hex()}")
    ram = sim.board.ram
    end = min(addr + len(data), len(ram))
    ram[addr:end] = data[:end - addr]


extensions.MESSAGE_HANDLERS[C_PRE_LOAD] = on_preload
