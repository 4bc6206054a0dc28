"""The board link end to end: framing on the wire, transports, lost wires, reconnects, busy devices."""
import contextlib
import ctypes
import fcntl
import json
import os
import random
import select
import shutil
import signal
import socket
import stat
import struct
import subprocess
import termios
import time

import pytest

import boardsim
from framework.fixtures import ScaledBoardSim
from framework.devices import exclusive
from framework.mountns import MountNamespace, mount_namespace_available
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


@pytest.mark.parametrize("last", [[{"op": "shutdown", "status": 5}], []], ids=["shutdown", "output"])
def test_what_the_board_said_before_it_went_comes_before_the_lost_wire(cordel_bin, boardsim_exec, tmp_path, last):
    # More guest output than the console writes in the lost wire's wait, then the board goes: every line is
    # written, and a shutdown among what it said ends the run with the board's status.
    text = "".join(f"line {i:05d} of guest output {'x' * 34}\r\n" for i in range(3000))
    script = tmp_path / "script.json"
    script.write_text(json.dumps([{"op": "wait_hello"}, {"op": "putchar", "text": text}, *last,
                                  {"op": "disconnect"}]))
    wire, _ = boardsim_exec("--script", str(script))
    c = start_cordel(cordel_bin, *BASE_FLAGS, "-n", "-wire", wire)
    if last:
        assert c.wait(30) == 5, c.stderr
        assert c.stdout == text.encode() + b"\n[cordel: target shutdown code 5]\n"
        assert b"USB Disconnected" not in c.stderr
    else:
        assert c.wait(30) == 0, c.stderr
        assert c.stdout == text.encode() + b"\n[USB Disconnected: '%s']\n" % wire.encode()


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


OVERRIDE = "is busy (already open; pass --nonexclusive to override)"
HELD = "is locked exclusively (TIOCEXCL), which --nonexclusive cannot override"


@pytest.mark.parametrize("args,line", [
    (["-n"], "cordel: serial device {path} " + OVERRIDE),
    (["-n", "-nonexclusive"], "cordel: serial device {path} " + HELD),
    (["-just-ping", "1"], "just-ping: {path} " + OVERRIDE),
    (["-just-ping", "1", "-nonexclusive"], "just-ping: {path} " + HELD),
], ids=["session", "session-nonexclusive", "one-shot", "one-shot-nonexclusive"])
def test_busy_serial_device_ends_with_status_1(cordel_bin, args, line):
    master, slave = os.openpty()
    path = os.ttyname(slave)
    os.chmod(path, 0o666)
    holder = os.open(path, os.O_RDWR | os.O_NOCTTY)
    fcntl.ioctl(holder, termios.TIOCEXCL)
    try:
        c = start_cordel(*AS_NOBODY, cordel_bin, *BASE_FLAGS, *args, "-wire", path)
        assert c.wait() == 1
        # The session's own start-up may still log a line while the wire task ends the program.
        busy = line.format(path=path) + f": open {path}: Device or resource busy"
        assert busy in c.stderr.decode().splitlines(), c.stderr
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


def test_a_full_listen_queue_is_a_failed_dial_until_the_board_takes_the_one_waiting(cordel_bin, short_tmp):
    path = short_tmp / "full.sock"
    lst = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    lst.bind(str(path))
    lst.listen(0)
    filler = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    filler.connect(str(path))  # the queue is full from here: a connect now is refused for the moment
    c = start_cordel(cordel_bin, *BASE_FLAGS, "-n", "-wire", f"unix://{path}")
    try:
        holds_for(lambda: c.running() and b"UsbOpen" not in c.stderr and b"Disconnected" not in c.stdout, 2,
                  "no session of a connect that did not complete", seen=lambda: (c.stdout, c.stderr))
        lst.settimeout(scaled(10))
        lst.accept()[0].close()  # the board takes the one waiting
        filler.close()
        conn, _ = lst.accept()
        assert read_until(conn, HELLO, scaled(10)).startswith(HELLO)
        c.wait_output(b"UsbOpen", stream="stderr")
        conn.close()
        assert c.wait() == 0
        assert c.stdout.count(b"[USB Disconnected: ") == 1
    finally:
        c.kill()
        filler.close()
        lst.close()


