"""Shared fixtures for the end-to-end tests: the built cordel binary and the simulated board."""
import os
import shutil
import signal
import tempfile

import pexpect

from framework import *  # noqa: F401,F403  (paths, and the boardsim module on sys.path)
from framework import PC_DIR
from framework.fixtures import *  # noqa: F401,F403
from framework.waits import wait_until

_close = pexpect.spawn.close


def _close_reaping(self, force=True):
    """pexpect's close, but a child killed on a busy machine is waited for rather than reported as one that
    could not be terminated: pexpect gives it 0.1 s after SIGKILL, and a process of many threads takes longer."""
    try:
        _close(self, force)
    except pexpect.ExceptionPexpect:
        if not force:
            raise
        try:
            os.kill(self.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        wait_until(lambda: not self.ptyproc.isalive(), 10, f"pid {self.pid} gone after SIGKILL")
        self.ptyproc.closed = True
        self.isalive()
        self.child_fd = -1
        self.closed = True


pexpect.spawn.close = _close_reaping

# The runs here are judged by what a signal does to them, and cordel keeps a signal it was started with ignored:
# they start as a shell's foreground job would, however this run was started (a script's background job has
# SIGINT and SIGQUIT ignored, nohup SIGHUP).
for _sig in (signal.SIGINT, signal.SIGQUIT, signal.SIGTERM, signal.SIGHUP):
    if signal.getsignal(_sig) == signal.SIG_IGN:
        signal.signal(_sig, signal.default_int_handler if _sig == signal.SIGINT else signal.SIG_DFL)

_own_dirs = []


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "serial: measures a pace or a time-out, or needs the whole machine; runs alone after the rest")
    # Each test process (one per xdist worker) gets a HOME and a TMPDIR of its own, so that history files and
    # what cordel leaves in TMPDIR never meet those of another worker, another run or the user's own.
    for var in ("HOME", "TMPDIR"):
        d = tempfile.mkdtemp(prefix=f"cordel-e2e-{var.lower()}-")
        # Open as /tmp is (sticky, writable by all): tests also run cordel as nobody beneath them.
        os.chmod(d, 0o1777 if var == "TMPDIR" else 0o755)
        _own_dirs.append(d)
        os.environ[var] = d


def pytest_unconfigure(config):
    for d in [*_own_dirs, PC_DIR]:
        shutil.rmtree(d, ignore_errors=True)
