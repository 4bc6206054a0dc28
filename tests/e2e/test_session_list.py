"""The session listing (-just-list-sessions) of the real binary, in a network namespace of the test's own so
that the ports 8080-8099 it asks hold only what the test put there."""
import json
import subprocess

import pytest

from framework import PYTHON, ROOT, scaled

# Runs inside the namespace: starts what the scenario (argv[1], JSON) names, then the listing, and prints
# its status, stdout, stderr and duration as JSON.
SCENARIO = r"""
import http.server, json, os, socket, subprocess, sys, tempfile, threading, time, urllib.request
sys.path.insert(0, sys.argv[2])
from framework import PC_DIR, scaled, start_boardsim, start_cordel, wait_until

scenario = json.loads(sys.argv[1])
cordel = scenario["cordel"]
subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
work = tempfile.mkdtemp(prefix="lsess", dir="/tmp")
started, held = [], []

def fake(port, answers):
    # answers: path -> [delay, status, headers, body]
    class H(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            a = answers.get(self.path)
            if a is None:
                self.send_error(404)
                return
            delay, status, headers, body = a
            time.sleep(delay)
            self.send_response(status)
            for k, v in headers.items():
                self.send_header(k, v)
            self.send_header("Content-Length", str(len(body.encode())))
            self.end_headers()
            self.wfile.write(body.encode())
        def log_message(self, *a):
            pass
    srv = http.server.ThreadingHTTPServer(("127.0.0.1", port), H)
    threading.Thread(target=srv.serve_forever, daemon=True).start()

for c in scenario.get("consoles", []):
    if "label" in c:
        sim = start_boardsim("tcp", tempfile.mkdtemp(dir=work), "--label", c["label"])
        started.append(sim)
        wire = sim.wire
    else:  # an exec: wire: no label is ever asked for
        wire = "exec:" + " ".join([sys.executable, sys.argv[3], "stdio"])
    args = ["-n", "-pc", PC_DIR, "-bind", f"127.0.0.1:{c['port']}", *c.get("args", []), "-wire", wire]
    p = start_cordel(cordel, *args)
    p.wait_output(b"Internal web server started at ")
    started.append(p)
    if "label" in c:  # until its session information carries the label
        url = f"http://127.0.0.1:{c['port']}/session"
        wait_until(lambda: urllib.request.urlopen(url, timeout=scaled(5)).read().decode().split()[2] != ".", 5,
                   "the label in the session information")
for port in scenario.get("plain", []):
    started.append(subprocess.Popen([sys.executable, "-m", "http.server", "-b", "127.0.0.1", str(port)],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, cwd=work))
    def listening():
        try:
            socket.create_connection(("127.0.0.1", port), 1).close()
            return True
        except OSError:
            return False
    wait_until(listening, 5, f"the plain server on port {port}")
for port, answers in scenario.get("fake", {}).items():
    fake(int(port), answers)
for port in scenario.get("silent", []):  # connections are taken but never answered
    s = socket.socket(); s.bind(("127.0.0.1", port)); s.listen(64); held.append(s)

t0 = time.monotonic()
r = subprocess.run([cordel, "-just-list-sessions"], capture_output=True, timeout=scaled(30))
elapsed = time.monotonic() - t0
for p in reversed(started):
    if hasattr(p, "running"):
        p.stop(stderr=None)
    elif hasattr(p, "stop"):
        p.stop()
    else:
        p.terminate(); p.wait(5)
print(json.dumps({"rc": r.returncode, "out": r.stdout.decode(), "err": r.stderr.decode(), "elapsed": elapsed}))
"""


def list_sessions(cordel_bin, **scenario):
    if subprocess.run(["unshare", "-n", "true"], capture_output=True).returncode != 0:
        pytest.skip("no network namespaces here (unshare -n needs root)")
    scenario["cordel"] = cordel_bin
    r = subprocess.run(["unshare", "-n", PYTHON, "-c", SCENARIO, json.dumps(scenario), str(ROOT / "tests" / "e2e"),
                        str(ROOT / "tools" / "boardsim")], capture_output=True, timeout=scaled(60))
    assert r.returncode == 0, r.stderr.decode()
    res = json.loads(r.stdout.decode().strip().splitlines()[-1])
    assert res["rc"] == 0 and res["err"] == "", res
    return res


def test_two_consoles_and_a_plain_server_list_the_consoles_in_port_order(cordel_bin):
    res = list_sessions(cordel_bin, consoles=[
        {"port": 8086, "args": ["-session", "bench"], "label": "p=1,b=vexa,v=42m,id=7,name=lab"},
        {"port": 8082},  # no session name, no label
    ], plain=[8084])
    assert res["out"] == "8082 . . . . .\n8086 bench vexa 42m 7 lab\n"


def test_fallback_to_json_and_port_order_whatever_order_the_answers_come_in(cordel_bin):
    five = [0, 200, {"X-Cordel-Pid": "4242"}, "8085 x vexa 42m 7\n"]
    record = json.dumps({"cordel": True, "port": 8085, "session": "viajson", "board": "NOT", "version": "NOT",
                         "board_id": "NOT", "board_name": "NOT", "label": "p=1,b=brontil,v=7q,id=3,name=bay"})
    res = list_sessions(cordel_bin, fake={
        "8080": {"/session": [0.6, 200, {"X-Cordel-Session": "1"}, "8080 slow a b c d\n"]},  # answers last
        "8085": {"/session": five, "/session.json": [0, 200, {}, record]},
        "8099": {"/session": [0, 200, {"X-Cordel-Session": "1"}, "8099 quick a b c d\n"]},
        "8091": {"/session": [0, 200, {}, "8091 not a console at all\n"]},
    })
    assert res["out"] == "8080 slow a b c d\n8085 viajson brontil 7q 3 bay\n8099 quick a b c d\n"


def test_no_console_prints_nothing(cordel_bin):
    assert list_sessions(cordel_bin)["out"] == ""


@pytest.mark.serial  # measures the listing's time-out
def test_twenty_silent_ports_are_asked_at_once(cordel_bin):
    res = list_sessions(cordel_bin, silent=list(range(8080, 8100)))
    assert res["out"] == ""
    assert 1.4 <= res["elapsed"] < 3.0, res["elapsed"]
