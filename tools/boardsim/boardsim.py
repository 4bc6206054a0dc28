#!/usr/bin/python3
"""boardsim: a simulated board for cordel's end-to-end tests and the demo.

It speaks the wire protocol on its own (COBS with the checksum byte, RPC
records, message types), answers the board verbs from its own state, runs a
scripted list of steps and logs every message it receives.

Standard library only; run by Debian's /usr/bin/python3.
"""

import argparse
import errno
import fcntl
import ipaddress
import json
import os
import queue
import select
import socket
import stat
import struct
import sys
import termios
import threading
import time
import tty
from dataclasses import dataclass, field

# ---------------------------------------------------------------- message types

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


# ---------------------------------------------------------------- COBS framing


class CobsError(ValueError):
    pass


def cobs_encode_raw(data):
    out = bytearray([0])
    code_pos, code = 0, 1
    for b in data:
        if b:
            out.append(b)
            code += 1
            if code == 0xFF:
                out[code_pos] = 0xFF
                code_pos, code = len(out), 1
                out.append(0)
        else:
            out[code_pos] = code
            code_pos, code = len(out), 1
            out.append(0)
    out[code_pos] = code
    return bytes(out)


def cobs_decode_raw(frame):
    out = bytearray()
    p, n = 0, len(frame)
    while p < n:
        c = frame[p]
        if c == 0:
            raise CobsError("cobs: unexpected zero byte in payload")
        if p + c > n:
            raise CobsError("cobs: code byte points past end of payload")
        block = frame[p + 1:p + c]
        if 0 in block:
            raise CobsError("cobs: unexpected zero byte in data")
        out += block
        if p + c < n and c != 0xFF:
            out.append(0)
        p += c
    return bytes(out)


def checksum(message):
    return ~sum(message) & 0xFF


def encode_frame(message, checksums=True):
    """The frame for one message, without the 0x00 delimiter."""
    message = bytes(message)
    if checksums:
        message += bytes([checksum(message)])
    return cobs_encode_raw(message)


def decode_frame(frame, checksums=True):
    data = cobs_decode_raw(frame)
    if not checksums:
        return data
    if len(data) < 2 or sum(data) & 0xFF != 0xFF:
        raise CobsError("cobs: checksum mismatch")
    return data[:-1]


class Deframer:
    """Splits a byte stream at 0x00 into frames, bounded by MAX_FRAME."""

    def __init__(self, limit=MAX_FRAME):
        self.limit = limit
        self.buf = bytearray()
        self.oversize = False
        self.dropped = 0

    def feed(self, data):
        """Yields ("frame", bytes), ("empty", b"") or ("oversize", bytes dropped)."""
        start = 0
        while start <= len(data):
            end = data.find(0, start)
            chunk = data[start:] if end < 0 else data[start:end]
            if self.oversize:
                self.dropped += len(chunk)
            else:
                self.buf += chunk
                if len(self.buf) > self.limit:
                    self.oversize = True
                    self.dropped = len(self.buf)
                    self.buf = bytearray()
            if end < 0:
                return
            if self.oversize:
                self.oversize = False
                yield ("oversize", self.dropped)
            elif self.buf:
                yield ("frame", bytes(self.buf))
            else:
                yield ("empty", b"")
            self.buf = bytearray()
            start = end + 1


# ---------------------------------------------------------------- RPC records

KIND_INT = 1
KIND_STR = 2
KIND_MSG = 3

U64 = (1 << 64) - 1


def to_i32(v):
    v &= 0xFFFFFFFF
    return v - (1 << 32) if v & 0x80000000 else v


def put_varint(buf, value):
    value &= U64
    while value > 127:
        buf.append((value & 0x7F) | 0x80)
        value >>= 7
    buf.append(value)


def get_varint(data, pos):
    """Returns (value, new position); a number cut short keeps what was read."""
    value, shift = 0, 0
    while pos < len(data):
        b = data[pos]
        pos += 1
        if shift < 64:
            value |= (b & 0x7F) << shift
        shift += 7
        if not b & 0x80:
            break
    return value & U64, pos


