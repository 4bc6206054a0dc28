"""The board's /pc file requests served by cordel from the host directory."""
import json
import os
import shlex

import pytest

import framework
from framework import AS_NOBODY, BoardRpc as Board, start_cordel
from framework.mountns import MountNamespace, mount_namespace_available

O_RDONLY, O_WRONLY, O_CREAT, O_TRUNC = 1, 2, 0x100, 0x400


def session(cordel_bin, sim, pc_dir, *args):
    return framework.session(cordel_bin, sim, "-bind=", "-n", "-pc", str(pc_dir), *args, base=False)


def test_board_writes_a_file_into_pc_and_reads_it_back(cordel_bin, insim, tmp_path):
    pc = tmp_path / "pc"
    pc.mkdir()
    sim = insim("tcp")
    c = session(cordel_bin, sim, pc)
    rpc = Board(sim)
    assert rpc("mkdir", path="games").status == 0
    w = rpc("open", path="games/hello.txt", flags=O_WRONLY | O_CREAT | O_TRUNC)
    assert (w.status, w.message) == (0, "")
    assert rpc("write", handle=w.handle, data=b"HELLO FROM THE BOARD\n").status == 0
    assert rpc("close", handle=w.handle).status == 0
    assert (pc / "games" / "hello.txt").read_bytes() == b"HELLO FROM THE BOARD\n"

    st = rpc("stat", path="/games/hello.txt")
    assert (st.status, st.size, st.is_dir, st.data) == (0, 21, 0, b"hello.txt")
    r = rpc("open", path="games/hello.txt", flags=O_RDONLY)
    assert r.status == 0 and r.handle != w.handle
    assert rpc("read", handle=r.handle, length=6).data == b"HELLO "
    assert rpc("seek", handle=r.handle, offset=-6, whence=2).size == 15
    assert rpc("read", handle=r.handle, length=100).data == b"BOARD\n"
    end = rpc("read", handle=r.handle, length=100)
    assert (end.status, end.data) == (0, b"")
    assert rpc("close", handle=r.handle).status == 0

    d = rpc("dir_open", path="games")
    first, last = rpc("dir_read", handle=d.handle), rpc("dir_read", handle=d.handle)
    assert (first.data, first.is_dir, first.size) == (b"hello.txt", 0, 21)
    assert (last.status, last.data) == (0, b"")
    assert rpc("dir_close", handle=d.handle).status == 0
    assert rpc("rename", path="games/hello.txt", path2="hi.txt").status == 0
    assert rpc("remove", path="hi.txt").status == 0
    assert rpc("remove", path="games").status == 0
    assert list(pc.iterdir()) == []

    sim.send_shutdown(0)
    assert c.wait() == 0


@pytest.mark.parametrize("path,message", [
    ("../outside.txt", None),
    ("link/x", "pc link/x: file does not exist"),
    ("a\\b", "pc a\\b: invalid argument"),
])
def test_escapes_stay_inside_pc(cordel_bin, insim, tmp_path, path, message):
    pc = tmp_path / "pc"
    pc.mkdir()
    (pc / "link").symlink_to(tmp_path)
    sim = insim("tcp")
    c = session(cordel_bin, sim, pc)
    resp = Board(sim)("open", path=path, flags=O_WRONLY | O_CREAT)
    if message is None:
        assert resp.status == 0
        assert (pc / "outside.txt").exists()
    else:
        assert (resp.status, resp.message) == (1, message)
    assert not (tmp_path / "outside.txt").exists() and not (tmp_path / "x").exists()
    sim.send_shutdown(0)
    assert c.wait() == 0


def test_missing_pc_warns_once_then_comes_back(cordel_bin, insim, tmp_path):
    pc = tmp_path / "later"
    sim = insim("tcp")
    c = session(cordel_bin, sim, pc)
    rpc = Board(sim)
    want = f"no /pc: {pc} does not exist"
    assert rpc("stat", path="x").message == want
    assert rpc("dir_open", path="").message == want
    warning = f"cordel: /pc is disabled: {pc} does not exist\n".encode()
    c.wait_output(warning, stream="stderr")  # stderr is read on a thread of its own
    assert c.stderr.count(warning) == 1
    pc.mkdir()
    assert rpc("stat", path="").status == 0
    sim.send_shutdown(0)
    assert c.wait() == 0
    assert f'/pc is now available: "{pc}"'.encode() in c.stderr
    assert c.stderr.count(warning) == 1


def test_an_empty_pc_names_no_directory_not_the_working_one(cordel_bin, insim, tmp_path):
    cwd = tmp_path / "cwd"
    cwd.mkdir()
    (cwd / "here.txt").write_text("the user's own")
    sim = insim("tcp")
    c = framework.session(cordel_bin, sim, "-bind=", "-n", "-pc=", base=False, cwd=cwd)
    rpc = Board(sim)
    want = "no /pc:  does not exist"
    replies = [
        rpc("stat", path="here.txt"),
        rpc("stat", path=""),
        rpc("open", path="here.txt", flags=O_RDONLY),
        rpc("open", path="new.txt", flags=O_WRONLY | O_CREAT),
        rpc("mkdir", path="made"),
        rpc("rename", path="here.txt", path2="moved.txt"),
        rpc("remove", path="here.txt"),
        rpc("dir_open", path=""),
    ]
    assert [(r.status, r.message) for r in replies] == [(1, want)] * len(replies)
    sim.send_shutdown(0)
    assert c.wait() == 0
    assert sorted(p.name for p in cwd.iterdir()) == ["here.txt"]
    assert (cwd / "here.txt").read_text() == "the user's own"
    assert c.stderr.count(b"cordel: /pc is disabled:  does not exist\n") == 1


