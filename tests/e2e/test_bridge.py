"""The web console's bridge to board verbs (/pico_rpc) of the real binary against the simulated board."""
import re
import subprocess
import time
import urllib.error
import urllib.parse
import urllib.request

import pytest

import boardsim as bs
from framework import PC_DIR, scaled, start_cordel, wait_unechoed, wait_until

STARTED = re.compile(rb'Internal web server started at "127\.0\.0\.1:0" \(http://localhost:(\d+)/')
MISSING_VERB = (b"Missing 'method' or 'cmd' parameter (allowed: ping, restart, inject, type, get-text, get-ram, "
                b"exit)\n")


def wait_link_active(port):
    """Waits until the bridge has the board's link: the hello goes out before the session takes the link up."""
    def status():
        try:
            with urllib.request.urlopen(f"http://localhost:{port}/pico_rpc", timeout=scaled(5)) as r:
                return r.status
        except urllib.error.HTTPError as e:
            return e.code
    wait_until(lambda: status() != 503, 10, "the bridge to have the board's link")


class Bridge:
    """cordel with its web console on a loopback port; the board's verb requests as it received them."""

    def __init__(self, cordel_bin, sim):
        self.sim = sim
        self.proc = start_cordel(cordel_bin, "-n", "-pc", PC_DIR, "-bind", "127.0.0.1:0", "-wire", sim.wire)
        m = STARTED.search(self.proc.wait_output(b"Internal web server started at "))
        self.port = int(m.group(1))
        self.base = f"http://localhost:{self.port}"

    def call(self, path, body=None, content_type=None):
        """(status, content type, body) of a GET, or of a POST when body is given."""
        req = urllib.request.Request(self.base + path, data=body)
        if content_type:
            req.add_header("Content-Type", content_type)
        try:
            with urllib.request.urlopen(req, timeout=15) as r:
                return r.status, r.headers["Content-Type"], r.read()
        except urllib.error.HTTPError as e:
            return e.code, e.headers["Content-Type"], e.read()

    def wait_active(self):
        wait_link_active(self.port)

    def requests(self, method):
        """The board-verb requests of this method the board has received so far."""
        out = []
        for msg in self.sim.messages():
            if msg[0] == bs.T_PICO_RPC:
                req = bs.decode_rpc_request(msg[1:])
                if req.method == method:
                    out.append(req)
        return out

    def last(self, method):
        got = self.requests(method)
        assert got, f"the board never got {method!r}"
        return got[-1]


@pytest.fixture
def board(insim):
    sim = insim("tcp", board=bs.Board(label=b"p=1,b=vexa,v=42m,id=7,name=lab"))
    return sim


@pytest.fixture
def bridge(cordel_bin, board):
    b = Bridge(cordel_bin, board)
    board.wait_hello()
    b.proc.wait_log("SyncInitialRamFromPico: synced")  # start-up's own board calls are done
    yield b
    b.proc.stop(stderr=None)


def q(**params):
    return "?" + urllib.parse.urlencode(params)


def test_the_verb_comes_from_method_cmd_or_the_path(bridge):
    assert bridge.call("/pico_rpc") == (400, "text/plain; charset=utf-8", MISSING_VERB)
    assert bridge.call("/pico_rpc/") == (400, "text/plain; charset=utf-8", MISSING_VERB)
    assert bridge.call("/pico_rpc/ping") == (200, "text/plain", b"OK (value=42)\n")
    assert bridge.call("/pico_rpc/restart" + q(method="ping"))[2] == b"OK (value=42)\n"  # method first
    assert bridge.call("/pico_rpc" + q(cmd="ping", value="3"))[2] == b"OK (value=3)\n"
    # cmd=inject alone names the verb and is also the Tcl text.
    bridge.sim.board.inject_data = b"done"
    assert bridge.call("/pico_rpc" + q(cmd="inject")) == (200, "text/plain", b"done\n")
    assert bridge.last("inject").data == b"inject"


@pytest.mark.parametrize("query,sent,answer", [
    ("", "2a000000", b"OK (value=42)\n"),
    ("?value=7", "07000000", b"OK (value=7)\n"),
    ("?value=x", "2a000000", b"OK (value=42)\n"),
    ("?value=4294967295", "ffffffff", b"OK (value=4294967295)\n"),
    ("?value=4294967296", "2a000000", b"OK (value=42)\n"),  # beyond 32 bits
    ("?value=-1", "2a000000", b"OK (value=42)\n"),
])
def test_ping_sends_its_value_little_endian(bridge, query, sent, answer):
    assert bridge.call("/pico_rpc/ping" + query) == (200, "text/plain", answer)
    assert bridge.last("ping").data.hex() == sent