def put_int(buf, num, value):
    buf.append(num << 3 | KIND_INT)
    put_varint(buf, to_i32(value))


def put_bytes(buf, num, data):
    buf.append(num << 3 | KIND_STR)
    put_varint(buf, len(data))
    buf += data


def _text(b):
    return b.decode("utf-8", "surrogateescape")


def _bytes(s):
    return s.encode("utf-8", "surrogateescape") if isinstance(s, str) else bytes(s)


@dataclass
class RpcRequest:
    method: str = ""
    serial: int = 0
    path: str = ""
    path2: str = ""
    handle: int = 0
    flags: int = 0
    length: int = 0
    offset: int = 0
    whence: int = 0
    data: bytes = b""


@dataclass
class RpcResponse:
    status: int = 0
    message: str = ""
    serial: int = 0
    handle: int = 0
    data: bytes = b""
    size: int = 0
    is_dir: int = 0


# (field number, kind, attribute) in writing order
_REQUEST_FIELDS = [(1, KIND_STR, "method"), (2, KIND_INT, "serial"), (3, KIND_STR, "path"),
                   (4, KIND_STR, "path2"), (5, KIND_INT, "handle"), (6, KIND_INT, "flags"),
                   (7, KIND_INT, "length"), (8, KIND_STR, "data"), (9, KIND_INT, "offset"),
                   (10, KIND_INT, "whence")]
_RESPONSE_FIELDS = [(1, KIND_INT, "status"), (1, KIND_STR, "message"), (2, KIND_INT, "serial"),
                    (3, KIND_INT, "handle"), (4, KIND_STR, "data"), (5, KIND_INT, "size"),
                    (6, KIND_INT, "is_dir")]


def _encode(record, fields):
    buf = bytearray()
    for num, kind, name in fields:
        value = getattr(record, name)
        if not value:
            continue
        if kind == KIND_INT:
            put_int(buf, num, value)
        else:
            put_bytes(buf, num, _bytes(value))
    buf.append(0)
    return bytes(buf)


def _decode(data, record, fields):
    table = {(num, kind): name for num, kind, name in fields}
    data = bytes(data)
    pos = 0
    while pos < len(data):
        tag = data[pos]
        pos += 1
        if tag == 0:
            break
        num, kind = tag >> 3, tag & 7
        if kind == KIND_INT:
            value, pos = get_varint(data, pos)
            name = table.get((num, kind))
            if name:
                setattr(record, name, to_i32(value))
        elif kind == KIND_STR:
            length, pos = get_varint(data, pos)
            if length > len(data) - pos:
                break  # runs past the record: keep what was read
            raw = data[pos:pos + length]
            pos += length
            name = table.get((num, kind))
            if name == "data":
                record.data = raw
            elif name:
                setattr(record, name, _text(raw))
    return record


def encode_rpc_request(req):
    return _encode(req, _REQUEST_FIELDS)


def decode_rpc_request(data):
    return _decode(data, RpcRequest(), _REQUEST_FIELDS)


def encode_rpc_response(resp):
    return _encode(resp, _RESPONSE_FIELDS)


def decode_rpc_response(data):
    return _decode(data, RpcResponse(), _RESPONSE_FIELDS)


# ---------------------------------------------------------------- the board


DEFAULT_LABEL = "p=1,b=boardsim,v=1,id=sim,name=sim"
VERBS = ("ping", "get-label", "set-label", "get-ram", "put-ram", "inject", "type", "restart", "boot-pak",
         "reformat")


