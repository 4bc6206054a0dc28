"""The terminal: keys through the real stty and a pty, signals, and the single terminal restore."""
import os
import shlex
import signal
import subprocess
import termios
import time

import pytest

from framework import BASE_FLAGS, session, wait_unechoed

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
    bindir = tmp_path / "bin"
    bindir.mkdir()
    log = tmp_path / "stty.log"
    stub = bindir / "stty"
    stub.write_text(f"#!/bin/sh\necho \"$*\" >> {log}\nexec /bin/stty \"$@\"\n")
    stub.chmod(0o755)
    return {"PATH": f"{bindir}:{os.environ['PATH']}"}, log


@pytest.mark.parametrize("sig,status,stdout_line,stderr_line", [
    (signal.SIGINT, 130, "\n[SIGINT]\n", "Interrupted by SIGINT (^C); cordel exiting."),
    (signal.SIGTERM, 143, "\n[SIGTERM]\n", "Terminated by SIGTERM; cordel exiting."),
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
        assert child.exitstatus == status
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


def test_ctrl_z_gives_the_shell_its_settings_and_fg_gives_cordel_its_own(cordel_bin, insim, tmp_path):
    sim = insim("tcp")
    # cordel's stty logs its arguments and whether it runs in the terminal's foreground (from the
    # background it would be stopped by the terminal).
    bindir = tmp_path / "bin"
    bindir.mkdir()
    log = tmp_path / "stty.log"
    stub = bindir / "stty"
    stub.write_text("#!/bin/sh\n"
                    "where=$(ps -o pgid=,tpgid= -p $$ | awk '{print ($1 == $2) ? \"fg\" : \"bg\"}')\n"
                    f'echo "$* $where" >> {log}\nexec /bin/stty "$@"\n')
    stub.chmod(0o755)
    # An interactive shell with job control and no line editor of its own, so that the settings at its
    # prompt are the ones it finds.
    child = pexpect.spawn("/bin/bash", ["--norc", "--noprofile", "--noediting", "-i"], timeout=10,
                          env=dict(os.environ, PS1="prompt> "))
    prompt = "prompt> "
    try:
        child.expect_exact(prompt)
        child.sendline(f"stty -g > {tmp_path}/before")
        child.expect_exact(prompt)
        child.sendline(f"PATH={bindir}:$PATH {cordel_bin} {' '.join(BASE_FLAGS)} -wire {sim.wire}")
        sim.wait_hello()
        wait_unechoed(child)

        child.send("\x1a")
        child.expect("Stopped")
        child.expect_exact(prompt)
        child.sendline(f"stty -g > {tmp_path}/stopped")
        child.expect_exact(prompt)
        assert (tmp_path / "stopped").read_text() == (tmp_path / "before").read_text()
        # Resumed in the background, cordel leaves the terminal to the shell (and stops at its next read).
        child.sendline("bg")
        child.expect_exact(prompt)

        # One line, read whole before fg runs: what follows it is typed at cordel.
        child.sendline(f"fg; echo status=$?; stty -g > {tmp_path}/after")
        wait_unechoed(child)
        attrs = termios.tcgetattr(child.child_fd)
        iflag, lflag = attrs[0], attrs[3]
        assert not lflag & (termios.ICANON | termios.ECHO) and not iflag & termios.IXON
        child.send("a")  # one key, no Enter: it reaches the board at once
        assert keys_received(sim, 1) == [0x61]

        sim.send_shutdown(0)
        child.expect_exact("status=0")
        child.expect_exact(prompt)
        child.sendline("exit")
        child.expect(pexpect.EOF)
    finally:
        child.close(force=True)
    assert (tmp_path / "after").read_text() == (tmp_path / "before").read_text()
    saved = (tmp_path / "before").read_text().strip()
    switch = "cbreak -echo -ixon fg"
    assert log.read_text().splitlines() == ["-g fg", switch, f"{saved} fg", switch, f"{saved} fg"]


def test_no_stty_runs_when_stdin_is_not_a_terminal(cordel_bin, insim, stty_logger):
    env, log = stty_logger
    sim = insim("tcp")
    c = session(cordel_bin, sim, env=env)
    sim.send_shutdown(0)
    assert c.wait() == 0
    # stty -g fails on a non-terminal: nothing is switched and nothing restored.
    assert log.read_text().splitlines() == ["-g"]
