"""Who may write to the /pc root, as the kernel decides: an access ACL entry counts as the mode does, a member
added to the user's group while cordel runs counts from the next request, and a root-owned directory of the
user's own private group is the user's. The user and the other user are plain uids; the password and group
entries are the test's own, bound over /etc in a mount namespace."""
import os
import pathlib
import shutil
import subprocess
import tempfile

import pytest

from framework import PYTHON, BoardRpc, requests_while_acting, scaled, start_cordel
from framework.mountns import MountNamespace, mount_namespace_available

pytestmark = pytest.mark.skipif(not (mount_namespace_available() and shutil.which("setfacl")),
                                reason="needs root, unshare, nsenter and setfacl")

UID, OTHER = 4260, 4261  # each with a private group of the same number
PASSWD = f"ord:x:{UID}:{UID}::/nonexistent:/bin/sh\nmate:x:{OTHER}:{OTHER}::/nonexistent:/bin/sh\n"
ALONE = f"ord:x:{UID}:\nmate:x:{OTHER}:\n"
O_RDONLY, O_WRONLY, O_CREAT = 1, 2, 0x100


class Accounts:
    """A root-owned base under /tmp with the test's accounts bound over /etc in a namespace of its own."""

    def __init__(self, groups):
        self.base = pathlib.Path(tempfile.mkdtemp(prefix="acl", dir="/tmp"))
        os.chmod(self.base, 0o755)
        (self.base / "passwd").write_text(open("/etc/passwd").read() + PASSWD)
        self.set_groups(groups)
        self.ns = MountNamespace(f"mount --bind {self.base}/passwd /etc/passwd && "
                                 f"mount --bind {self.base}/group /etc/group")

    def set_groups(self, groups):
        """Rewrites the group copy in place, as an administrator's edit while cordel runs."""
        (self.base / "group").write_text(open("/etc/group").read() + groups)

    def mkdir(self, rel, mode, uid=UID, gid=UID):
        p = self.base / rel
        p.mkdir()
        os.chown(p, uid, gid)
        os.chmod(p, mode)
        return p

    def write(self, rel, data, mode=0o644):
        p = self.base / rel
        p.write_text(data)
        os.chown(p, UID, UID)
        os.chmod(p, mode)
        return p

    def cordel(self, cordel_bin, sim, pc):
        """cordel as the user, inside the namespace, serving pc to the board."""
        return start_cordel(*self.ns.prefix_in(str(self.base)), "/usr/bin/setpriv", f"--reuid={UID}",
                            f"--regid={UID}", "--clear-groups", cordel_bin, "-bind=", "-n", "-pc", str(pc),
                            "-wire", sim.wire)

    def close(self):
        self.ns.close()
        shutil.rmtree(self.base, ignore_errors=True)


@pytest.fixture
def accounts():
    made = []

    def make(groups=ALONE):
        made.append(Accounts(groups))
        return made[-1]

    yield make
    for a in made:
        a.close()


def setfacl(path, entry):
    subprocess.run(["setfacl", "-m", entry, str(path)], check=True)


# The other user at work in a directory an ACL entry lets them write: swapping the served root and the user's
# private directory beside it (RENAME_EXCHANGE, so neither name goes missing), or planting a file in the root
# and taking it away, until its standard input ends; then says how often.
ACTOR = """
import ctypes, os, select, sys
libc = ctypes.CDLL(None, use_errno=True)
how, where = sys.argv[1], sys.argv[2]
fd = os.open(where, os.O_RDONLY | os.O_DIRECTORY)
print("ready", flush=True)
n = 0
while not select.select([0], [], [], 0)[0]:
    for _ in range(100):
        if how == "swap":
            if libc.renameat2(fd, b"pc", fd, b"private", 2) != 0:
                sys.exit("renameat2: " + os.strerror(ctypes.get_errno()))
        else:
            os.close(os.open("planted", os.O_CREAT | os.O_WRONLY, 0o644, dir_fd=fd))
            os.unlink("planted", dir_fd=fd)
        n += 1
print(n, flush=True)
"""


