"""Tests of the simulated board itself: its framing, its records, its verbs and its transports."""
import json
import os
import random
import select
import shlex
import socket
import subprocess
import time
import tty

import pytest

import boardsim as bs
from framework import BOARDSIM, PYTHON

HELLO = bytes([bs.T_HELLO]) + bs.HELLO_PAYLOAD


class Client:
    """A tiny host side: writes frames and reads back decoded messages, with bounded waits."""

    def __init__(self, rfd, wfd, checksums=True, closer=None):
        self.rfd, self.wfd = rfd, wfd
        self.checksums = checksums
        self.deframer = bs.Deframer()
        self.inbox = []
        self._closer = closer

    @classmethod
    def connect(cls, wire, checksums=True):
        if wire.startswith("tcp://"):
            host, port = wire[len("tcp://"):].rsplit(":", 1)
            s = socket.create_connection((host, int(port)), timeout=5)
        elif wire.startswith("unix://"):
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.settimeout(5)
            s.connect(wire[len("unix://"):])
        else:
            fd = os.open(wire, os.O_RDWR | os.O_NOCTTY)
            tty.setraw(fd)
            return cls(fd, fd, checksums, lambda: os.close(fd))
        s.settimeout(None)
        return cls(s.fileno(), s.fileno(), checksums, s.close)

    def write(self, data):
        os.write(self.wfd, data)

    def send(self, msg):
        self.write(bs.encode_frame(msg, self.checksums) + b"\x00")

    def hello(self):
        self.write(b"\x00")
        self.send(HELLO)

    def call(self, **fields):
        self.send(bytes([bs.T_PICO_RPC]) + bs.encode_rpc_request(bs.RpcRequest(**fields)))
        msg = self.recv(lambda m: m[0] == bs.T_PICO_RPC)
        return bs.decode_rpc_response(msg[1:])

    def read_some(self, timeout):
        """Reads what arrives within timeout; b"" on end of stream."""
        if not select.select([self.rfd], [], [], timeout)[0]:
            return None
        try:
            return os.read(self.rfd, 4096)
        except OSError:
            return b""

    def recv(self, pred=lambda m: True, timeout=5.0):
        deadline = time.monotonic() + timeout
        while True:
            for i, m in enumerate(self.inbox):
                if pred(m):
                    return self.inbox.pop(i)
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"no matching message within {timeout}s; got {self.inbox}")
            data = self.read_some(left)
            if data == b"":
                raise AssertionError(f"link closed; got {self.inbox}")
            for kind, frame in self.deframer.feed(data or b""):
                if kind == "frame":
                    self.inbox.append(bs.decode_frame(frame, self.checksums))

    def read_until_eof(self, timeout=5.0):
        raw = bytearray()
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            data = self.read_some(deadline - time.monotonic())
            if data == b"":
                return bytes(raw)
            raw += data or b""
        raise AssertionError(f"link still open after {timeout}s; read {raw.hex()}")

    def close(self):
        if self._closer:
            self._closer()


# ---------------------------------------------------------------- framing

@pytest.mark.parametrize("message,checksums,wire", [
    ("B2 81 00", True, "03 B2 81 02 CC 00"),
    ("B2 81 00", False, "03 B2 81 01 00"),
    ("41", True, "03 41 BE 00"),
    ("", False, "01 00"),
    ("", True, "02 FF 00"),
    ("41" * 254, False, "FF" + " 41" * 254 + " 01 00"),
    ("41" * 253, True, "FF" + " 41" * 253 + " C2 01 00"),
    ("41" * 254 + "00", False, "FF" + " 41" * 254 + " 01 01 00"),
    ("00 00", False, "01 01 01 00"),
])
def test_frame_encoding_matches_the_reference_bytes(message, checksums, wire):
    msg = bytes.fromhex(message)
    assert bs.encode_frame(msg, checksums) + b"\x00" == bytes.fromhex(wire)
    if msg or not checksums:  # an empty message with its checksum is one byte: refused
        assert bs.decode_frame(bytes.fromhex(wire)[:-1], checksums) == msg


