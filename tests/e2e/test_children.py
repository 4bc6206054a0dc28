"""What a program cordel starts is handed: its standard input, output and error and nothing more, whatever cordel
has open then (the web console's listener and clients, the adapter's connections, a mounted pak, a descriptor the
user handed to cordel); and a killed cordel's web port is closed, whatever its orphaned children do."""
import os
import re
import signal
import socket

from framework import PC_DIR, CordelProcess, wait_until, write_programs
from test_gloamer import LOOPBACK_ENV, seed
from test_gloamer_network import net, net_status, open_unit, web  # noqa: F401  (web: the fixture)
from test_paks import make_zip

# The start of every stand-in: one line to $FD_LOG with its name, its pid and each open descriptor with what it is.
LISTS_ITS_FDS = """#!/usr/bin/python3
import os, sys
shown = []
for n in sorted(os.listdir("/proc/self/fd"), key=int):
    try:
        shown.append(n + "=" + os.readlink("/proc/self/fd/" + n))
    except OSError:
        pass  # the listing's own descriptor, closed again
log = os.open(os.environ["FD_LOG"], os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
os.write(log, f"{os.path.basename(sys.argv[0])} {os.getpid()} {' '.join(shown)}\\n".encode())
os.close(log)
"""

# The exec: wire's program: relays its standard input and output to the board at argv[1]:argv[2]. Once its input
# ends it lingers, as a long-lived relay would, holding whatever it was handed, until the board's side closes.
RELAY = LISTS_ITS_FDS + """
import select, socket
board = socket.create_connection((sys.argv[1], int(sys.argv[2])))
while True:
    ready = select.select([0, board], [], [])[0]
    if 0 in ready:
        data = os.read(0, 65536)
        if not data:
            select.select([board], [], [])  # its input gone, it lingers until the board goes too
            break
        board.sendall(data)
    if board in ready:
        data = board.recv(65536)
        if not data:
            break
        os.write(1, data)
"""

STAND_INS = {"relay": RELAY,
             "stty": LISTS_ITS_FDS + 'os.execv("/bin/stty", ["stty", *sys.argv[1:]])\n',
             "os9": LISTS_ITS_FDS}  # as if the copy into the disk image went well

STARTED = re.compile(rb"Internal web server started at \"127\.0\.0\.1:0\" \(http://localhost:(\d+)/")


def stand_ins(tmp_path):
    return write_programs(tmp_path / "bin", STAND_INS)


def started(log):
    """(name, pid, {fd: what}) of each stand-in started so far."""
    out = []
    for line in log.read_text().splitlines() if log.exists() else []:
        name, pid, *fds = line.split(" ")
        out.append((name, int(pid), dict(f.split("=", 1) for f in fds)))
    return out


def start_with_handed_fd(argv, handed, **kw):
    """cordel as a shell would start it with `7<handed`: a descriptor of the user's, not close-on-exec."""
    return CordelProcess(["/bin/sh", "-c", 'exec 7<"$0"; exec "$@"', str(handed), *argv], **kw)


def web_port(c):
    return int(STARTED.search(c.wait_output(b"Internal web server started at ", timeout=15)).group(1))


def websocket_client(port):
    """A connected WebSocket client of the web console, its handshake done."""
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.sendall(f"GET /ws HTTP/1.1\r\nHost: localhost:{port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n".encode())
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = s.recv(4096)
        assert chunk, head
        head += chunk
    assert head.startswith(b"HTTP/1.1 101 "), head
    return s


def respawn_relay(sim):
    """The board drops the link: the relay ends, and cordel (with -reconnect) starts a new one."""
    sim.disconnect()
    sim.wait_connection(15)
    sim.wait_hello(15)


def end_lingering(log):
    for name, pid, _ in started(log):
        if name == "relay":
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass


