"""The board link end to end: framing on the wire, transports, lost wires, reconnects, busy devices."""
import fcntl
import os
import random
import select
import socket
import stat
import subprocess
import termios
import time

import pytest

import boardsim
from framework import (AS_NOBODY, BASE_FLAGS, PC_DIR, expect_startup_failure, holds_for, scaled, session,
                       start_cordel, wait_until)


def raw_listener():
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", 0))
    s.listen(1)
    return s


def read_until(conn, want, timeout=5.0):
    conn.settimeout(timeout)
    got = b""
    deadline = time.monotonic() + timeout
    while want not in got and time.monotonic() < deadline:
        chunk = conn.recv(4096)
        if not chunk:
            break
        got += chunk
    return got


@pytest.mark.parametrize("flags,hello", [
    ([], bytes.fromhex("0003b28102cc00")),
    (["-cobs_checksums=false"], bytes.fromhex("0003b2810100")),
])
def test_open_sends_a_bare_zero_then_the_hello(cordel_bin, flags, hello):
    lst = raw_listener()
    port = lst.getsockname()[1]
    c = start_cordel(cordel_bin, *BASE_FLAGS, "-n", *flags, "-wire", f"tcp://127.0.0.1:{port}")
    try:
        conn, _ = lst.accept()
        got = read_until(conn, hello)
        assert got.startswith(hello)
        conn.close()
    finally:
        c.kill()
        lst.close()


def test_a_typed_key_is_one_framed_byte(cordel_bin):
    lst = raw_listener()
    port = lst.getsockname()[1]
    c = start_cordel(cordel_bin, *BASE_FLAGS, "-cooked", "-wire", f"tcp://127.0.0.1:{port}", stdin=subprocess.PIPE)
    try:
        conn, _ = lst.accept()
        c.write(b"A\n")
        got = read_until(conn, bytes.fromhex("0341be00") + bytes.fromhex("030df200"))
        assert bytes.fromhex("0341be00030df200") in got
        conn.close()
    finally:
        c.kill()
        lst.close()


def test_bad_checksum_is_logged_and_dropped(cordel_bin, insim):
    sim = insim("tcp")
    c = session(cordel_bin, sim, "-n")
    sim.send_bad_checksum(boardsim.C_PUTCHAR, b"no")
    sim.send_putchar("ok")
    sim.send_shutdown(0)
    assert c.wait() == 0
    assert b"COBS decode err: cobs: checksum mismatch\n" in c.stderr
    assert c.stdout == b"ok\n[cordel: target shutdown OK (0)]\n"


@pytest.mark.parametrize("transport", ["tcp", "unix", "pty", "exec"])
def test_every_transport_says_hello_and_ends_when_the_board_goes(cordel_bin, transport, boardsim_factory,
                                                                 boardsim_exec):
    if transport == "exec":
        wire, log = boardsim_exec("--script", "/dev/stdin")
        script = '[{"op": "wait_hello"}, {"op": "putchar", "text": "up"}, {"op": "disconnect"}]'
        # The script goes in a file: the exec child's stdin is the wire.
        path = log.parent / "script.json"
        path.write_text(script)
        wire = wire.replace("/dev/stdin", str(path))
    else:
        path = None
        sim = boardsim_factory(transport)
        wire = sim.wire
    c = start_cordel(cordel_bin, *BASE_FLAGS, "-n", "-wire", wire)
    if transport != "exec":
        sim.wait_log("msg b28100")
        # the in-process API is not at hand for a separate process: close from our side
        sim.stop()
    assert c.wait() == 0
    if transport == "exec":
        assert c.stdout.startswith(b"up")
        log_lines = log.read_text().splitlines()
        assert "msg b28100" in log_lines
    assert c.stdout.endswith(b"\n[USB Disconnected: '%s']\n" % wire.encode())
    assert b"USB Disconnected: %s\n" % wire.encode() in c.stderr


