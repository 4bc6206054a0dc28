"""The terminal: keys through the real stty and a pty, signals, and the single terminal restore."""
import os
import shlex
import signal
import subprocess
import time

import pytest

from framework import BASE_FLAGS, returncode_of, scaled, session, wait_unechoed, wait_until
from framework.terminal import (PROMPT, child_pid, has_cordel_settings, interactive_bash, is_stopped, log_lines,
                                spawn_foreground_job, stop_pending, stty_stub)

pexpect = pytest.importorskip("pexpect")


def spawn(cordel_bin, sim, *args, env=None):
    full_env = dict(os.environ)
    full_env.update(env or {})
    child = pexpect.spawn(cordel_bin, [*BASE_FLAGS, *args, "-wire", sim.wire], timeout=5, env=full_env)
    sim.wait_hello()
    return child


def keys_received(sim, count, timeout=5.0):
    got = []
    for _ in range(count):
        msg = sim.wait_event(lambda e: e.kind == "msg" and len(e.data) == 1, timeout, "a key")
        got.append(msg.data[0])
    return got


def test_keys_reach_the_board_as_codes(cordel_bin, insim):
    sim = insim("tcp")
    child = spawn(cordel_bin, sim)
    try:
        wait_unechoed(child)
        child.send("\x1b[A")
        time.sleep(0.15)
        child.send("a\r\x7f")
        time.sleep(0.15)
        child.send("\x1b[5~")
        time.sleep(0.15)
        child.send("\x1b[6~")
        assert keys_received(sim, 6) == [0x80, 0x61, 0x0D, 0x08, 0x84, 0x85]
        child.send("\r")  # back at the start of a line
        child.send("~ls\r")
        child.expect_exact("*** U_COMMAND not defined: [ls]")
    finally:
        child.close(force=True)


def terminal_keys_of(term):
    """The cursor and page key sequences a real terminal of this kind sends."""
    out = subprocess.run(["infocmp", "-1", term], capture_output=True, text=True, check=True).stdout
    caps = {}
    for line in out.splitlines():
        line = line.strip().rstrip(",")
        if "=" in line:
            name, value = line.split("=", 1)
            caps[name] = value.replace("\\E", "\x1b")
    return caps


def test_the_escape_map_covers_what_xterm_sends(cordel_bin, insim):
    caps = terminal_keys_of("xterm")
    want = [("kcuu1", 0x80), ("kcud1", 0x81), ("kcub1", 0x82), ("kcuf1", 0x83), ("kpp", 0x84), ("knp", 0x85),
            ("kri", 0x84), ("kind", 0x85), ("kLFT", 0x82), ("kRIT", 0x83)]
    sim = insim("tcp")
    child = spawn(cordel_bin, sim)
    try:
        wait_unechoed(child)
        for cap, _ in want:
            child.send(caps[cap])
            time.sleep(0.15)
        assert keys_received(sim, len(want)) == [code for _, code in want]
    finally:
        child.close(force=True)


def spawn_between_snapshots(tmp_path, argv, prelude=""):
    """A shell on a pty that saves the terminal's settings before and after running argv, then prints its
    status."""
    script = (f"{prelude}stty -g > {tmp_path}/before; {shlex.join(argv)}; echo status=$?; "
              f"stty -g > {tmp_path}/after")
    return pexpect.spawn("/bin/sh", ["-c", script], timeout=10)


def end_with_key(child, sim, tmp_path, key, lines, status):
    """Types key once cordel has switched the terminal; cordel prints lines and ends with status, and the
    shell's settings after the run are those from before it."""
    try:
        sim.wait_hello()
        wait_unechoed(child)
        child.send(key)
        for line in lines:
            child.expect_exact(line)
        child.expect_exact(f"status={status}")
        child.expect(pexpect.EOF)
    finally:
        child.close(force=True)
    assert (tmp_path / "before").read_text() == (tmp_path / "after").read_text()


def test_quit_key_with_pass_ctrl_c_restores_the_terminal(cordel_bin, insim, tmp_path):
    sim = insim("tcp")
    child = spawn_between_snapshots(tmp_path, [cordel_bin, *BASE_FLAGS, "-pass_ctrl_c", "-wire", sim.wire])
    end_with_key(child, sim, tmp_path, "\x1d", ["[cordel: quit with ^]]"], 0)


