"""Boards and host set-ups that must not hang, leak or fool the console: lost boards with full queues,
children that ignore their input, cut frames, wires that close at once, FIFOs and foreign /pc roots."""
import os
import pathlib
import shlex
import shutil
import socket
import stat
import subprocess
import tempfile
import time

import pexpect
import pytest

import boardsim
from framework import (AS_NOBODY, AS_OTHER, BASE_FLAGS, BOARDSIM, OTHER_UID, PYTHON, BoardRpc, requests_while_acting,
                       run, start_cordel, wait_unechoed, wait_until)

O_RDONLY, O_WRONLY, O_CREAT = 1, 2, 0x100


def test_a_board_that_stops_reading_then_vanishes_still_ends_the_console(cordel_bin, tmp_path):
    # The board pipelines 4000 reads of 64 KiB and never reads the replies, so every queue between the
    # wire and the main loop fills; then it goes away. The console must still see the lost wire.
    pc = tmp_path / "pc"
    pc.mkdir()
    with open(pc / "big.bin", "wb") as f:
        f.truncate(300 * 1024 * 1024)
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    port = listener.getsockname()[1]
    c = start_cordel(cordel_bin, "-bind=", "-n", "-pc", str(pc), "-wire", f"tcp://127.0.0.1:{port}")
    try:
        conn, _ = listener.accept()
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        requests = [boardsim.RpcRequest(method="open", serial=1, path="big.bin", flags=O_RDONLY)]
        requests += [boardsim.RpcRequest(method="read", serial=2 + i, handle=1, length=65536) for i in range(4000)]
        out = b"".join(boardsim.encode_frame(bytes([boardsim.T_RPC]) + boardsim.encode_rpc_request(r)) + b"\x00"
                       for r in requests)
        conn.sendall(out)
        time.sleep(1.0)  # the replies pile up unread
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
        conn.close()  # a reset, as a board that vanishes
        assert c.wait(timeout=15) == 0
        assert c.stdout.endswith(b"\n[USB Disconnected: 'tcp://127.0.0.1:%d']\n" % port)
    finally:
        c.kill()
        listener.close()


@pytest.mark.serial  # how long the console waits for a board that ignores the end of its input
def test_an_exec_board_that_ignores_its_input_does_not_outlive_the_console(cordel_bin, tmp_path):
    pidfile = tmp_path / "board.pid"
    board = tmp_path / "board.py"
    board.write_text(f"""
import os, signal, sys, time
sys.path.insert(0, {str(BOARDSIM.parent)!r})
import boardsim
signal.signal(signal.SIGTERM, signal.SIG_IGN)
open({str(pidfile)!r}, "w").write(str(os.getpid()))
os.write(1, boardsim.encode_frame(bytes([boardsim.C_SHUTDOWN, 0])) + b"\\x00")
time.sleep(60)  # ignores its input, and so the end of it
""")
    wire = "exec:" + " ".join(shlex.quote(a) for a in [PYTHON, str(board)])
    start = time.monotonic()
    r = run(cordel_bin, "-n", "-wire", wire, timeout=20)
    assert r.returncode == 0, r.stderr
    assert time.monotonic() - start < 10
    pid = int(pidfile.read_text())

    def gone():
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            return True
        return False
    try:
        wait_until(gone, 3, f"the exec board {pid} to end with cordel")
    finally:
        if not gone():
            os.kill(pid, 9)


def all_read_on_loopback(port):
    """Whether the one loopback connection to port is up with nothing on its way at either end: no byte
    sent but unacknowledged, none received but unread (from /proc/net/tcp)."""
    ends, waiting = 0, 0
    for line in pathlib.Path("/proc/net/tcp").read_text().splitlines()[1:]:
        f = line.split()
        local, remote, state, queues = f[1], f[2], f[3], f[4]
        if state == "01" and port in (int(local.split(":")[1], 16), int(remote.split(":")[1], 16)):
            tx, rx = queues.split(":")
            ends, waiting = ends + 1, waiting + int(tx, 16) + int(rx, 16)
    return ends == 2 and waiting == 0