@pytest.mark.parametrize("frame,checksums,error", [
    ("00 01", False, "cobs: unexpected zero byte in payload"),
    ("05 41 42", False, "cobs: code byte points past end of payload"),
    ("03 41 00", False, "cobs: unexpected zero byte in data"),
    ("02 FF", True, "cobs: checksum mismatch"),      # one decoded byte only
    ("01", True, "cobs: checksum mismatch"),         # nothing at all
    ("03 B2 81 02 CD", True, "cobs: checksum mismatch"),
    ("03 B3 81 02 CC", True, "cobs: checksum mismatch"),
])
def test_frame_decoding_refuses_damaged_frames(frame, checksums, error):
    with pytest.raises(bs.CobsError, match=f"^{error}$"):
        bs.decode_frame(bytes.fromhex(frame), checksums)


def test_two_changes_that_cancel_in_the_sum_pass_the_checksum():
    frame = bytearray(bs.encode_frame(b"\x10\x20\x30"))
    frame[1] += 1
    frame[2] -= 1
    assert bs.decode_frame(bytes(frame)) == b"\x11\x1f\x30"


@pytest.mark.parametrize("checksums", [True, False])
def test_frames_round_trip_and_hold_no_zero(checksums):
    rng = random.Random(1234)
    for n in [1, 2, 253, 254, 255, 508, 509, 3000]:
        for fill in ("random", "zeros", "nonzero"):
            if fill == "random":
                msg = bytes(rng.randrange(256) for _ in range(n))
            elif fill == "zeros":
                msg = bytes(n)
            else:
                msg = bytes(rng.randrange(1, 256) for _ in range(n))
            frame = bs.encode_frame(msg, checksums)
            assert 0 not in frame
            assert bs.decode_frame(frame, checksums) == msg, (n, fill)


def test_deframer_splits_streams_at_zero_bytes():
    d = bs.Deframer(limit=8)
    events = list(d.feed(b"\x00\x00\x03ab"))          # two bare zeros, a partial frame
    events += list(d.feed(b"\x00" + b"x" * 20))        # the frame ends; an oversize one starts
    events += list(d.feed(b"yyy\x00\x02z\x00"))        # oversize dropped, the next one kept
    assert events == [("empty", b""), ("empty", b""), ("frame", b"\x03ab"),
                      ("oversize", 23), ("frame", b"\x02z")]


# ---------------------------------------------------------------- RPC records

@pytest.mark.parametrize("value,encoded", [
    (2, "02"), (127, "7F"), (128, "80 01"), (129, "81 01"), (300, "AC 02"), (12857, "B9 64"),
    (0xFFFFFFFF, "FF FF FF FF 0F"),
])
def test_uleb128_numbers(value, encoded):
    buf = bytearray()
    bs.put_varint(buf, value)
    assert bytes(buf) == bytes.fromhex(encoded)
    assert bs.get_varint(bytes(buf), 0) == (value, len(buf))


@pytest.mark.parametrize("value,encoded", [
    (-1, "39 FF FF FF FF FF FF FF FF FF 01"),
    (-2, "39 FE FF FF FF FF FF FF FF FF 01"),
    (1024, "39 80 08"),
    (0x7FFFFFFF, "39 FF FF FF FF 07"),
])
def test_numbers_are_sign_extended_and_read_back(value, encoded):
    buf = bytearray()
    bs.put_int(buf, 7, value)
    assert bytes(buf) == bytes.fromhex(encoded)
    assert bs.decode_rpc_request(bytes(buf)).length == value


def test_worked_request_and_response_records():
    label = bs.RpcRequest(method="get-label", serial=900001)
    ram = bs.RpcRequest(method="get-ram", serial=7, length=256, offset=0x400)
    cases = [
        (bs.encode_rpc_request(label), "0A 09 67 65 74 2D 6C 61 62 65 6C 11 A1 F7 36 00", label),
        (bs.encode_rpc_request(ram), "0A 07 67 65 74 2D 72 61 6D 11 07 39 80 02 49 80 08 00", ram),
        (bs.encode_rpc_request(bs.RpcRequest()), "00", bs.RpcRequest()),
    ]
    for encoded, expected, record in cases:
        assert encoded == bytes.fromhex(expected)
        assert bs.decode_rpc_request(encoded) == record
    assert bs.encode_rpc_response(bs.RpcResponse()) == b"\x00"
    both = bs.RpcResponse(status=3, message="no", serial=5, data=b"\x00\x01", size=9, is_dir=1)
    assert bs.encode_rpc_response(both) == bytes.fromhex("09 03 0A 02 6E 6F 11 05 22 02 00 01 29 09 31 01 00")
    assert bs.decode_rpc_response(bs.encode_rpc_response(both)) == both