def test_without_pass_ctrl_c_the_quit_key_is_sent(cordel_bin, insim):
    sim = insim("tcp")
    child = spawn(cordel_bin, sim)
    try:
        wait_unechoed(child)
        child.send("\x1d")
        assert keys_received(sim, 1) == [0x1D]
    finally:
        child.close(force=True)


@pytest.fixture
def stty_logger(tmp_path):
    """A stand-in stty first on PATH that logs its arguments and then runs the real one."""
    log = tmp_path / "stty.log"
    return stty_stub(tmp_path / "bin", log, where=False), log


@pytest.mark.parametrize("sig,status,stdout_line,stderr_line", [
    (signal.SIGINT, signal.SIGINT, "\n[SIGINT]\n", "Interrupted by SIGINT (^C); cordel exiting."),
    (signal.SIGTERM, signal.SIGTERM, "\n[SIGTERM]\n", "Terminated by SIGTERM; cordel exiting."),
    (signal.SIGQUIT, 131, "\n[SIGQUIT]\n", "Quit by SIGQUIT (^\\); cordel exiting."),
])
def test_signals_end_with_their_status_and_one_restore(cordel_bin, insim, stty_logger, sig, status,
                                                       stdout_line, stderr_line):
    env, log = stty_logger
    sim = insim("tcp")
    child = spawn(cordel_bin, sim, "-pass_ctrl_c", env=env)
    try:
        wait_unechoed(child)  # the switch has been made, so the signal's restore is the one after it
        child.kill(sig)
        child.expect_exact(stdout_line.replace("\n", "\r\n"))
        child.expect_exact(stderr_line)
        child.expect(pexpect.EOF)
        child.close()
        assert (child.exitstatus if child.signalstatus is None else -child.signalstatus) == returncode_of(status)
    finally:
        child.close(force=True)
    calls = log.read_text().splitlines()
    assert calls[0] == "-g"
    assert calls[1] == "cbreak -echo -ixon -isig"
    assert len(calls) == 3 and calls[2] not in ("-g", "cbreak -echo -ixon -isig")  # restored once


@pytest.mark.parametrize("mode", [[], ["-readline"]], ids=["raw", "readline"])
def test_ctrl_backslash_quits_through_the_exit_and_restores_the_terminal(cordel_bin, insim, tmp_path, mode):
    sim = insim("tcp")
    # The terminal's ^\ reaches the shell too: a trap of its own keeps it alive, and leaves cordel the default.
    child = spawn_between_snapshots(tmp_path, [cordel_bin, *BASE_FLAGS, *mode, "-wire", sim.wire],
                                    prelude="trap 'echo shell-quit' QUIT; ")
    end_with_key(child, sim, tmp_path, "\x1c", ["\r\n[SIGQUIT]\r\n", "Quit by SIGQUIT (^\\); cordel exiting."], 131)


SWITCH = "cbreak -echo -ixon fg"  # cordel's switch, as stty_stub logs it


def cordel_under_bash(cordel_bin, sim, tmp_path, log, delay=0, background=False):
    """An interactive bash that has saved its settings in tmp_path/before and runs cordel, whose stty is
    stty_stub's logging to log."""
    stty_stub(tmp_path / "bin", log, delay)
    child = interactive_bash()
    child.sendline(f"stty -g > {tmp_path}/before")
    child.expect_exact(PROMPT)
    child.sendline(f"PATH={tmp_path}/bin:$PATH {shlex.join([cordel_bin, *BASE_FLAGS, '-wire', sim.wire])}"
                   + (" &" if background else ""))
    return child


def fg_until_the_end(child, sim, tmp_path):
    """Brings cordel back with fg; once it has its settings, a key reaches the board at once and the board's
    shutdown ends it, leaving the shell the settings it had before."""
    # One line, read whole before fg runs: what follows it is typed at cordel.
    child.sendline(f"fg; echo status=$?; stty -g > {tmp_path}/after")
    sim.wait_hello()
    wait_until(lambda: has_cordel_settings(child.child_fd), 10, "cordel's settings")
    child.send("a")
    assert keys_received(sim, 1) == [0x61]
    sim.send_shutdown(0)
    child.expect_exact("status=0")
    child.expect_exact(PROMPT)
    assert (tmp_path / "after").read_text() == (tmp_path / "before").read_text()


