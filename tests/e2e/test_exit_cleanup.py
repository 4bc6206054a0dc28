"""Exits that must leave nothing behind: the terminal's settings, a pak's copies, half-written copies."""
import os
import pty
import select
import signal
import subprocess
import termios

import pytest

from framework import BASE_FLAGS, PC_DIR, ended_as, start_cordel, wait_until
from framework.paths import PYTHON, ROOT

pexpect = pytest.importorskip("pexpect")

MAKE_ZIP = ROOT / "tests" / "fixtures" / "paks" / "make_zip.py"


def make_pak(path, members):
    """members: (name, "zeros:MIB") pairs after a manifest listing them all as writable."""
    manifest = path.parent / "manifest.txt"
    manifest.write_text("rw = " + ", ".join(name for name, _ in members) + "\n")
    args = ["manifest.txt", str(manifest)]
    for name, source in members:
        args += [name, source]
    subprocess.run([PYTHON, str(MAKE_ZIP), str(path), *args], check=True)
    return path


def test_a_terminal_restored_with_the_terminal_calls_when_stty_cannot_start(cordel_bin, insim, tmp_path):
    # An stty first on PATH that works for the save and the switch, then is gone: the restore cannot start it.
    bindir = tmp_path / "bin"
    bindir.mkdir()
    stub = bindir / "stty"
    stub.write_text('#!/bin/sh\ncase "$1" in cbreak) rm -f "$0";; esac\nexec /bin/stty "$@"\n')
    stub.chmod(0o755)
    sim = insim("tcp")
    script = (f"/bin/stty -g > {tmp_path}/before; PATH={bindir}:$PATH {cordel_bin} {' '.join(BASE_FLAGS)} "
              f"-wire {sim.wire}; echo status=$?; /bin/stty -g > {tmp_path}/after")
    child = pexpect.spawn("/bin/sh", ["-c", script], timeout=10)
    try:
        sim.wait_hello()
        wait_until(lambda: not stub.exists(), 10, "the switch to cbreak")
        sim.send_shutdown(0)
        child.expect("status=0")
        child.expect(pexpect.EOF)
    finally:
        child.close(force=True)
    assert (tmp_path / "before").read_text() == (tmp_path / "after").read_text()


def drain(fd, into):
    """Takes what the program wrote to its terminal so far."""
    while select.select([fd], [], [], 0)[0]:
        try:
            chunk = os.read(fd, 4096)
        except OSError:  # the other end is gone and all was read
            return
        if not chunk:
            return
        into.extend(chunk)


@pytest.mark.parametrize("sig, status, line", [
    (signal.SIGINT, signal.SIGINT, b"Interrupted by SIGINT (^C); cordel exiting."),
    (signal.SIGTERM, signal.SIGTERM, b"Terminated by SIGTERM; cordel exiting."),
    (signal.SIGHUP, signal.SIGHUP, None),
    (signal.SIGQUIT, 131, b"Quit by SIGQUIT (^\\); cordel exiting."),
], ids=["SIGINT", "SIGTERM", "SIGHUP", "SIGQUIT"])
@pytest.mark.parametrize("moment", ["-g", "cbreak"], ids=["settings saved", "switched"])
def test_a_signal_the_moment_the_terminal_is_switched_ends_through_the_exit(cordel_bin, insim, tmp_path, sig,
                                                                            status, line, moment):
    # An stty first on PATH that does its work and then signals cordel, which is still waiting for it: right
    # after saving the settings (the switch comes next) or right after the switch.
    bindir = tmp_path / "bin"
    bindir.mkdir()
    stub = bindir / "stty"
    stub.write_text(f'#!/bin/sh\n/bin/stty "$@"\nrc=$?\ncase "$1" in {moment}) kill -{sig.name[3:]} $PPID;; esac\n'
                    'exit $rc\n')
    stub.chmod(0o755)
    sim = insim("tcp")
    env = dict(os.environ, PATH=f"{bindir}:{os.environ['PATH']}")
    pid, master = pty.fork()
    if pid == 0:  # cordel on a terminal of its own
        os.execve(cordel_bin, [cordel_bin, *BASE_FLAGS, "-wire", sim.wire], env)
    output = bytearray()

    def ended():
        drain(master, output)
        reaped, st = os.waitpid(pid, os.WNOHANG)
        return (st,) if reaped else None
    try:
        [st] = wait_until(ended, 15, "cordel to end")
        drain(master, output)
        lflag = termios.tcgetattr(master)[3]
    except BaseException:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        raise
    finally:
        os.close(master)
    assert ended_as(st, status), (st, bytes(output))
    assert lflag & termios.ECHO and lflag & termios.ICANON, "the terminal was left unechoed"
    if line:
        assert line in output


