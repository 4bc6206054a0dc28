"""The adapter's network units against a loopback HTTP server and loopback listeners of the test's own, through the
real binary: large JSON documents, the log of what a peer hands over, ports, request bodies, the memory of closed
units and credentials in URLs."""
import base64
import contextlib
import http.server
import select
import socket
import subprocess
import threading
import time

import pytest

from boardsim.gloamer import read_gloamer, send_gloamer
from framework import BASE_FLAGS, PYTHON, CordelProcess, scaled, wait_until
from test_gloamer import LOOPBACK_ENV, padded, seed, start
from test_gloamer_hostile import memory_kb, shut_down, tnfs_session
from test_gloamer_tnfs import tnfs_peer

CAP = 4 << 20  # what a unit holds of a response, and now of a request body


class Web:
    """A loopback HTTP server: GET answers the document put under its path and records the path and headers it
    got, POST records the body it got."""

    def __init__(self):
        self.docs = {}
        self.got = []
        self.posted = []
        web = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *a):
                pass

            def answer(self, body):
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def do_GET(self):
                web.got.append((self.path, dict(self.headers)))
                self.answer(web.docs.get(self.path, b"{}"))

            def do_POST(self):
                n = int(self.headers.get("Content-Length") or 0)
                web.posted.append(self.rfile.read(n))
                self.answer(b"posted")

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def url(self, path):
        return f"http://127.0.0.1:{self.httpd.server_address[1]}{path}"


@pytest.fixture
def web():
    w = Web()
    yield w
    w.httpd.shutdown()
    w.httpd.server_close()


def net(sim, unit, cmd, aux1=0, aux2=0, args=b""):
    send_gloamer(sim, bytes([0xE3, unit, cmd, aux1, aux2]) + bytes(args))


def net_status(sim, unit, timeout=5.0):
    net(sim, unit, 0x02)
    return read_gloamer(sim, 1, timeout=scaled(timeout))[0]


def open_unit(sim, unit, spec, mode=12, trans=0):
    net(sim, unit, 0x4F, mode, trans, padded(spec, 256))
    return net_status(sim, unit)


def parse(sim, unit, url, timeout=5.0):
    """Opens url on the unit, turns the JSON parser on and parses what it fetched; the parse's status."""
    assert open_unit(sim, unit, url) == 1
    net(sim, unit, 0xFC, 1)
    net(sim, unit, 0x50)
    return net_status(sim, unit, timeout)


def query(sim, unit, path, n=16):
    """The first n bytes of a query's result (zero-padded)."""
    net(sim, unit, 0x51, 0, 0, padded(path, 256))
    net(sim, unit, 0x52, n >> 8, n & 0xFF)
    net(sim, unit, 0x01, n >> 8, n & 0xFF)
    return read_gloamer(sim, n)


def write(sim, unit, data):
    net(sim, unit, 0x57, len(data) >> 8, len(data) & 0xFF, data)
    return net_status(sim, unit)


def unit_status(sim, unit, timeout=5.0):
    """The 4 bytes of 0x53: bytes waiting (2), connected, error."""
    net(sim, unit, 0x53)
    net(sim, unit, 0x01, 0, 4)
    return read_gloamer(sim, 4, timeout=scaled(timeout))


def ready(sim, unit, timeout):
    net(sim, unit, 0x00)
    return read_gloamer(sim, 1, timeout=timeout)


@pytest.mark.serial  # measures how soon another unit is answered
def test_an_object_of_80000_keys_parses_while_another_unit_waits(cordel_bin, insim, tmp_path, web):
    keys = ",".join(f'"k{k:06d}":{k}' for k in range(80000))
    web.docs["/keys"] = ('{' + keys + ',"k000123":"again","last":"found"}').encode()
    state = tmp_path / "state"
    seed(state)
    sim = insim("tcp")
    c = start(cordel_bin, sim, state)
    assert open_unit(sim, 1, web.url("/keys")) == 1
    net(sim, 1, 0xFC, 1)
    net(sim, 1, 0x53)  # fetches the body, so what follows times the parse alone
    assert net_status(sim, 1) == 1

    net(sim, 1, 0x50)
    t0 = time.monotonic()
    assert ready(sim, 2, timeout=scaled(10)) == b"\x01"
    elapsed = time.monotonic() - t0
    assert elapsed < scaled(1), f"unit 2 was answered {elapsed:.1f} s after the parse began"
    assert net_status(sim, 1) == 1
    assert query(sim, 1, "k079999") == padded("79999\n", 16)
    assert query(sim, 1, "K000123") == padded("again\n", 16), "a repeated key: the last value wins"
    assert query(sim, 1, "last") == padded("found\n", 16)
    shut_down(c, sim)


