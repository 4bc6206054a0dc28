"""Bus-cycle messages: the compressed cycle stream, C_CYCLE records and the single read, fetch and write
cycles, built from the wire layout on the board's side."""
import struct

from . import scripts
from .messages import C_COMPRESSED_CYCLES, C_FIC_CYCLE, C_READ_CYCLE, C_WRITE_CYCLE

C_CYCLE = 0xC8

# C_CYCLE kinds (bits 7-5 of the kind byte).
CYCLE_KINDS = {"unused": 0, "seen_op": 1, "unseen_op": 2, "more": 3, "read": 4, "write": 5, "idle": 6, "fic": 7}


class BitWriter:
    """Bits most significant first."""

    def __init__(self):
        self.out = bytearray()
        self.n = 0

    def put(self, value, width):
        for i in range(width - 1, -1, -1):
            if self.n % 8 == 0:
                self.out.append(0)
            if (value >> i) & 1:
                self.out[-1] |= 0x80 >> (self.n % 8)
            self.n += 1


class _Context:
    def __init__(self):
        self.prev = 0
        self.zone16 = [0] * 16
        self.page256 = [0] * 256


def _signed_fits(delta, bits):
    half = 1 << (bits - 1)
    return -half <= delta < half


def _wrap_delta(target, base):
    """target - base as a signed 16-bit step."""
    d = (target - base) & 0xFFFF
    return d - 0x10000 if d >= 0x8000 else d


class CycleEncoder:
    """The board's encoder: one context for reads whose data the host already holds ("old" reads), one for
    reads that carry their data byte and one for writes. Cycles are (op, address, data) with op "R" an old
    read, "r" a read with its data, "w" a write, and "F" or "f" the same two reads as instruction fetches."""

    def __init__(self):
        self.reset()
        self.write_counter = 0
        self.push_fail = 0

    def reset(self):
        self.old = _Context()
        self.new = _Context()
        self.writes = _Context()

    def _zone(self, bits, ctx, addr):
        z = addr >> 12
        d = _wrap_delta(addr, ctx.zone16[z])
        if _signed_fits(d, 3):
            bits.put(z, 4), bits.put(1, 1), bits.put(d & 7, 3)
        elif _signed_fits(d, 6):
            bits.put(z, 4), bits.put(1, 2), bits.put(d & 63, 6)
        else:
            page = addr >> 8
            bits.put(z, 4), bits.put(0, 2), bits.put(page & 15, 4)
            pd = _wrap_delta(addr, ctx.page256[page])
            if _signed_fits(pd, 3):
                bits.put(1, 1), bits.put(pd & 7, 3)
            elif _signed_fits(pd, 6):
                bits.put(1, 2), bits.put(pd & 63, 6)
            else:
                bits.put(0, 2), bits.put(addr & 0xFF, 8)
            ctx.page256[page] = addr
        ctx.zone16[z] = addr
        ctx.prev = addr

    def _delta(self, bits, ctx, addr, may_step):
        if may_step and addr == (ctx.prev - 1) & 0xFFFF:
            bits.put(0, 2)
            ctx.prev = addr
        elif addr == ctx.prev:
            bits.put(1, 2)
        elif may_step and addr == (ctx.prev + 1) & 0xFFFF:
            bits.put(2, 2)
            ctx.prev = addr
        else:
            bits.put(3, 2)
            self._zone(bits, ctx, addr)

    def encode(self, cycles, end=False):
        """The bit stream of the cycles, optionally closed by the end-of-stream code."""
        bits = BitWriter()
        for op, addr, data in cycles:
            if op in "Ff":
                bits.put(0, 4)
                op = "r" if op == "f" else "R"
            if op == "R":
                if addr == (self.old.prev + 1) & 0xFFFF:
                    bits.put(3, 2)
                    self.old.prev = addr
                else:
                    bits.put(0, 2)
                    self._delta(bits, self.old, addr, may_step=False)
            elif op in "rw":
                bits.put(1 if op == "r" else 2, 2)
                self._delta(bits, self.new if op == "r" else self.writes, addr, may_step=True)
                bits.put(data, 8)
            else:
                raise ValueError(f"unknown cycle op {op!r}")
        if end:
            bits.put(0b0010, 4)
        return bytes(bits.out)

    def message(self, cycles, resync=False, write_counter=None, push_fail=None, end=False):
        """The payload of one C_COMPRESSED_CYCLES message (at most 127 cycles). The write counter and
        push-failure bytes follow the encoder's own counts unless given."""
        if len(cycles) > 127:
            raise ValueError("at most 127 cycles a message")
        if resync:
            self.reset()
        if write_counter is not None:
            self.write_counter = write_counter
        if push_fail is not None:
            self.push_fail = push_fail
        header = bytes([(0x80 if resync else 0) | len(cycles), self.write_counter & 0xFF, self.push_fail & 0xFF])
        body = self.encode(cycles, end)
        self.write_counter += sum(1 for op, _, _ in cycles if op == "w")
        return header + body


