"""cordel started with standard input, output or error closed, as a supervisor or a cron job may start it: its
own descriptors never take those numbers, so its lines never reach the board link or one of its event
descriptors, and a closed stream behaves as /dev/null would."""
import shlex
import signal
import subprocess

import pexpect
import pytest

import boardsim as bs
from boardsim.framing import decode_frame
from framework import BASE_FLAGS, BOARDSIM, PYTHON, rpc_requests, scaled, wait_until, wait_unechoed
from framework.mountns import MountNamespace, mount_namespace_available
from test_load_save import DEMO_TOK, basic_ram


def closed(*fds):
    """A shell prefix that runs the command after it with these descriptors closed."""
    return ["/bin/sh", "-c", 'exec "$@" ' + " ".join(f"{fd}>&-" for fd in fds), "sh"]


def teed_board(tmp_path, *args):
    """An exec: wire whose board is the simulated one behind a tee: (wire, every byte cordel sent, the log)."""
    raw, log = tmp_path / "to-board.bin", tmp_path / "board.log"
    argv = ["/bin/sh", "-c", 'raw=$1; shift; tee "$raw" | exec "$@"', "sh", str(raw),
            PYTHON, str(BOARDSIM), "stdio", "--log", str(log), *args]
    return "exec:" + shlex.join(argv), raw, log


@pytest.mark.parametrize("option, board_args, status", [
    ("-just-get-text=", ["--refuse", "get-ram:1:refused here"], 1),  # its FAIL line
    ("-just-get-ram=/dev/stderr", [], 1),  # a grab's refusal: 2 is not the caller's
    ("-just-get-ram=/dev/stdout", [], 1),
    ("-just-get-ram=/dev/null", [], 0),    # /dev/null itself is written as ever
], ids=["text-refused", "ram-to-stderr", "ram-to-stdout", "ram-to-dev-null"])
def test_a_one_shot_mode_with_0_1_2_closed_sends_the_board_nothing_of_its_own(cordel_bin, tmp_path, option,
                                                                           board_args, status):
    wire, raw, log = teed_board(tmp_path, *board_args)
    r = subprocess.run([*closed(0, 1, 2), cordel_bin, *BASE_FLAGS, "-wire", wire, option], cwd=tmp_path,
                       capture_output=True, timeout=scaled(60))
    assert r.returncode == status
    # The board has seen the link end, so the tee before it has written all it was given.
    wait_until(lambda: "disconnect stdio" in log.read_text(), timeout=30, what="the board's disconnect")
    sent = raw.read_bytes()
    assert b"just-get" not in sent
    frames = [f for f in sent.split(b"\0") if f]
    assert frames
    for f in frames:
        decode_frame(f)  # raises on a stray byte
    assert {q["method"] for q in rpc_requests(log)} == {"get-ram"}
    assert not [line for line in log.read_text().splitlines() if line.startswith(("bad", "oversize"))]


@pytest.fixture
def console_closed(cordel_bin, insim):
    """console_closed(ram, *fds) -> (the board, a pexpect child at cordel's terminal with fds closed)."""
    children = []

    def start(ram, *fds):
        sim = insim("tcp", board=bs.Board(ram=ram))
        prefix = closed(*fds)
        child = pexpect.spawn(prefix[0], [*prefix[1:], cordel_bin, *BASE_FLAGS, "-wire", sim.wire], timeout=10)
        children.append(child)
        sim.wait_hello(10)
        return sim, child
    yield start
    for child in children:
        child.close(force=True)


def test_a_console_with_1_and_2_closed_keeps_its_session_and_runs_its_save(console_closed, tmp_path):
    ram = basic_ram(0x2601)
    ram[0x08] = 1  # ~load's last write clears it
    sim, child = console_closed(ram, 1, 2)
    wait_unechoed(child)
    tok, saved = tmp_path / "demo.tok", tmp_path / "saved.tok"
    tok.write_bytes(DEMO_TOK)
    # Their answers go where standard output went: nowhere. The board and the file show they ran.
    child.send(f"~load {tok}\r")
    wait_until(lambda: sim.board.ram[0x08] == 0, timeout=10, what="the whole program on the board")
    child.send(f"~save {saved}\r")
    wait_until(lambda: saved.exists() and saved.read_bytes() == DEMO_TOK, timeout=10, what="the saved program")
    assert child.isalive()
    kinds = [e.kind for e in sim.events]
    assert kinds.count("connect") == 1  # the first session still runs
    assert "bad" not in kinds and "oversize" not in kinds  # no log line reached the link
    child.kill(signal.SIGTERM)
    child.expect(pexpect.EOF)
    child.close()
    assert child.signalstatus == signal.SIGTERM and child.exitstatus is None


def test_exit_comes_before_filling_a_closed_standard_input_where_there_is_no_dev_null(cordel_bin, tmp_path):
    if not mount_namespace_available():
        pytest.skip("needs root, unshare and nsenter for a /dev without null")
    space = MountNamespace("mount -t tmpfs -o mode=755 tmpfs /dev")
    try:
        def run_closed(*args):
            return subprocess.run([*space.prefix_in(tmp_path), *closed(0), cordel_bin, *args],
                                  stdin=subprocess.DEVNULL, capture_output=True, timeout=scaled(30))
        r = run_closed("-pc", "--exit")
        assert (r.returncode, r.stdout, r.stderr) == (0, b"", b"")
        # The same start without --exit meets the missing /dev/null.
        r = run_closed("-just-scan")
        assert r.returncode == 1 and r.stderr.startswith(b"cordel: open /dev/null: ")
    finally:
        space.close()