@dataclass
class Board:
    """The board's own state and its answers to the host's verbs."""
    label: bytes = DEFAULT_LABEL.encode()
    ram: bytearray = field(default_factory=lambda: bytearray(RAM_SIZE))
    inject_status: int = 0
    inject_data: bytes = b""
    inject_message: str = ""
    type_status: int = 0
    type_message: str = ""
    no_reply: set = field(default_factory=set)
    boot_modes: list = field(default_factory=list)
    boot_paks: list = field(default_factory=list)     # (path, flags, data) of each boot-pak
    reformats: int = 0
    refuse: dict = field(default_factory=dict)        # verb -> (status, message)
    label_echo: bytes = None                          # set-label echoes this instead, when set
    typed: bytearray = field(default_factory=bytearray)

    def answer(self, req):
        """The reply to one request, or None when this verb is set not to reply."""
        if req.method in self.no_reply:
            return None
        resp = RpcResponse(serial=req.serial)
        if req.method not in VERBS:
            resp.status, resp.message = 1, f"unknown method {req.method!r}"
            return resp
        if req.method in self.refuse:
            resp.status, resp.message = self.refuse[req.method]
            return resp
        getattr(self, "verb_" + req.method.replace("-", "_"))(req, resp)
        return resp

    def verb_ping(self, req, resp):
        resp.data = req.data

    def verb_get_label(self, req, resp):
        resp.data = self.label

    def verb_set_label(self, req, resp):
        self.label = bytes(req.data)
        resp.data = self.label if self.label_echo is None else self.label_echo

    def _range(self, req, length, resp):
        if req.offset < 0 or length < 0 or length > RAM_CHUNK:
            resp.status = 1
            resp.message = f"bad range: offset={req.offset} length={length}"
            return False
        return True

    def verb_get_ram(self, req, resp):
        if self._range(req, req.length, resp):
            # A read at or past the end of RAM comes back short (or empty).
            resp.data = bytes(self.ram[req.offset:req.offset + req.length])

    def verb_put_ram(self, req, resp):
        if not self._range(req, len(req.data), resp):
            return
        if req.offset + len(req.data) > len(self.ram):
            resp.status = 1
            resp.message = f"put-ram past the end of RAM: offset={req.offset} length={len(req.data)}"
            return
        self.ram[req.offset:req.offset + len(req.data)] = req.data

    def verb_inject(self, req, resp):
        resp.status, resp.data, resp.message = self.inject_status, self.inject_data, self.inject_message

    def verb_type(self, req, resp):
        resp.status, resp.message = self.type_status, self.type_message
        if resp.status == 0:
            self.typed += req.data

    def verb_restart(self, req, resp):
        if len(req.data) != 4:
            resp.status = 1
            resp.message = f"restart wants a 4-byte boot mode, got {len(req.data)} bytes"
            return
        self.boot_modes.append(int.from_bytes(req.data, "big"))

    def verb_boot_pak(self, req, resp):
        self.boot_paks.append((req.path, req.flags, bytes(req.data)))

    def verb_reformat(self, req, resp):
        self.reformats += 1


def load_ram(path):
    with open(path, "rb") as f:
        data = f.read(RAM_SIZE + 1)
    if len(data) > RAM_SIZE:
        raise ValueError(f"{path}: RAM image larger than {RAM_SIZE} bytes")
    ram = bytearray(RAM_SIZE)
    ram[:len(data)] = data
    return ram


# ---------------------------------------------------------------- links


class Link:
    """One open connection: a read fd and a write fd.

    close() only marks the link closed (and wakes a socket reader); the
    reader thread releases the fds itself, so no fd is closed under a
    thread that is still waiting on it.
    """

    def __init__(self, kind, rfd, wfd, release, wake=None):
        self.kind = kind
        self.rfd = rfd
        self.wfd = wfd
        self._release = release
        self._wake = wake
        self._wlock = threading.Lock()
        self._closed = threading.Event()
        self.released = threading.Event()

    def write(self, data):
        with self._wlock:
            if self._closed.is_set():
                raise OSError(errno.EPIPE, "link closed")
            view = memoryview(data)
            while view:
                n = os.write(self.wfd, view)
                view = view[n:]

    def close(self):
        with self._wlock:
            if self._closed.is_set():
                return
            self._closed.set()
            if self._wake:
                self._wake()

    def release(self):
        self.close()
        with self._wlock:
            if not self.released.is_set():
                self._release()
                self.released.set()

    @property
    def closed(self):
        return self._closed.is_set()


