"""The readline terminal mode under a pty: what the screen shows and the history file."""
import collections
import contextlib
import io
import os
import pathlib
import re
import shutil
import stat
import subprocess
import tempfile

import pexpect

from framework import AS_NOBODY, AS_OTHER, BASE_FLAGS, OTHER_UID, PYTHON, scaled, wait_unechoed, wait_until
from framework.others import give_away

NOBODY_UID = 65534  # the user of AS_NOBODY


def start(cordel_bin, home):
    env = dict(os.environ, HOME=str(home))
    p = pexpect.spawn(cordel_bin, ["-readline", "-pass_ctrl_c", "-wire", "exec:cat", "-bind=", "-pc", str(home)],
                      env=env, timeout=scaled(10))
    wait_unechoed(p)
    wait_greeted(p)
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
    p.send(" m\r")        # not kept either (a leading blank); drawn once the lines before it are done
    p.expect_exact(b" m\r")
    quit_(p)
    assert p.exitstatus == 0
    assert hist.read_bytes() == b"first\nsecond\nfirst\n"


def test_the_history_is_made_at_the_first_line_and_made_again_when_removed(cordel_bin, tmp_path):
    hist = tmp_path / ".cordel_history"
    p = start(cordel_bin, tmp_path)
    quit_(p)
    assert p.exitstatus == 0
    assert not hist.exists()  # nothing typed, nothing made

    p = start(cordel_bin, tmp_path)
    p.send("one\r")
    p.expect_exact(b"one\r")
    wait_until(lambda: hist.exists() and hist.read_bytes() == b"one\n", 5, "the first line in the history")
    hist.unlink()
    p.send("two\r")
    p.expect_exact(b"two\r")
    quit_(p)
    assert p.exitstatus == 0
    assert hist.read_bytes() == b"two\n"
    assert stat.S_IMODE(hist.stat().st_mode) == 0o600


def test_a_line_after_a_last_line_without_a_line_feed_is_a_line_of_its_own(cordel_bin, tmp_path):
    hist = tmp_path / ".cordel_history"
    hist.write_bytes(b"alpha\nbeta")
    p = start(cordel_bin, tmp_path)
    p.send("\x1b[A")
    p.expect_exact(b"beta")
    p.send("\x1b[Bgamma\r")
    p.expect_exact(b"gamma\r")
    quit_(p)
    assert p.exitstatus == 0
    assert hist.read_bytes() == b"alpha\nbeta\ngamma\n"


def test_an_edited_line_reaches_the_board_and_its_echo_is_hidden(cordel_bin, tmp_path, insim):
    sim = insim("tcp", demo=True)
    env = dict(os.environ, HOME=str(tmp_path))
    p = pexpect.spawn(cordel_bin, ["-readline", "-pass_ctrl_c", "-wire", sim.wire, "-bind=", "-pc", str(tmp_path)],
                      env=env, timeout=scaled(10))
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
                      env=env, timeout=scaled(10))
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
    p = pexpect.spawn(cordel_bin, ["-readline", "-pass_ctrl_c", "-wire", "exec:cat", *BASE_FLAGS], env=env,
                      timeout=scaled(10))
    p.expect_exact(f"ReadlineEditor: history file {home}/.cordel_history not used ({home} is owned by another user); "
                   "the history is kept for this run only")
    wait_unechoed(p)
    p.send("\x1b[AX\r")  # Up recalls nothing: only X is typed
    p.expect_exact(b"X\r")
    assert b"secret" not in p.before
    quit_(p)
    assert p.exitstatus == 0
    assert notes.read_bytes() == b"secret line\n"


