"""The web console of the real binary against the simulated board: HTTP routes, the port scan,
the WebSocket screen push and browser input, and the page in a real browser."""
import asyncio
import json
import re
import subprocess
import time
import urllib.error
import urllib.request

import pytest
import websockets

import boardsim as bs
from framework import PYTHON, ROOT, scaled, start_cordel, wait_until

LABEL = b"p=1,b=vexa,v=42m,id=7,name=lab"
STARTED = re.compile(rb'Internal web server started at "127\.0\.0\.1:0" \(http://localhost:(\d+)/, session="bench7"\)\n')
KEY_LEGEND = b"Esc:BREAK  F1/Home:CLEAR  Shift+0:Case"
BACKGROUND = bytes([4, 36, 40, 36, 5, 0, 0, 200, 0, 64, 1, 50, 0, 4, 0, 0, 0, 5, 0, 0, 0, 0, 64, 1, 200, 0])
GREEN = (0x32, 0xC8, 0x32)


class Console:
    """cordel with its web console on a loopback port, on a simulated board's wire."""

    def __init__(self, cordel_bin, sim, bind="127.0.0.1:0"):
        self.proc = start_cordel(cordel_bin, "-n", "-pc", "/tmp", "-session", " bench7 ", "-bind", bind,
                                 "-wire", sim.wire)
        out = self.proc.wait_output(b"Internal web server started at ")
        if bind.endswith(":0"):
            m = STARTED.search(out)
            assert m, out
            self.port = int(m.group(1))
        else:
            self.port = int(bind.rsplit(":", 1)[1])
        sim.wait_hello()
        self.proc.wait_log("SyncInitialRamFromPico: synced")  # the mirror holds the board's RAM
        self.base = f"http://localhost:{self.port}"

    def get(self, path, headers=None):
        """(status, headers, body) of one GET; error statuses too."""
        req = urllib.request.Request(self.base + path, headers=headers or {})
        try:
            with urllib.request.urlopen(req, timeout=5) as r:
                return r.status, r.headers, r.read()
        except urllib.error.HTTPError as e:
            return e.code, e.headers, e.read()

    def stop(self):
        return self.proc.stop(stderr=None)


@pytest.fixture
def board(insim):
    sim = insim("tcp", board=bs.Board(label=LABEL))
    sim.board.ram[0x400:0x600] = bytes([0x60]) * 512  # a blank VDG text screen
    return sim


@pytest.fixture
def console(cordel_bin, board):
    c = Console(cordel_bin, board)
    yield c
    c.stop()


def ram5_write(addr, value):
    return bytes([0, addr >> 8, addr & 0xFF, addr >> 8, addr & 0xFF, value])


def wait_for(pred, timeout=5.0, what="condition"):
    return wait_until(pred, timeout, what, interval=0.05)


# ------------------------------------------------------------------ HTTP routes

def test_session_information_text_headers_and_json(console):
    status, headers, body = console.get("/session")
    assert status == 200
    assert body == f"{console.port} bench7 vexa 42m 7 lab\n".encode()
    assert headers["Content-Type"] == "text/plain; charset=utf-8"
    assert headers["Cache-Control"] == "no-store"
    assert headers["X-Cordel-Session"] == "1"
    assert headers["X-Cordel-Pid"] == str(console.proc.proc.pid)

    for path in ("/session.json", "/session?format=JSON"):
        status, headers, body = console.get(path)
        assert headers["Content-Type"] == "application/json; charset=utf-8"
        info = json.loads(body)
        assert list(info) == ["cordel", "port", "session", "board", "version", "board_id", "board_name",
                              "bind", "wire", "label", "pid"]
        assert info == {"cordel": True, "port": console.port, "session": "bench7", "board": "vexa",
                        "version": "42m", "board_id": "7", "board_name": "lab", "bind": "127.0.0.1:0",
                        "wire": info["wire"], "label": LABEL.decode(), "pid": console.proc.proc.pid}
        assert info["wire"].startswith("tcp://127.0.0.1:")


