"""Running the real cordel binary and watching what it prints."""
import contextlib
import json
import os
import re
import signal
import tempfile
import subprocess
import threading
import time

from .waits import scaled

# A /pc directory of the run's own: cordel refuses to serve one that others may write.
PC_DIR = tempfile.mkdtemp(prefix="cordel-pc-")
# Flags most sessions share: no web console, /pc on a directory that exists.
BASE_FLAGS = ["-bind=", "-pc", PC_DIR]
# Put before the cordel binary's path to run it as the unprivileged user nobody.
AS_NOBODY = ["/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
# Another local user, with a uid and gid of their own: what they may plant, own or swap.
OTHER_UID = 64000
AS_OTHER = ["/usr/bin/setpriv", f"--reuid={OTHER_UID}", f"--regid={OTHER_UID}", "--clear-groups"]


def ended_as(wait_status, want):
    """Whether a waitpid status is the end a run must have: an exit status, or the signal.Signals the run dies
    of (the shell shows 128 plus its number, and a loop or script around it stops as for any program)."""
    if isinstance(want, signal.Signals):
        return os.WIFSIGNALED(wait_status) and os.WTERMSIG(wait_status) == want
    return os.WIFEXITED(wait_status) and os.WEXITSTATUS(wait_status) == want


def returncode_of(want):
    """What subprocess reports for that end: minus the signal for a death by a signal."""
    return -want if isinstance(want, signal.Signals) else want


class CordelProcess:
    def __init__(self, argv, env=None, stdin=subprocess.DEVNULL, cwd=None):
        full_env = dict(os.environ)
        full_env.update(env or {})
        self.proc = subprocess.Popen(argv, stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=cwd,
                                     env=full_env, start_new_session=True)
        self._out = bytearray()
        self._err = bytearray()
        self._lock = threading.Lock()
        self._threads = [threading.Thread(target=self._drain, args=(self.proc.stdout, self._out), daemon=True),
                         threading.Thread(target=self._drain, args=(self.proc.stderr, self._err), daemon=True)]
        for t in self._threads:
            t.start()

    def _drain(self, f, buf):
        while True:
            chunk = os.read(f.fileno(), 4096)
            if not chunk:
                return
            with self._lock:
                buf.extend(chunk)

    @property
    def stdout(self):
        with self._lock:
            return bytes(self._out)

    @property
    def stderr(self):
        with self._lock:
            return bytes(self._err)

    def write(self, data):
        self.proc.stdin.write(data)
        self.proc.stdin.flush()

    def close_stdin(self):
        self.proc.stdin.close()

    def wait_output(self, needle, stream="stdout", timeout=5.0):
        deadline = time.monotonic() + scaled(timeout)
        while True:
            text = self.stdout if stream == "stdout" else self.stderr
            if needle in text:
                return text
            if time.monotonic() >= deadline or (self.proc.poll() is not None and needle not in text):
                time.sleep(0.05)
                text = self.stdout if stream == "stdout" else self.stderr
                if needle in text:
                    return text
                raise AssertionError(f"{stream} never showed {needle!r}: out={self.stdout!r} err={self.stderr!r}")
            time.sleep(0.02)

    def wait(self, timeout=10.0):
        try:
            rc = self.proc.wait(scaled(timeout))
        except subprocess.TimeoutExpired:
            self.kill()
            raise AssertionError(f"cordel still running after {scaled(timeout):.1f}s: out={self.stdout!r} "
                                 f"err={self.stderr!r}")
        for t in self._threads:
            t.join(2)
        return rc

    def stop(self, stderr="", timeout=10.0):
        """Ends the run (SIGTERM when it still runs) and asserts what it wrote to stderr.

        stderr: "" for nothing at all, None to skip the check, a str that every
        line must match (re.search), or a callable taking the decoded text.
        """
        if self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, 15)
            except ProcessLookupError:
                pass
        rc = self.wait(timeout)
        text = self.stderr.decode(errors="replace")
        if stderr is None:
            return rc
        if callable(stderr):
            assert stderr(text), f"unexpected stderr: {text!r}"
        elif stderr == "":
            assert text == "", f"unexpected stderr: {text!r}"
        else:
            bad = [line for line in text.splitlines() if not re.search(stderr, line)]
            assert not bad, f"stderr lines not matching {stderr!r}: {bad!r}"
        return rc

    @contextlib.contextmanager
    def log_window(self):
        """Yields a list filled, on leaving the block, with the stderr lines written inside it."""
        start = len(self.stderr)
        lines = []
        yield lines
        time.sleep(0.05)
        lines.extend(self.stderr[start:].decode(errors="replace").splitlines())

    def wait_log(self, needle, timeout=5.0):
        """Waits for a stderr line containing needle; returns that line."""
        deadline = time.monotonic() + scaled(timeout)
        while True:
            for line in self.stderr.decode(errors="replace").splitlines():
                if needle in line:
                    return line
            if time.monotonic() >= deadline or self.proc.poll() is not None:
                raise AssertionError(f"stderr never showed {needle!r}: {self.stderr!r}")
            time.sleep(0.02)

    def running(self):
        return self.proc.poll() is None

    def kill(self):
        if self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, 9)
            except ProcessLookupError:
                pass
            self.proc.wait(scaled(5))


def start_cordel(cordel_bin, *args, env=None, stdin=subprocess.DEVNULL, cwd=None):
    return CordelProcess([cordel_bin, *args], env=env, stdin=stdin, cwd=cwd)


def run(cordel_bin, *args, env=None, timeout=30, stdin=subprocess.DEVNULL, base=True):
    """Runs cordel to its end: a CompletedProcess with bytes stdout and stderr."""
    full_env = dict(os.environ)
    full_env.update(env or {})
    argv = [cordel_bin, *(BASE_FLAGS if base else []), *args]
    return subprocess.run(argv, capture_output=True, timeout=scaled(timeout), env=full_env, stdin=stdin)


def session(cordel_bin, sim, *args, base=True, **kw):
    """Starts cordel on sim's wire and waits for the board to be greeted."""
    c = start_cordel(cordel_bin, *(BASE_FLAGS if base else []), *args, "-wire", sim.wire, **kw)
    sim.wait_hello(scaled(10))
    return c


def rpc_requests(log_path):
    """The board-verb requests a simulated board logged, decoded."""
    return [json.loads(line[4:]) for line in log_path.read_text().splitlines() if line.startswith("rpc ")]


def expect_startup_failure(cordel_bin, *args, text, match="line", status=1, env=None, base=True):
    """Runs cordel and asserts that start-up fails with status and this stderr text.

    match: "exact" (the whole stderr), "line" (one whole line), "contains" or "regex" (re.search).
    Returns the CompletedProcess.
    """
    r = run(cordel_bin, *args, env=env, timeout=30, base=base)
    err = r.stderr.decode(errors="replace")
    assert r.returncode == status, f"status {r.returncode}, want {status}; stderr={err!r}"
    ok = {"exact": lambda: err == text,
          "line": lambda: text in err.splitlines(),
          "contains": lambda: text in err,
          "regex": lambda: re.search(text, err) is not None}[match]()
    assert ok, f"stderr does not show {text!r} ({match}): {err!r}"
    return r