def _is_loopback(host):
    try:
        infos = socket.getaddrinfo(host, None, type=socket.SOCK_STREAM)
    except socket.gaierror:
        return False
    return bool(infos) and all(ipaddress.ip_address(i[4][0]).is_loopback for i in infos)


def parse_transport(spec):
    """("stdio",), ("tcp", host, port), ("unix", path) or ("pty",)."""
    if spec in ("stdio", "pty"):
        return (spec,)
    if spec.startswith("tcp://"):
        rest = spec[len("tcp://"):]
        host, sep, port = rest.rpartition(":")
        if not sep or not port.isdigit():
            raise ValueError(f"bad tcp address {spec!r}: want tcp://HOST:PORT")
        host = host.strip("[]")
        if not _is_loopback(host):
            raise ValueError(f"tcp address {host!r} is not a loopback address")
        return ("tcp", host, int(port))
    if spec.startswith("unix://"):
        path = spec[len("unix://"):]
        if not path:
            raise ValueError("empty unix socket path")
        return ("unix", path)
    raise ValueError(f"unknown transport {spec!r}: want stdio, pty, tcp://HOST:PORT or unix://PATH")


# ---------------------------------------------------------------- the simulator


class Timeout(Exception):
    pass


@dataclass
class Event:
    kind: str  # "connect", "empty", "msg", "bad", "oversize", "disconnect"
    data: bytes = b""
    text: str = ""


DEMO_BANNER = "\r\nBOARDSIM DEMO GUEST\r\n(a simulated board: no hardware attached)\r\n"
DEMO_PROMPT = "> "