@pytest.mark.parametrize("wire,problem", [
    ("tcp://127.0.0.1", "missing port in address"),
    ("tcp://127.0.0.1:99999", 'invalid port "99999"'),
    ("unix:///tmp/" + "s" * 103, "socket path too long (108 bytes, at most 107)"),
    # Hosts that cannot stand in a tcp:// address.
    ("tcp://::1", "missing port in address (an IPv6 address and a port are written [ADDRESS]:PORT)"),
    ("tcp://127.0.0.1:80:90", "too many colons in address"),
    ("tcp://user@127.0.0.1:6809", 'host "user@127.0.0.1" holds an "@": a tcp:// address names no user'),
    ("tcp:// 127.0.0.1:6809", 'host " 127.0.0.1" holds a blank'),
    ("tcp://[::1]x:6809", 'unexpected "x" after "]" in address'),
    ("tcp://[fe80::1%]:6809", 'host "fe80::1%" has no zone after its "%"'),
    ("tcp://[fe80::1%abcdefghijklmnop]:6809",
     'the zone "abcdefghijklmnop" of host "fe80::1%abcdefghijklmnop" is longer than an interface name can be '
     '(15 bytes)'),
])
def test_an_address_no_wait_can_mend_is_a_bad_option_value(cordel_bin, wire, problem):
    r = expect_startup_failure(cordel_bin, "-n", "-wire", wire, status=2,
                               text=f'invalid value "{wire}" for flag -wire: {problem}')
    assert b"Usage of cordel:" in r.stderr


@pytest.mark.parametrize("mode,sim_args,status", [
    (["-just-ping", "7"], [], 0),
    (["-just-get-label"], [], 0),
    (["-just-ping", "7"], ["--refuse", "ping:5:nope"], 1),
    (["-just-get-label"], ["--no-reply", "get-label"], -signal.SIGINT),  # interrupted while it waits
], ids=["ping", "get-label", "failed", "interrupted"])
def test_every_way_out_of_a_one_shot_mode_unlocks_the_board(cordel_bin, boardsim_factory, mode, sim_args, status):
    sim = boardsim_factory("pty", *sim_args)
    c = start_cordel(cordel_bin, *BASE_FLAGS, "-wire", sim.wire, *mode)
    if status == -signal.SIGINT:
        sim.wait_log(lambda line: line.startswith("rpc ") and "get-label" in line, timeout=10)
        assert exclusive(sim.wire)
        c.proc.send_signal(signal.SIGINT)
    assert c.wait(30) == status, c.stderr
    assert not exclusive(sim.wire)


def test_a_plain_users_ping_between_sessions_leaves_the_board_to_the_next(cordel_bin, insim):
    sim = insim("pty")
    os.chmod(sim.wire, 0o666)  # the user's, as the device's group makes it
    for n in range(2):
        c = start_cordel(*AS_NOBODY, cordel_bin, *BASE_FLAGS, "-n", "-wire", sim.wire)
        sim.wait_hello(scaled(10))
        sim.send_shutdown(0)
        assert c.wait() == 0, c.stderr
        p = subprocess.run([*AS_NOBODY, cordel_bin, *BASE_FLAGS, "-wire", sim.wire, "-just-ping", str(n)],
                           capture_output=True, timeout=scaled(30))
        assert (p.returncode, p.stdout) == (0, b"just-ping: OK (value=%d)\n" % n), p.stderr
        sim.wait_hello()  # the ping's own, so the next wait is for the next session's


def test_a_refusal_is_said_of_the_device_switched_to(cordel_bin, short_tmp):
    short_tmp.chmod(0o755)
    ptys = [os.openpty() for _ in range(2)]  # root's alone: nobody may open either
    try:
        for _, slave in ptys:
            os.chmod(os.ttyname(slave), 0o600)
        acm0, acm1 = short_tmp / "ttyACM0", short_tmp / "ttyACM1"
        os.symlink(os.ttyname(ptys[0][1]), acm0)
        c = start_cordel(*AS_NOBODY, cordel_bin, *BASE_FLAGS, "-n", "-wire", str(acm0),
                         env={"CORDEL_DEVICE_ROOT": str(short_tmp)})
        try:
            wait_until(lambda: refusal_lines(c, acm0) == [DENIED], 15, "the first device's refusal",
                       seen=lambda: c.stderr)
            os.symlink(os.ttyname(ptys[1][1]), acm1)  # the board came back under another number
            os.unlink(acm0)
            c.wait_log(f"ActiveSerial: switching port {acm0} -> {acm1}", timeout=10)
            wait_until(lambda: refusal_lines(c, acm1) == [DENIED], 15, "the refusal of the device now tried",
                       seen=lambda: c.stderr)
            assert refusal_lines(c, acm0) == [DENIED] and c.running()
        finally:
            c.kill()
    finally:
        for fds in ptys:
            for fd in fds:
                os.close(fd)


FS_IOC_GETFLAGS, FS_IOC_SETFLAGS, FS_IMMUTABLE_FL = 0x80086601, 0x40086602, 0x10