@pytest.mark.skipif(not mount_namespace_available(), reason="needs root, unshare and nsenter")
def test_the_users_own_default_pc_in_the_shared_tmp_is_served(cordel_bin, insim):
    # A /tmp of its own, sticky and open to all, with nobody's own /tmp/pc in it; cordel runs as nobody.
    setup = "mount -t tmpfs -o mode=1777 tmpfs /tmp && mkdir -m 0755 /tmp/pc && " \
            "echo hi > /tmp/pc/hello.txt && chown -R 65534:65534 /tmp/pc"
    bindir = os.path.dirname(os.path.realpath(cordel_bin))
    if bindir == "/tmp" or bindir.startswith("/tmp/"):
        # A checkout under /tmp: its build stays reachable, through /mnt, at its own path.
        if not os.path.isdir("/mnt"):
            pytest.skip("cordel is built under /tmp and there is no /mnt to keep it reachable")
        setup = f"mount --bind {shlex.quote(bindir)} /mnt && {setup} && mkdir -p {shlex.quote(bindir)} && " \
                f"mount --bind /mnt {shlex.quote(bindir)}"
    ns = MountNamespace(setup)
    try:
        sim = insim("tcp")
        c = start_cordel(*ns.prefix, *AS_NOBODY, cordel_bin, "-bind=", "-n", "-wire", sim.wire,
                         env={"HOME": "/tmp", "TMPDIR": "/tmp"})
        sim.wait_hello()
        rpc = Board(sim)
        assert rpc.read_all("hello.txt") == b"hi\n"
        assert rpc("open", path="new.txt", flags=O_WRONLY | O_CREAT).status == 0
        sim.send_shutdown(0)
        assert c.wait() == 0
        assert os.stat(ns.outside("/tmp/pc/new.txt")).st_uid == 65534
    finally:
        ns.close()
    assert b"/pc is disabled" not in c.stderr


def test_a_root_reached_through_the_users_own_link_is_served(cordel_bin, insim, tmp_path):
    real = tmp_path / "real"
    real.mkdir()
    (real / "hello.txt").write_bytes(b"hi")
    link = tmp_path / "pc"
    link.symlink_to(real)
    sim = insim("tcp")
    c = session(cordel_bin, sim, link)
    rpc = Board(sim)
    assert rpc.read_all("hello.txt") == b"hi"
    root = rpc("stat", path="")
    assert (root.status, root.is_dir, root.data) == (0, 1, b"real")  # the root's own name, the link evaluated
    assert rpc("mkdir", path="games").status == 0
    assert (real / "games").is_dir()
    sim.send_shutdown(0)
    assert c.wait() == 0
    assert b"/pc is disabled" not in c.stderr


def test_traffic_log_marks_each_request(cordel_bin, insim, tmp_path):
    pc = tmp_path / "pc"
    pc.mkdir()
    (pc / "f").write_bytes(b"abc")
    sim = insim("tcp")
    c = session(cordel_bin, sim, pc, "-cordel_log_usb")
    resp = Board(sim)("stat", path="f")
    assert resp.size == 3
    sim.send_shutdown(0)
    assert c.wait() == 0
    err = c.stderr.decode()
    ins = [l for l in err.splitlines() if " RPC IN: " in l]
    outs = [l for l in err.splitlines() if " RPC OUT: " in l]
    assert len(ins) == len(outs) == 1
    n = int(ins[0].split()[0].lstrip("_"))
    assert ins[0].endswith(' RPC IN: serial=1, method=stat, path="f", handle=0, offset=0, len=0')
    m = int(outs[0].split()[0].lstrip("_"))
    assert outs[0] == f"_{m} RPC OUT: serial=1, status=0, handle=0, size=3, is_dir=0, data_len=1"
    assert m > n
    assert f"(_{n}  _{m})".encode() in c.stdout


def test_script_step_sends_a_request(cordel_bin, boardsim_exec, tmp_path):
    pc = tmp_path / "pc"
    pc.mkdir()
    script = tmp_path / "steps.json"
    script.write_text(json.dumps([
        {"op": "wait_hello"},
        {"op": "rpc", "request": {"method": "open", "serial": 1, "path": "s.txt", "flags": O_WRONLY | O_CREAT},
         "status": 0},
        {"op": "rpc", "request": {"method": "write", "serial": 2, "handle": 1, "text": "scripted"}, "status": 0},
        {"op": "rpc", "request": {"method": "read", "serial": 3, "handle": 99}, "status": 1},
        {"op": "shutdown", "status": 0},
    ]))
    wire, log = boardsim_exec("--script", str(script))
    c = start_cordel(cordel_bin, "-bind=", "-n", "-pc", str(pc), "-wire", wire)
    assert c.wait(20) == 0
    assert (pc / "s.txt").read_bytes() == b"scripted"
    replies = [json.loads(l[len("rpc-reply "):]) for l in log.read_text().splitlines()
               if l.startswith("rpc-reply ")]
    assert [(r["serial"], r["status"], r["message"]) for r in replies] == [
        (1, 0, ""), (2, 0, ""), (3, 1, "Invalid handle")]