class BoardSim:
    """The simulated board on one transport.

    start() opens the transport and returns once it accepts connections;
    the reader runs on its own thread.  wait_for() and wait_hello() consume
    received messages in order, so a message that arrived before the wait
    still counts.
    """

    def __init__(self, transport="tcp://127.0.0.1:0", board=None, checksums=True,
                 log_path=None, demo=False, announce=None):
        self.spec = parse_transport(transport) if isinstance(transport, str) else transport
        self.board = board or Board()
        self.checksums = checksums
        self.demo = demo
        self.announce = announce or (lambda line: None)
        self._log = open(log_path, "a", buffering=1, encoding="utf-8") if log_path else None
        self._log_lock = threading.Lock()
        self._cond = threading.Condition()
        self.events = []
        self._cursor = 0
        self._link = None
        self._stop = threading.Event()
        self._thread = None
        self._listener = None
        self._pty = None
        self.wire = None        # what cordel's -wire names
        self.address = None     # (host, port) for tcp
        self.finished = threading.Event()  # no more connections will come

    # -- life cycle

    def start(self):
        kind = self.spec[0]
        if kind == "tcp":
            family = socket.AF_INET6 if ":" in self.spec[1] else socket.AF_INET
            s = socket.socket(family, socket.SOCK_STREAM)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.bind((self.spec[1], self.spec[2]))
            s.listen(1)
            self._listener = s
            self.address = s.getsockname()[:2]
            host = f"[{self.address[0]}]" if family == socket.AF_INET6 else self.address[0]
            self.wire = f"tcp://{host}:{self.address[1]}"
            self.announce(f"boardsim: listening tcp {host}:{self.address[1]}")
            target = self._serve_listener
        elif kind == "unix":
            path = self.spec[1]
            _remove_stale_socket(path)
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.bind(path)
            s.listen(1)
            self._listener = s
            self.wire = f"unix://{path}"
            self.announce(f"boardsim: listening unix {path}")
            target = self._serve_listener
        elif kind == "pty":
            master, slave = os.openpty()
            tty.setraw(slave, termios.TCSANOW)
            self._pty = (master, slave)
            self.wire = os.ttyname(slave)
            self.announce(f"boardsim: pty {self.wire}")
            target = self._serve_pty
        elif kind == "stdio":
            self.wire = "stdio"
            target = self._serve_stdio
        else:
            raise ValueError(f"unknown transport {kind!r}")
        self._thread = threading.Thread(target=target, name="boardsim-" + kind, daemon=True)
        self._thread.start()
        return self

    def stop(self, timeout=5.0):
        self._stop.set()
        link = self._link
        if link:
            link.close()
        if self._thread and self._thread is not threading.current_thread():
            self._thread.join(timeout)
        if self._listener:
            self._listener.close()
            if self.spec[0] == "unix":
                _remove_stale_socket(self.spec[1])
        if self._pty:
            for fd in self._pty:
                _close_quietly(fd)
            self._pty = None
        if self._log:
            with self._log_lock:
                self._log.close()
                self._log = None
        self.finished.set()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    # -- transports

    def _serve_listener(self):
        self._listener.settimeout(0.1)
        while not self._stop.is_set():
            try:
                conn, _ = self._listener.accept()
            except socket.timeout:
                continue
            except OSError:
                break
            conn.setblocking(True)

            def wake(c=conn):
                try:
                    c.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
            self._run_link(Link(self.spec[0], conn.fileno(), conn.fileno(), conn.close, wake))
        self.finished.set()

    def _serve_pty(self):
        master, _ = self._pty
        # A pty has no connection of its own: the bare 0x00 marks each open.
        self._run_link(Link("pty", master, master, lambda: self._close_pty()))
        self.finished.set()

    def _close_pty(self):
        # Closing both ends hangs the line up, which the host sees as a lost wire.
        # A hang-up discards what the host has not read yet, so give it a moment.
        pty, self._pty = self._pty, None
        if not pty:
            return
        deadline = time.monotonic() + 1.0
        while time.monotonic() < deadline:
            try:
                pending = struct.unpack("i", fcntl.ioctl(pty[1], termios.FIONREAD, b"\0" * 4))[0]
            except OSError:
                break
            if not pending:
                break
            time.sleep(0.01)
        for fd in pty:
            _close_quietly(fd)

    def _serve_stdio(self):
        def release():
            _close_quietly(0)
            _close_quietly(1)
        self._run_link(Link("stdio", 0, 1, release))
        self.finished.set()

    def _run_link(self, link):
        self._link = link
        self._record(Event("connect", text=link.kind))
        deframer = Deframer()
        try:
            while not self._stop.is_set() and not link.closed:
                try:
                    ready, _, _ = select.select([link.rfd], [], [], 0.1)
                except (OSError, ValueError):
                    break
                if not ready:
                    continue
                try:
                    data = os.read(link.rfd, 4096)
                except OSError:
                    break  # EIO on a hung-up pty, a reset socket
                if not data:
                    break
                for kind, frame in deframer.feed(data):
                    self._on_frame(link, kind, frame)
        finally:
            self._link = None
            link.release()
            self._record(Event("disconnect", text=link.kind))

    # -- receiving

    def _on_frame(self, link, kind, frame):
        if kind == "empty":
            self._record(Event("empty"))
            return
        if kind == "oversize":
            self._record(Event("oversize", text=str(frame)))
            return
        try:
            msg = decode_frame(frame, self.checksums)
        except CobsError as e:
            self._record(Event("bad", frame, str(e)))
            return
        if not msg:
            return
        self._record(Event("msg", msg))
        self._dispatch(link, msg)

    def _dispatch(self, link, msg):
        t = msg[0]
        if t == T_PICO_RPC:
            req = decode_rpc_request(msg[1:])
            self._log_line("rpc " + json.dumps(_request_json(req), sort_keys=True))
            resp = self.board.answer(req)
            if resp is None:
                self._log_line(f"noreply {req.method} serial={req.serial}")
            else:
                self._send_on(link, bytes([T_PICO_RPC]) + encode_rpc_response(resp))
            if self.demo and req.method == "type" and resp and resp.status == 0:
                for b in req.data:
                    self._demo_key(link, b)
        elif not self.demo:
            return
        elif t == T_HELLO:
            self._send_on(link, bytes([C_PUTCHAR]) + (DEMO_BANNER + DEMO_PROMPT).encode())
        elif 0x01 <= t <= 0x7F:
            self._demo_key(link, t)
        elif t == C_PUTCHAR:
            for b in msg[1:]:
                self._demo_key(link, b)

    def _demo_key(self, link, key):
        if key == 0x0D:
            out = ("\r\n" + DEMO_PROMPT).encode()
        elif 0x01 <= key <= 0x7F:
            out = bytes([key])
        else:
            return  # arrows and page keys have nothing to echo
        self._send_on(link, bytes([C_PUTCHAR]) + out)

    def _record(self, ev):
        if ev.kind == "msg":
            line = "msg " + ev.data.hex()
        elif ev.kind == "bad":
            line = f"bad {ev.data.hex()} {ev.text}"
        elif ev.kind in ("connect", "disconnect", "oversize"):
            line = f"{ev.kind} {ev.text}"
        else:
            line = ev.kind
        self._log_line(line)
        with self._cond:
            self.events.append(ev)
            self._cond.notify_all()

    def _log_line(self, line):
        with self._log_lock:
            if self._log:
                self._log.write(line + "\n")

    # -- waiting

    def wait_event(self, pred, timeout, what):
        """The next event (after the last one waited for) that pred accepts."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                while self._cursor < len(self.events):
                    ev = self.events[self._cursor]
                    self._cursor += 1
                    if pred(ev):
                        return ev
                left = deadline - time.monotonic()
                if left <= 0:
                    raise Timeout(f"timed out after {timeout}s waiting for {what}")
                self._cond.wait(left)

    def wait_for(self, msg_type, timeout=5.0):
        """The next received message of this type; returns the whole message."""
        t = parse_type(msg_type)
        ev = self.wait_event(lambda e: e.kind == "msg" and e.data[0] == t, timeout,
                             f"a message of type 0x{t:02x}")
        return ev.data

    def wait_hello(self, timeout=5.0):
        hello = bytes([T_HELLO]) + HELLO_PAYLOAD
        self.wait_event(lambda e: e.kind == "msg" and e.data == hello, timeout, "the hello")

    def wait_connection(self, timeout=5.0):
        self.wait_event(lambda e: e.kind == "connect", timeout, "a connection")

    def messages(self):
        with self._cond:
            return [e.data for e in self.events if e.kind == "msg"]

    # -- sending

    def _current_link(self, timeout):
        deadline = time.monotonic() + timeout
        while True:
            link = self._link
            if link and not link.closed:
                return link
            if time.monotonic() >= deadline:
                raise Timeout(f"no connection within {timeout}s")
            time.sleep(0.01)

    def _send_on(self, link, msg):
        try:
            link.write(encode_frame(msg, self.checksums) + b"\x00")
        except OSError:
            pass  # the reader sees the lost link

    def send_raw(self, data, timeout=5.0):
        self._current_link(timeout).write(bytes(data))

    def send(self, msg_type, payload=b"", timeout=5.0):
        msg = bytes([parse_type(msg_type)]) + bytes(payload)
        self.send_raw(encode_frame(msg, self.checksums) + b"\x00", timeout)

    def send_putchar(self, text, timeout=5.0):
        self.send(C_PUTCHAR, _bytes(text), timeout)

    def send_shutdown(self, status=None, timeout=5.0):
        self.send(C_SHUTDOWN, b"" if status is None else bytes([status]), timeout)

    def send_bad_checksum(self, msg_type, payload=b"", timeout=5.0):
        if not self.checksums:
            raise ValueError("a bad checksum needs checksums on")
        msg = bytes([parse_type(msg_type)]) + bytes(payload)
        wrong = (checksum(msg) + 1) & 0xFF
        self.send_raw(cobs_encode_raw(msg + bytes([wrong])) + b"\x00", timeout)

    def call_rpc(self, req, timeout=5.0):
        """Sends req as a T_RPC request (the board asking the host) and returns
        the decoded reply; replies of other serials are skipped."""
        self.send(T_RPC, encode_rpc_request(req), timeout)
        deadline = time.monotonic() + timeout
        while True:
            msg = self.wait_for(T_RPC, max(deadline - time.monotonic(), 0))
            resp = decode_rpc_response(msg[1:])
            if resp.serial == req.serial:
                return resp

    def disconnect(self, timeout=5.0):
        link = self._current_link(timeout)
        link.close()
        link.released.wait(timeout)


def _request_json(req):
    return {"method": req.method, "serial": req.serial, "path": req.path, "path2": req.path2,
            "handle": req.handle, "flags": req.flags, "length": req.length,
            "offset": req.offset, "whence": req.whence, "data": req.data.hex()}


def _close_quietly(fd):
    try:
        os.close(fd)
    except OSError:
        pass


def _remove_stale_socket(path):
    """Removes a leftover socket at path; anything else there is left alone."""
    try:
        st = os.lstat(path)
    except FileNotFoundError:
        return
    if not stat.S_ISSOCK(st.st_mode):
        raise FileExistsError(f"{path} exists and is not a socket")
    os.unlink(path)


# ---------------------------------------------------------------- scripts


def _payload(step):
    if "text" in step:
        return _bytes(step["text"])
    return bytes.fromhex(step.get("payload", ""))


def _status(step):
    status = step.get("status")
    if status is not None and not 0 <= status <= 255:
        raise ValueError(f"shutdown status out of range: {status}")
    return status


def _rpc_step(sim, step):
    """Sends one T_RPC request and checks the reply's status when "status" is given."""
    fields = dict(step.get("request", {}))
    data = fields.pop("data", "")
    fields.pop("text", None)
    try:
        req = RpcRequest(**fields)
    except TypeError as e:
        raise ValueError(f"bad rpc request: {e}") from e
    req.data = _bytes(step["request"]["text"]) if "text" in step.get("request", {}) else bytes.fromhex(data)
    resp = sim.call_rpc(req, step.get("timeout", 10))
    sim._log_line("rpc-reply " + json.dumps(_response_json(resp), sort_keys=True))
    want = step.get("status")
    if want is not None and resp.status != want:
        raise ValueError(f"{req.method} {req.path!r}: status {resp.status} ({resp.message!r}), want {want}")