def set_immutable(path, on):
    """Sets or clears the immutable flag; False where the file system has none."""
    fd = os.open(path, os.O_RDONLY)
    try:
        flags = struct.unpack("l", fcntl.ioctl(fd, FS_IOC_GETFLAGS, b"\0" * 8))[0]
        flags = flags | FS_IMMUTABLE_FL if on else flags & ~FS_IMMUTABLE_FL
        fcntl.ioctl(fd, FS_IOC_SETFLAGS, struct.pack("l", flags))
        return True
    except OSError:
        return False
    finally:
        os.close(fd)


@pytest.fixture
def mount_ns_nodev():
    """A mount namespace whose /media is mounted nodev, with a device node anyone may open at node."""
    if not mount_namespace_available():
        pytest.skip("needs root, unshare and nsenter for a mount namespace")
    ns = MountNamespace("mount -t tmpfs -o nodev,mode=755 tmpfs /media && mknod -m 666 /media/board c 1 3")
    ns.node = "/media/board"
    yield ns
    ns.close()


def test_the_hint_fits_the_reason(cordel_bin, short_tmp, mount_ns_nodev):
    short_tmp.chmod(0o755)
    immutable = short_tmp / "immutable"
    immutable.write_bytes(b"")
    immutable.chmod(0o666)  # the mode would let anyone in
    a_directory = short_tmp / "a-directory"
    a_directory.mkdir()  # root's, 0755
    said = {f"unix://{a_directory}": ["a directory, not a socket (retrying)"],
            str(mount_ns_nodev.node): ["Permission denied (retrying; its file system is mounted nodev, "
                                       "where no device can be opened)"]}
    if set_immutable(immutable, True):
        said[str(immutable)] = ["Operation not permitted (retrying; the system forbids it whatever the user's "
                                "groups: an immutable file, or a security policy)"]
    runs = {wire: start_cordel(*mount_ns_nodev.prefix, *AS_NOBODY, cordel_bin, *BASE_FLAGS, "-n", "-wire", wire)
            for wire in said}

    def lines():
        return {wire: refusal_lines(runs[wire], wire) for wire in said}

    try:
        wait_until(lambda: lines() == said, 15, "each refusal with its own hint", seen=lines)
        assert all(c.running() for c in runs.values())
    finally:
        for c in runs.values():
            c.kill()
        set_immutable(immutable, False)


def said_once_then_dialled(c, wire, said, mend, sim):
    """c says what keeps wire from opening, once, and goes on trying; once mend() has run it reaches sim."""
    wait_until(lambda: refusal_lines(c, wire) == [said], 15, "the line", seen=lambda: c.stderr)
    holds_for(lambda: c.running() and refusal_lines(c, wire) == [said], 1, "one line, and the retries",
              seen=lambda: c.stderr)
    mend()
    sim.wait_hello(scaled(10))
    sim.send_shutdown(0)
    assert c.wait() == 0
    assert refusal_lines(c, wire) == [said]


SILENT_RESOLVER = "127.83.7.1"  # a loopback address of the test's own, where nothing else listens


@pytest.fixture
def mount_ns_hosts(short_tmp):
    """make(silent_resolver) -> (namespace, its hosts file): a mount namespace that looks host names up in a hosts
    file of the test's own, then, with silent_resolver, asks a name server that never answers."""
    if not mount_namespace_available():
        pytest.skip("needs root, unshare and nsenter for a mount namespace")
    made = []

    def make(silent_resolver=False):
        hosts, nsswitch, resolv = short_tmp / "hosts", short_tmp / "nsswitch.conf", short_tmp / "resolv.conf"
        hosts.write_text("127.0.0.1 localhost\n")
        nsswitch.write_text("hosts: files dns\n" if silent_resolver else "hosts: files\n")
        setup = f"mount --bind {hosts} /etc/hosts && mount --bind {nsswitch} /etc/nsswitch.conf"
        if silent_resolver:
            server = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            made.append(server)
            server.bind((SILENT_RESOLVER, 53))  # hears the questions, answers none
            resolv.write_text(f"nameserver {SILENT_RESOLVER}\noptions timeout:1 attempts:1\n")
            setup += f" && mount --bind {resolv} /etc/resolv.conf"
        ns = MountNamespace(setup)
        made.append(ns)
        return ns, hosts
    yield make
    for thing in made:
        thing.close()


@pytest.mark.parametrize("silent_resolver,said", [
    (False, 'the host name "board.test" is not known: Name or service not known (retrying)'),
    (True, 'the resolver did not answer for "board.test": Temporary failure in name resolution (retrying)'),
], ids=["not-known", "resolver-silent"])
def test_a_name_not_known_yet_is_said_once_and_dialled_once_it_resolves(cordel_bin, insim, mount_ns_hosts,
                                                                          silent_resolver, said):
    ns, hosts = mount_ns_hosts(silent_resolver)
    sim = insim("tcp")
    wire = "tcp://board.test:" + sim.wire.rsplit(":", 1)[1]
    c = start_cordel(*ns.prefix, cordel_bin, *BASE_FLAGS, "-n", "-wire", wire)

    def mend():
        with open(hosts, "a") as f:  # in place: the namespace's /etc/hosts is this very file
            f.write("127.0.0.1 board.test\n")
    try:
        said_once_then_dialled(c, wire, said, mend, sim)
    finally:
        c.kill()


