"""Moments without threads, made with the system's own process limit: cordel runs as a user of the test's own
(so the limit counts cordel's threads alone), and no task that cannot start is ever a panic. At start-up it is one
line and status 1; the exit verb ends the program at once with its own status; the live screen follows the board
again once threads can be made."""
import asyncio
import itertools
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time

import pytest
import websockets

import boardsim as bs
from boardsim import video
from framework import CordelProcess, scaled, wait_until

PRLIMIT = "/usr/bin/prlimit"
STARTED = re.compile(rb'Internal web server started at "127\.0\.0\.1:0" \(http://localhost:(\d+)/\)')
NO_TASK = re.compile(r"^cordel: cannot start the [\w-]+ task: Resource temporarily unavailable$", re.M)
_uids = itertools.count()

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="needs root to run cordel as a user of its own")


@pytest.fixture
def user():
    """A uid nothing else on the machine runs as, and a /pc directory of its own."""
    uid = 400000 + (os.getpid() % 50000) * 8 + next(_uids) % 8
    base = tempfile.mkdtemp(prefix="nothreads", dir="/tmp")
    os.chmod(base, 0o755)
    pc = os.path.join(base, "pc")
    os.mkdir(pc)
    os.chown(pc, uid, uid)
    yield uid, pc
    shutil.rmtree(base, ignore_errors=True)


def as_user(uid):
    return ["/usr/bin/setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups"]


def threads(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(r"^Threads:\s+(\d+)", f.read(), re.M).group(1))


def steady_threads(pid, still=0.5):
    """cordel's thread count once it has stayed the same for a while (start-up's passing tasks are done)."""
    seen = []

    def probe():
        seen.append((time.monotonic(), threads(pid)))
        recent = [n for t, n in seen if t >= seen[-1][0] - still]
        return seen[-1][1] if seen[0][0] <= seen[-1][0] - still and len(set(recent)) == 1 else None
    return wait_until(probe, timeout=10, what="a steady thread count", interval=0.05)


def set_nproc(uid, pid, soft):
    """The process's own limit: soft threads of its user at most, below the hard limit it started with. Set by
    its own user, as only a process of the same user may change it."""
    subprocess.run([*as_user(uid), PRLIMIT, "--pid", str(pid), f"--nproc={soft}:"], check=True)


def console(cordel_bin, uid, pc, sim, *args, nproc=None):
    limit = [PRLIMIT, f"--nproc={nproc}"] if nproc is not None else []
    return CordelProcess([*as_user(uid), *limit, cordel_bin, "-pc", pc, "-bind", "127.0.0.1:0", *args,
                          "-wire", sim.wire])


def hellos(sim):
    return sum(1 for m in sim.messages() if m == bytes([bs.T_HELLO]) + bs.HELLO_PAYLOAD)


def web_port(c):
    c.wait_output(b"Internal web server started", timeout=10)
    return int(STARTED.search(c.stdout).group(1))


def test_start_up_without_room_for_its_tasks_is_one_line_and_status_1(cordel_bin, insim, user):
    uid, pc = user
    failed, ran = [], None
    for nproc in range(1, 60):
        sim = insim("tcp")
        c = console(cordel_bin, uid, pc, sim, nproc=nproc)
        # Either start-up ends, or the board is greeted and the console runs.
        wait_until(lambda: not c.running() or hellos(sim), timeout=15, what=f"an end or a greeting ({nproc})",
                   seen=lambda: (c.stdout, c.stderr))
        greeted = c.running()
        # A keyboard task may still fail after the greeting: the stop then finds status 1.
        rc = c.stop(stderr=None)
        err = c.stderr.decode(errors="replace")
        if rc == -signal.SIGTERM and greeted:
            ran = nproc
        else:
            assert rc == 1, (nproc, rc, err)
            assert len(NO_TASK.findall(err)) == 1, (nproc, err)
            failed.append(nproc)
        assert b"panic" not in (c.stdout + c.stderr).lower(), (nproc, c.stdout, c.stderr)
        if ran:
            break
    assert ran, "cordel never got as far as the board"
    assert failed and failed[0] == 1, failed


def test_a_one_shot_mode_without_room_for_its_tasks_is_one_line_and_status_1(cordel_bin, insim, user):
    uid, pc = user
    failed = []
    for nproc in range(1, 20):
        sim = insim("tcp")
        r = subprocess.run([*as_user(uid), PRLIMIT, f"--nproc={nproc}", cordel_bin, "-pc", pc, "-bind=",
                            "-just-ping", "7", "-wire", sim.wire], capture_output=True, timeout=scaled(30))
        err = r.stderr.decode(errors="replace")
        assert b"panic" not in (r.stdout + r.stderr).lower(), (nproc, r.stdout, err)
        if r.returncode == 0:
            assert r.stdout == b"just-ping: OK (value=7)\n", (nproc, r.stdout)
            break
        assert r.returncode == 1, (nproc, r.returncode, err)
        assert len(NO_TASK.findall(err)) == 1, (nproc, err)
        failed.append(nproc)
    else:
        pytest.fail("the ping never got through")
    assert failed and failed[0] == 1, failed