def _response_json(resp):
    return {"status": resp.status, "message": resp.message, "serial": resp.serial, "handle": resp.handle,
            "data": resp.data.hex(), "size": resp.size, "is_dir": resp.is_dir}


SCRIPT_OPS = {
    "rpc": _rpc_step,
    "send": lambda sim, s: sim.send(s["type"], _payload(s), s.get("timeout", 10)),
    "putchar": lambda sim, s: sim.send_putchar(s["text"], s.get("timeout", 10)),
    "wait": lambda sim, s: sim.wait_for(s["type"], s.get("timeout", 5)),
    "wait_hello": lambda sim, s: sim.wait_hello(s.get("timeout", 5)),
    "sleep": lambda sim, s: time.sleep(min(float(s.get("seconds", 0)), 60)),
    "shutdown": lambda sim, s: sim.send_shutdown(_status(s), s.get("timeout", 10)),
    "disconnect": lambda sim, s: sim.disconnect(s.get("timeout", 10)),
    "bad_checksum": lambda sim, s: sim.send_bad_checksum(s["type"], _payload(s), s.get("timeout", 10)),
    "raw": lambda sim, s: sim.send_raw(bytes.fromhex(s["hex"]), s.get("timeout", 10)),
}


def load_script(path, checksums=True):
    with open(path, encoding="utf-8") as f:
        doc = json.load(f)
    steps = doc["steps"] if isinstance(doc, dict) else doc
    if not isinstance(steps, list):
        raise ValueError(f"{path}: want a list of steps")
    for i, step in enumerate(steps, 1):
        op = step.get("op") if isinstance(step, dict) else None
        if op not in SCRIPT_OPS:
            raise ValueError(f"{path}: step {i}: unknown op {op!r}")
        if op == "bad_checksum" and not checksums:
            raise ValueError(f"{path}: step {i}: a bad checksum needs checksums on")
        if "type" in step:
            parse_type(step["type"])
        if op == "shutdown":
            _status(step)
    return steps