# Another user makes the home that HOME names under a sticky directory, before the user has made it, and
# plants a history there: their link to a private file of the user's, a 0666 file of their own, or the home
# itself as their link to a directory of the user's. Each stays a moment and is taken away again, moved aside
# into a place of theirs rather than removed, so that whatever reached it is seen afterwards.
PLANTER = """
import os, random, sys, time
sticky, aside, notes, mine, stop = sys.argv[1:6]
home = os.path.join(sticky, "home")
n = 0
print("ready", flush=True)
while not os.path.exists(stop):
    if n % 3 == 2:
        os.symlink(mine, home)
    else:
        os.mkdir(home, 0o755)
        hist = os.path.join(home, ".cordel_history")
        if n % 3 == 0:
            os.symlink(notes, hist)
        else:
            os.close(os.open(hist, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666))
            os.chmod(hist, 0o666)
    time.sleep(random.uniform(0, 0.002))  # how long it stands: the race's pace, not a wait for anything
    os.rename(home, os.path.join(aside, str(n)))
    n += 1
    time.sleep(random.uniform(0, 0.002))  # and how long it is away
print(n, flush=True)
"""

RUNS = 200


def spawn_as_user(cordel_bin, home, pc):
    p = pexpect.spawn(AS_NOBODY[0], [*AS_NOBODY[1:], cordel_bin, "-readline", "-pass_ctrl_c", "-wire", "exec:cat",
                                     "-bind=", "-pc", str(pc)], env=dict(os.environ, HOME=str(home)),
                      timeout=scaled(10))
    p.delaybeforesend = None
    return p


def wait_greeted(p, seen=b""):
    """Waits for cat to hand back the session's greeting, so that what it prints never falls amid a typed line."""
    if b"[xb6]" not in seen:
        p.expect_exact(b"[xb6]")


def quit_user(p):
    p.send("\x1d")
    p.expect(pexpect.EOF)
    assert p.wait() == 0
    p.ptyproc.delayafterclose = 0
    p.close()


def test_a_home_another_user_races_to_make_never_gets_a_line(cordel_bin):
    base = pathlib.Path(tempfile.mkdtemp(prefix="histrace", dir=os.environ["TMPDIR"]))
    os.chmod(base, 0o755)  # both users reach what is beneath
    planter = None
    try:
        user = base / "user"  # the user's own private place
        user.mkdir(mode=0o700)
        notes = user / "notes"
        notes.write_bytes(b"secret line\n")
        notes.chmod(0o600)
        (user / "pc").mkdir()
        give_away(user, NOBODY_UID)
        aside = base / "aside"
        aside.mkdir(mode=0o700)
        give_away(aside, OTHER_UID)
        sticky = base / "sticky"
        sticky.mkdir()
        sticky.chmod(0o1777)
        home = sticky / "home"
        stop = base / "stop"
        planter = subprocess.Popen([*AS_OTHER, PYTHON, "-c", PLANTER, str(sticky), str(aside), str(notes), str(user),
                                    str(stop)], stdout=subprocess.PIPE, text=True)
        assert planter.stdout.readline() == "ready\n"

        refused = re.compile(
            rf"history file {re.escape(str(home))}/\.cordel_history not used \({re.escape(str(home))}"
            r"(: No such file or directory| is owned by another user| is a link owned by another user)\); "
            r"the history is kept for this run only".encode())
        seen = collections.Counter()
        for i in range(RUNS):
            p = spawn_as_user(cordel_bin, home, user / "pc")
            try:
                p.expect(refused)
                seen[p.match.group(1).decode()] += 1
                wait_greeted(p, p.before)
                wait_unechoed(p)
                p.send(f"typed {i}\r")
                p.expect_exact(f"typed {i}\r")
                quit_user(p)
            finally:
                p.close(force=True)
        stop.touch()
        planted = int(planter.stdout.readline())
        assert planter.wait() == 0
        # Both ways the race can fall came up: their home in the way, and no home yet.
        assert seen[": No such file or directory"] and seen[" is owned by another user"], seen

        assert notes.read_bytes() == b"secret line\n"
        assert not (user / ".cordel_history").exists()
        homes = list(os.scandir(aside))
        assert len(homes) == planted
        for h in homes:
            if h.is_symlink():
                continue
            assert os.listdir(h.path) == [".cordel_history"], h.path
            st = os.lstat(os.path.join(h.path, ".cordel_history"))
            assert stat.S_ISLNK(st.st_mode) or (st.st_uid, st.st_size) == (OTHER_UID, 0), h.path

        # The user's own home, once made: lines typed in one run come back in the next.
        subprocess.run([*AS_NOBODY, "mkdir", "-m", "700", str(home)], check=True)
        p = spawn_as_user(cordel_bin, home, user / "pc")
        try:
            wait_greeted(p)
            assert b"not used" not in p.before
            wait_unechoed(p)
            p.send("kept line\r")
            p.expect_exact("kept line\r")
            quit_user(p)
        finally:
            p.close(force=True)
        hist = home / ".cordel_history"
        st = hist.lstat()
        assert (st.st_uid, stat.S_IMODE(st.st_mode), hist.read_bytes()) == (NOBODY_UID, 0o600, b"kept line\n")
        p = spawn_as_user(cordel_bin, home, user / "pc")
        try:
            wait_greeted(p)
            wait_unechoed(p)
            p.send("\x1b[A\r")  # Up recalls the line of the run before
            p.expect_exact("kept line\r")
            quit_user(p)
        finally:
            p.close(force=True)
    finally:
        if planter is not None and planter.poll() is None:
            planter.kill()
            planter.wait()
        shutil.rmtree(base, ignore_errors=True)