def test_a_frame_cut_off_by_a_lost_board_does_not_swallow_the_next_connections_first_message(cordel_bin, insim):
    sim = insim("tcp")
    port = sim.address[1]
    c = start_cordel(cordel_bin, *BASE_FLAGS, "-n", "-reconnect", "-brontil=false", "-wire", sim.wire)
    try:
        sim.wait_hello()
        # The label fetch is the last thing on its way; the cut-off frame goes after its reply.
        sim.wait_event(lambda e: e.kind == "answered" and e.text == "get-label", 10,
                       "the answer to the label fetch")
        sim.send_raw(b"\x05\xc1hel")  # a frame the board never finished
        wait_until(lambda: all_read_on_loopback(port), 10, "cordel to read the cut-off frame")
        sim.stop()
        sim2 = boardsim.BoardSim(f"tcp://127.0.0.1:{port}").start()
        try:
            sim2.wait_hello(timeout=5)
            sim2.send_putchar("ok")
            c.wait_output(b"ok")
        finally:
            sim2.stop()
        assert b"COBS decode err" not in c.stderr
    finally:
        c.kill()


@pytest.mark.serial  # counts the reopenings in a fixed time
def test_a_wire_that_closes_as_soon_as_it_opens_is_reopened_at_most_five_times_a_second(cordel_bin, tmp_path):
    spawns = tmp_path / "spawns"
    wire = f'exec:/bin/sh -c "echo x >> {spawns}"'
    c = start_cordel(cordel_bin, *BASE_FLAGS, "-n", "-reconnect", "-wire", wire)
    time.sleep(2.0)
    c.kill()
    n = len(spawns.read_text().splitlines())
    assert 2 <= n <= 12, n


def test_a_directory_on_path_named_like_the_program_is_skipped(cordel_bin, tmp_path):
    (tmp_path / "p" / "python3").mkdir(parents=True)
    wire = f"exec:python3 {BOARDSIM} stdio"
    env = {"PATH": f"{tmp_path / 'p'}:/usr/bin:/bin"}
    r = run(cordel_bin, "-wire", wire, "-just-ping", "5", env=env)
    assert (r.returncode, r.stdout) == (0, b"just-ping: OK (value=5)\n"), r.stderr


def test_a_history_that_is_a_fifo_does_not_block_the_keyboard(cordel_bin, tmp_path, insim):
    sim = insim("tcp")
    os.mkfifo(tmp_path / ".cordel_history", 0o600)
    env = dict(os.environ, HOME=str(tmp_path))
    p = pexpect.spawn(cordel_bin, ["-readline", "-pass_ctrl_c", "-wire", sim.wire, "-bind=", "-pc", str(tmp_path)],
                      env=env, timeout=10)
    try:
        sim.wait_hello()
        wait_unechoed(p)
        p.send("hi\r")
        sim.wait_for(ord("h"), timeout=5)
        sim.wait_for(ord("i"), timeout=5)
        p.send("\x1d")
        p.expect(pexpect.EOF)
    finally:
        p.close(force=True)
    assert stat.S_ISFIFO((tmp_path / ".cordel_history").stat().st_mode)


def test_a_listing_that_is_a_fifo_does_not_hang_start_up(cordel_bin, tmp_path, boardsim_exec):
    fifo = tmp_path / "hello.list"
    os.mkfifo(fifo)
    wire, _ = boardsim_exec("--script", str(shutdown_script(tmp_path)))
    r = run(cordel_bin, "-n", "-abslists", str(fifo), "-linkmap", str(fifo), "-wire", wire, timeout=15)
    assert r.returncode == 0, r.stderr
    assert f"open {fifo}: not a regular file".encode() in r.stderr


def shutdown_script(tmp_path):
    path = tmp_path / "shutdown.json"
    path.write_text('[{"op": "wait_hello"}, {"op": "shutdown", "status": 0}]')
    return path


