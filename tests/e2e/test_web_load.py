"""The web console of the real binary under load, tried as a hostile local process would: floods of idle
connections, threads that cannot be made, failed upgrades and WebSocket clients that stop reading each end only
their own connections, and the board's services keep answering."""
import asyncio
import os
import pathlib
import re
import select
import shutil
import socket
import subprocess
import tempfile
import threading
import time

import pytest
import websockets

import boardsim as bs
from framework import AS_NOBODY, BoardRpc, CordelProcess, scaled, wait_until

pexpect = pytest.importorskip("pexpect")

STARTED = re.compile(rb'Internal web server started at "127\.0\.0\.1:0" \(http://localhost:(\d+)/\)')
PRLIMIT = "/usr/bin/prlimit"
O_RDONLY = 1


def http_get(port, path="/session", timeout=2.0):
    """(status, body) of one GET on a fresh connection; (None, why) when no whole answer came in time."""
    deadline = time.monotonic() + scaled(timeout)
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=scaled(timeout)) as s:
            s.sendall(f"GET {path} HTTP/1.1\r\nHost: localhost:{port}\r\nConnection: close\r\n\r\n".encode())
            data = b""
            while True:
                left = deadline - time.monotonic()
                if left <= 0:
                    return None, f"no end of answer in time: {data!r}"
                s.settimeout(left)
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
    except OSError as e:
        return None, repr(e)
    head, _, body = data.partition(b"\r\n\r\n")
    m = re.match(rb"HTTP/1\.1 (\d{3}) ", head)
    return (int(m.group(1)), body) if m else (None, f"not an answer: {data!r}")


def answered(port, statuses=(200,)):
    """A probe: whether a fresh GET /session gets one of statuses."""
    return lambda: http_get(port)[0] in statuses


class Flood:
    """Plain loopback connections to the web port, held open by the test until close()."""

    def __init__(self, port, count, send=b""):
        self.socks = []
        for _ in range(count):
            s = socket.create_connection(("127.0.0.1", port), timeout=scaled(5))
            if send:
                s.sendall(send)
            s.setblocking(False)
            self.socks.append(s)
        self.received = {}

    def poll(self):
        """Reads what has come on every connection; returns how many have been answered or closed."""
        for i, s in enumerate(self.socks):
            if self.received.get(i, b"").endswith(b"<closed>"):
                continue
            while select.select([s], [], [], 0)[0]:
                try:
                    chunk = s.recv(65536)
                except OSError:
                    chunk = b""
                self.received[i] = self.received.get(i, b"") + (chunk or b"<closed>")
                if not chunk:
                    break
        return len(self.received)

    def close(self):
        for s in self.socks:
            s.close()


def pc_root(owner):
    """A /pc directory of owner's (a uid), with files to read."""
    base = pathlib.Path(tempfile.mkdtemp(prefix="webload", dir="/tmp"))
    os.chmod(base, 0o755)
    pc = base / "pc"
    pc.mkdir()
    for name in ("held.txt", "later.txt"):
        (pc / name).write_text(f"{name} from the host\n")
    for p in (pc, *pc.iterdir()):
        os.chown(p, owner, owner)
    return base, pc


@pytest.fixture
def pc_dirs():
    """pc_dirs(owner) -> a /pc directory of that user's, removed at teardown."""
    made = []

    def make(owner=os.getuid()):
        base, pc = pc_root(owner)
        made.append(base)
        return pc
    yield make
    for base in made:
        shutil.rmtree(base, ignore_errors=True)


@pytest.fixture
def board(insim):
    sim = insim("tcp", board=bs.Board(label=b"p=1,b=vexa,v=42m,id=7,name=lab"))
    sim.board.ram[0x400:0x600] = bytes([0x60]) * 512
    return sim


def start_console(cordel_bin, board, pc, prefix=()):
    c = CordelProcess([*prefix, cordel_bin, "-n", "-pc", str(pc), "-bind", "127.0.0.1:0", "-wire", board.wire])
    m = STARTED.search(c.wait_output(b"Internal web server started at ", timeout=scaled(10)))
    assert m, c.stdout
    board.wait_hello(timeout=scaled(10))
    c.port = int(m.group(1))
    return c


def read_whole(rpc, handle):
    data = b""
    while chunk := rpc("read", handle=handle, length=4096).data:
        data += chunk
    return data


def board_reads(rpc, name):
    """The board opens, reads and closes one /pc file; returns its content."""
    f = rpc("open", path=name, flags=O_RDONLY)
    assert f.status == 0, f.message
    data = read_whole(rpc, f.handle)
    assert rpc("close", handle=f.handle).status == 0
    return data


# ------------------------------------------------------------------ floods of connections

