"""The trace laboratory: a lab run as the board streams it.

Script steps:
    {"op": "lab_start", "bitmask": 9, "watch": [["r", "0x2013"], [0, 4660]]}
    {"op": "lab_trace", "records": [[cycle, addr, data, kind], ...]}   (255 records a message)
    {"op": "lab_fault", "reason": 1, "cycle": 5, "addr": "0x2013", "data": 0,
     "regs": {"mode": "6309", "pc": "0x2013", "s": ..., "u": ..., "y": ..., "x": ..., "dp": ...,
              "a": ..., "b": ..., "e": ..., "f": ..., "cc": ...}, "length": 31}
    {"op": "core_dump"}   the board's 64K RAM image as 256 C_CORE_DUMP chunks
Numbers may be given as integers or strings such as "0x2013"; a watch type
as a number or one character.
"""
import struct

from . import scripts
from .messages import C_CORE_DUMP, RAM_CHUNK, RAM_SIZE

C_QUORLBENCH_START = 0xBA
C_TRACE_CYCLES = 0xBB
C_FAULT = 0xBC
MAX_RECORDS = 255
FAULT_LENGTH = 31


def _num(v):
    return int(v, 0) if isinstance(v, str) else int(v)


def _watch_type(v):
    return ord(v) if isinstance(v, str) and len(v) == 1 else _num(v)


def encode_start(bitmask, watches=()):
    """The payload of C_QUORLBENCH_START: bitmask, count, then type and big-endian address."""
    out = bytearray([bitmask & 0xFF, len(watches)])
    for wtype, addr in watches:
        out += struct.pack(">BH", wtype, addr)
    return bytes(out)


def encode_trace(records):
    """C_TRACE_CYCLES payloads for (cycle, addr, data, kind) records, at most 255 each."""
    payloads = []
    for i in range(0, len(records), MAX_RECORDS):
        part = records[i:i + MAX_RECORDS]
        out = bytearray([len(part)])
        for cycle, addr, data, kind in part:
            out += struct.pack("<Q", cycle) + struct.pack(">HBB", addr, data, kind)
        payloads.append(bytes(out))
    return payloads


def encode_fault(reason, cycle, addr, data=0, regs=None, length=FAULT_LENGTH):
    """The C_FAULT payload; regs (a dict) fills the register block, else it says none was captured."""
    out = bytearray([reason]) + struct.pack("<Q", cycle) + struct.pack(">HB", addr, data)
    if regs is None:
        out += bytes(FAULT_LENGTH - 1 - len(out))
    else:
        r = {k: _num(v) for k, v in regs.items() if k != "mode"}
        native = regs.get("mode") == "6309"
        out += bytes([1, 1 if native else 0])
        out += struct.pack(">HHHHH", *(r.get(k, 0) for k in ("pc", "s", "u", "y", "x")))
        out += bytes(r.get(k, 0) for k in ("dp", "a", "b", "e", "f", "cc"))
    return bytes(out[:max(0, length - 1)])


def core_dump_payloads(ram):
    """256 chunks: the chunk number, then its 256 bytes."""
    image = bytes(ram[:RAM_SIZE]).ljust(RAM_SIZE, b"\0")
    return [bytes([n]) + image[n * RAM_CHUNK:(n + 1) * RAM_CHUNK] for n in range(RAM_SIZE // RAM_CHUNK)]


def _start(sim, step):
    watches = [(_watch_type(t), _num(a)) for t, a in step.get("watch", [])]
    sim.send(C_QUORLBENCH_START, encode_start(_num(step.get("bitmask", 0)), watches), step.get("timeout", 10))


def _trace(sim, step):
    records = [tuple(_num(v) for v in r) for r in step.get("records", [])]
    for payload in encode_trace(records):
        sim.send(C_TRACE_CYCLES, payload, step.get("timeout", 10))


def _fault(sim, step):
    payload = encode_fault(_num(step.get("reason", 0)), _num(step.get("cycle", 0)), _num(step.get("addr", 0)),
                           _num(step.get("data", 0)), step.get("regs"), _num(step.get("length", FAULT_LENGTH)))
    sim.send(C_FAULT, payload, step.get("timeout", 10))


def _core_dump(sim, step):
    for payload in core_dump_payloads(sim.board.ram):
        sim.send(C_CORE_DUMP, payload, step.get("timeout", 10))


scripts.SCRIPT_OPS.update({"lab_start": _start, "lab_trace": _trace, "lab_fault": _fault, "core_dump": _core_dump})
