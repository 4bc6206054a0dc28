"""The one-shot board modes over their own short connection: result lines, exit statuses, requests sent."""

import os
import signal
import subprocess

import pytest

import framework
from framework import BASE_FLAGS, HOSTILE, SHOWN, assert_nothing_raw, rpc_requests, scaled, start_cordel, wait_until

# The short reply limit only where a time-out is the outcome. It runs from the first request, which an exec:
# board still starting its interpreter on a busy machine answers late: hence not shorter than this.
SHORT = {"CORDEL_TEST_REPLY_TIMEOUT_MS": str(round(scaled(3) * 1000)), "PATH": "/usr/bin:/bin"}
PLAIN = {"PATH": "/usr/bin:/bin"}


def run(cordel_bin, wire, *args, **kw):
    return framework.run(cordel_bin, "-wire", wire, *args, **kw)


@pytest.mark.parametrize("mode,sim_args,status,stdout,stderr_end", [
    (["-just-ping", "0"], [], 0, b"just-ping: OK (value=0)\n", b""),
    (["-just-ping", "2147483647"], [], 0, b"just-ping: OK (value=2147483647)\n", b""),
    (["-just-ping", "7"], ["--no-reply", "ping"], 1, b"",
     b"just-ping: FAIL: RodeROV timeout: method=ping serial=1\n"),
    (["-just-ping", "7"], ["--refuse", "ping:5:nope"], 1, b"",
     b"just-ping: FAIL: RodeROV ping: status=5 message=nope\n"),
    (["-just-reformat"], [], 0, b"just-reformat: OK\n", b""),
    (["-just-reformat"], ["--no-reply", "reformat"], 1, b"",
     b"just-reformat: FAIL: RodeROV timeout: method=reformat serial=1\n"),
    (["-just-reformat"], ["--refuse", "reformat:3:flash busy"], 1, b"", b"just-reformat: FAIL: status=3 flash busy\n"),
    (["-just-get-label"], ["--label", "p=1,b=x,id=e6"], 0, b"p=1,b=x,id=e6\n", b""),
    (["-just-get-label"], ["--no-reply", "get-label"], 1, b"",
     b"just-get-label: FAIL: RodeROV timeout: method=get-label serial=1\n"),
    (["-just-get-label"], ["--refuse", "get-label:2:no label"], 1, b"", b"just-get-label: FAIL: status=2 no label\n"),
    (["-just-set-label", "p=1,b=y"], [], 0, b"just-set-label: OK (p=1,b=y)\n", b""),
    (["-just-set-label", "p=1,b=y"], ["--label-echo", "p=1,b=z"], 1, b"",
     b'just-set-label: FAIL: readback "p=1,b=z" != "p=1,b=y"\n'),
    (["-just-set-label", "p=1,b=y"], ["--refuse", "set-label:4:locked"], 1, b"",
     b"just-set-label: FAIL: status=4 locked\n"),
    (["-just-restart", "27"], ["--refuse", "restart:6:no"], 1, b"", b"just-restart: FAIL: status=6 no\n"),
    (["-just-restart", "27"], ["--no-reply", "restart"], 1, b"",
     b"just-restart: FAIL: RodeROV timeout: method=restart serial=1\n"),
    (["-just-boot-pak", "/pak/x"], ["--refuse", "boot-pak:8:missing"], 1, b"", b"boot-pak: FAIL: status=8 missing\n"),
])
def test_result_lines_and_statuses(cordel_bin, boardsim_exec, mode, sim_args, status, stdout, stderr_end):
    wire, _ = boardsim_exec(*sim_args)
    r = run(cordel_bin, wire, *mode, env=SHORT if b"RodeROV timeout" in stderr_end else PLAIN)
    assert (r.returncode, r.stdout) == (status, stdout), r.stderr
    assert r.stderr.endswith(stderr_end)


@pytest.mark.parametrize("mode,verb,stdout,line", [
    (["-just-ping", "7"], "ping", "", "just-ping: FAIL: RodeROV ping: status=5 message={}"),
    (["-just-get-label"], "get-label", "", "just-get-label: FAIL: status=5 {}"),
    (["-just-reformat"], "reformat", "", "just-reformat: FAIL: status=5 {}"),
    (["-just-get-ram={tmp}/ram.bin"], "get-ram", "", "just-get-ram: FAIL at offset 0x0000: status=5 {}"),
    (["-just-get-text="], "get-ram", "", "just-get-text: FAIL at offset 0x0400: status=5 {}"),
    (["-just-get-cycles"], "get-cycles", "STATUS: {}\n", "just-get-cycles: FAIL: status=5 {}"),
], ids=lambda v: v[0] if isinstance(v, list) else None)
def test_a_boards_error_text_is_shown_escaped(cordel_bin, boardsim_exec, tmp_path, mode, verb, stdout, line):
    wire, _ = boardsim_exec("--refuse", f"{verb}:5:{HOSTILE}", "--status-text", HOSTILE)
    r = run(cordel_bin, wire, *(m.format(tmp=tmp_path) for m in mode), env=PLAIN)
    assert (r.returncode, r.stdout.decode()) == (1, stdout.format(SHOWN)), r.stderr
    assert r.stderr.decode().endswith(line.format(SHOWN) + "\n")
    assert_nothing_raw(r.stdout + r.stderr)