def run_script(sim, steps):
    for i, step in enumerate(steps, 1):
        try:
            SCRIPT_OPS[step["op"]](sim, step)
        except (Timeout, OSError, ValueError, KeyError) as e:
            raise RuntimeError(f"script step {i} ({step['op']}): {e}") from e


# ---------------------------------------------------------------- command line


def build_parser():
    p = argparse.ArgumentParser(prog="boardsim", description="A simulated board for cordel.")
    p.add_argument("transport", nargs="?", default="stdio",
                   help="stdio (default), pty, tcp://127.0.0.1:PORT (0 picks one) or unix://PATH")
    p.add_argument("--no-checksums", action="store_true", help="frames carry no checksum byte")
    p.add_argument("--script", help="JSON file of steps to run")
    p.add_argument("--log", help="append every received message to this file")
    p.add_argument("--demo", action="store_true", help="behave like a small guest with a prompt")
    p.add_argument("--label", default=DEFAULT_LABEL, help="the board's label")
    p.add_argument("--ram", help="file loaded at address 0 of the 64K RAM image")
    p.add_argument("--inject-status", type=int, default=0)
    p.add_argument("--inject-data", default="")
    p.add_argument("--inject-message", default="")
    p.add_argument("--type-status", type=int, default=0)
    p.add_argument("--type-message", default="")
    p.add_argument("--no-reply", action="append", default=[], metavar="VERB",
                   help="never answer this verb (repeatable)")
    p.add_argument("--refuse", action="append", default=[], metavar="VERB:STATUS:MESSAGE",
                   help="answer this verb with a non-zero status (repeatable)")
    p.add_argument("--label-echo", help="set-label stores the label but echoes this text")
    return p


