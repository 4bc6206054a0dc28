"""The guest's disk requests, sent the way the board sends them.

C_DISK_READ asks the host for one 256-byte sector and is answered with T_DISK_READ (the same type byte):
0xAD, 0xC0 + (L >> 6), 0x80 + (L & 63) with L = len(request) + 256, the request, the sector. C_DISK_WRITE
carries a request head and the 256 bytes, and has no answer. A request head is the direct form (drive,
24-bit LSN) or the floppy form (0x66, 0x80, drive latch, track, 1-based sector).
"""
import time

from . import scripts
from .messages import C_DISK_READ, C_DISK_WRITE

T_DISK_READ = C_DISK_READ
SECTOR = 256


def direct_request(drive, lsn):
    return bytes([drive]) + lsn.to_bytes(3, "big")


def floppy_request(latch, track, sector):
    return bytes([0x66, 0x80, latch, track, sector])


def reply_head(request):
    """What the reply to this read request starts with."""
    length = len(request) + SECTOR
    return bytes([T_DISK_READ, 0xC0 + (length >> 6), 0x80 + (length & 63)]) + bytes(request)


def disk_read(sim, request, timeout=5.0):
    """Sends a read request and returns the 256 bytes of its reply; logs `disk-reply REQUEST SECTOR`."""
    request = bytes(request)
    head = reply_head(request)
    sim.send(C_DISK_READ, request, timeout)
    deadline = time.monotonic() + timeout
    while True:
        msg = sim.wait_for(T_DISK_READ, max(deadline - time.monotonic(), 0))
        if msg[:len(head)] != head:
            continue  # the reply to an earlier request
        if len(msg) != len(head) + SECTOR:
            raise ValueError(f"disk reply of {len(msg)} bytes, want {len(head) + SECTOR}")
        sector = msg[len(head):]
        sim._log_line(f"disk-reply {request.hex()} {sector.hex()}")
        return sector


def disk_write(sim, request, data, timeout=5.0):
    data = bytes(data)
    if len(data) != SECTOR:
        raise ValueError(f"a sector write carries {SECTOR} bytes, not {len(data)}")
    sim.send(C_DISK_WRITE, bytes(request) + data, timeout)


def _request(step):
    """From a step: "request" hex, or "drive" and "lsn", or "latch", "track" and "sector"."""
    if "request" in step:
        return bytes.fromhex(step["request"])
    if "drive" in step:
        return direct_request(step["drive"], step["lsn"])
    return floppy_request(step["latch"], step["track"], step["sector"])


def _write_step(sim, step):
    data = bytes.fromhex(step["data"]) if "data" in step else bytes([step.get("fill", 0)]) * SECTOR
    disk_write(sim, _request(step), data, step.get("timeout", 10))


scripts.SCRIPT_OPS["disk_read"] = lambda sim, s: disk_read(sim, _request(s), s.get("timeout", 10))
scripts.SCRIPT_OPS["disk_write"] = _write_step