@pytest.mark.serial
@pytest.mark.parametrize("count,send,hold_pc_file", [
    (300, b"", False),
    (300, b"", True),   # the board holds a /pc file open all along
    (400, b"G", False),  # each sent one byte of a request
])
def test_a_flood_of_connections_leaves_the_console_and_the_board_serving(cordel_bin, board, pc_dirs, count, send,
                                                                         hold_pc_file):
    c = start_console(cordel_bin, board, pc_dirs(), prefix=(PRLIMIT, "--nofile=1024:1024", "--"))
    rpc = BoardRpc(board)
    flood = None
    try:
        held = rpc("open", path="held.txt", flags=O_RDONLY) if hold_pc_file else None
        flood = Flood(c.port, count, send)
        # Those over the bound are told so and let go at once; the rest are held.
        wait_until(flood.poll, timeout=5, what="a connection over the bound answered")
        assert http_get(c.port)[0] in (200, 503)
        assert c.running(), c.stderr
        flood.poll()
        for i, got in flood.received.items():
            assert got.startswith(b"HTTP/1.1 503 ") and b"\r\n\r\nToo many connections\n<closed>" in got, (i, got)

        assert board_reads(rpc, "later.txt") == b"later.txt from the host\n"
        if held:
            assert read_whole(rpc, held.handle) == b"held.txt from the host\n"
        assert c.running(), c.stderr

        flood.close()
        flood = None
        wait_until(answered(c.port), timeout=10, what="GET /session answered 200 once the flood has gone")
    finally:
        if flood:
            flood.close()
        c.stop(stderr=None)
    assert b"panic" not in c.stderr, c.stderr


def nobody_tasks():
    """Threads that run as the user nobody, on the whole machine: what its process limit counts."""
    n = 0
    for status in pathlib.Path("/proc").glob("[0-9]*/status"):
        try:
            text = status.read_text()
        except OSError:
            continue
        if re.search(r"^Uid:\s+65534\s", text, re.M):
            n += int(re.search(r"^Threads:\s+(\d+)", text, re.M).group(1))
    return n


class PtyConsole:
    """cordel as the user nobody on a pty of its own, its output read all along."""

    def __init__(self, cordel_bin, board, pc):
        argv = [*AS_NOBODY, cordel_bin, "-pc", str(pc), "-bind", "127.0.0.1:0", "-wire", board.wire]
        self.child = pexpect.spawn(argv[0], argv[1:], timeout=scaled(10))
        self.out = b""
        self.lock = threading.Lock()
        self.reader = threading.Thread(target=self._drain, daemon=True)
        self.reader.start()
        m = wait_until(lambda: STARTED.search(self.text()), timeout=10, what="the web server's start line")
        self.port = int(m.group(1))
        board.wait_hello(timeout=scaled(10))

    def _drain(self):
        while True:
            try:
                chunk = self.child.read_nonblocking(65536, timeout=0.2)
            except pexpect.TIMEOUT:
                continue
            except (pexpect.EOF, OSError):
                return
            with self.lock:
                self.out += chunk

    def text(self):
        with self.lock:
            return self.out

    def stop(self):
        if self.child.isalive():
            self.child.kill(15)
            wait_until(lambda: not self.child.isalive(), timeout=10, what="cordel ended")
        self.reader.join(5)


@pytest.mark.serial
def test_threads_that_cannot_be_made_end_only_their_connections(cordel_bin, board, pc_dirs):
    c = PtyConsole(cordel_bin, board, pc_dirs(65534))
    flood = None
    try:
        wait_until(answered(c.port), what="a first answer")
        # Room for two more threads of the user nobody, and no more.
        limit = nobody_tasks() + 2
        subprocess.run([*AS_NOBODY, PRLIMIT, "--pid", str(c.child.pid), f"--nproc={limit}:{limit}"], check=True)
        request = f"GET /session HTTP/1.1\r\nHost: localhost:{c.port}\r\n\r\n".encode()
        flood = Flood(c.port, 300, request)
        wait_until(lambda: flood.poll() == 300 or None, timeout=30, what="every flooding connection answered or closed")
        assert c.child.isalive(), c.text()
        flood.close()
        flood = None
        wait_until(answered(c.port), timeout=10, what="GET /session answered 200 after the flood")
        assert board_reads(BoardRpc(board), "later.txt") == b"later.txt from the host\n"
        assert c.child.isalive(), c.text()
    finally:
        if flood:
            flood.close()
        c.stop()
    out = c.text()
    assert b"panic" not in out, out
    assert re.search(rb"Web connection closed: .*Resource temporarily unavailable", out), out


# ------------------------------------------------------------------ abandoned requests

