"""A user alone on the machine with a user-private group and umask 002: directories 0775, files 0664. What
only that group's one member can write to is theirs; the same group with another member, or a group no entry
names, is refused. The password and group entries are the test's own, bound over /etc in a mount namespace."""
import io
import os
import pathlib
import shutil
import stat
import subprocess
import tempfile
import zipfile

import pexpect
import pytest

from boardsim.coldinit import uf2_image
from framework import BoardRpc as Board, BASE_FLAGS, scaled, start_cordel, wait_unechoed
from framework.mountns import MountNamespace, mount_namespace_available

pytestmark = pytest.mark.skipif(not mount_namespace_available(), reason="needs root, unshare and nsenter")

UID = 4250  # the user; their private group has the same number
PASSWD = f"ada:x:{UID}:{UID}::/nonexistent:/bin/sh\nbob:x:4251:4251::/nonexistent:/bin/sh\n"
GROUPS = {
    "alone": f"ada:x:{UID}:\nbob:x:4251:\n",
    "second-member": f"ada:x:{UID}:bob\nbob:x:4251:\n",
    "no-entry": "bob:x:4251:\n",
}
REFUSED = "is writable by its group"
VEXA = "just-cold-init-vexa42m"


@pytest.fixture
def home():
    """The user's home under a root-owned base, made as umask 002 makes it, and a namespace with the accounts."""
    base = pathlib.Path(tempfile.mkdtemp(prefix="privgrp", dir="/tmp"))
    os.chmod(base, 0o755)
    namespaces = []

    def make(groups):
        (base / "passwd").write_text(open("/etc/passwd").read() + PASSWD)
        (base / "group").write_text(open("/etc/group").read() + groups)
        h = base / "home"
        for d in ["", "pc", "state", "gl", "work", "work/bin"]:
            (h / d).mkdir(exist_ok=True)
            os.chown(h / d, UID, UID)
            os.chmod(h / d, 0o775)
        for f, data in [("pc/hello.txt", b"hi"), ("work/bin/vexa42m.uf2", uf2_image(3))]:
            (h / f).write_bytes(data)
            os.chown(h / f, UID, UID)
            os.chmod(h / f, 0o664)
        ns = MountNamespace(f"mount --bind {base}/passwd /etc/passwd && mount --bind {base}/group /etc/group")
        namespaces.append(ns)
        return h, ns

    yield make
    for ns in namespaces:
        ns.close()
    shutil.rmtree(base, ignore_errors=True)


def as_user(ns, cwd):
    """Runs as the user, in the namespace, with umask 002 and cwd as working directory."""
    return [*ns.prefix_in(str(cwd)), "/usr/bin/setpriv", f"--reuid={UID}", f"--regid={UID}", "--clear-groups",
            "/bin/sh", "-c", 'umask 002 && exec "$@"', "sh"]


def game_pak(h):
    pak = h / "game.pak"
    with zipfile.ZipFile(pak, "w") as z:
        z.writestr("manifest.txt", "rw = boot.dsk\n")
        z.writestr("boot.dsk", b"DISK")
    os.chown(pak, UID, UID)
    return pak