def test_the_exit_verb_without_a_thread_to_spare_ends_at_once_with_status_0(cordel_bin, insim, user):
    uid, pc = user
    sim = insim("tcp")
    c = console(cordel_bin, uid, pc, sim)
    try:
        port = web_port(c)
        sim.wait_hello(timeout=10)
        # Room for the request's own task, none for the shutdown's.
        set_nproc(uid, c.proc.pid, steady_threads(c.proc.pid) + 1)
        answer = b""
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=scaled(5)) as s:
                s.sendall(f"GET /pico_rpc?method=exit HTTP/1.1\r\nHost: localhost:{port}\r\n\r\n".encode())
                while chunk := s.recv(4096):
                    answer += chunk
        except OSError:
            pass
        rc = c.wait(timeout=5)
    finally:
        c.kill()
    assert rc == 0, (rc, c.stderr)
    assert b"panic" not in (c.stdout + c.stderr).lower(), c.stderr
    assert b"OK (cordel shutting down)" not in answer, answer  # it ended at once, not after the answer


class Frames:
    """The frames one WebSocket client of the console receives, as they come."""

    def __init__(self, port):
        self.frames = []
        self.lock = threading.Lock()
        self.stop = None
        self.loop = asyncio.new_event_loop()
        self.thread = threading.Thread(target=self.loop.run_until_complete, args=(self._run(port),), daemon=True)
        self.thread.start()

    async def _run(self, port):
        self.stop = asyncio.Event()
        async with websockets.connect(f"ws://localhost:{port}/ws", max_size=None, open_timeout=scaled(5)) as ws:
            reader = asyncio.ensure_future(self._read(ws))
            await self.stop.wait()
            reader.cancel()

    async def _read(self, ws):
        async for frame in ws:
            with self.lock:
                self.frames.append(frame)

    def count(self):
        with self.lock:
            return len(self.frames)

    def last(self):
        with self.lock:
            return self.frames[-1] if self.frames else None

    def wait_more(self, n, timeout=5):
        """Waits for n frames after those already here; returns the last."""
        target = self.count() + n
        wait_until(lambda: self.count() >= target, timeout=timeout, what=f"{n} more frames",
                   seen=lambda: self.count())
        return self.last()

    def close(self):
        if self.stop:
            self.loop.call_soon_threadsafe(self.stop.set)
        self.thread.join(scaled(5))


SCREENS = {
    # The VDG text screen at $0400 (SAM offset 2).
    "vdg": dict(args=[], video={"sam_bits": 0x10}, at=0x400),
    # A CoCo 3 in GIME text mode (MMU on), its screen from address 0.
    "gime": dict(args=["-coco3"], video={"flags": 1, "gime": bytes([0x4C]) + bytes(47)}, at=0),
}


@pytest.mark.serial
@pytest.mark.parametrize("path", SCREENS)
def test_the_live_screen_follows_the_board_again_after_a_moment_without_threads(cordel_bin, insim, user, path):
    uid, pc = user
    screen = SCREENS[path]
    sim = insim("tcp")
    video.state(sim.board).update(screen["video"])
    at = screen["at"]
    sim.board.ram[at:at + 512] = bytes([0x41]) * 512
    c = console(cordel_bin, uid, pc, sim, *screen["args"])
    frames = None
    try:
        port = web_port(c)
        sim.wait_hello(timeout=10)
        frames = Frames(port)
        # The first screen, as the board has it, settled over a few frames.
        wait_until(lambda: frames.count() >= 4 and len(set(frames.frames[-3:])) == 1, timeout=10,
                   what="a settled first screen")
        first = frames.last()
        set_nproc(uid, c.proc.pid, 1)  # no thread can be made from here on
        frames.wait_more(2)  # a sync already under way has ended
        sim.board.ram[at:at + 512] = bytes([0x42]) * 512
        # The frame ticks go on, each with a sync that cannot start: the mirror stays as it was.
        assert frames.wait_more(5) == first
        set_nproc(uid, c.proc.pid, 4096)
        wait_until(lambda: frames.last() != first, timeout=5, what="the board's new screen in a frame")
        assert c.running()
    finally:
        if frames:
            frames.close()
        c.stop(stderr=None)
    assert b"panic" not in (c.stdout + c.stderr).lower(), c.stderr