def test_ping_sends_the_value_little_endian_and_greets_first(cordel_bin, boardsim_exec):
    wire, log = boardsim_exec()
    r = run(cordel_bin, wire, "-just-ping", "305419896")
    assert r.returncode == 0
    lines = log.read_text().splitlines()
    assert lines.index("empty") < lines.index("msg b28100") < next(
        i for i, l in enumerate(lines) if l.startswith("rpc "))
    pings = [q for q in rpc_requests(log) if q["method"] == "ping"]
    assert [bytes.fromhex(q["data"]) for q in pings] == [bytes([0x78, 0x56, 0x34, 0x12])]


def test_bad_checksum_replies_are_ignored_and_the_call_times_out(cordel_bin, boardsim_exec):
    # The board runs without checksums; cordel expects them, so every reply fails its check.
    wire, log = boardsim_exec("--no-checksums")
    r = run(cordel_bin, wire, "-just-get-label", env=SHORT)
    assert r.returncode == 1
    assert r.stderr.endswith(b"just-get-label: FAIL: RodeROV timeout: method=get-label serial=1\n")


def test_get_label_prints_trailing_bytes_as_sent(cordel_bin, boardsim_exec):
    wire, _ = boardsim_exec("--label", "p=1,b=x\r\n")
    r = run(cordel_bin, wire, "-just-get-label")
    assert (r.returncode, r.stdout) == (0, b"p=1,b=x\r\n\n")


@pytest.mark.parametrize("label,why", [
    ("b=x,id=1", b'Label must begin with "p=1,"'),
    ("p=1,b", b"Invalid key=value segment"),
    ("p=1,b=\x01", b"non-printable ASCII byte 0x01"),
])
def test_set_label_refuses_a_bad_label_before_opening(cordel_bin, tmp_path, label, why):
    never = tmp_path / "never-started"
    wire = f"exec:/usr/bin/touch {never}"
    r = run(cordel_bin, wire, "-just-set-label", label)
    assert r.returncode == 1
    assert b"just-set-label: " in r.stderr and why in r.stderr
    assert r.stdout == b""
    assert not never.exists()


def test_set_label_writes_the_board(cordel_bin, boardsim_exec):
    wire, log = boardsim_exec()
    r = run(cordel_bin, wire, "-just-set-label", "p=1,b=vexa,id=q")
    assert r.returncode == 0
    sets = [q for q in rpc_requests(log) if q["method"] == "set-label"]
    assert [bytes.fromhex(q["data"]) for q in sets] == [b"p=1,b=vexa,id=q"]


def test_reformat_sends_the_reformat_verb_alone(cordel_bin, boardsim_exec):
    wire, log = boardsim_exec()
    assert run(cordel_bin, wire, "-just-reformat").returncode == 0
    reqs = rpc_requests(log)
    assert [q["method"] for q in reqs] == ["reformat"]
    assert reqs[0]["data"] == ""


@pytest.mark.parametrize("mode,data", [
    (0, "00000000"), (27, "0000001b"), (0x01020304, "01020304"),
])
def test_restart_sends_the_boot_mode_big_endian(cordel_bin, boardsim_exec, mode, data):
    wire, log = boardsim_exec()
    r = run(cordel_bin, wire, "-just-restart", str(mode))
    assert (r.returncode, r.stdout) == (0, b"just-restart: OK\n"), r.stderr
    reqs = rpc_requests(log)
    assert [(q["method"], q["data"]) for q in reqs] == [("restart", data)]


@pytest.mark.parametrize("args,data", [
    ([], b""),
    (["a", "bc"], b"a\x00bc\x00"),
])
def test_boot_pak_sends_path_flags_and_arguments(cordel_bin, boardsim_exec, args, data):
    wire, log = boardsim_exec()
    r = run(cordel_bin, wire, "-just-boot-pak", "/pak/game.pak", *args)
    assert (r.returncode, r.stdout) == (0, b"boot-pak: OK (/pak/game.pak)\n"), r.stderr
    reqs = [q for q in rpc_requests(log) if q["method"] == "boot-pak"]
    assert len(reqs) == 1
    assert (reqs[0]["path"], reqs[0]["flags"], bytes.fromhex(reqs[0]["data"])) == ("/pak/game.pak", 0, data)


@pytest.mark.parametrize("refuse", [False, True])
def test_bootmode_restarts_then_the_console_starts(cordel_bin, insim, refuse):
    sim = insim("tcp")
    if refuse:
        sim.board.refuse["restart"] = (6, "not now")
    c = start_cordel(cordel_bin, *BASE_FLAGS, "-n", "-bootmode", "5", "-wire", sim.wire)
    if refuse:
        c.wait_output(b"just-restart: FAIL: status=6 not now\n", stream="stderr", timeout=10)
    else:
        c.wait_output(b"just-restart: OK\n", timeout=15)
    # The console opens the same wire anew and greets the board again.

    def greeted_again():
        assert c.running(), (c.stdout, c.stderr)
        return sum(1 for m in sim.messages() if m == b"\xb2\x81\x00") >= 2
    wait_until(greeted_again, 15, "the console to greet the board again", seen=sim.messages)
    assert sim.board.boot_modes == ([] if refuse else [5])
    sim.send_shutdown(0)
    assert c.wait(15) == 0