@pytest.mark.parametrize("make,why", [
    ("root-0777", "is writable by others"),
    ("group-0775", "is writable by its group"),
    ("foreign-link", "is a link owned by another user"),
])
def test_a_pc_root_others_control_is_not_served(cordel_bin, insim, make, why):
    base = pathlib.Path(tempfile.mkdtemp(prefix="pcroot", dir="/tmp"))
    os.chmod(base, 0o755)  # the unprivileged run must reach it
    try:
        prefix = []
        if make == "root-0777":
            # Run as an unprivileged user: a root-owned directory everyone may write to.
            pc = base / "shared"
            pc.mkdir()
            os.chmod(pc, 0o777)
            (pc / "secret").write_text("x")
            prefix = AS_NOBODY
        elif make == "group-0775":
            # The user's own directory, writable by a group that holds another user, who plants a file.
            pc = base / "pc"
            pc.mkdir()
            os.chown(pc, -1, OTHER_UID)
            os.chmod(pc, 0o775)
            subprocess.run([*AS_OTHER, PYTHON, "-c", f"open({str(pc / 'secret')!r}, 'w').write('planted')"], check=True)
        else:
            # Another user's link at the path, pointing at a directory of their choosing.
            target = base / "target"
            target.mkdir()
            (target / "secret").write_text("x")
            pc = base / "pc"
            os.symlink(target, pc)
            os.lchown(pc, 65534, 65534)
        sim = insim("tcp")
        c = start_cordel(*prefix, cordel_bin, "-bind=", "-n", "-pc", str(pc), "-wire", sim.wire)
        try:
            sim.wait_hello()
            resp = sim.call_rpc(boardsim.RpcRequest(method="stat", serial=1, path="secret"), timeout=10)
            assert (resp.status, resp.message) == (1, f"no /pc: {pc} {why}")
            sim.send_shutdown(0)
            assert c.wait() == 0
        finally:
            c.kill()
        assert f"cordel: /pc is disabled: {pc} {why}\n".encode() in c.stderr
    finally:
        shutil.rmtree(base, ignore_errors=True)


# Another user swaps the entry they may rename for a link of theirs to a private directory of the user's, as
# fast as they can (RENAME_EXCHANGE, so the name never goes missing), then says how often they did.
SWAPPER = """
import ctypes, os, select, sys
libc = ctypes.CDLL(None, use_errno=True)
parent, target = sys.argv[1], sys.argv[2]
os.symlink(target, os.path.join(parent, "evil"))
fd = os.open(parent, os.O_RDONLY | os.O_DIRECTORY)
print("ready", flush=True)
swaps = 0
while not select.select([0], [], [], 0)[0]:  # until its standard input ends
    for _ in range(100):
        if libc.renameat2(fd, b"pc", fd, b"evil", 2) != 0:
            sys.exit("renameat2: " + os.strerror(ctypes.get_errno()))
        swaps += 1
print(swaps, flush=True)
"""


def test_a_pc_root_swapped_by_another_user_while_the_board_asks_is_never_left(cordel_bin, insim):
    base = pathlib.Path(tempfile.mkdtemp(prefix="pcswap", dir="/tmp"))
    os.chmod(base, 0o755)
    try:
        private = base / "private"
        private.mkdir(mode=0o700)
        (private / "secret").write_text("the user's own")
        parent = base / "parent"  # another user's, so they may rename what is in it
        parent.mkdir()
        os.chown(parent, OTHER_UID, OTHER_UID)
        pc = parent / "pc"
        pc.mkdir()
        (pc / "inroot").write_text("served")
        refused = f"no /pc: {pc}: {parent} is owned by another user"
        sim = insim("tcp")
        c = start_cordel(cordel_bin, "-bind=", "-n", "-pc", str(pc), "-wire", sim.wire)
        swapper = subprocess.Popen([*AS_OTHER, PYTHON, "-c", SWAPPER, str(parent), str(private)],
                                   stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            sim.wait_hello()
            replies, swaps = requests_while_acting(BoardRpc(sim), swapper, [
                ("stat secret", "stat", {"path": "secret"}),
                ("stat inroot", "stat", {"path": "inroot"}),
                ("create", "open", {"path": "planted", "flags": O_WRONLY | O_CREAT}),
                ("list", "dir_open", {"path": ""})], 100)
            sim.send_shutdown(0)
            assert c.wait() == 0
        finally:
            swapper.kill()
            c.kill()
        assert swaps > 1000, swaps
        # Refused at every request, whichever name stood at the path then: nothing read or made outside.
        assert {(what, r.status, r.message) for what, r in replies} == {
            (what, 1, refused) for what in ("stat secret", "stat inroot", "create", "list")}
        assert sorted(p.name for p in private.iterdir()) == ["secret"]
        assert f"cordel: /pc is disabled: {refused[len('no /pc: '):]}\n".encode() in c.stderr
    finally:
        shutil.rmtree(base, ignore_errors=True)
