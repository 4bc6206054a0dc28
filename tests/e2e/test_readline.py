"""The readline terminal mode under a pty: what the screen shows and the history file."""
import os
import stat
import time

import pexpect

from framework import BASE_FLAGS, wait_unechoed
from framework.others import give_away


def start(cordel_bin, home):
    env = dict(os.environ, HOME=str(home))
    p = pexpect.spawn(cordel_bin, ["-readline", "-pass_ctrl_c", "-wire", "exec:cat", "-bind=", "-pc", str(home)],
                      env=env, timeout=10)
    wait_unechoed(p)
    time.sleep(0.2)
    return p


def quit_(p):
    p.send("\x1d")
    p.expect(pexpect.EOF)
    p.close()
    return p.before


def test_editing_draws_with_backspaces_and_records_the_line(cordel_bin, tmp_path):
    p = start(cordel_bin, tmp_path)
    p.send("abc")
    p.expect_exact(b"abc")
    p.send("\x01x")
    p.expect_exact(b"\b\b\babc\b\b\bxabc\b\b\b")
    p.send("\r")
    p.expect_exact(b"\bxabc\r")
    p.send(" not kept\r")
    p.expect_exact(b" not kept\r")
    rest = quit_(p)
    assert rest.endswith(b"[cordel: quit with ^]]\r\r\n")
    assert p.exitstatus == 0
    hist = tmp_path / ".cordel_history"
    assert hist.read_bytes() == b"xabc\n"
    assert stat.S_IMODE(hist.stat().st_mode) == 0o600


def test_history_from_an_earlier_run_is_offered_and_not_repeated(cordel_bin, tmp_path):
    hist = tmp_path / ".cordel_history"
    hist.write_bytes(b"first\nsecond\n")
    p = start(cordel_bin, tmp_path)
    p.send("dr")
    p.expect_exact(b"dr")
    p.send("\x1b[A")
    p.expect_exact(b"\b\bsecond")
    p.send("\x1b[A")
    p.expect_exact(b"\b\b\b\b\b\bfirst \b")
    p.send("\x1b[B\x1b[B")
    p.expect_exact(b"\b\b\b\b\b\bdr    \b\b\b\b")
    p.send("\x10\x10\r")  # first, entered again: it is now the last line
    p.send("\x10\r")      # the same again: not repeated
    time.sleep(0.3)
    quit_(p)
    assert p.exitstatus == 0
    assert hist.read_bytes() == b"first\nsecond\nfirst\n"



def test_an_edited_line_reaches_the_board_and_its_echo_is_hidden(cordel_bin, tmp_path, insim):
    sim = insim("tcp", demo=True)
    env = dict(os.environ, HOME=str(tmp_path))
    p = pexpect.spawn(cordel_bin, ["-readline", "-pass_ctrl_c", "-wire", sim.wire, "-bind=", "-pc", str(tmp_path)],
                      env=env, timeout=10)
    try:
        sim.wait_hello()
        p.expect_exact(b"> ")  # the demo guest's prompt
        wait_unechoed(p)
        # Start-up's last log line, which would otherwise land among what the editor draws.
        if b"SyncInitialRamFromPico: synced" not in p.before:
            p.expect(rb"SyncInitialRamFromPico: synced [^\r\n]*\r\n")
        p.send("abc\x01x\r")
        keys = [sim.wait_event(lambda e: e.kind == "msg" and len(e.data) == 1, 5, "a key").data[0]
                for _ in range(5)]
        assert keys == [ord("x"), ord("a"), ord("b"), ord("c"), 0x0D]
        p.expect_exact(b"> ")  # the guest's next prompt, after its echo of the line
        # Only the editor's own drawing shows the line; the guest's echo of it was dropped.
        # (log lines on stderr may come before it on the same terminal)
        assert p.before.endswith(b"abc\b\b\babc\b\b\bxabc\b\b\b\bxabc\r\r\n")
        assert p.before.count(b"xabc") == 2
        quit_(p)
        assert p.exitstatus == 0
    finally:
        p.close(force=True)
    hist = tmp_path / ".cordel_history"
    assert hist.read_bytes() == b"xabc\n"
    assert stat.S_IMODE(hist.stat().st_mode) == 0o600

    sim2 = insim("tcp", demo=True)
    p = pexpect.spawn(cordel_bin, ["-readline", "-pass_ctrl_c", "-wire", sim2.wire, "-bind=", "-pc", str(tmp_path)],
                      env=env, timeout=10)
    try:
        sim2.wait_hello()
        p.expect_exact(b"> ")
        wait_unechoed(p)
        p.send("\x1b[A\r")  # Up recalls the line of the earlier run
        keys = [sim2.wait_event(lambda e: e.kind == "msg" and len(e.data) == 1, 5, "a key").data[0]
                for _ in range(5)]
        assert keys == [ord("x"), ord("a"), ord("b"), ord("c"), 0x0D]
        quit_(p)
    finally:
        p.close(force=True)


def test_a_history_under_another_users_home_is_neither_read_nor_written(cordel_bin, tmp_path):
    # sudo keeping HOME: their home, their link at the history's name, a private file of the user's behind it.
    private = tmp_path / "private"
    private.mkdir(mode=0o700)
    notes = private / "notes"
    notes.write_bytes(b"secret line\n")
    home = tmp_path / "home"
    home.mkdir()
    os.symlink(notes, home / ".cordel_history")
    give_away(home)
    env = dict(os.environ, HOME=str(home))
    p = pexpect.spawn(cordel_bin, ["-readline", "-pass_ctrl_c", "-wire", "exec:cat", *BASE_FLAGS], env=env, timeout=10)
    p.expect_exact(f"ReadlineEditor: history file {home}/.cordel_history not used ({home} is owned by another user); "
                   "the history is kept for this run only")
    wait_unechoed(p)
    p.send("\x1b[AX\r")  # Up recalls nothing: only X is typed
    p.expect_exact(b"X\r")
    assert b"secret" not in p.before
    quit_(p)
    assert p.exitstatus == 0
    assert notes.read_bytes() == b"secret line\n"