@contextlib.contextmanager
def users_history(text, mode):
    """The plain user's home holding a history of text with mode: (home, the history)."""
    base = pathlib.Path(tempfile.mkdtemp(prefix="histmode", dir=os.environ["TMPDIR"]))
    os.chmod(base, 0o755)
    try:
        home = base / "home"
        home.mkdir(mode=0o700)
        (home / "pc").mkdir()
        hist = home / ".cordel_history"
        hist.write_bytes(text)
        hist.chmod(mode)
        give_away(home, NOBODY_UID)
        yield home, hist
    finally:
        shutil.rmtree(base, ignore_errors=True)


def start_as_user(cordel_bin, home):
    """The plain user's readline console, greeted and unechoed, with what it shows kept."""
    p = spawn_as_user(cordel_bin, home, home / "pc")
    p.logfile_read = io.BytesIO()
    try:
        wait_greeted(p)
        wait_unechoed(p)
    except BaseException:
        p.close(force=True)
        raise
    return p


def test_a_history_the_user_may_only_read_is_offered_and_typing_goes_on(cordel_bin):
    with users_history(b"first\nsecond\n", 0o444) as (home, hist):
        p = start_as_user(cordel_bin, home)
        try:
            p.send("\x1b[A")
            p.expect_exact(b"second")
            p.send("\x1b[A")
            p.expect_exact(b"first")
            p.send(" third\r")  # "first third", which cannot be written
            p.expect_exact(b"third\r")
            p.send("fourth\r")
            p.expect_exact(b"fourth\r")
            p.send("\x1b[A")  # lines of this run are kept in memory
            p.expect_exact(b"fourth")
            p.send("\x15")
            quit_user(p)
        finally:
            p.close(force=True)
        assert hist.read_bytes() == b"first\nsecond\n"
        seen = p.logfile_read.getvalue()
        said = f"ReadlineEditor: cannot write history file {hist}: open {hist}: Permission denied".encode()
        assert seen.count(said) == 1, seen
        assert b"not used" not in seen


def test_a_history_the_user_may_only_write_takes_the_lines_typed(cordel_bin):
    with users_history(b"first\n", 0o200) as (home, hist):
        p = start_as_user(cordel_bin, home)
        try:
            p.send("typed\r")
            p.expect_exact(b"typed\r")
            quit_user(p)
        finally:
            p.close(force=True)
        assert hist.read_bytes() == b"first\ntyped\n"
        seen = p.logfile_read.getvalue()
        said = f"ReadlineEditor: history file {hist} not loaded (open {hist}: Permission denied)".encode()
        assert seen.count(said) == 1, seen
        assert b"kept for this run only" not in seen