def test_logged_query_results_stay_small(cordel_bin, insim, tmp_path, web):
    web.docs["/big"] = b'{"s":"' + b"\x7f" * 4_000_000 + b'"}'
    state = tmp_path / "state"
    seed(state)
    sim = insim("tcp")
    c = start(cordel_bin, sim, state)
    assert parse(sim, 1, web.url("/big"), timeout=30) == 1
    before = len(c.stderr)
    for _ in range(5):
        assert query(sim, 1, "s", 4) == b"\x7f" * 4
        assert net_status(sim, 1) == 1
    want = '[gloamer] NET[1] JSON query "s" -> "' + "\\x7f" * 256 + '\u2026 (4000000 bytes)"'
    wait_until(lambda: c.stderr[before:].decode().splitlines().count(want) == 5, what="five cut query lines",
               seen=lambda: c.stderr[before:][:2000])
    grown = len(c.stderr) - before
    assert grown < 16 << 10, f"five queries wrote {grown} bytes of log"
    shut_down(c, sim)


@contextlib.contextmanager
def listener():
    """A loopback TCP port that is listened on and never accepted from: a finished dial leaves a connection there."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    s.listen(4)
    try:
        yield s
    finally:
        s.close()


def test_a_tcp_port_past_65535_is_refused(cordel_bin, insim, tmp_path):
    state = tmp_path / "state"
    seed(state)
    sim = insim("tcp")
    c = start(cordel_bin, sim, state)
    with listener() as s:
        spec = f"N1:tcp://127.0.0.1:{s.getsockname()[1] + 65536}"
        assert open_unit(sim, 1, spec) == 165
        c.wait_log(f'[gloamer] NET[1] OPEN invalid spec "{spec}": tcp spec has an invalid port in "{spec}"')
        assert select.select([s], [], [], 0)[0] == [], "something connected to the port it wraps to"
        net(sim, 1, 0x53)
        net(sim, 1, 0x01)
        assert read_gloamer(sim, 4) == bytes([0, 0, 0, 128]), "the unit stays closed"
    shut_down(c, sim)


def test_a_tnfs_host_with_a_port_past_65535_is_refused(cordel_bin, insim, tmp_path):
    with tnfs_peer(tmp_path) as port:
        c, sim = tnfs_session(cordel_bin, insim, tmp_path, port + 65536, mount_status=144)
        c.wait_log(f'[gloamer] FUJI MountHost[1] error: tnfs address "127.0.0.1:{port + 65536}": invalid port')
        log = tmp_path / "tnfs.log"
        assert not log.exists() or log.read_text() == "", "the peer on the port it wraps to was asked"
        shut_down(c, sim)


def test_a_post_body_is_capped(cordel_bin, insim, tmp_path, web):
    state = tmp_path / "state"
    seed(state)
    sim = insim("tcp")
    c = start(cordel_bin, sim, state)
    assert open_unit(sim, 1, web.url("/form"), mode=13) == 1
    chunk = bytes(range(256)) * 255 + bytes(range(255))  # 65535 bytes
    sent = 0
    while sent + len(chunk) <= CAP:
        assert write(sim, 1, chunk) == 1, f"after {sent} bytes"
        sent += len(chunk)
    assert write(sim, 1, chunk[:CAP - sent]) == 1, "up to the cap itself"
    assert write(sim, 1, b"x") == 144
    assert write(sim, 1, chunk) == 144

    net(sim, 1, 0x52, 0, 16)
    net(sim, 1, 0x01, 0, 6)
    assert read_gloamer(sim, 6, timeout=scaled(20)) == b"posted"
    # The request's own line comes after whatever the refused writes logged.
    c.wait_log(f"[gloamer] HTTP {web.url('/form')} -> 200 (6 bytes)")
    refused = f"[gloamer] NET[1] POST body past {CAP} bytes: write refused"
    assert c.stderr.decode().splitlines().count(refused) == 1, "one line for the writes past the cap"
    wait_until(lambda: web.posted, what="the request at the server")
    body = web.posted[0]
    assert len(body) == CAP
    assert body[:len(chunk)] == chunk and body[-(CAP - sent):] == chunk[:CAP - sent]
    assert c.running()
    shut_down(c, sim)


def grown_mb(c, before_kb):
    """How far the process's peak memory has risen above before_kb."""
    return (memory_kb(c.proc.pid, "VmHWM") - before_kb) / 1024