@pytest.mark.parametrize("record,expected", [
    ("11 07", bs.RpcRequest(serial=7)),                              # no closing 0x00
    ("11 07 00 19 05", bs.RpcRequest(serial=7)),                      # bytes after the end tag
    ("0B 11 07", bs.RpcRequest(serial=7)),                            # kind 3: the tag alone
    ("62 03 61 62 63 11 07", bs.RpcRequest(serial=7)),                # unknown string field 12
    ("61 05 11 07", bs.RpcRequest(serial=7)),                         # unknown number field 12
    ("11 07 11 08", bs.RpcRequest(serial=8)),                         # last value wins
    ("11 FF FF FF FF FF 01", bs.RpcRequest(serial=-1)),               # only the low 32 bits count
    ("11 81", bs.RpcRequest(serial=1)),                               # cut short keeps its groups
    ("11 07 42 05 61 62", bs.RpcRequest(serial=7)),                   # data running past the end
    ("1A 02 2F 78 22 02 2F 79 42 02 00 FF", bs.RpcRequest(path="/x", path2="/y", data=b"\x00\xff")),
])
def test_request_decoding_skips_what_it_does_not_know(record, expected):
    assert bs.decode_rpc_request(bytes.fromhex(record)) == expected


def test_response_tells_status_from_message_by_kind():
    record = bytes.fromhex("09 09 0A 03 62 79 65 11 04 00")
    assert bs.decode_rpc_response(record) == bs.RpcResponse(status=9, message="bye", serial=4)


# ---------------------------------------------------------------- board verbs

def _board():
    ram = bytearray(bs.RAM_SIZE)
    ram[0x400:0x404] = b"ABCD"
    ram[0xFFFE:] = b"\x12\x34"
    return bs.Board(label=b"p=1,b=t", ram=ram, inject_status=9, inject_data=b"out",
                    inject_message="bye", type_status=0)


@pytest.mark.parametrize("req,status,data", [
    (dict(method="ping", data=b"\x01\x02\x03\x04\x05"), 0, b"\x01\x02\x03\x04\x05"),
    (dict(method="ping"), 0, b""),
    (dict(method="get-label"), 0, b"p=1,b=t"),
    (dict(method="get-ram", offset=0x400, length=4), 0, b"ABCD"),
    (dict(method="get-ram", offset=0xFFFE, length=256), 0, b"\x12\x34"),   # short at the end
    (dict(method="get-ram", offset=0x10000, length=16), 0, b""),            # empty past the end
    (dict(method="get-ram", offset=-1, length=4), 1, b""),
    (dict(method="get-ram", offset=0, length=257), 1, b""),
    (dict(method="get-ram", offset=0, length=-5), 1, b""),
    (dict(method="put-ram", offset=0xFFFF, data=b"\x01\x02"), 1, b""),      # would run past the end
    (dict(method="put-ram", offset=0, data=bytes(257)), 1, b""),
    (dict(method="inject", data=b"ls /"), 9, b"out"),
    (dict(method="restart", data=b"\x00\x00"), 1, b""),
    (dict(method="reticulate"), 1, b""),
])
def test_verb_answers(req, status, data):
    board = _board()
    before = bytes(board.ram)
    resp = board.answer(bs.RpcRequest(serial=42, **req))
    assert (resp.serial, resp.status, resp.data) == (42, status, data)
    if status and req["method"] != "inject":
        assert resp.message
    assert bytes(board.ram) == before


