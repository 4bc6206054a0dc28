"""The pytest fixtures every end-to-end test may use."""
import os
import pathlib
import shlex
import shutil
import tempfile

import pytest

import boardsim

from .boardsim_proc import start_boardsim
from .mountns import MountNamespace, mount_namespace_available
from .paths import BOARDSIM, PYTHON, ROOT
from .waits import scaled


class ScaledBoardSim(boardsim.BoardSim):
    """The in-process board, its waits stretched by CORDEL_TEST_TIME_SCALE like the harness's own."""

    def wait_event(self, pred, timeout, what):
        return super().wait_event(pred, scaled(timeout), what)


@pytest.fixture(scope="session")
def cordel_bin():
    path = os.environ.get("CORDEL_BIN") or str(ROOT / "build" / "release" / "cordel")
    if not os.access(path, os.X_OK):
        pytest.fail(f"cordel binary not found at {path}: build it first or set CORDEL_BIN")
    return path


@pytest.fixture
def short_tmp():
    """A directory with a short path: Unix socket paths are limited to about 100 bytes."""
    d = tempfile.mkdtemp(prefix="bsim", dir="/tmp")
    yield pathlib.Path(d)
    shutil.rmtree(d, ignore_errors=True)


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
        sim = ScaledBoardSim(spec, **kw).start()
        started.append(sim)
        return sim
    yield start
    for sim in started:
        sim.stop()


@pytest.fixture
def mount_ns():
    """A mount namespace of the test's own with a tmpfs on /media (root only)."""
    if not mount_namespace_available():
        pytest.skip("needs root, unshare and nsenter for a mount namespace")
    ns = MountNamespace()
    yield ns
    ns.close()