def rw_dirs(tmp):
    return sorted(p.name for p in tmp.iterdir())


def test_a_hangup_ends_through_the_exit_and_removes_the_paks_copies(cordel_bin, insim, tmp_path):
    pak = make_pak(tmp_path / "Game.pak", [("boot.dsk", "zeros:1")])
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    sim = insim("tcp")
    env = dict(os.environ, TMPDIR=str(tmp))
    pid, master = pty.fork()
    if pid == 0:  # cordel on a terminal of its own, as its session's leader
        os.execve(cordel_bin, [cordel_bin, *BASE_FLAGS, "-pak", str(pak), "-wire", sim.wire], env)

    def ended():
        reaped, status = os.waitpid(pid, os.WNOHANG)
        return (status,) if reaped else None
    try:
        try:
            sim.wait_hello(15)
            assert [d for d in rw_dirs(tmp) if d.startswith("cordel-pak-rw-")]
            wait_until(lambda: not termios.tcgetattr(master)[3] & termios.ECHO, 10, "the switch to cbreak")
        finally:
            os.close(master)  # the terminal hangs up
        [status] = wait_until(ended, 10, "cordel to end")
    except BaseException:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        raise
    assert ended_as(status, signal.SIGHUP), status
    assert rw_dirs(tmp) == []


def test_sighup_writes_nothing_and_ends_by_the_signal(cordel_bin, insim, tmp_path):
    pak = make_pak(tmp_path / "Game.pak", [("boot.dsk", "zeros:1")])
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    sim = insim("tcp")
    c = start_cordel(cordel_bin, "-bind=", "-n", "-pc", PC_DIR, "-pak", str(pak), "-wire", sim.wire,
                     env={"TMPDIR": str(tmp)})
    sim.wait_hello(15)
    # The copy is staged, and its line read, before the hang-up: what follows the signal is the exit's alone.
    c.wait_output(b"pak: staged writable copy", "stderr", 10)
    out, err = len(c.stdout), len(c.stderr)
    c.proc.send_signal(signal.SIGHUP)
    assert c.wait(10) == -signal.SIGHUP
    assert (c.stdout[out:], c.stderr[err:]) == (b"", b"")
    assert rw_dirs(tmp) == []


@pytest.mark.serial  # writes a few hundred MiB and must catch a copy while it is written
@pytest.mark.parametrize("sig,status", [(signal.SIGINT, -signal.SIGINT), (signal.SIGTERM, -signal.SIGTERM),
                                        (signal.SIGQUIT, 131)])
@pytest.mark.parametrize("persistent", [False, True])
def test_a_signal_while_copies_are_staged_leaves_no_partial_copy(cordel_bin, tmp_path, sig, status, persistent):
    pak = make_pak(tmp_path / "Big.pak", [(f"d{i}.dsk", "zeros:200") for i in range(4)])
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    state = tmp_path / "state"
    args = ["-bind=", "-n", "-pc", PC_DIR, "-pak", str(pak), "-wire", "tcp://127.0.0.1:1"]
    if persistent:
        args += ["-pak-state", str(state)]
    c = start_cordel(cordel_bin, *args, env={"TMPDIR": str(tmp)})
    copies = (state / "Big") if persistent else tmp

    def partial():
        return [p for p in copies.rglob(".*.tmp-*")] if copies.exists() else []
    wait_until(partial, 20, "a copy being written", interval=0.005)
    c.proc.send_signal(sig)
    assert c.wait(20) == status, c.stderr
    assert partial() == []
    if not persistent:
        assert rw_dirs(tmp) == []