def test_verbs_that_change_the_board():
    board = _board()
    assert board.answer(bs.RpcRequest(method="put-ram", offset=0xFFFC, data=b"\xAA\xBB")).status == 0
    assert board.answer(bs.RpcRequest(method="get-ram", offset=0xFFFC, length=4)).data == b"\xAA\xBB\x12\x34"
    assert board.answer(bs.RpcRequest(method="set-label", data=b"p=1,b=new")).data == b"p=1,b=new"
    assert board.answer(bs.RpcRequest(method="get-label")).data == b"p=1,b=new"
    assert board.answer(bs.RpcRequest(method="restart", data=b"\x00\x00\x00\x1b")).status == 0
    assert board.boot_modes == [27]
    assert board.answer(bs.RpcRequest(method="type", data=b"RUN\r", length=5, flags=5)).status == 0
    assert bytes(board.typed) == b"RUN\r"
    board.no_reply = {"ping"}
    assert board.answer(bs.RpcRequest(method="ping", data=b"x")) is None


def test_replies_carry_the_serial_and_no_reply_verbs_stay_silent(insim, tmp_path):
    log = tmp_path / "sim.log"
    sim = insim("tcp", board=bs.Board(no_reply={"inject"}), log_path=str(log))
    c = Client.connect(sim.wire)
    try:
        c.hello()
        c.send(bytes([bs.T_PICO_RPC]) + bs.encode_rpc_request(bs.RpcRequest(method="inject", serial=1)))
        for serial in (2, 3):
            resp = c.call(method="ping", serial=serial, data=serial.to_bytes(4, "little"))
            assert (resp.serial, resp.data) == (serial, serial.to_bytes(4, "little"))
        with pytest.raises(AssertionError, match="no matching message"):
            c.recv(timeout=0.3)
    finally:
        c.close()
    sim.wait_event(lambda e: e.kind == "disconnect", 5, "the disconnect")
    rpc = [json.loads(line[4:]) for line in log.read_text().splitlines() if line.startswith("rpc ")]
    assert [(r["method"], r["serial"]) for r in rpc] == [("inject", 1), ("ping", 2), ("ping", 3)]
    assert "noreply inject serial=1" in log.read_text().splitlines()


# ---------------------------------------------------------------- transports

@pytest.mark.parametrize("transport", ["tcp", "unix", "pty"])
def test_each_listening_transport_logs_a_hello(request, transport):
    sim = request.getfixturevalue(f"boardsim_{transport}")
    c = Client.connect(sim.wire)
    try:
        c.hello()
        c.send(b"A")
        lines = sim.wait_log("msg 41")
    finally:
        c.close()
    start = lines.index("empty")
    assert lines[start:start + 3] == ["empty", "msg b28100", "msg 41"]
    if transport != "pty":
        assert lines[0] == f"connect {transport}"