def parse_refusal(spec):
    verb, sep, rest = spec.partition(":")
    status, sep2, message = rest.partition(":")
    if not sep or not verb:
        raise ValueError(f"--refuse wants VERB:STATUS[:MESSAGE], got {spec!r}")
    try:
        code = int(status)
    except ValueError:
        raise ValueError(f"--refuse status is not a number: {spec!r}") from None
    if code == 0:
        raise ValueError(f"--refuse status must be non-zero: {spec!r}")
    return verb, (code, message)


def main(argv=None):
    args = build_parser().parse_args(argv)
    stdio = args.transport == "stdio"
    if stdio:
        sys.stdout = sys.stderr  # stdout is the wire: nothing else may reach it

    def fail(msg):
        print(f"boardsim: {msg}", file=sys.stderr, flush=True)
        return 2

    try:
        board = Board(label=_bytes(args.label), inject_status=args.inject_status,
                      inject_data=_bytes(args.inject_data), inject_message=args.inject_message,
                      type_status=args.type_status, type_message=args.type_message,
                      no_reply=set(args.no_reply), refuse=dict(map(parse_refusal, args.refuse)),
                      label_echo=None if args.label_echo is None else _bytes(args.label_echo))
        if args.ram:
            board.ram = load_ram(args.ram)
        steps = load_script(args.script, not args.no_checksums) if args.script else []
        sim = BoardSim(args.transport, board, checksums=not args.no_checksums,
                       log_path=args.log, demo=args.demo,
                       announce=lambda line: print(line, file=sys.stderr, flush=True))
        sim.start()
    except (OSError, ValueError) as e:
        return fail(str(e))

    import signal
    signal.signal(signal.SIGTERM, lambda *_: sim._stop.set())
    status = 0
    try:
        if steps:
            try:
                run_script(sim, steps)
            except RuntimeError as e:
                status = fail(str(e))
        while not sim.finished.wait(0.2) and not sim._stop.is_set():
            pass
    except KeyboardInterrupt:
        pass
    finally:
        sim.stop()
    return status


if __name__ == "__main__":
    sys.exit(main())
