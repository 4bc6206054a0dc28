"""The board link end to end: framing on the wire, transports, lost wires, reconnects, busy devices."""
import fcntl
import os
import socket
import subprocess
import termios
import time

import pytest

import boardsim
from framework import (AS_NOBODY, BASE_FLAGS, PC_DIR, expect_startup_failure, holds_for, session,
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


def test_a_wire_that_cannot_open_says_why_once_and_an_absent_one_stays_silent(cordel_bin, short_tmp):
    if os.path.exists("/dev/ttyACM9"):
        pytest.skip("/dev/ttyACM9 exists here")
    short_tmp.chmod(0o755)  # nobody may look inside, not open what is there
    root_only = short_tmp / "root-only"
    root_only.write_bytes(b"")
    root_only.chmod(0o600)
    changing = short_tmp / "changing"
    changing.write_bytes(b"")
    changing.chmod(0o600)
    master, slave = os.openpty()  # root's, for its group tty only
    pty = os.ttyname(slave)
    said = {str(root_only): [DENIED], pty: [DENIED], str(changing): [DENIED, "not a serial device (retrying)"],
            "/dev/ttyACM9": []}
    runs = {wire: start_cordel(*AS_NOBODY, cordel_bin, "-n", "-pc", PC_DIR, "-bind", "127.0.0.1:0", "-wire", wire)
            for wire in said}

    def lines(wire):
        prefix = f"cordel: cannot open {wire}: "
        return [line[len(prefix):] for line in runs[wire].stderr.decode(errors="replace").splitlines()
                if line.startswith(prefix)]

    try:
        for c in runs.values():
            c.wait_output(b"Internal web server started at ", timeout=15)  # each is running
        for wire in said:
            wait_until(lambda: lines(wire)[:1] == said[wire][:1], 5, f"the line for {wire}", seen=lambda: lines(wire))
        changing.chmod(0o666)  # another reason now: said once more
        wait_until(lambda: lines(str(changing)) == said[str(changing)], 5, "the new reason",
                   seen=lambda: lines(str(changing)))
        # The retries go on (the new reason was seen), and neither reason is said again.
        holds_for(lambda: {wire: lines(wire) for wire in said} == said, 5, "each reason said once",
                  seen=lambda: {wire: lines(wire) for wire in said})
        assert all(c.running() for c in runs.values())
    finally:
        for c in runs.values():
            c.kill()
        os.close(master)
        os.close(slave)