@pytest.mark.serial  # measures the process's memory
def test_closed_units_give_back_their_fetched_bodies(cordel_bin, insim, tmp_path, web):
    web.docs["/lines"] = b"\n" * CAP  # 8 MiB once every LF is CR LF
    state = tmp_path / "state"
    seed(state)
    sim = insim("tcp")
    c = start(cordel_bin, sim, state)

    def use(unit):
        assert open_unit(sim, unit, web.url("/lines"), trans=3) == 1
        assert unit_status(sim, unit, timeout=30) == bytes([0xFF, 0xFF, 1, 1]), f"unit {unit}"  # fetches the body
        net(sim, unit, 0x52, 0, 4)
        net(sim, unit, 0x01)
        assert read_gloamer(sim, 4) == b"\r\n\r\n"
        net(sim, unit, 0x43)
        assert net_status(sim, unit) == 1

    use(1)  # the allocator's own first growth
    before = memory_kb(c.proc.pid, "VmRSS")
    for unit in range(2, 50):
        use(unit)
    c.wait_log(f"[gloamer] HTTP {web.url('/lines')} -> 200 ({2 * CAP} bytes)")
    # Each of these units held 8 MiB while it was open: 48 of them kept would be 400 MB. What stays is one fetch's
    # working room (about 30 MB).
    assert grown_mb(c, before) < 64, f"cordel grew by {grown_mb(c, before):.0f} MB"
    shut_down(c, sim)


