"""A board session as the user sees it: console output, shutdown statuses, dispatch, cooked input."""
import os
import struct
import subprocess
import time

import pytest

import boardsim
from framework import BASE_FLAGS, session


@pytest.mark.parametrize("status,line,code", [
    (7, b"\n[cordel: target shutdown code 7]\n", 7),
    (0, b"\n[cordel: target shutdown OK (0)]\n", 0),
    (1, b"\n[cordel: target shutdown ERROR (1)]\n", 1),
    (None, b"\n[cordel: target shutdown OK (0)]\n", 0),
    (255, b"\n*** TARGET 6309 PANIC (status 255) ***\n", 255),
])
def test_shutdown_statuses(cordel_bin, insim, status, line, code):
    sim = insim("tcp")
    c = session(cordel_bin, sim, "-n")
    sim.send_putchar("hi")
    sim.send_shutdown(status)
    assert c.wait() == code
    if status == 255:  # the guest CPU panic report follows its line
        assert c.stdout.startswith(b"hi" + line + b"\n" + b"#" * 70 + b"\n")
        assert c.stdout.endswith(b"  Total Bus Cycles: 0\n" + b"#" * 70 + b"\n")
    else:
        assert c.stdout == b"hi" + line


def test_utf8_split_across_messages_curly_codes_and_unexpected_types(cordel_bin, insim):
    sim = insim("tcp")
    c = session(cordel_bin, sim, "-n")
    for b in (0xE2, 0x82, 0xAC):
        sim.send(boardsim.C_PUTCHAR, bytes([b]))
    sim.send(0x41, b"B")  # a console character; the rest is ignored
    sim.send(0x90, b"")
    sim.send_shutdown(0)
    assert c.wait() == 0
    assert c.stdout == b"\xe2\x82\xacA[x90]\x00\n[cordel: target shutdown OK (0)]\n"
    assert b"Unexpected cmd byte: $90 == 144.\n" in c.stderr

    sim2 = insim("tcp")
    c2 = session(cordel_bin, sim2, "-n", "-curly_dec")
    sim2.send_putchar(b"\x1b\x7f\xe2\t")
    sim2.send(0x90, b"")
    sim2.send_shutdown(0)
    assert c2.wait() == 0
    assert c2.stdout == b"{27}{127}{226}\t[x90]{0}\n[cordel: target shutdown OK (0)]\n"


def test_logging_messages_and_dumps(cordel_bin, insim):
    sim = insim("tcp")
    c = session(cordel_bin, sim, "-n")
    sim.send(0x8B, b"hello\n")
    line = bytes([0xA8, 0x01, 0x02, 0x03]) + bytes(range(0x40, 0x50))
    sim.send(0xA7, line + bytes([0xA9]))
    sim.send(0xAA, line)  # no stop: the stray-byte limit ends it
    sim.send_shutdown(0)
    assert c.wait() == 0
    err = c.stderr.decode()
    assert 'LOG[9]: "hello\\n"\n' in err
    dump = ":010203: 40 41 42 43 44 45 46 47  48 49 4a 4b 4c 4d 4e 4f |.ABCDEFGHIJKLMNO|"
    assert f"{{{{{{ C_DUMP_RAM\n{dump}\n}}}}}} C_DUMP_RAM\n" in err
    assert err.count("FUNNY CHAR DURING DUMP: 0.") == 11
    assert f"{{{{{{ C_DUMP_PHYS\n{dump}\n" + "FUNNY CHAR DURING DUMP: 0.\n" * 11 + "}}} C_DUMP_PHYS\n" in err


@pytest.mark.parametrize("tz", ["UTC", "Asia/Kolkata", "America/New_York"])
def test_walltime_is_unix_seconds_plus_the_zone_offset(cordel_bin, insim, tz):
    sim = insim("tcp")
    before = time.time()
    c = session(cordel_bin, sim, "-n", env={"TZ": tz})
    msg = sim.wait_for(0xB6)
    after = time.time()
    c.kill()
    assert len(msg) == 5
    value = struct.unpack(">I", msg[1:])[0]
    os.environ["TZ"] = tz
    time.tzset()
    offset = time.localtime(before).tm_gmtoff
    del os.environ["TZ"]
    time.tzset()
    assert int(before) + offset - 1 <= value <= int(after) + offset + 1


def test_a_wrong_write_cycle_length_ends_through_the_shutdown(cordel_bin, insim):
    sim = insim("tcp")
    c = session(cordel_bin, sim, "-n")
    sim.send(0xC3, b"\x12\x34")
    assert c.wait() == 13
    assert b"***\n*** CAUGHT ERROR: PANIC: ...AssertEQ fails: 2 vs 3\n***\n" in c.stdout
    assert c.stdout.endswith(b"*** SHUTDOWN\n")
    assert b"AssertEQ fails: 2 vs 3\nvvvvvvvvvvvvvvvvvvvvvvv\n" in c.stderr


def test_cooked_input_from_a_pipe(cordel_bin, insim):
    sim = insim("tcp")
    c = session(cordel_bin, sim, "-cooked", stdin=subprocess.PIPE)
    c.write(b"dir\n~foo\n")
    c.close_stdin()
    ended = time.monotonic()
    keys = [sim.wait_for(k)[0] for k in (b"d"[0], b"i"[0], b"r"[0], 0x0D)]
    assert keys == [0x64, 0x69, 0x72, 0x0D]
    c.wait_output(b"\r*** U_COMMAND not defined: [foo]\r\n")
    sim.send_putchar("dir\r\n")  # nothing is expected from a pipe: the echo is shown
    c.wait_output(b"dir\r\n")
    assert c.wait(10) == 0
    assert time.monotonic() - ended >= 2.0

    sim2 = insim("tcp")
    c2 = session(cordel_bin, sim2, "-cooked", "-cooked-drain=0", stdin=subprocess.PIPE)
    c2.write(b"x")
    c2.close_stdin()
    sim2.wait_for(ord("x"))
    time.sleep(2.5)
    assert c2.running()
    c2.kill()


def test_the_echo_of_a_typed_line_is_hidden_on_a_terminal(cordel_bin, insim):
    pexpect = pytest.importorskip("pexpect")
    sim = insim("tcp")
    child = pexpect.spawn(cordel_bin, [*BASE_FLAGS, "-cooked", "-wire", sim.wire], timeout=5)
    try:
        sim.wait_hello()
        time.sleep(0.4)  # the routine looks at its input after 300 ms
        child.send("dir\r")
        child.expect("dir")  # the terminal's own echo of the typed line
        sim.wait_for(0x0D)
        sim.send_putchar("dir\r\nVolume A\r\n")
        child.expect("Volume A")
        shown = child.before
        assert b"dir" not in shown  # the guest's echo was dropped
        sim.send_shutdown(0)
        child.expect(pexpect.EOF)
    finally:
        child.close(force=True)


def test_bytes_that_would_read_as_host_messages_are_not_sent_as_keys(cordel_bin, insim):
    sim = insim("tcp")
    c = session(cordel_bin, sim, "-cooked", "-cooked-drain=0", stdin=subprocess.PIPE)
    c.write("\u00e9x\n".encode())  # é is C3 A9 in UTF-8
    keys = [sim.wait_event(lambda e: e.kind == "msg" and len(e.data) == 1, 5, "a key").data[0] for _ in range(2)]
    c.kill()
    assert keys == [ord("x"), 0x0D]
    assert b"key byte $c3 not sent to the board\n" in c.stderr
    assert b"key byte $a9 not sent to the board\n" in c.stderr