def test_reconnect_sends_hello_again_and_queued_keys_follow_it(cordel_bin, insim):
    sim = insim("tcp")
    port = sim.address[1]
    c = start_cordel(cordel_bin, *BASE_FLAGS, "-cooked", "-reconnect", "-wire", sim.wire, stdin=subprocess.PIPE)
    try:
        sim.wait_hello()
        sim.stop()
        c.wait_output(b"UsbClosed", stream="stderr")
        c.write(b"k\n")  # typed while the board is away
        time.sleep(0.5)
        sim2 = boardsim.BoardSim(f"tcp://127.0.0.1:{port}").start()
        try:
            sim2.wait_hello(timeout=5)
            msgs = sim2.messages()
            assert msgs[0] == b"\xb2\x81\x00"
            sim2.wait_for(ord("k"), timeout=5)
            sim2.wait_for(0x0D, timeout=5)
        finally:
            sim2.stop()
        c.wait_output(b"UsbClosed", stream="stderr")
        assert c.running()
    finally:
        c.kill()


def test_an_exec_program_that_does_not_exist_ends_with_status_1(cordel_bin):
    expect_startup_failure(cordel_bin, "-n", "-wire", "exec:/no/such/program -x",
                           text="\ncordel: failed to start exec:/no/such/program -x: ", match="contains")


def test_busy_serial_device_ends_with_status_1(cordel_bin):
    master, slave = os.openpty()
    path = os.ttyname(slave)
    os.chmod(path, 0o666)
    holder = os.open(path, os.O_RDWR | os.O_NOCTTY)
    fcntl.ioctl(holder, termios.TIOCEXCL)
    try:
        c = start_cordel(*AS_NOBODY, cordel_bin, *BASE_FLAGS, "-n", "-wire", path)
        assert c.wait() == 1
        # The session's own start-up may still log a line while the wire task ends the program.
        busy = (b"cordel: serial device %s is busy (already open; pass --nonexclusive to override): "
                b"open %s: Device or resource busy" % (path.encode(), path.encode()))
        assert busy in c.stderr.splitlines(), c.stderr
    finally:
        for fd in (holder, slave, master):
            os.close(fd)


DENIED = "Permission denied (retrying; the user needs read and write access to the device, usually through its group)"
SOCKET_DENIED = "Permission denied (retrying; the user needs write access to the socket)"
NOT_A_DEVICE = "not a serial device (retrying)"
HELLO = bytes.fromhex("0003b28102cc00")


def refusal_lines(c, wire):
    """What cordel said of wire it could not open, each line without its lead."""
    prefix = f"cordel: cannot open {wire}: "
    return [line[len(prefix):] for line in c.stderr.decode(errors="replace").splitlines() if line.startswith(prefix)]


def listening_socket(path, mode):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.bind(str(path))
    s.listen(4)
    os.chmod(path, mode)
    return s