def test_home_page_title_conditional_and_range_requests(console):
    status, headers, body = console.get("/")
    assert status == 200
    assert b"<title>bench7 Console</title>" in body
    assert b"Connecting..." in body
    assert headers["Content-Type"] == "text/html; charset=utf-8"
    assert headers["Content-Security-Policy"] == "frame-ancestors 'none'"
    assert headers["X-Frame-Options"] == "DENY"
    modified = headers["Last-Modified"]
    assert console.get("/index.html")[2] == body

    status, headers, again = console.get("/", {"If-Modified-Since": modified})
    assert status == 304 and again == b""
    status, headers, part = console.get("/", {"Range": "bytes=0-14"})
    assert status == 206
    assert part == body[:15]
    assert headers["Content-Range"] == f"bytes 0-14/{len(body)}"

    head = urllib.request.Request(console.base + "/", method="HEAD")
    with urllib.request.urlopen(head, timeout=5) as r:
        assert r.status == 200 and r.headers["Content-Length"] == str(len(body)) and r.read() == b""
    assert console.get("/session")[0] == 200  # the connection after a HEAD still works

    for path in ("/nothing", "/index.htm", "/ram/more"):
        assert console.get(path)[0] == 404, path


def test_a_foreign_host_header_is_refused_on_every_route(console):
    for path in ("/", "/session", "/ram", "/ws", "/pico_rpc/ping"):
        status, _, _ = console.get(path, {"Host": f"rebound.example:{console.port}"})
        assert status == 403, path
    assert console.get("/session", {"Host": f"127.0.0.1:{console.port}"})[0] == 200


def test_ram_dumps_of_the_mirror(console, board):
    image = board.board.ram
    status, headers, body = console.get("/ram.bin?addr=$400&len=16")
    assert status == 200 and headers["Content-Type"] == "application/octet-stream"
    assert body == bytes(image[0x400:0x410])
    assert headers["Content-Length"] == "16"
    assert console.get("/ram.bin?addr=0x20000&len=4")[2] == bytes(image[0:4])  # past the end: from 0
    whole = console.get("/ram.bin?len=0")[2]
    assert len(whole) == 0x10000 and whole[0x400:0x600] == bytes(image[0x400:0x600])
    assert console.get("/ram.hex?addr=1024&len=3")[2] == b"606060\n"
    assert console.get("/ram.bin?addr=0xFFF0&len=0x100000000")[2] == bytes(16)  # does not fit: the rest

    board.board.ram[0x600:0x604] = b"LIVE"  # behind the mirror's back: no write notices
    assert console.get("/ram.bin?addr=$600&len=4")[2] == bytes(4)
    assert console.get("/ram.bin?addr=$600&len=4&live=1")[2] == b"LIVE"
    assert console.get("/ram.bin?addr=$600&len=4")[2] == b"LIVE"  # the mirror kept them

    for i, ch in enumerate(b"HELLO"):
        board.send(bs.C_RAM5_WRITE, ram5_write(0x500 + i, ch))
    want = b"00000500  48 45 4c 4c 4f 60 60 60  60 60 60 60 60 60 60 60  |HELLO```````````| |HELLO           |\n"
    wait_for(lambda: console.get("/ram?addr=$500&len=16")[2] == want, what="the dump of HELLO")


def test_a_live_ram_refresh_asked_by_another_site_is_refused(console):
    assert console.get("/ram.bin?addr=$400&len=4&live=1", {"Sec-Fetch-Site": "cross-site"})[0] == 403
    assert console.get("/ram.bin?addr=$400&len=4&live=1", {"Origin": "http://evil.example"})[0] == 403
    assert console.get("/ram.bin?addr=$400&len=4&live=1")[0] == 200


def test_oversized_requests_are_refused(console):
    status, _, _ = console.get("/session", {"X-Filler": "x" * (17 * 1024)})
    assert status == 431
    req = urllib.request.Request(console.base + "/session", data=b"x" * ((1 << 20) + 1), method="POST")
    with pytest.raises(urllib.error.HTTPError) as e:
        urllib.request.urlopen(req, timeout=5)
    assert e.value.code == 413


# ------------------------------------------------------------------ the port scan

SCAN = r"""
import socket, subprocess, sys
subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
held = []
for p in range(8080, 8080 + int(sys.argv[1])):
    s = socket.socket(); s.bind(("127.0.0.1", p)); s.listen(1); held.append(s)
p = subprocess.Popen(sys.argv[3:], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
try:
    out, err = p.communicate(timeout=float(sys.argv[2]))
except subprocess.TimeoutExpired:
    p.kill()
    out, err = p.communicate()
sys.stdout.write(repr((p.returncode, out, err)))
"""


def scan_in_own_netns(cordel_bin, taken, boardsim_exec):
    if subprocess.run(["unshare", "-n", "true"], capture_output=True).returncode != 0:
        pytest.skip("no network namespaces here (unshare -n needs root)")
    wire, _ = boardsim_exec()
    r = subprocess.run(["unshare", "-n", PYTHON, "-c", SCAN, str(taken), str(scaled(3)), cordel_bin, "-n", "-pc",
                        "/tmp", "-wire", wire], capture_output=True, timeout=scaled(30))
    assert r.returncode == 0, r.stderr
    return eval(r.stdout)  # noqa: S307  (our own helper's repr)