@pytest.mark.serial  # measures the process's memory
def test_closed_units_give_back_their_request_bodies(cordel_bin, insim, tmp_path, web):
    state = tmp_path / "state"
    seed(state)
    sim = insim("tcp")
    c = start(cordel_bin, sim, state)
    chunk = bytes(range(256)) * 255 + bytes(range(255))  # 65535 bytes

    def use(unit):
        assert open_unit(sim, unit, web.url("/form"), mode=13) == 1
        for k in range(CAP // len(chunk)):
            assert write(sim, unit, chunk) == 1, f"unit {unit}, write {k}"
        net(sim, unit, 0x43)
        assert net_status(sim, unit) == 1

    use(1)
    before = memory_kb(c.proc.pid, "VmRSS")
    for unit in range(2, 10):
        use(unit)
    # Eight request bodies of 4 MiB each, kept, would be 32 MiB; one open unit's is about 7 MB at its peak.
    assert grown_mb(c, before) < 16, f"cordel grew by {grown_mb(c, before):.0f} MB"
    assert web.posted == [], "closed before anything was sent"
    shut_down(c, sim)


def fetch_with_login(sim, c, web, unit, spec, path, login, shown):
    """Fetches the document "here" under path on the unit by spec: the server gets the login, and the log shows the
    URL as shown."""
    web.docs[path] = b"here"
    assert open_unit(sim, unit, spec) == 1
    net(sim, unit, 0x52, 0, 16)
    net(sim, unit, 0x01, 0, 4)
    assert read_gloamer(sim, 4, timeout=scaled(20)) == b"here"
    got, headers = web.got[-1]
    assert got == path
    assert headers["Authorization"] == "Basic " + base64.b64encode(login).decode()
    c.wait_log(f"[gloamer] NET[{unit}] OPEN GET {shown} (mode=0x0C trans=0x00)")
    c.wait_log(f"[gloamer] HTTP GET {shown}")
    c.wait_log(f"[gloamer] HTTP {shown} -> 200 (4 bytes)")


def test_a_login_in_a_url_is_sent_as_libcurl_reads_it_and_its_password_never_logged(cordel_bin, insim, tmp_path,
                                                                                      web):
    port = web.httpd.server_address[1]
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        closed_port = s.getsockname()[1]  # nothing listens there once s is closed
    state = tmp_path / "state"
    seed(state)
    sim = insim("tcp")
    c = start(cordel_bin, sim, state)
    # The login and password keep their case.
    fetch_with_login(sim, c, web, 1, f"N1:HTTP://Bob:S3CreT@LocalHost:{port}/Some/Path", "/Some/Path", b"Bob:S3CreT",
                     f"http://Bob:***@localhost:{port}/Some/Path")
    # libcurl takes one to three slashes after the scheme: the login after three is the one it sends.
    fetch_with_login(sim, c, web, 4, f"N:http:///alice:secret@127.0.0.1:{port}/p", "/p", b"alice:secret",
                     f"http:///alice:***@127.0.0.1:{port}/p")

    # The lines of a failed request and of a refused device spec hide the password as well.
    assert open_unit(sim, 2, f"N2:http://Bob:S3CreT@127.0.0.1:{closed_port}/x") == 1
    net(sim, 2, 0x52, 0, 16)
    assert net_status(sim, 2, timeout=20) == 144
    c.wait_log(f"[gloamer] HTTP error on http://Bob:***@127.0.0.1:{closed_port}/x: ")
    assert open_unit(sim, 3, "N3:http://Bob:S3CreT@ho st/") == 165
    c.wait_log('[gloamer] NET[3] OPEN invalid spec "N3:http://Bob:***@ho st/": parse "http://Bob:***@ho st/": ')
    # Without its scheme the leading word is the login's name, as libcurl reads it.
    assert open_unit(sim, 5, f"N5:alice:secret@127.0.0.1:{port}/x?mail=a@b.c") == 165
    assert c.wait_log("[gloamer] NET[5] OPEN invalid spec ").count("alice:***@b.c") == 2
    assert b"s3cret" not in c.stderr.lower() and b"secret" not in c.stderr
    shut_down(c, sim)


def test_a_url_without_a_login_is_logged_as_written_whatever_at_sign_follows_its_port(cordel_bin, insim, tmp_path,
                                                                                      web):
    port = web.httpd.server_address[1]
    paths = ["/@alice", "/users/@me?x=1", "/p?mail=a@b.c"]
    for path in paths:
        web.docs[path] = b"ok"
    state = tmp_path / "state"
    seed(state)
    sim = insim("tcp")
    c = start(cordel_bin, sim, state)
    for unit, path in enumerate(paths, 1):
        url = f"http://localhost:{port}{path}"
        assert open_unit(sim, unit, f"N{unit}:{url}") == 1
        net(sim, unit, 0x52, 0, 16)
        net(sim, unit, 0x01, 0, 2)
        assert read_gloamer(sim, 2, timeout=scaled(20)) == b"ok"
        c.wait_log(f"[gloamer] NET[{unit}] OPEN GET {url} (mode=0x0C trans=0x00)")
        c.wait_log(f"[gloamer] HTTP {url} -> 200 (2 bytes)")
    assert [p for p, _ in web.got] == paths
    # Beside them a login's password, and an authority that is no host and port, stay hidden.
    assert open_unit(sim, 4, f"N4:http://Bob:S3cr3t@localhost:{port}/@alice") == 1
    c.wait_log("[gloamer] NET[4] OPEN GET http://Bob:***@")
    assert open_unit(sim, 5, "N5:tcp://Bob:Pa/S3cr3t@127.0.0.1:no!") == 165
    assert c.wait_log("[gloamer] NET[5] OPEN invalid spec ").count("Bob:***@127.0.0.1:no!") == 2
    shut_down(c, sim)
    assert b"s3cr3t" not in c.stderr.lower()


def open_bytes(sim, unit, spec, mode=12):
    net(sim, unit, 0x4F, mode, 0, spec + bytes(256 - len(spec)))
    return net_status(sim, unit)


def test_a_guests_specs_and_paths_reach_the_log_escaped(cordel_bin, insim, tmp_path, web):
    state = tmp_path / "state"
    seed(state)
    sim = insim("tcp")
    c = start(cordel_bin, sim, state)
    # ESC [31m colours, BEL rings, 0x9B raw and as UTF-8 starts a CSI. The second ':' ends the dial before any
    # name is looked up.
    assert open_bytes(sim, 2, b"N2:tcp://\x1b[31mRED\x07\x9b\xc2\x9b:x:80") == 144
    target = "\\x1b[31mRED\\x07\\x9b\\xc2\\x9b:x:80"
    c.wait_log(f"[gloamer] NET[2] OPEN TCP {target}")
    assert c.wait_log("[gloamer] NET[2] TCP dial error ").count(target) == 3

    assert open_bytes(sim, 1, f"N1:{web.url('/caf')}".encode() + "\u00e9".encode() + b"\x9b\xc2\x9b") == 1
    net(sim, 1, 0x52, 0, 2)
    net(sim, 1, 0x01, 0, 2)
    assert read_gloamer(sim, 2, timeout=scaled(20)) == b"{}"
    shown = web.url("/caf\u00e9\\x9b\\xc2\\x9b")
    c.wait_log(f"[gloamer] NET[1] OPEN GET {shown} (mode=0x0C trans=0x00)")
    c.wait_log(f"[gloamer] HTTP GET {shown}")
    c.wait_log(f"[gloamer] HTTP {shown} -> 200 (2 bytes)")
    shut_down(c, sim)
    for b in (b"\x1b", b"\x07", b"\x9b"):
        assert b not in c.stderr


@pytest.mark.parametrize("cut", ["#", "/", "?"])
def test_a_password_that_cuts_its_url_short_stays_hidden(cordel_bin, insim, tmp_path, cut):
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]  # nothing is dialed: a second ':' stops each spec first
    state = tmp_path / "state"
    seed(state)
    sim = insim("tcp")
    c = start(cordel_bin, sim, state)
    assert open_unit(sim, 1, f"N1:http://Bob:Pa{cut}S3cr3t@127.0.0.1:{port}/x") == 165
    assert c.wait_log("[gloamer] NET[1] OPEN invalid spec ").count(f":***@127.0.0.1:{port}/x") == 2
    assert open_unit(sim, 2, f"N2:tcp://Bob:Pa{cut}S3cr3t@127.0.0.1:{port}") == 144
    c.wait_log(f"[gloamer] NET[2] OPEN TCP Bob:***@127.0.0.1:{port}")
    assert c.wait_log("[gloamer] NET[2] TCP dial error ").count(f"Bob:***@127.0.0.1:{port}") == 3
    assert open_unit(sim, 3, f"N3:tcp://Bob:Pa{cut}S3cr3t@127.0.0.1:no!") == 165
    assert c.wait_log("[gloamer] NET[3] OPEN invalid spec ").count("Bob:***@127.0.0.1:no!") == 2
    shut_down(c, sim)
    assert b"s3cr3t" not in c.stderr.lower()


