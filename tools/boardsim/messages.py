"""Message-type bytes of the wire protocol."""

C_NOP = 0x00
C_LOGGING = 0x82
C_PRE_LOAD = 0xA3
C_RAM_CONFIG = 0xA4
C_DUMP_RAM = 0xA7
C_DUMP_LINE = 0xA8
C_DUMP_STOP = 0xA9
C_DUMP_PHYS = 0xAA
C_EVENT = 0xAC
C_DISK_READ = 0xAD
C_DISK_WRITE = 0xAE
C_COMPRESSED_CYCLES = 0xAF
T_HELLO = 0xB2
T_RPC = 0xB4
T_PICO_RPC = 0xB5
T_WALLTIME = 0xB6
T_SIGINT = 0xB7
P_GLOAMER = 0xB8
C_CORE_DUMP = 0xBD
C_PUTCHAR = 0xC1
C_WRITE_CYCLE = 0xC3
C_RAM5_WRITE = 0xC6
C_READ_CYCLE = 0xD3
C_FIC_CYCLE = 0xE3
C_SHUTDOWN = 0xFF

HELLO_PAYLOAD = b"\x81\x00"

TYPE_NAMES = {name: value for name, value in globals().items()
              if (name.startswith(("C_", "T_", "P_"))) and isinstance(value, int)}

RAM_SIZE = 0x10000
RAM_CHUNK = 256  # the most one get-ram or put-ram carries
# Frames from the host are small (a RAM chunk, a pre-load chunk, 512 bytes of
# FujiNet stream); anything far beyond that is garbage and is dropped.
MAX_FRAME = 1 << 20


def parse_type(value):
    """A message type given as a number, "0xC1" or a constant name."""
    if isinstance(value, bool):
        raise ValueError(f"bad message type {value!r}")
    if isinstance(value, int):
        t = value
    elif isinstance(value, str) and value in TYPE_NAMES:
        t = TYPE_NAMES[value]
    elif isinstance(value, str):
        t = int(value, 0)
    else:
        raise ValueError(f"bad message type {value!r}")
    if not 0 <= t <= 0xFF:
        raise ValueError(f"message type out of range: {value!r}")
    return t