@pytest.mark.parametrize("listen,host", [("127.0.0.1", "localhost"), ("[::1]", "[::1]"), ("[::1]", "[::1%lo]")],
                         ids=["name", "ipv6", "ipv6-zone"])
def test_each_form_of_a_tcp_address_reaches_the_board(cordel_bin, listen, host):
    try:
        sim = ScaledBoardSim(f"tcp://{listen}:0").start()
    except OSError as e:
        pytest.skip(f"no {listen} here: {e}")
    try:
        c = start_cordel(cordel_bin, *BASE_FLAGS, "-n", "-wire", f"tcp://{host}:" + sim.wire.rsplit(":", 1)[1])
        try:
            sim.wait_hello(scaled(10))
            sim.send_shutdown(0)
            assert c.wait() == 0, c.stderr
        finally:
            c.kill()
    finally:
        sim.stop()


CLONE_NEWNET = 0x40000000


@pytest.fixture
def net_ns():
    """A network namespace of the test's own with its loopback up: .path is its file, .prefix runs a command in it."""
    if os.geteuid() != 0 or not all(shutil.which(p) for p in ("unshare", "nsenter", "ip")):
        pytest.skip("needs root, unshare, nsenter and ip for a network namespace")
    proc = subprocess.Popen(["unshare", "--net", "sh", "-c", "ip link set lo up && echo ready && exec sleep 3600"],
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            start_new_session=True)
    try:
        assert proc.stdout.readline() == b"ready\n", proc.stderr.read()
        proc.path = f"/proc/{proc.pid}/ns/net"
        proc.prefix = ["nsenter", f"--net={proc.path}", "--"]
        yield proc
    finally:
        proc.kill()
        proc.wait(5)


@contextlib.contextmanager
def in_net_ns(path):
    """The calling thread in the network namespace at path for the block: a socket made there stays there."""
    libc = ctypes.CDLL(None, use_errno=True)
    home, there = os.open("/proc/thread-self/ns/net", os.O_RDONLY), os.open(path, os.O_RDONLY)
    try:
        if libc.setns(there, CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), "setns")
        try:
            yield
        finally:
            if libc.setns(home, CLONE_NEWNET) != 0:
                raise OSError(ctypes.get_errno(), "setns back")
    finally:
        os.close(home)
        os.close(there)


@pytest.mark.parametrize("by_number", [False, True], ids=["name", "number"])
def test_a_zone_whose_interface_is_not_there_yet_is_said_once_and_dialled_once_it_comes(cordel_bin, net_ns,
                                                                                      by_number):
    with in_net_ns(net_ns.path):
        sim = ScaledBoardSim("tcp://[::1]:0").start()
        # The namespace gives a new interface the number after the last it gave, its highest so far.
        coming = max(index for index, _ in socket.if_nameindex()) + 1
    # The zone's interface is a usb0 to come, by its name or the number it will get, as with a board's USB
    # network link; the address stays loopback.
    zone = str(coming) if by_number else "usb0"
    wire = f"tcp://[::1%{zone}]:" + sim.wire.rsplit(":", 1)[1]
    c = start_cordel(*net_ns.prefix, cordel_bin, *BASE_FLAGS, "-n", "-wire", wire)

    def mend():
        subprocess.run([*net_ns.prefix, "ip", "tuntap", "add", "dev", "usb0", "mode", "tun"], check=True,
                       capture_output=True, timeout=scaled(10))
        with in_net_ns(net_ns.path):
            assert socket.if_nametoindex("usb0") == coming
    try:
        said_once_then_dialled(c, wire, f'the network interface "{zone}" is not there (retrying)', mend, sim)
    finally:
        c.kill()
        sim.stop()


def test_a_socket_path_with_a_trailing_slash_is_said_as_what_no_wait_mends(cordel_bin, short_tmp):
    sock = listening_socket(short_tmp / "board.sock", 0o666)
    wire = f"unix://{short_tmp}/board.sock/"
    c = start_cordel(cordel_bin, *BASE_FLAGS, "-n", "-wire", wire)
    said = ["Not a directory (retrying; a socket is no directory: its path ends in no slash, and every name before "
            "the socket's is a directory)"]
    try:
        wait_until(lambda: refusal_lines(c, wire) == said, 15, "the path's line", seen=lambda: c.stderr)
        assert c.running()
    finally:
        c.kill()
        sock.close()