@pytest.mark.parametrize("form", ["pair-directory", "zip-missing", "zip-directory"])
def test_an_upload_source_that_cannot_be_staged_is_named_and_nothing_is_staged(cordel_bin, boardsim_exec, tmp_path,
                                                                              form):
    tmp, folder, missing = tmp_path / "tmp", tmp_path / "folder", tmp_path / "update.zip"
    tmp.mkdir()
    folder.mkdir()
    # What does not open fails the open; what opens but is no regular file fails the copy.
    value, line = {
        "pair-directory": (f"/flash/x={folder}", f'FAILED TO COPY FILE "{folder}": not a regular file'),
        "zip-missing": (str(missing), f"FAILED TO OPEN UPDATE ZIP: open {missing}: No such file or directory"),
        "zip-directory": (str(folder), f"FAILED TO COPY ZIP: read {folder}: not a regular file"),
    }[form]
    wire, log = boardsim_exec()
    r = run(cordel_bin, wire, "-just-upload", value, env={"TMPDIR": str(tmp), **PLAIN})
    assert (r.returncode, r.stdout) == (1, b"")
    assert r.stderr.decode().endswith(line + "\n"), r.stderr
    assert list(tmp.iterdir()) == []  # the upload directory is gone
    assert not log.exists()  # the board was never started


@pytest.fixture
def stdout_to(tmp_path):
    """stdout_to(kind) -> (the descriptor a run's standard output goes to, what reads back what reached it)."""
    opened = []

    def make(kind):
        if kind == "closed-pipe":
            r, w = os.pipe()
            os.close(r)
            opened.append(w)
            return w, lambda: b""
        path = {"file": tmp_path / "out.txt", "full": "/dev/full"}[kind]
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
        opened.append(fd)
        return fd, (lambda: open(path, "rb").read()) if kind == "file" else (lambda: b"")
    yield make
    for fd in opened:
        os.close(fd)


@pytest.mark.parametrize("mode,sim_args,result", [
    (["-just-ping", "7"], [], b"just-ping: OK (value=7)\n"),
    (["-just-get-label"], ["--label", "p=1,b=x"], b"p=1,b=x\n"),
    (["-just-set-label", "p=1,b=y"], [], b"just-set-label: OK (p=1,b=y)\n"),
    (["-just-reformat"], [], b"just-reformat: OK\n"),
    (["-just-get-text=0,4,1"], [], b"@@@@\n"),  # RAM of zeros
], ids=lambda v: v[0] if isinstance(v, list) and v and v[0].startswith("-") else None)
@pytest.mark.parametrize("kind,sigpipe,status,line", [
    ("file", signal.SIG_DFL, 0, ""),
    ("full", signal.SIG_DFL, 1, "cordel: cannot write to standard output: No space left on device\n"),
    # A reader that left ends the mode as it ends cat: by SIGPIPE, with nothing said; where SIGPIPE was
    # ignored (trap '' PIPE), with the line and status 1.
    ("closed-pipe", signal.SIG_DFL, -signal.SIGPIPE, ""),
    ("closed-pipe", signal.SIG_IGN, 1, "cordel: cannot write to standard output: Broken pipe\n"),
])
def test_a_result_standard_output_lost_fails_the_mode(cordel_bin, boardsim_exec, stdout_to, mode, sim_args, result,
                                                      kind, sigpipe, status, line):
    wire, _ = boardsim_exec(*sim_args)
    out, written = stdout_to(kind)
    r = subprocess.run([cordel_bin, *BASE_FLAGS, "-wire", wire, *mode], stdin=subprocess.DEVNULL, stdout=out,
                       stderr=subprocess.PIPE, env={**os.environ, **PLAIN}, timeout=scaled(30),
                       preexec_fn=lambda: signal.signal(signal.SIGPIPE, sigpipe))
    assert r.returncode == status, r.stderr
    assert r.stderr.decode().endswith(line) and r.stderr.decode().count("standard output") == bool(line)
    assert written() == (result if kind == "file" else b"")


def test_a_failed_mode_keeps_its_status_when_its_output_is_lost_too(cordel_bin, boardsim_exec, stdout_to):
    # The board's status text goes to standard output before the failure line.
    wire, _ = boardsim_exec("--refuse", "get-cycles:5:no trace", "--status-text", "running")
    out, _ = stdout_to("full")
    r = subprocess.run([cordel_bin, *BASE_FLAGS, "-wire", wire, "-just-get-cycles"], stdin=subprocess.DEVNULL,
                       stdout=out, stderr=subprocess.PIPE, env={**os.environ, **PLAIN}, timeout=scaled(30))
    assert r.returncode == 1
    assert r.stderr.decode().endswith("just-get-cycles: FAIL: status=5 no trace\n"
                                      "cordel: cannot write to standard output: No space left on device\n")