@pytest.mark.parametrize("stop,resume", [("^Z", "bg"), ("SIGSTOP", "kill -CONT %1")], ids=["ctrl-z", "sigstop"])
def test_a_stop_gives_the_shell_its_settings_and_fg_gives_cordel_its_own(cordel_bin, insim, tmp_path, stop, resume):
    sim = insim("tcp")
    log = tmp_path / "stty.log"
    child = cordel_under_bash(cordel_bin, sim, tmp_path, log)
    try:
        wait_unechoed(child)
        pid = child_pid(child.pid)
        if stop == "^Z":
            child.send("\x1a")
        else:
            os.kill(pid, signal.SIGSTOP)  # no program can catch it: the shell puts its own settings back
        child.expect("Stopped")
        child.expect_exact(PROMPT)
        child.sendline(f"stty -g > {tmp_path}/stopped")
        child.expect_exact(PROMPT)
        assert (tmp_path / "stopped").read_text() == (tmp_path / "before").read_text()
        # Resumed in the background, cordel leaves the terminal to the shell, and stops at its next read.
        child.sendline(resume)
        child.expect_exact(PROMPT)
        wait_until(lambda: is_stopped(pid), 10, "cordel stopped by its read from the background")
        fg_until_the_end(child, sim, tmp_path)
        child.sendline("exit")
        child.expect(pexpect.EOF)
    finally:
        child.close(force=True)
    saved = (tmp_path / "before").read_text().strip()
    restore = [f"{saved} fg"] if stop == "^Z" else []  # cordel's own, for the stop it can see
    # The resume of bg may be answered only once fg has brought cordel back (its read from the background
    # stopped it first): then that resume switches too, with the same settings.
    def once(lines):
        return [line for k, line in enumerate(lines) if not (k and line == SWITCH == lines[k - 1])]
    assert once(log_lines(log)) == once(["-g fg", SWITCH, *restore, SWITCH, f"{saved} fg"])


def unread_output(child):
    """What the program on child's pty has written and nobody has read yet."""
    out = b""
    while True:
        try:
            out += child.read_nonblocking(4096, timeout=0)
        except pexpect.TIMEOUT:
            return out


@pytest.mark.parametrize("keys", [["\x1a", "\x15", "\x13", "\x04", "a"], ["\x1a"] * 20],
                         ids=["^Z then ^U ^S ^D a", "twenty ^Z"])
@pytest.mark.parametrize("under_sh", [False, True], ids=["first of its session", "under sh"])
def test_a_stop_nobody_can_resume_changes_nothing(cordel_bin, insim, tmp_path, under_sh, keys):
    # The kernel discards a stop in a group that no shell can take back: cordel's own when it is the first
    # process of its session, or the group a shell without job control runs it in. The terminal keeps cordel's
    # settings all along, so the keys typed right behind a ^Z reach the board as typed and nothing is echoed.
    sim = insim("tcp")
    log = tmp_path / "stty.log"
    env = dict(os.environ, **stty_stub(tmp_path / "bin", log))
    argv = [cordel_bin, *BASE_FLAGS, "-wire", sim.wire]
    if under_sh:
        child = pexpect.spawn("/bin/sh", ["-c", f"{shlex.join(argv)}; echo status=$?"], env=env, timeout=10)
    else:
        child = pexpect.spawn(argv[0], argv[1:], env=env, timeout=10)
    try:
        sim.wait_hello()
        wait_until(lambda: log_lines(log) == ["-g fg", SWITCH], 10, "the switch")
        pid = child_pid(child.pid) if under_sh else child.pid
        # The last of what cordel prints by itself: after the keys only an echo would come.
        child.expect(r"SyncInitialRamFromPico: synced [^\r\n]*\r\n")
        unread_output(child)
        for key in keys:
            child.send(key)  # one write each, as typed
        # Read after every key before it, so once it is in every ^Z has been sent.
        child.send("z")
        typed = [ord(k) for k in keys if k != "\x1a"]
        assert keys_received(sim, len(typed) + 1) == [*typed, ord("z")]
        wait_until(lambda: not stop_pending(pid), 10, "cordel to take the last ^Z")
        assert log_lines(log) == ["-g fg", SWITCH]  # no stty for any ^Z
        assert has_cordel_settings(child.child_fd)
        assert unread_output(child) == b""
    finally:
        child.close(force=True)


