"""Shared fixtures for the end-to-end tests: the built cordel binary and the simulated board."""
import os
import pathlib
import select
import shlex
import shutil
import subprocess
import sys
import tempfile
import threading
import time

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
PYTHON = "/usr/bin/python3"
BOARDSIM = ROOT / "tools" / "boardsim" / "boardsim.py"

sys.path.insert(0, str(BOARDSIM.parent))
import boardsim  # noqa: E402  (the simulator's own module, for in-process use)

READY_PREFIX = {"tcp": "boardsim: listening tcp ", "unix": "boardsim: listening unix ",
                "pty": "boardsim: pty "}


@pytest.fixture(scope="session")
def cordel_bin():
    path = os.environ.get("CORDEL_BIN") or str(ROOT / "build" / "dev" / "cordel")
    if not os.access(path, os.X_OK):
        pytest.fail(f"cordel binary not found at {path}: build it first or set CORDEL_BIN")
    return path


@pytest.fixture
def short_tmp():
    """A directory with a short path: Unix socket paths are limited to about 100 bytes."""
    d = tempfile.mkdtemp(prefix="bsim", dir="/tmp")
    yield pathlib.Path(d)
    shutil.rmtree(d, ignore_errors=True)


class BoardsimProcess:
    """A boardsim run as its own process on tcp, unix or pty."""

    def __init__(self, proc, wire, log_path):
        self.proc = proc
        self.wire = wire          # what cordel's -wire names
        self.log_path = log_path
        self.stderr_lines = []
        self._drain = threading.Thread(target=self._drain_stderr, daemon=True)
        self._drain.start()

    def _drain_stderr(self):
        for line in self.proc.stderr:
            self.stderr_lines.append(line.rstrip("\n"))

    def log_lines(self):
        try:
            return self.log_path.read_text().splitlines()
        except FileNotFoundError:
            return []

    def wait_log(self, wanted, timeout=5.0):
        """Waits until a log line equals `wanted` (or `wanted(line)` is true); returns the lines."""
        pred = wanted if callable(wanted) else (lambda line: line == wanted)
        deadline = time.monotonic() + timeout
        while True:
            lines = self.log_lines()
            if any(pred(line) for line in lines):
                return lines
            if time.monotonic() >= deadline:
                raise AssertionError(f"log never showed {wanted!r}; log: {lines}")
            time.sleep(0.02)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(3)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(3)
        self._drain.join(3)


def start_boardsim(transport, workdir, *args, timeout=5.0):
    """Starts boardsim on "tcp", "unix" or "pty" and waits for its readiness line."""
    log_path = pathlib.Path(workdir) / "boardsim.log"
    spec = {"tcp": "tcp://127.0.0.1:0", "unix": f"unix://{workdir}/board.sock", "pty": "pty"}[transport]
    proc = subprocess.Popen([PYTHON, str(BOARDSIM), spec, "--log", str(log_path), *args],
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, text=True, start_new_session=True)
    deadline = time.monotonic() + timeout
    line = ""
    while not line.startswith(READY_PREFIX[transport]):
        left = deadline - time.monotonic()
        ready = select.select([proc.stderr], [], [], max(left, 0))[0] if left > 0 else []
        line = proc.stderr.readline() if ready else ""
        if not ready or (not line and proc.poll() is not None):
            proc.kill()
            proc.wait(3)
            raise AssertionError(f"boardsim on {transport} not ready: {line!r} {proc.stderr.read()!r}")
    where = line[len(READY_PREFIX[transport]):].strip()
    wire = {"tcp": f"tcp://{where}", "unix": f"unix://{where}", "pty": where}[transport]
    return BoardsimProcess(proc, wire, log_path)


@pytest.fixture
def boardsim_factory(short_tmp):
    """boardsim_factory("tcp" | "unix" | "pty", *cli_args) -> BoardsimProcess, stopped at teardown."""
    started = []

    def start(transport, *args):
        work = short_tmp / f"{transport}{len(started)}"
        work.mkdir()
        sim = start_boardsim(transport, work, *args)
        started.append(sim)
        return sim
    yield start
    for sim in started:
        sim.stop()


@pytest.fixture
def boardsim_tcp(boardsim_factory):
    return boardsim_factory("tcp")


@pytest.fixture
def boardsim_unix(boardsim_factory):
    return boardsim_factory("unix")


@pytest.fixture
def boardsim_pty(boardsim_factory):
    return boardsim_factory("pty")


@pytest.fixture
def boardsim_exec(tmp_path):
    """boardsim_exec(*cli_args) -> (wire, log path): an exec: wire that cordel starts itself."""
    def make(*args):
        log_path = tmp_path / "boardsim-exec.log"
        argv = [PYTHON, str(BOARDSIM), "stdio", "--log", str(log_path), *args]
        return "exec:" + " ".join(shlex.quote(a) for a in argv), log_path
    return make


@pytest.fixture
def insim(short_tmp):
    """insim("tcp" | "unix" | "pty", **BoardSim options) -> a started in-process BoardSim."""
    started = []

    def start(transport="tcp", **kw):
        spec = {"tcp": "tcp://127.0.0.1:0", "unix": f"unix://{short_tmp}/in{len(started)}.sock",
                "pty": "pty"}[transport]
        sim = boardsim.BoardSim(spec, **kw).start()
        started.append(sim)
        return sim
    yield start
    for sim in started:
        sim.stop()