# Binds the port given first on the loopback of a network namespace of its own, greets whatever connects there,
# and runs the rest of its arguments beside it; its status is theirs.
GREET_IN_NETNS = r"""
import socket, subprocess, sys, threading
subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
s = socket.socket()
s.bind(("127.0.0.1", int(sys.argv[1])))
s.listen(4)
held = []
def greet():
    while True:
        conn, _ = s.accept()
        conn.sendall(b"greeting")
        held.append(conn)
threading.Thread(target=greet, daemon=True).start()
sys.exit(subprocess.run(sys.argv[2:]).returncode)
"""


def test_a_tcp_port_may_be_a_service_name(cordel_bin, insim, tmp_path):
    if subprocess.run(["unshare", "-n", "true"], capture_output=True).returncode != 0:
        pytest.skip("no network namespaces here (unshare -n needs root)")
    port = socket.getservbyname("x11", "tcp")  # 6000, from /etc/services
    state = tmp_path / "state"
    seed(state)
    sim = insim("unix")  # a socket path reaches into the namespace
    c = CordelProcess(["unshare", "-n", PYTHON, "-c", GREET_IN_NETNS, str(port), cordel_bin, *BASE_FLAGS,
                       "-gloamer", "-gloamer-dir", str(state), "-gloamer-log", "-wire", sim.wire], env=LOOPBACK_ENV)
    sim.wait_hello(scaled(10))

    assert open_unit(sim, 1, "N1:tcp://127.0.0.1:x11/") == 1
    c.wait_log("[gloamer] NET[1] OPEN TCP 127.0.0.1:x11")
    wait_until(lambda: unit_status(sim, 1) == bytes([0, 8, 1, 1]), what="the listener's greeting at the unit")
    net(sim, 1, 0x52, 0, 8)
    net(sim, 1, 0x01, 0, 8)
    assert read_gloamer(sim, 8) == b"greeting"

    assert open_unit(sim, 2, "N2:tcp://127.0.0.1:no-such-service") == 144
    c.wait_log("[gloamer] NET[2] TCP dial error 127.0.0.1:no-such-service: dial tcp 127.0.0.1:no-such-service: "
               "lookup 127.0.0.1: Servname not supported for ai_socktype")
    assert open_unit(sim, 3, "N3:tcp://127.0.0.1:x_11") == 165, "not a name: refused before the resolver"
    shut_down(c, sim)