def test_restart_sends_its_mode_big_endian(bridge):
    for query, sent, mode in [("?mode=27", "0000001b", 27), ("", "00000000", 0), ("?bootmode=5", "00000005", 5),
                              ("?mode=2&bootmode=5", "00000002", 2), ("?mode=x", "00000000", 0)]:
        assert bridge.call("/pico_rpc/restart" + query) == (200, "text/plain",
                                                            f"OK (restarted into mode {mode})\n".encode()), query
        assert bridge.last("restart").data.hex() == sent, query


def test_type_unescapes_its_text_and_sends_the_ticks(bridge):
    cases = [
        (q(text="RUN\\r"), b"RUN\r", 5, 5, b"OK (queued 4 chars at 5.00 cps, 5 down / 5 up ticks)\n"),
        (q(text="RUN\\r", cps="0"), b"RUN\r", 5, 5, b"OK (queued 4 chars at 5.00 cps, 5 down / 5 up ticks)\n"),
        (q(data="a\\tb\\nc", cps="abc"), b"a\tb\nc", 5, 5,
         b"OK (queued 5 chars at 5.00 cps, 5 down / 5 up ticks)\n"),
        (q(text="X", cps="20"), b"X", 1, 2, b"OK (queued 1 chars at 20.00 cps, 1 down / 2 up ticks)\n"),
        (q(text="X", data="Y", cps="-3"), b"X", 5, 5, b"OK (queued 1 chars at 5.00 cps, 5 down / 5 up ticks)\n"),
        (q(text="X", cps="inf"), b"X", 1, 1, b"OK (queued 1 chars at +Inf cps, 1 down / 1 up ticks)\n"),
        (q(text="X", cps="1e999"), b"X", 5, 5, b"OK (queued 1 chars at 5.00 cps, 5 down / 5 up ticks)\n"),
        (q(text="X", cps="nan"), b"X", 5, 5, b"OK (queued 1 chars at 5.00 cps, 5 down / 5 up ticks)\n"),
    ]
    for query, data, down, up, answer in cases:
        assert bridge.call("/pico_rpc/type" + query) == (200, "text/plain", answer), query
        req = bridge.last("type")
        assert (req.data, req.length, req.flags) == (data, down, up), query
    assert bridge.call("/pico_rpc/type") == (400, "text/plain; charset=utf-8", b"Missing text to type\n")


def test_texts_come_from_the_form_then_from_a_body_that_is_not_a_form(bridge):
    # A form-encoded body is values, never the text itself; its values come before the query's.
    form = "application/x-www-form-urlencoded"
    assert bridge.call("/pico_rpc/type", b"text=FORM", form)[0] == 200
    assert bridge.last("type").data == b"FORM"
    assert bridge.call("/pico_rpc/type?text=QUERY", b"text=FORM", form)[0] == 200
    assert bridge.last("type").data == b"FORM"
    assert bridge.call("/pico_rpc/type", b"other=1", form)[0] == 400
    # Any other body is the fallback text.
    assert bridge.call("/pico_rpc/type", b"RAW\\r", "text/plain")[0] == 200
    assert bridge.last("type").data == b"RAW\r"
    assert bridge.call("/pico_rpc/type?text=Q", b"RAW", "text/plain")[0] == 200
    assert bridge.last("type").data == b"Q"
    assert bridge.call("/pico_rpc/inject", b"  puts hi \n", "text/plain")[0] == 200
    assert bridge.last("inject").data == b"puts hi"


def key_messages_since(sim, count, start):
    """The next count one-byte messages after event index start, with their arrival times."""
    deadline = time.monotonic() + scaled(5)
    while True:
        keys = [e for e in sim.events[start:] if e.kind == "msg" and len(e.data) == 1]
        if len(keys) >= count or time.monotonic() > deadline:
            return keys
        time.sleep(0.02)


@pytest.mark.serial  # measures the pace of the keys
def test_keys_go_one_message_per_byte_at_the_pace_asked(bridge):
    start = len(bridge.sim.events)
    assert bridge.call("/pico_rpc/keys" + q(text="AB", cps="10")) == (200, "text/plain", b"OK (sent 2 keys)\n")
    keys = key_messages_since(bridge.sim, 2, start)
    assert [k.data for k in keys] == [b"A", b"B"]
    assert 0.05 <= keys[1].at - keys[0].at <= 0.6

    start = len(bridge.sim.events)
    # The arrow and page codes are keys too; the escapes are undone first.
    assert bridge.call("/pico_rpc/key?text=%80%85x\\r")[2] == b"OK (sent 4 keys)\n"
    assert [k.data for k in key_messages_since(bridge.sim, 4, start)] == [b"\x80", b"\x85", b"x", b"\r"]
    assert bridge.call("/pico_rpc/keys")[2] == b"OK (sent 0 keys)\n"