def test_the_port_scan_skips_taken_ports_on_loopback(cordel_bin, boardsim_exec):
    rc, out, err = scan_in_own_netns(cordel_bin, 2, boardsim_exec)
    assert b'Internal web server started at "127.0.0.1:8082" (http://localhost:8082/)\n' in out


def test_all_twenty_ports_taken_ends_the_program(cordel_bin, boardsim_exec):
    rc, out, err = scan_in_own_netns(cordel_bin, 20, boardsim_exec)
    assert rc == 1
    assert (b"no free web server port in 127.0.0.1:8080..:8099: "
            b"listen tcp 127.0.0.1:8099: bind: address already in use\n") in err
    assert b"Internal web server started" not in out


# ------------------------------------------------------------------ the WebSocket

def run_async(coro):
    return asyncio.run(asyncio.wait_for(coro, scaled(30)))


def ws_url(console):
    return f"ws://localhost:{console.port}/ws"


@pytest.mark.serial  # measures the frame rate
def test_frames_come_ten_a_second_in_the_order_given(console):
    async def go():
        async with websockets.connect(ws_url(console), compression=None, max_size=None) as ws:
            first = await ws.recv()
            start, n = time.monotonic(), 0
            while time.monotonic() - start < 2.0:
                await ws.recv()
                n += 1
            return first, n / (time.monotonic() - start)
    first, rate = run_async(go())
    assert 5 <= rate <= 15, rate
    assert isinstance(first, bytes)
    assert first[:len(BACKGROUND)] == BACKGROUND
    bitmap = first[len(BACKGROUND):]
    assert bitmap[:9] == bytes([6, 32, 0, 4, 0, 0, 1, 192, 0])
    assert tuple(bitmap[9:12]) == GREEN  # a blank in normal video is all green
    status = bitmap[9 + 256 * 192 * 3:]
    line = b"VDG TEXT/SG4  @$0400  CSS0"
    assert status == (bytes([4, 160, 230, 160, 3, 10, 0, 222, 0, len(line)]) + line +
                      bytes([4, 160, 165, 160, 3, 10, 0, 240, 0, len(KEY_LEGEND)]) + KEY_LEGEND)


def test_an_upgrade_from_another_origin_is_refused(console):
    async def go():
        with pytest.raises(websockets.InvalidStatusCode) as e:
            async with websockets.connect(ws_url(console), origin="http://evil.example"):
                pass
        assert e.value.status_code == 403
        # The page's own origin is welcome.
        async with websockets.connect(ws_url(console), origin=f"http://localhost:{console.port}") as ws:
            assert isinstance(await ws.recv(), bytes)
    run_async(go())
    console.proc.wait_log("Upgrade error: websocket: request origin not allowed")


def test_an_upgrade_naming_a_foreign_host_is_refused(console):
    async def go():
        with pytest.raises(websockets.InvalidStatusCode) as e:
            async with websockets.connect(f"ws://rebound.example:{console.port}/ws", host="127.0.0.1",
                                          port=console.port):
                pass
        return e.value.status_code
    assert run_async(go()) == 403


def test_keydowns_reach_the_board_and_print_their_lines(console, board):
    events = [
        {"type": "keydown", "key": "a", "ctrl": False, "shift": False, "alt": False},
        {"type": "keydown", "key": "x", "ctrl": True, "shift": True, "alt": False},
        {"type": "keydown", "key": "ArrowUp", "shift": True},
        {"type": "keydown", "key": "Enter"},
        {"type": "keydown", "key": "Shift", "shift": True},  # no key code
        {"type": "keydown", "key": "q", "ctrl": True, "shift": True, "alt": True},
        {"type": "keydown", "key": "\x1b[2J"},
        {"type": "mousemove", "x": 5, "y": 6},
    ]

    async def go():
        async with websockets.connect(ws_url(console)) as ws:
            for ev in events:
                await ws.send(json.dumps(ev))
            await ws.recv()
    run_async(go())
    wait_for(lambda: b'KEY: "\\x1b[2J"\n' in console.proc.stdout, what="the last KEY line")
    lines = [l for l in console.proc.stdout.split(b"\n") if l.startswith(b"KEY: ")]
    assert lines == [b"KEY: a", b"KEY: CTRL+SHIFT+x", b"KEY: SHIFT+ArrowUp", b"KEY: Enter", b"KEY: SHIFT+Shift",
                     b"KEY: CTRL+ALT+SHIFT+q", b'KEY: "\\x1b[2J"']
    assert b"\x1b[2J" not in console.proc.stdout
    keys = [bytes([0x61]), bytes([0x78]), bytes([132]), bytes([10]), bytes([0x71])]
    for k in keys:
        board.wait_for(k[0])
    console.proc.wait_log('KV?  [[[0,"\\x1b[2J"]]]')


