"""The simulated board on one transport: the reader, the dispatch of received
messages, the demo guest, and the sending side used by scripts and tests."""

import fcntl
import json
import os
import select
import socket
import struct
import termios
import threading
import time
import tty
from dataclasses import dataclass, field

from .board import Board
from .extensions import DEMO_KEY_HOOKS, DEMO_OUTPUT_HOOKS, MESSAGE_HANDLERS
from .framing import CobsError, Deframer, checksum, cobs_encode_raw, decode_frame, encode_frame
from .messages import C_PUTCHAR, C_SHUTDOWN, HELLO_PAYLOAD, T_HELLO, T_PICO_RPC, T_RPC, parse_type
from .records import _bytes, decode_rpc_request, decode_rpc_response, encode_rpc_request, encode_rpc_response
from .transports import Link, _close_quietly, _remove_stale_socket, parse_transport


class Timeout(Exception):
    pass


@dataclass
class Event:
    kind: str  # "connect", "empty", "msg", "bad", "oversize", "disconnect", "answered"
    data: bytes = b""
    text: str = ""
    at: float = field(default_factory=time.monotonic)  # when it was received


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
                self._note(Event("answered", text=req.method))  # so a test can wait until the reply is out
            if self.demo and req.method == "type" and resp and resp.status == 0:
                for b in req.data:
                    self._demo_key(link, b)
        elif t in MESSAGE_HANDLERS:
            MESSAGE_HANDLERS[t](self, link, msg)
        elif not self.demo:
            return
        elif t == T_HELLO:
            self._demo_out(link, (DEMO_BANNER + DEMO_PROMPT).encode(), hello=True)
        elif 0x01 <= t <= 0x7F:
            self._demo_key(link, t)
        elif t == C_PUTCHAR:
            for b in msg[1:]:
                self._demo_key(link, b)

    def _demo_key(self, link, key):
        if not 0x01 <= key <= 0x7F:
            return  # arrows and page keys have nothing to echo
        if key == 0x0A:
            key = 0x0D  # the web page's Enter: on the board a line feed ends a line as a carriage return does
        for hook in DEMO_KEY_HOOKS:
            hook(self, link, key)
        self._demo_out(link, ("\r\n" + DEMO_PROMPT).encode() if key == 0x0D else bytes([key]))

    def _demo_out(self, link, text, hello=False):
        self._send_on(link, bytes([C_PUTCHAR]) + text)
        for hook in DEMO_OUTPUT_HOOKS:
            hook(self, link, text, hello)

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
        self._note(ev)

    def _note(self, ev):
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