def test_a_resume_right_after_a_stop_is_answered_every_time(cordel_bin, insim, tmp_path):
    sim = insim("tcp")
    log = tmp_path / "stty.log"
    env = dict(os.environ, **stty_stub(tmp_path / "bin", log))
    child = spawn_foreground_job([cordel_bin, *BASE_FLAGS, "-wire", sim.wire], env=env)
    try:
        sim.wait_hello()
        wait_until(lambda: log_lines(log) == ["-g fg", SWITCH], 10, "the switch")
        pid = child_pid(child.pid)
        for i in range(30):
            seen = len(log_lines(log))
            os.kill(pid, signal.SIGTSTP)
            if i % 6:
                time.sleep(i % 6 / 1000)  # 0 to 5 ms between the stop and the resume
            os.kill(pid, signal.SIGCONT)

            # Every resume in the foreground switches, last: the stop's restore (when cordel saw the stop at
            # all) comes before it.
            def answered():
                lines = log_lines(log)
                return (len(lines) > seen and lines[-1] == SWITCH and not is_stopped(pid)
                        and has_cordel_settings(child.child_fd))
            wait_until(answered, 10, f"cordel running with its settings after round {i}",
                       seen=lambda: (is_stopped(pid), log_lines(log)[seen:]))
        child.send("a")
        assert keys_received(sim, 1) == [0x61]
        sim.send_shutdown(0)
        child.expect(pexpect.EOF)
    finally:
        child.close(force=True)


def test_started_in_the_background_cordel_switches_once_fg_brings_it_to_the_foreground(cordel_bin, insim, tmp_path):
    sim = insim("tcp")
    log = tmp_path / "stty.log"
    child = cordel_under_bash(cordel_bin, sim, tmp_path, log, background=True)
    try:
        child.expect_exact(PROMPT)
        pid = child_pid(child.pid)
        # From the background the terminal would stop a switch: cordel saves the settings only, and stops at
        # its first read.
        wait_until(lambda: is_stopped(pid), 10, "cordel stopped by its read from the background")
        assert log_lines(log) == ["-g bg"]
        fg_until_the_end(child, sim, tmp_path)
    finally:
        child.close(force=True)
    saved = (tmp_path / "before").read_text().strip()
    assert log_lines(log) == ["-g bg", SWITCH, f"{saved} fg"]


@pytest.mark.serial  # the shell's prompt must come back well within cordel's 5 s limit on one stty
@pytest.mark.parametrize("moment", ["save", "switch", "resume"])
def test_ctrl_z_while_a_slow_stty_runs_neither_freezes_nor_loses_the_settings(cordel_bin, insim, tmp_path,
                                                                               moment):
    sim = insim("tcp")
    log = tmp_path / "stty.log"
    child = cordel_under_bash(cordel_bin, sim, tmp_path, log, delay=0.3)

    def ctrl_z(stty_runs=0):
        """^Z once stty_runs stty calls have begun (the last one is still waiting); the shell takes over."""
        wait_until(lambda: len(log_lines(log)) >= stty_runs, 10, f"stty call {stty_runs}")
        child.send("\x1a")
        start = time.monotonic()
        child.expect("Stopped")
        child.expect_exact(PROMPT)
        took = time.monotonic() - start
        assert took < scaled(3), f"the shell's prompt came back {took:.1f} s after the ^Z"
    try:
        if moment == "resume":
            ctrl_z(2)
            child.sendline("fg")
            ctrl_z(4)  # the save, the switch, the stop's restore, and fg's switch waiting
        else:
            ctrl_z(1 if moment == "save" else 2)
        fg_until_the_end(child, sim, tmp_path)
    finally:
        child.close(force=True)
    assert all(line.endswith(" fg") for line in log_lines(log)), log_lines(log)


def test_no_stty_runs_when_stdin_is_not_a_terminal(cordel_bin, insim, stty_logger):
    env, log = stty_logger
    sim = insim("tcp")
    c = session(cordel_bin, sim, env=env)
    sim.send_shutdown(0)
    assert c.wait() == 0
    # stty -g fails on a non-terminal: nothing is switched and nothing restored.
    assert log.read_text().splitlines() == ["-g"]