def test_a_too_large_message_closes_only_that_connection(console):
    async def go():
        async with websockets.connect(ws_url(console)) as other, \
                websockets.connect(ws_url(console)) as big:
            await big.recv()
            await big.send("x" * 5 * 1024)
            with pytest.raises(websockets.ConnectionClosed) as e:
                while True:
                    await big.recv()
            for _ in range(5):  # the other connection keeps getting frames
                assert isinstance(await other.recv(), bytes)
            return e.value.code
    assert run_async(go()) == 1009


@pytest.mark.serial  # 32 connections each taking the full frame stream: too much beside other tests
def test_at_most_32_websocket_clients_at_once(console):
    # A client that stops reading (its queue of frames full) takes a whole close time-out to close.
    opts = {"max_size": None, "compression": None, "close_timeout": scaled(1)}

    async def go():
        clients = [await websockets.connect(ws_url(console), **opts) for _ in range(32)]
        try:
            with pytest.raises(websockets.InvalidStatusCode) as e:
                await websockets.connect(ws_url(console))
            assert e.value.status_code == 503
            await clients.pop().close()
            async def admitted():
                while True:
                    try:
                        return await websockets.connect(ws_url(console), **opts)
                    except websockets.InvalidStatusCode:
                        await asyncio.sleep(0.1)  # until the server has seen the close
            clients.append(await asyncio.wait_for(admitted(), scaled(5)))
            assert isinstance(await clients[-1].recv(), bytes)
        finally:
            await asyncio.gather(*(c.close() for c in clients))
    run_async(go())


# ------------------------------------------------------------------ the page in a browser