def test_every_program_cordel_starts_gets_only_its_standard_descriptors(cordel_bin, insim, tmp_path, web):
    bindir = stand_ins(tmp_path)
    log = tmp_path / "fds.log"
    handed = tmp_path / "handed"
    handed.write_text("the user's\n")
    state = tmp_path / "adapter"
    seed(state)
    pak = make_zip(tmp_path / "Os9.pak", [("manifest.txt", b"rw = boot.dsk\n"), ("boot.dsk", bytes(256))])
    web.docs["/doc"] = b'{"a": 1}'
    peer = socket.create_server(("127.0.0.1", 0))
    sim = insim("tcp")
    master, slave = os.openpty()
    terminal = os.ttyname(slave)
    argv = [cordel_bin, "-pc", PC_DIR, "-bind", "127.0.0.1:0", "-reconnect", "-gloamer", "-gloamer-dir", str(state),
            "-pak", str(pak), "-pak-state", str(tmp_path / "pak-state"),
            "-wire", f"exec:{bindir}/relay 127.0.0.1 {sim.address[1]}", "startup_cmd=echo hi"]
    c = start_with_handed_fd(argv, handed, stdin=slave,
                             env={"PATH": f"{bindir}:/usr/bin:/bin", "FD_LOG": str(log), **LOOPBACK_ENV})
    try:
        sim.wait_connection(15)  # the boot request's own connection
        sim.wait_connection(15)
        sim.wait_hello(15)
        client = websocket_client(web_port(c))
        assert open_unit(sim, 1, web.url("/doc")) == 1
        net(sim, 1, 0x53)  # the body is fetched
        assert net_status(sim, 1) == 1
        assert open_unit(sim, 2, f"N2:tcp://127.0.0.1:{peer.getsockname()[1]}") == 1
        peer.settimeout(10)
        accepted, _ = peer.accept()
        # A relay started now, with all of the above open in cordel.
        respawn_relay(sim)
        os.kill(c.proc.pid, signal.SIGTERM)  # the terminal's settings are put back by one more stty
        c.wait(15)
        client.close()
        accepted.close()
    finally:
        c.kill()
        end_lingering(log)
        peer.close()
        os.close(master)
        os.close(slave)

    runs = started(log)
    names = [name for name, _, _ in runs]
    assert names.count("relay") == 3 and names.count("os9") == 1 and names.count("stty") >= 2, runs
    assert names[-1] == "stty", runs  # the one putting the terminal back, with everything open
    for name, _, fds in runs:
        assert sorted(fds) == ["0", "1", "2"], (name, fds)
        if name == "relay":  # the wire's two pipes, and cordel's own standard error
            assert fds["0"].startswith("pipe:") and fds["1"].startswith("pipe:"), fds
        elif name == "stty":  # cordel's terminal
            assert fds["0"] == terminal, fds
        else:  # nothing to read, its output and errors captured together
            assert fds["0"] == "/dev/null" and fds["1"] == fds["2"] and fds["1"].startswith("pipe:"), fds
    assert "pak: injected /startup into staged copy " in c.stderr.decode()


def refused(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
    except ConnectionRefusedError:
        return True
    return False


def test_a_killed_cordel_leaves_no_listener_behind_in_its_orphaned_relay(cordel_bin, insim, tmp_path):
    bindir = stand_ins(tmp_path)
    log = tmp_path / "fds.log"
    sim = insim("tcp")
    c = CordelProcess([cordel_bin, "-n", "-pc", PC_DIR, "-bind", "127.0.0.1:0", "-reconnect",
                       "-wire", f"exec:{bindir}/relay 127.0.0.1 {sim.address[1]}"],
                      env={"FD_LOG": str(log)})
    try:
        port = web_port(c)
        sim.wait_hello(15)
        respawn_relay(sim)  # a relay surely started while the web console listens
        os.kill(c.proc.pid, signal.SIGKILL)
        c.proc.wait(10)
        # The relay lingers on, but the port is not its to hold: a connection is refused, not left hanging.
        wait_until(lambda: refused(port), 5, f"port {port} refusing connections once cordel is gone",
                   interval=0.1)
        assert any(name == "relay" for name, _, _ in started(log)[1:])
    finally:
        c.kill()
        end_lingering(log)