@pytest.mark.serial
def test_abandoned_slow_key_bursts_let_their_slots_go(cordel_bin, board, pc_dirs):
    c = start_console(cordel_bin, board, pc_dirs())
    try:
        assert http_get(c.port)[0] == 200
        body = b"a" * 1000
        request = (f"POST /pico_rpc?method=keys&cps=0.1 HTTP/1.1\r\nHost: localhost:{c.port}\r\n"
                   f"Content-Type: text/plain\r\nContent-Length: {len(body)}\r\n\r\n").encode() + body
        for _ in range(128):  # every HTTP slot there is; each burst would take 10,000 s
            with socket.create_connection(("127.0.0.1", c.port), timeout=scaled(5)) as s:
                s.sendall(request)
        # One pause of these bursts is 10 s: the slots come back within it.
        wait_until(answered(c.port), timeout=10, what="GET /session answered 200 after the abandoned bursts")
        assert http_get(c.port, "/")[0] == 200
        stopped = re.compile(rb"Web keys stopped: client gone after [01] of 1000 keys\n")
        wait_until(lambda: len(stopped.findall(c.stderr)) == 128, timeout=10, what="a line for every burst",
                   seen=lambda: c.stderr[-2000:])
        assert c.running(), c.stderr
    finally:
        c.stop(stderr=None)
    assert b"panic" not in c.stderr, c.stderr


# ------------------------------------------------------------------ the WebSocket

UPGRADE = ("GET /ws HTTP/1.1\r\nHost: localhost:{port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "{extra}\r\n")
FAILED_UPGRADES = [
    ("Sec-WebSocket-Version: 13\r\n", b"HTTP/1.1 400 "),  # no key
    ("Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 8\r\n", b"HTTP/1.1 426 "),
]


def read_until_closed(s, timeout):
    """What the server sent until it closed the connection; fails when it stays open past timeout."""
    deadline = time.monotonic() + scaled(timeout)
    data = b""
    while True:
        left = deadline - time.monotonic()
        assert left > 0, f"the server held the connection open: {data!r}"
        s.settimeout(left)
        try:
            chunk = s.recv(65536)
        except socket.timeout:
            continue
        if not chunk:
            return data
        data += chunk


def ws_connect(port):
    async def go():
        async with websockets.connect(f"ws://localhost:{port}/ws", max_size=None, open_timeout=scaled(5)) as ws:
            return await asyncio.wait_for(ws.recv(), scaled(5))
    return asyncio.run(go())


@pytest.mark.serial
def test_a_failed_upgrade_is_answered_logged_and_let_go_at_once(cordel_bin, board, pc_dirs):
    c = start_console(cordel_bin, board, pc_dirs())
    try:
        for i in range(40):
            extra, status = FAILED_UPGRADES[i % 2]
            with socket.create_connection(("127.0.0.1", c.port), timeout=scaled(5)) as s:
                before = c.stderr.count(b"Upgrade error: ")
                s.sendall(UPGRADE.format(port=c.port, extra=extra).encode())
                assert read_until_closed(s, timeout=1).startswith(status), i
                wait_until(lambda: c.stderr.count(b"Upgrade error: ") > before, timeout=1,
                           what="the Upgrade error line")
        assert isinstance(ws_connect(c.port), bytes)  # the page's own socket is taken at once
        assert c.running()
    finally:
        c.stop(stderr=None)
    assert len(re.findall(r"Upgrade error: ", c.stderr.decode())) == 40, c.stderr


def stalled_client(port):
    """A WebSocket client that upgrades and then never reads, with a small receive window."""
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.settimeout(scaled(5))
    s.connect(("127.0.0.1", port))
    s.sendall(UPGRADE.format(port=port, extra="Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                              "Sec-WebSocket-Version: 13\r\n").encode())
    head = b""
    while b"\r\n\r\n" not in head:
        head += s.recv(1)
    assert head.startswith(b"HTTP/1.1 101 "), head
    return s


@pytest.mark.serial
def test_clients_that_stop_reading_are_closed_and_free_their_slots(cordel_bin, board, pc_dirs):
    c = start_console(cordel_bin, board, pc_dirs())
    stalled = []
    try:
        stalled = [stalled_client(c.port) for _ in range(32)]
        with pytest.raises(websockets.InvalidStatusCode) as e:
            ws_connect(c.port)
        assert e.value.status_code == 503
        # Closed within the frame-write limit of 10 s, once their windows are full.
        wait_until(lambda: c.stderr.count(b"Write error: ") >= 32, timeout=25,
                   what="every stalled client closed")
        assert isinstance(ws_connect(c.port), bytes)
        assert c.running()
    finally:
        for s in stalled:
            s.close()
        c.stop(stderr=None)
    assert b"panic" not in c.stderr