@pytest.mark.parametrize("text,bad", [("A%B7", "b7"), ("%86", "86"), ("ok%00", "00"), ("%FF", "ff")])
def test_keys_refuse_a_text_with_a_byte_that_is_no_key_code(bridge, text, bad):
    start = len(bridge.sim.events)
    assert bridge.call(f"/pico_rpc/keys?text={text}") == (400, "text/plain; charset=utf-8",
                                                         f"Bad key byte ${bad}\n".encode())
    time.sleep(0.1)
    assert [e for e in bridge.sim.events[start:] if e.kind == "msg" and e.data[0] != bs.T_PICO_RPC] == []


def hexdump_lines(data):
    out = subprocess.run(["hexdump", "-C", "-v"], input=data, capture_output=True, check=True,
                         env={"LC_ALL": "C"}).stdout
    return out[:out.rstrip(b"\n").rfind(b"\n") + 1]  # without the closing offset line


def test_get_ram_answers_bytes_or_the_canonical_hex_dump(bridge):
    ram = bridge.sim.board.ram
    ram[0x3000:0x3100] = bytes(range(256))
    ram[0x3100:0x3130] = b"A" * 48  # repeated lines are printed in full
    ram[0x3130:0x3135] = b"tail\n"
    assert bridge.call("/pico_rpc/get-ram?addr=$3000&size=0") == (200, "application/octet-stream", b"")
    assert bridge.call("/pico_rpc/get-ram?addr=0x3000&size=16") == (200, "application/octet-stream",
                                                                      bytes(range(16)))
    assert bridge.call("/pico_rpc/get-ram?addr=12288&size=16&format=HEX")[2] == bytes(range(16))
    status, ctype, body = bridge.call("/pico_rpc/get-ram?addr=$3000&size=309&format=hex")
    assert (status, ctype) == (200, "text/plain")
    assert body == hexdump_lines(bytes(ram[0x3000:0x3135]))
    assert bridge.call("/pico_rpc/get-ram?addr=$3000&format=hex&size=0")[2] == b""
    whole = bridge.call("/pico_rpc/get-ram")[2]  # 64K from 0
    assert whole == bytes(ram)
    # At most 16 MiB; the board sends nothing past the end of its RAM.
    assert bridge.call("/pico_rpc/get-ram?addr=$FFF0&size=0x1000000")[2] == bytes(ram[0xFFF0:])
    assert bridge.call("/pico_rpc/get-ram?size=0x1000001") == (400, "text/plain; charset=utf-8", b"Bad size\n")
    assert bridge.call("/pico_rpc/get-ram?size=0xFFFFFFFF")[0] == 400


def test_get_text_decodes_the_screen_through_the_vdg_characters(bridge):
    ram = bridge.sim.board.ram
    screen = bytearray([0x60] * 512)  # blanks in normal video
    screen[0:5] = bytes([0x08, 0x05, 0x0C, 0x0C, 0x0F])  # HELLO in inverse video
    screen[32:34] = bytes([0x8F, 0x80])  # semigraphics: lit, dark
    ram[0x400:0x600] = screen
    status, ctype, body = bridge.call("/pico_rpc/get-text")
    assert (status, ctype) == (200, "text/plain")
    lines = body.split(b"\n")
    assert len(lines) == 17 and lines[16] == b"" and all(len(l) == 32 for l in lines[:16])
    assert lines[0] == b"HELLO" + b" " * 27 and lines[1] == b"# " + b" " * 30
    assert bridge.last("get-ram").offset + bridge.last("get-ram").length == 0x600
    assert bridge.call("/pico_rpc/get-text?width=0&height=x")[2] == body
    assert bridge.call("/pico_rpc/get-text?addr=$400&width=4&height=2")[2] == b"HELL\nO   \n"
    ram[0xFFFC:] = b"ABCD"
    assert bridge.call("/pico_rpc/get-text?addr=0xFFFC&width=6&height=2")[2] == b"ABCD  \n      \n"
    for query in ("?width=257", "?height=300"):
        assert bridge.call("/pico_rpc/get-text" + query) == (400, "text/plain; charset=utf-8", b"Bad size\n")