def c_cycle(cycle, kind, flags, data, addr):
    """One 8-byte C_CYCLE record; kind is a number or a name of CYCLE_KINDS."""
    kind = CYCLE_KINDS.get(kind, kind)
    return struct.pack(">IBBH", cycle, (kind & 7) << 5 | (flags & 0x1F), data, addr)


def single_cycle(addr, data):
    """The payload of C_READ_CYCLE, C_FIC_CYCLE and C_WRITE_CYCLE."""
    return struct.pack(">HB", addr, data)


def encoder(sim):
    """The board's encoder for this simulated board (its state outlives a message)."""
    return sim.board.ext.setdefault("cycles", CycleEncoder())


def send_cycles(sim, cycles, resync=False, write_counter=None, push_fail=None, end=False, timeout=5.0):
    sim.send(C_COMPRESSED_CYCLES, encoder(sim).message(cycles, resync, write_counter, push_fail, end), timeout)


def send_c_cycles(sim, records, timeout=5.0):
    """C_CYCLE messages, one per record (cycle, kind, flags, data, addr)."""
    for r in records:
        sim.send(C_CYCLE, c_cycle(*r), timeout)


def send_read_cycle(sim, addr, data, fetch=False, timeout=5.0):
    sim.send(C_FIC_CYCLE if fetch else C_READ_CYCLE, single_cycle(addr, data), timeout)


def send_write_cycle(sim, addr, data, timeout=5.0):
    sim.send(C_WRITE_CYCLE, single_cycle(addr, data), timeout)


def _num(v):
    return int(v, 0) if isinstance(v, str) else int(v)


def _cycles_step(sim, step):
    cycles = [(c[0], _num(c[1]), _num(c[2]) if len(c) > 2 else 0) for c in step["cycles"]]
    wc, pf = step.get("write_counter"), step.get("push_fail")
    send_cycles(sim, cycles, bool(step.get("resync", False)), None if wc is None else _num(wc),
                None if pf is None else _num(pf), bool(step.get("end", False)), step.get("timeout", 10))


def _c_cycle_step(sim, step):
    records = [(_num(r[0]), r[1] if isinstance(r[1], str) and r[1] in CYCLE_KINDS else _num(r[1]),
                *(_num(x) for x in r[2:])) for r in step["records"]]
    send_c_cycles(sim, records, step.get("timeout", 10))


scripts.SCRIPT_OPS.update({
    "cycles": _cycles_step,
    "c_cycle": _c_cycle_step,
    "read_cycle": lambda sim, s: send_read_cycle(sim, _num(s["addr"]), _num(s["data"]), False, s.get("timeout", 10)),
    "fic_cycle": lambda sim, s: send_read_cycle(sim, _num(s["addr"]), _num(s["data"]), True, s.get("timeout", 10)),
    "write_cycle": lambda sim, s: send_write_cycle(sim, _num(s["addr"]), _num(s["data"]), s.get("timeout", 10)),
})