@pytest.mark.parametrize("groups", list(GROUPS))
def test_a_user_private_group_under_umask_002(cordel_bin, insim, home, groups):
    h, ns = home(GROUPS[groups])
    alone = groups == "alone"

    # /pc and the adapter's state directory in one session.
    sim = insim("tcp")
    c = start_cordel(*as_user(ns, h), cordel_bin, "-bind=", "-n", "-pc", str(h / "pc"), "-gloamer",
                     "-gloamer-dir", str(h / "gl"), "-wire", sim.wire)
    try:
        sim.wait_hello(scaled(10))
        st = Board(sim)("stat", path="hello.txt")
        sim.send_shutdown(0)
        assert c.wait() == 0
    finally:
        c.kill()
    err = c.stderr.decode(errors="replace")
    if alone:
        assert (st.status, st.data) == (0, b"hello.txt")
        assert "not used" not in err and "disabled" not in err, err
        assert (h / "gl" / "sd").is_dir()
    else:
        assert (st.status, st.message) == (1, f"no /pc: {h}/pc: {h} {REFUSED}")
        assert f"cordel: /pc is disabled: {h}/pc: {h} {REFUSED}\n" in err
        assert f'gloamer: state directory "{h}/gl" not used ({h}/gl: {h} {REFUSED}); using ' in err
        assert not (h / "gl" / "sd").exists()

    # The pak state: its writable copy staged there, or the mount refused before any board is asked.
    args = [*as_user(ns, h), cordel_bin, "-bind=", "-n", "-pc", str(h / "pc"), "-pak", str(game_pak(h)),
            "-pak-state", str(h / "state")]
    if alone:
        sim = insim("tcp")
        c = start_cordel(*args, "-wire", sim.wire)
        try:
            sim.wait_connection(scaled(15))  # the boot request's own connection, then the session's
            sim.wait_connection(scaled(15))
            sim.wait_hello(scaled(15))
            sim.send_shutdown(0)
            assert c.wait() == 0
        finally:
            c.kill()
        assert (h / "state" / "game" / "boot.dsk").read_bytes() == b"DISK"
    else:
        r = subprocess.run([*args, "-wire", "unix:///nonexistent/board"], capture_output=True, timeout=scaled(30))
        assert r.returncode == 1
        assert f'cordel: create pak-state dir "{h}/state/game": {h}/state/game: {h} {REFUSED}\n' in \
            r.stderr.decode(errors="replace")
        assert not (h / "state" / "game").exists()

    # The found image of a cold-init: taken, or passed over as if absent.
    r = subprocess.run([*as_user(ns, h / "work"), cordel_bin, *BASE_FLAGS, f"-{VEXA}", "lab1", "-wire",
                        "/dev/ttyACM9"], capture_output=True, timeout=scaled(30))
    out, err = r.stdout.decode(errors="replace"), r.stderr.decode(errors="replace")
    assert r.returncode == 1
    if alone:
        assert out.startswith(f"[{VEXA}] Step 1/5: Copying bin/vexa42m.uf2 to BOOTSEL mount"), out + err
        assert "not used" not in err
    else:
        assert err.startswith(f'{VEXA}: found "bin/vexa42m.uf2" not used (bin/vexa42m.uf2: {h} {REFUSED})\n'), err
        assert out == ""


@pytest.mark.parametrize("groups", list(GROUPS))
def test_the_readline_history_in_such_a_home(cordel_bin, home, groups):
    h, ns = home(GROUPS[groups])
    argv = [*as_user(ns, h), cordel_bin, "-readline", "-pass_ctrl_c", "-wire", "exec:cat", "-bind=", "-pc",
            str(h / "pc")]
    p = pexpect.spawn(argv[0], argv[1:], env=dict(os.environ, HOME=str(h)), timeout=scaled(10))
    p.logfile_read = io.BytesIO()
    try:
        p.expect_exact(b"[xb6]")  # the session's greeting, back through cat
        wait_unechoed(p)
        p.send("kept line\r")
        p.expect_exact(b"kept line\r")
        p.send("\x1d")
        p.expect(pexpect.EOF)
        said = p.logfile_read.getvalue().decode(errors="replace")
    finally:
        p.close(force=True)
    assert p.exitstatus == 0
    hist = h / ".cordel_history"
    if groups == "alone":
        assert "not used" not in said, said
        st = hist.stat()
        assert (st.st_uid, stat.S_IMODE(st.st_mode), hist.read_bytes()) == (UID, 0o600, b"kept line\n")
    else:
        assert f"history file {hist} not used ({h} {REFUSED}); the history is kept for this run only" in said, said
        assert not hist.exists()