def test_a_wire_that_cannot_open_says_why_once_it_lasts_and_a_missing_one_stays_silent(cordel_bin, short_tmp):
    if os.path.exists("/dev/ttyACM9"):
        pytest.skip("/dev/ttyACM9 exists here")
    short_tmp.chmod(0o755)  # nobody may look inside, not open what is there
    root_only = short_tmp / "root-only"
    root_only.write_bytes(b"")
    root_only.chmod(0o600)
    changing = short_tmp / "changing"
    changing.write_bytes(b"")
    changing.chmod(0o600)
    sock = listening_socket(short_tmp / "root.sock", 0o600)  # root's alone: nobody may connect
    socket_file = listening_socket(short_tmp / "a-socket", 0o666)
    no_device = short_tmp / "no-device"
    os.mknod(no_device, 0o600 | stat.S_IFCHR, os.makedev(240, 7))  # a node with no driver behind it
    no_device.chmod(0o666)
    master, slave = os.openpty()  # root's, for its group tty only
    pty = os.ttyname(slave)
    said = {str(root_only): [DENIED], pty: [DENIED], str(changing): [DENIED, NOT_A_DEVICE],
            f"unix://{short_tmp}/root.sock": [SOCKET_DENIED], str(short_tmp / "a-socket"): [NOT_A_DEVICE],
            str(no_device): [], "/dev/ttyACM9": [], f"unix://{short_tmp}/absent.sock": []}
    runs = {wire: start_cordel(*AS_NOBODY, cordel_bin, "-n", "-pc", PC_DIR, "-bind", "127.0.0.1:0", "-wire", wire)
            for wire in said}

    def lines():
        return {wire: refusal_lines(runs[wire], wire) for wire in said}

    try:
        for c in runs.values():
            c.wait_output(b"Internal web server started at ", timeout=15)  # each is running
        first = {wire: want[:1] for wire, want in said.items()}
        wait_until(lambda: lines() == first, 15, "the first line of each", seen=lines)
        changing.chmod(0o666)  # another reason now: said once more, once it lasts
        wait_until(lambda: lines() == said, 10, "the new reason", seen=lines)
        # The retries go on (the new reason was seen), and neither reason is said again.
        holds_for(lambda: lines() == said, 5, "each reason said once", seen=lines)
        assert all(c.running() for c in runs.values())
    finally:
        for c in runs.values():
            c.kill()
        os.close(master)
        os.close(slave)
        sock.close()
        socket_file.close()


def read_fd_until(fd, want, timeout):
    got = b""
    deadline = time.monotonic() + scaled(timeout)
    while want not in got and time.monotonic() < deadline:
        if select.select([fd], [], [], 0.1)[0]:
            got += os.read(fd, 4096)
    return got


def test_a_device_that_gets_its_group_a_moment_after_it_appears_is_opened_without_a_word(cordel_bin, short_tmp):
    short_tmp.chmod(0o755)
    wire = short_tmp / "board"
    c = start_cordel(*AS_NOBODY, cordel_bin, "-n", "-reconnect", "-pc", PC_DIR, "-bind=", "-wire", str(wire))
    moments = random.Random(1123)
    try:
        for n in range(10):
            master, slave = os.openpty()
            try:
                pty = os.ttyname(slave)
                os.chmod(pty, 0o600)
                os.symlink(pty, wire)  # plugged in: root's alone at first
                time.sleep(moments.uniform(0.05, 0.5))  # udev's moment before the group comes, not a wait
                os.chmod(pty, 0o666)
                assert HELLO in read_fd_until(master, HELLO, 10), f"plug-in {n} was not opened"
                os.unlink(wire)
            finally:
                os.close(master)  # unplugged
                os.close(slave)
            wait_until(lambda: c.stderr.count(b"UsbClosed") > n, 10, f"the end of plug-in {n}")
        assert refusal_lines(c, wire) == []
        assert c.running()
    finally:
        c.kill()


def test_reasons_that_alternate_are_said_at_most_once_each(cordel_bin, short_tmp):
    short_tmp.chmod(0o755)
    root_only = short_tmp / "root-only"
    root_only.write_bytes(b"")
    root_only.chmod(0o600)
    a_directory = short_tmp / "a-directory"
    a_directory.mkdir()
    wire = short_tmp / "flipping"
    os.symlink(root_only, wire)
    c = start_cordel(*AS_NOBODY, cordel_bin, "-n", "-pc", PC_DIR, "-bind=", "-wire", str(wire))
    try:
        ends = [a_directory, root_only]
        flip_until = time.monotonic() + 8
        while time.monotonic() < flip_until:
            os.symlink(ends[0], short_tmp / "next")
            os.replace(short_tmp / "next", wire)
            ends.reverse()
            time.sleep(0.2)  # the other end's pace, not a wait
        said = refusal_lines(c, wire)
        assert len(said) <= 2 and len(set(said)) == len(said), said
        assert c.running()
    finally:
        c.kill()