@pytest.fixture
def browser():
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    opts = webdriver.ChromeOptions()
    opts.binary_location = "/usr/bin/chromium"
    for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                "--window-size=800,700"):
        opts.add_argument(arg)
    # On a crowded machine the driver may drop its first session request while the browser starts:
    # that is the harness, not the page, so it is asked again.
    from selenium.common.exceptions import WebDriverException
    from urllib3.exceptions import HTTPError
    for attempt in range(3):
        try:
            driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=opts)
            break
        except (WebDriverException, HTTPError):
            if attempt == 2:
                raise
    driver.set_page_load_timeout(15)
    # Every text the status line shows, with its colour, from the first one on.
    driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": """
        window.__statuses = [];
        document.addEventListener('DOMContentLoaded', () => {
          const el = document.getElementById('status');
          const note = () => window.__statuses.push([el.textContent, el.style.color]);
          note();
          new MutationObserver(note).observe(el, {childList: true, characterData: true, subtree: true,
                                                  attributes: true});
        });"""})
    yield driver
    driver.quit()


def statuses(driver):
    return [tuple(s) for s in driver.execute_script("return window.__statuses")]


def pixel(driver, x, y):
    return tuple(driver.execute_script(
        "return Array.from(document.getElementById('screen').getContext('2d').getImageData(arguments[0],"
        " arguments[1], 1, 1).data)", x, y))


def test_the_page_shows_the_guest_screen_and_sends_keys(cordel_bin, board, browser):
    from selenium.webdriver.common.action_chains import ActionChains
    for i, ch in enumerate(b"HELLO FROM THE GUEST"):
        board.board.ram[0x400 + 32 * 2 + i] = ch if ch != 0x20 else 0x60  # normal video: dark on green
    console = Console(cordel_bin, board)
    try:
        browser.get(console.base + "/")
        wait_for(lambda: ("System Online [bench7 vexa 42m 7 lab]", "rgb(51, 204, 51)") in statuses(browser),
                 what="the session fields in the status")
        seen = [s[0] for s in statuses(browser)]
        assert seen[0] == "Connecting..."
        assert "System Online" in seen
        assert browser.title == "bench7 Console"
        wait_for(lambda: pixel(browser, 33, 5)[:3] == GREEN, what="a lit VDG text pixel")
        shot = ROOT / "build" / "artifacts" / "web_console.png"
        shot.parent.mkdir(parents=True, exist_ok=True)
        assert browser.save_screenshot(str(shot))

        ActionChains(browser).send_keys("a").perform()
        board.wait_for(0x61)
        wait_for(lambda: b"KEY: a\n" in console.proc.stdout, what="the KEY line")
        prevented = browser.execute_script("""
            const fire = (key, ctrl) => !window.dispatchEvent(new KeyboardEvent('keydown',
                {key: key, ctrlKey: ctrl, cancelable: true}));
            return [fire(' ', false), fire('ArrowUp', false), fire('F1', false), fire('r', true), fire('b', false)];""")
        assert prevented == [True, True, True, False, False]

        console.stop()
        wait_for(lambda: ("Connection Lost - Reconnecting...", "orange") in statuses(browser),
                 what="the reconnecting status")
        again = Console(cordel_bin, board, bind=f"127.0.0.1:{console.port}")
        console = again
        wait_for(lambda: statuses(browser)[-1][0].startswith("System Online"), timeout=10,
                 what="the page back online")
    finally:
        console.stop()


FAKE_SOCKET = """
    window.WebSocket = class {
      constructor(url) { this.url = url; window.__socket = this; setTimeout(() => this.onopen(), 0); }
      send() {}
      close() {}
    };
    window.WebSocket.OPEN = 1;"""


def test_another_site_cannot_frame_the_page(console, browser):
    import http.server
    import threading
    from selenium.webdriver.common.by import By
    framing = f'<html><body><iframe id="f" src="{console.base}/" width="600" height="400"></iframe></body></html>'

    class Page(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            body = framing.encode()
            self.send_response(200)
            self.send_header("Content-Type", "text/html")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    site = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Page)
    threading.Thread(target=site.serve_forever, daemon=True).start()
    try:
        browser.get(f"http://127.0.0.1:{site.server_address[1]}/")
        frame = browser.find_element(By.ID, "f")
        # The frame is loaded once the browser has put its own error page in place of the console.
        wait_for(lambda: browser.execute_script("return arguments[0].contentWindow.length === 0 && "
                                                "document.readyState === 'complete'", frame),
                 what="the framing page loaded")
        browser.switch_to.frame(frame)
        wait_for(lambda: browser.execute_script("return document.readyState") == "complete",
                 what="the frame settled")
        assert browser.find_elements(By.ID, "screen") == []
        assert browser.title != "bench7 Console"
        browser.switch_to.default_content()
    finally:
        site.shutdown()
        site.server_close()


def test_the_page_draws_the_six_commands_and_stops_where_it_must(console, browser):
    browser.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": FAKE_SOCKET})
    browser.get(console.base + "/")
    wait_for(lambda: browser.execute_script("return !!window.__socket"), what="the page's socket")

    def deliver(*commands):
        browser.execute_script("window.__socket.onmessage({data: new Uint8Array(arguments[0]).buffer})",
                               list(b"".join(commands)))

    def u16(*vs):
        return b"".join(bytes([v & 0xFF, v >> 8]) for v in vs)

    color = lambda r, g, b: bytes([4, r, g, b])  # noqa: E731
    rect = lambda x, y, w, h: bytes([5]) + u16(x, y, w, h)  # noqa: E731
    deliver(color(255, 0, 0), rect(0, 0, 10, 10))
    assert pixel(browser, 5, 5) == (255, 0, 0, 255)
    deliver(bytes([1]), color(0, 0, 255), bytes([2]) + u16(0, 20, 50, 20),
            bytes([6]) + u16(100, 100, 2, 1) + bytes([1, 2, 3, 4, 5, 6]),
            color(255, 255, 255), bytes([3]) + u16(10, 60) + bytes([1]) + b"M")
    assert pixel(browser, 5, 5) == (0, 0, 0, 0)          # cleared
    assert pixel(browser, 25, 20)[2] > 200                # the line
    assert pixel(browser, 101, 100) == (4, 5, 6, 255)     # the bitmap, opaque
    lit = browser.execute_script(
        "return Array.from(document.getElementById('screen').getContext('2d')"
        ".getImageData(8, 48, 14, 16).data).filter((v, i) => i % 4 == 3 && v > 0).length")
    assert lit > 0                                        # the text, above its baseline at y 60
    # An unknown opcode ends the message; so does a bitmap running past its end.
    deliver(color(0, 255, 0), bytes([9]), rect(200, 0, 10, 10))
    deliver(color(0, 255, 0), rect(220, 0, 10, 10), bytes([6]) + u16(150, 150, 2, 2) + bytes([1, 2, 3] * 3))
    assert pixel(browser, 205, 5) == (0, 0, 0, 0)
    assert pixel(browser, 225, 5) == (0, 255, 0, 255)
    assert pixel(browser, 150, 150) == (0, 0, 0, 0)  # 9 of its 12 pixel bytes: not drawn at all