def test_inject_answers_the_commands_output(bridge):
    board = bridge.sim.board
    cases = [
        (0, b"hello", q(cmd="inject", tcl="ignored"), 200, b"hello\n"),  # cmd is the text when it is there
        (0, b"two\n", q(method="inject", tcl="  puts two "), 200, b"two\n"),
        (0, b"", q(method="inject", tcl="x"), 200, b"\n"),
        (9, b"bye", q(method="inject", tcl="exit"), 200, b"bye\n"),  # left the Tcl prompt: success
        (3, b"boom", q(method="inject", tcl="x"), 400, b"Inject error (status 3): boom\n"),
        (0, b"", q(method="inject", tcl="  "), 400, b"Missing Tcl command to inject\n"),
    ]
    for status, data, query, code, answer in cases:
        board.inject_status, board.inject_data = status, data
        assert bridge.call("/pico_rpc" + query)[::2] == (code, answer), query
    assert [r.data for r in bridge.requests("inject")] == [b"inject", b"puts two", b"x", b"exit", b"x"]


def test_other_verbs_pass_through_whatever_the_board_answers(bridge):
    assert bridge.call("/pico_rpc/get-label") == (200, "application/octet-stream", b"p=1,b=vexa,v=42m,id=7,name=lab")
    # The board refuses an unknown verb: still 200, with the reply's (empty) data.
    assert bridge.call("/pico_rpc/frobnicate?data=xyz") == (200, "application/octet-stream", b"")
    assert bridge.last("frobnicate").data == b"xyz"
    assert bridge.call("/pico_rpc/set-label", b"p=1,b=new", "application/octet-stream")[2] == b"p=1,b=new"
    assert bridge.sim.board.label == b"p=1,b=new"


def test_failures_the_board_reports(cordel_bin, insim):
    board = bs.Board(refuse={"ping": (3, "busy"), "restart": (4, "no"), "get-ram": (5, "locked")}, type_status=2,
                     type_message="full")
    sim = insim("tcp", board=board)
    b = Bridge(cordel_bin, sim)
    try:
        sim.wait_hello()
        b.wait_active()
        assert b.call("/pico_rpc/ping")[::2] == (500, b"Ping error: status=3 message=busy\n")
        assert b.call("/pico_rpc/restart")[::2] == (500, b"Restart error: status=4 message=no\n")
        assert b.call("/pico_rpc/type?text=A")[::2] == (500, b"Type error: status=2 message=full\n")
        # A RAM read reports any failure as 504, with the offset of the chunk that failed.
        assert b.call("/pico_rpc/get-ram?addr=$1234")[::2] == (
            504, b"Get-ram failed: FAIL at offset 0x1234: status=5 locked\n")
        assert b.call("/pico_rpc/get-text")[::2] == (504, b"Get-text failed: FAIL at offset 0x0400: status=5 locked\n")
    finally:
        b.proc.stop(stderr=None)


def test_a_board_that_never_answers_gives_504(cordel_bin, insim):
    sim = insim("tcp", board=bs.Board(no_reply={"ping"}))
    b = Bridge(cordel_bin, sim)
    try:
        sim.wait_hello()
        b.wait_active()
        status, _, body = b.call("/pico_rpc/ping")
        assert status == 504
        assert re.fullmatch(rb"Ping failed: RodeROV timeout: method=ping serial=\d+\n", body), body
    finally:
        b.proc.stop(stderr=None)


def test_shutdown_ends_the_console_with_status_0_and_the_terminal_restored(cordel_bin, insim, tmp_path):
    pexpect = pytest.importorskip("pexpect")
    sim = insim("tcp")
    script = (f"stty -g > {tmp_path}/before; {cordel_bin} -pc /tmp -bind 127.0.0.1:0 -wire {sim.wire}; "
              f"echo status=$?; stty -g > {tmp_path}/after")
    child = pexpect.spawn("/bin/sh", ["-c", script], timeout=10)
    try:
        child.expect(rb'Internal web server started at "127\.0\.0\.1:0" \(http://localhost:(\d+)/')
        port = int(child.match.group(1))
        sim.wait_hello()
        wait_unechoed(child)  # the keyboard has switched the terminal
        wait_link_active(port)
        with urllib.request.urlopen(f"http://localhost:{port}/pico_rpc/shutdown", timeout=5) as r:
            assert r.read() == b"OK (cordel shutting down)\n"
        child.expect("status=0")
        child.expect(pexpect.EOF)
    finally:
        child.close(force=True)
    assert (tmp_path / "before").read_text() == (tmp_path / "after").read_text()


@pytest.mark.parametrize("verb", ["exit", "kill"])
def test_exit_and_kill_end_the_console_too(cordel_bin, board, verb):
    b = Bridge(cordel_bin, board)
    board.wait_hello()
    b.wait_active()
    assert b.call(f"/pico_rpc?method={verb}")[::2] == (200, b"OK (cordel shutting down)\n")
    assert b.proc.wait(5) == 0