def test_exec_wire_runs_a_stdio_board_that_ends_at_end_of_input(boardsim_exec):
    wire, log = boardsim_exec("--label", "p=1,b=it's")
    # cordel splits the exec: command like a shell without one; shlex does the same for these quotes
    proc = subprocess.Popen(shlex.split(wire[len("exec:"):]), stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        c = Client(proc.stdout.fileno(), proc.stdin.fileno())
        c.hello()
        assert c.call(method="get-label", serial=5).data == b"p=1,b=it's"
        proc.stdin.close()
        assert proc.wait(5) == 0
        assert proc.stderr.read() == b""     # nothing to say on a clean run
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait(3)
    assert log.read_text().splitlines()[:4] == ["connect stdio", "empty", "msg b28100",
                                                "msg b50a096765742d6c6162656c110500"]


def test_command_line_sets_the_board_state(boardsim_factory, tmp_path):
    image = tmp_path / "ram.bin"
    image.write_bytes(bytes(range(256)) * 2)
    sim = boardsim_factory("tcp", "--label", "p=1,b=cli", "--ram", str(image), "--inject-status", "3",
                           "--inject-message", "nope", "--type-status", "4", "--no-reply", "restart")
    c = Client.connect(sim.wire)
    try:
        c.hello()
        assert c.call(method="get-label", serial=1).data == b"p=1,b=cli"
        assert c.call(method="get-ram", serial=2, offset=0x1FE, length=4).data == b"\xfe\xff\x00\x00"
        inject = c.call(method="inject", serial=3, data=b"ls /")
        assert (inject.status, inject.message) == (3, "nope")
        assert c.call(method="type", serial=4, data=b"x").status == 4
        c.send(bytes([bs.T_PICO_RPC]) + bs.encode_rpc_request(bs.RpcRequest(method="restart", serial=5,
                                                                              data=bytes(4))))
        sim.wait_log("noreply restart serial=5")
    finally:
        c.close()


def test_tcp_listener_serves_one_connection_after_another(insim):
    sim = insim("tcp")
    for serial in (1, 2):
        c = Client.connect(sim.wire)
        try:
            c.hello()
            assert c.call(method="ping", serial=serial, data=b"abcd").serial == serial
        finally:
            c.close()
        sim.wait_event(lambda e: e.kind == "disconnect", 5, "the disconnect")
    assert [e.kind for e in sim.events].count("connect") == 2


@pytest.mark.parametrize("spec,error", [
    ("tcp://192.0.2.1:5000", "not a loopback address"),
    ("tcp://127.0.0.1", "want tcp://HOST:PORT"),
    ("unix://", "empty unix socket path"),
    ("serial", "unknown transport"),
])
def test_transport_names_that_are_refused(spec, error):
    with pytest.raises(ValueError, match=error):
        bs.parse_transport(spec)


def test_unix_listener_replaces_a_stale_socket_but_no_other_file(short_tmp):
    stale = short_tmp / "stale.sock"
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.bind(str(stale))
    s.close()
    sim = bs.BoardSim(f"unix://{stale}").start()
    sim.stop()
    assert not stale.exists()
    keep = short_tmp / "notes.txt"
    keep.write_text("mine")
    with pytest.raises(FileExistsError):
        bs.BoardSim(f"unix://{keep}").start()
    assert keep.read_text() == "mine"


# ---------------------------------------------------------------- scripts, faults, demo

def _run_cli(tmp_path, script, *args):
    path = tmp_path / "script.json"
    path.write_text(json.dumps(script))
    proc = subprocess.Popen([PYTHON, str(BOARDSIM), "stdio", "--script", str(path), *args],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    return proc, Client(proc.stdout.fileno(), proc.stdin.fileno())


def test_script_steps_put_their_bytes_on_the_wire(tmp_path):
    script = {"steps": [
        {"op": "wait_hello", "timeout": 5},
        {"op": "putchar", "text": "hi\r\n"},
        {"op": "send", "type": "0x82", "payload": "6c6f67"},
        {"op": "wait", "type": "T_WALLTIME", "timeout": 5},
        {"op": "bad_checksum", "type": 65},
        {"op": "raw", "hex": "0000"},
        {"op": "sleep", "seconds": 0.05},
        {"op": "shutdown", "status": 7},
        {"op": "disconnect"},
    ]}
    proc, c = _run_cli(tmp_path, script)
    try:
        c.write(b"\x00")
        time.sleep(0.2)
        assert c.read_some(0) is None          # the script waits for the hello first
        c.send(HELLO)
        assert c.recv() == b"\xc1hi\r\n"
        assert c.recv() == b"\x82log"
        assert c.read_some(0.2) is None        # and then for the wall time
        c.send(bytes([bs.T_WALLTIME]) + b"\x01\x02\x03\x04")
        rest = c.read_until_eof()
        assert proc.wait(5) == 0
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait(3)
    # 'A' with its checksum off by one, two bare zeros, then C_SHUTDOWN 7 (checksum F9)
    assert rest == bytes.fromhex("03 41 BF 00  00 00  04 FF 07 F9 00")


def test_script_shutdown_without_status_sends_no_payload(tmp_path):
    proc, c = _run_cli(tmp_path, [{"op": "shutdown"}, {"op": "disconnect"}])
    try:
        assert c.read_until_eof() == bs.encode_frame(b"\xff") + b"\x00"
        assert proc.wait(5) == 0
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait(3)


@pytest.mark.parametrize("script,args,error", [
    ([{"op": "wait", "type": "0xB6", "timeout": 0.2}], [], "script step 1 (wait): timed out"),
    ([{"op": "launch"}], [], "unknown op 'launch'"),
    ([{"op": "bad_checksum", "type": 65}], ["--no-checksums"], "needs checksums on"),
    ([{"op": "shutdown", "status": 256}], [], "status out of range"),
    ([{"op": "send", "type": "0x1C1"}], [], "out of range"),
])
def test_script_failures_end_with_status_2(tmp_path, script, args, error):
    proc, c = _run_cli(tmp_path, script, *args)
    try:
        err = proc.communicate(timeout=5)[1].decode()
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait(3)
    assert proc.returncode == 2
    assert error in err


def test_ram_image_is_loaded_and_bounded(tmp_path):
    image = tmp_path / "ram.bin"
    image.write_bytes(b"\x7e\x12\x34")
    assert bs.load_ram(str(image))[:4] == b"\x7e\x12\x34\x00"
    image.write_bytes(bytes(bs.RAM_SIZE + 1))
    with pytest.raises(ValueError, match="larger than 65536"):
        bs.load_ram(str(image))


def test_bad_frames_are_logged_and_the_next_one_is_read(insim, tmp_path):
    log = tmp_path / "sim.log"
    sim = insim("unix", log_path=str(log))
    c = Client.connect(sim.wire)
    try:
        c.write(bytes.fromhex("03 B2 81 02 CD 00" "05 41 00"))
        c.send(b"B")
        assert sim.wait_for(0x42) == b"B"
    finally:
        c.close()
    lines = log.read_text().splitlines()
    assert lines[1:4] == ["bad 03b28102cd cobs: checksum mismatch",
                          "bad 0541 cobs: code byte points past end of payload", "msg 42"]


def test_without_checksums_both_sides_frame_plainly(insim):
    sim = insim("tcp", checksums=False, board=bs.Board(label=b"p=1,x=y"))
    c = Client.connect(sim.wire, checksums=False)
    try:
        c.write(bytes.fromhex("00 03 B2 81 01 00"))
        sim.wait_hello()
        assert c.call(method="get-label", serial=9).data == b"p=1,x=y"
    finally:
        c.close()


def test_python_api_sends_and_waits_in_order(insim):
    sim = insim("pty")
    c = Client.connect(sim.wire)
    try:
        c.hello()
        c.send(bytes([bs.T_WALLTIME]) + bytes(4))
        sim.wait_hello()
        assert sim.wait_for(bs.T_WALLTIME) == bytes([bs.T_WALLTIME]) + bytes(4)
        with pytest.raises(bs.Timeout):
            sim.wait_for(bs.T_WALLTIME, timeout=0.2)     # each message is taken once
        sim.send_putchar("ok")
        sim.send_shutdown(1)
        assert c.recv() == b"\xc1ok"
        assert c.recv() == b"\xff\x01"
    finally:
        c.close()


@pytest.mark.parametrize("enter", [0x0D, 0x0A])  # a line feed (the web page's Enter) ends a line as CR does
def test_demo_guest_greets_echoes_and_prompts(insim, enter):
    sim = insim("tcp", demo=True)
    c = Client.connect(sim.wire)
    try:
        c.hello()
        putchar = lambda m: m[0] == bs.C_PUTCHAR  # noqa: E731  (screen write notices come between)
        assert c.recv(putchar) == b"\xc1" + (bs.DEMO_BANNER + bs.DEMO_PROMPT).encode()
        for key in b"ok" + bytes([enter]):
            c.send(bytes([key]))
        c.send(b"\x80")                                    # an arrow key: nothing to echo
        assert [c.recv(putchar) for _ in range(3)] == [b"\xc1o", b"\xc1k", b"\xc1\r\n" + bs.DEMO_PROMPT.encode()]
        assert c.call(method="type", serial=1, data=b"x").status == 0
        assert c.recv(lambda m: m[0] == bs.C_PUTCHAR) == b"\xc1x"
    finally:
        c.close()


@pytest.mark.parametrize("transport", ["tcp", "unix", "pty"])
def test_disconnect_ends_the_hosts_stream(insim, transport):
    sim = insim(transport)
    c = Client.connect(sim.wire)
    try:
        c.hello()
        sim.wait_hello()
        sim.send_putchar("bye")
        assert c.recv() == b"\xc1bye"
        sim.disconnect()
        assert c.read_until_eof() == b""
    finally:
        c.close()
    with pytest.raises(bs.Timeout):
        sim.send_putchar("gone", timeout=0.2)
