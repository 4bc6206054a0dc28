"""The simulated board run as a process of its own, on tcp, unix or pty."""
import pathlib
import select
import subprocess
import threading
import time

from .paths import BOARDSIM, PYTHON
from .waits import scaled

READY_PREFIX = {"tcp": "boardsim: listening tcp ", "unix": "boardsim: listening unix ",
                "pty": "boardsim: pty "}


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
        deadline = time.monotonic() + scaled(timeout)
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
                self.proc.wait(scaled(3))
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(scaled(3))
        self._drain.join(scaled(3))


def start_boardsim(transport, workdir, *args, timeout=5.0, prefix=()):
    """Starts boardsim on "tcp", "unix" or "pty" and waits for its readiness line.

    prefix: words run before the boardsim command (e.g. entering a namespace)."""
    log_path = pathlib.Path(workdir) / "boardsim.log"
    spec = {"tcp": "tcp://127.0.0.1:0", "unix": f"unix://{workdir}/board.sock", "pty": "pty"}[transport]
    proc = subprocess.Popen([*prefix, PYTHON, str(BOARDSIM), spec, "--log", str(log_path), *args],
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, text=True, start_new_session=True)
    deadline = time.monotonic() + scaled(timeout)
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