@pytest.mark.parametrize("on", ["parent", "root"])
def test_another_user_an_acl_entry_lets_write_never_reaches_the_guest(cordel_bin, insim, accounts, on):
    a = accounts()
    home = a.mkdir("home", 0o755)
    pc = a.mkdir("home/pc", 0o755)
    a.write("home/pc/inroot", "served")
    a.mkdir("home/private", 0o700)
    a.write("home/private/secret", "the user's own", 0o600)
    if on == "parent":
        setfacl(home, f"u:{OTHER}:rwx")
        how, where, refused = "swap", home, f"no /pc: {pc}: {home} is writable through its ACL"
    else:
        setfacl(pc, f"u:{OTHER}:rwx")
        how, where, refused = "plant", pc, f"no /pc: {pc} is writable through its ACL"
    assert os.stat(where).st_mode & 0o7777 == 0o775  # the mode shows the ACL's mask, as the group's bits
    sim = insim("tcp")
    c = a.cordel(cordel_bin, sim, pc)
    actor = subprocess.Popen(["/usr/bin/setpriv", f"--reuid={OTHER}", f"--regid={OTHER}", "--clear-groups", PYTHON,
                              "-c", ACTOR, how, str(where)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        sim.wait_hello(scaled(10))
        replies, acts = requests_while_acting(BoardRpc(sim), actor, [
            ("read secret", "open", {"path": "secret", "flags": O_RDONLY}),
            ("stat planted", "stat", {"path": "planted"}),
            ("stat inroot", "stat", {"path": "inroot"}),
            ("list", "dir_open", {"path": ""})], 100)
        sim.send_shutdown(0)
        assert c.wait() == 0
    finally:
        actor.kill()
        c.kill()
    assert acts > 1000, acts
    # Refused at every request, whatever stood at the path then: nothing of the user's read, nothing planted seen.
    assert {(what, r.status, r.message) for what, r in replies} == {
        (what, 1, refused) for what in ("read secret", "stat planted", "stat inroot", "list")}
    assert f"cordel: /pc is disabled: {refused[len('no /pc: '):]}\n".encode() in c.stderr


def test_a_member_added_to_the_users_group_while_cordel_runs_is_refused_at_the_next_request(cordel_bin, insim,
                                                                                              accounts):
    a = accounts()
    pc = a.mkdir("pc", 0o775)
    a.write("pc/hello.txt", "hi", 0o664)
    sim = insim("tcp")
    c = a.cordel(cordel_bin, sim, pc)
    try:
        sim.wait_hello(scaled(10))
        rpc = BoardRpc(sim)
        served = rpc("stat", path="hello.txt")
        a.set_groups(f"ord:x:{UID}:mate\nmate:x:{OTHER}:\n")
        refused = rpc("stat", path="hello.txt")
        a.set_groups(ALONE)
        again = rpc("stat", path="hello.txt")
        sim.send_shutdown(0)
        assert c.wait() == 0
    finally:
        c.kill()
    assert (served.status, served.data) == (0, b"hello.txt")
    assert (refused.status, refused.message) == (1, f"no /pc: {pc} is writable by its group")
    assert (again.status, again.data) == (0, b"hello.txt")


@pytest.mark.parametrize("listed", [False, True])
def test_a_root_owned_directory_of_the_users_private_group_is_served(cordel_bin, insim, accounts, listed):
    a = accounts(f"ord:x:{UID}:{'ord' if listed else ''}\nmate:x:{OTHER}:\n")
    pc = a.mkdir("pc", 0o2775, uid=0, gid=UID)
    sim = insim("tcp")
    c = a.cordel(cordel_bin, sim, pc)
    try:
        sim.wait_hello(scaled(10))
        rpc = BoardRpc(sim)
        made = rpc("open", path="made.txt", flags=O_WRONLY | O_CREAT)
        listing = rpc.listing("")
        sim.send_shutdown(0)
        assert c.wait() == 0
    finally:
        c.kill()
    assert (made.status, made.message) == (0, "")
    assert listing == ["made.txt"]
    assert os.stat(pc / "made.txt").st_uid == UID
    assert b"/pc is disabled" not in c.stderr
