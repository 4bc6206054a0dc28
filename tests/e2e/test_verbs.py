"""Board verbs from the session's one-shot tasks: just-inject, tcl_input, just-type, boot."""
import json

import pytest

from framework import rpc_requests, run, session


@pytest.mark.parametrize("args,status,stdout,stderr_has", [
    (["--inject-status", "9", "--inject-message", "bye"], 0, b"bye\n", b"JUST-INJECT SUCCESS (TCL_BYE)\n"),
    (["--inject-status", "0", "--inject-data", "result"], 0, b"result\n", b"JUST-INJECT SUCCESS\n"),
    (["--inject-status", "3", "--inject-data", "bad"], 1, b"", b'JUST-INJECT ERROR: STATUS=3 RESULT="bad"\n'),
])
def test_just_inject_results(cordel_bin, boardsim_exec, args, status, stdout, stderr_has):
    wire, log = boardsim_exec(*args)
    r = run(cordel_bin, "-wire", wire, "-just-inject", "x", timeout=20)
    assert r.returncode == status
    assert r.stdout == stdout
    assert b'STARTING JUST-INJECT: "x"\n' in r.stderr
    assert stderr_has in r.stderr
    assert [q["method"] for q in rpc_requests(log)].count("inject") == 1


def test_just_inject_without_a_reply_times_out(cordel_bin, boardsim_exec):
    wire, _ = boardsim_exec("--no-reply", "inject")
    r = run(cordel_bin, "-wire", wire, "-just-inject", "x", timeout=20,
            env={"CORDEL_TEST_REPLY_TIMEOUT_MS": "500", "PATH": "/usr/bin:/bin"})
    assert r.returncode == 1
    assert r.stderr.endswith(b"JUST-INJECT FAILED: RodeROV timeout: method=inject serial=1\n")


def test_just_type_sends_one_type_call_with_escapes_replaced(cordel_bin, boardsim_exec):
    wire, log = boardsim_exec()
    r = run(cordel_bin, "-wire", wire, "-just-type", r"ab\r\x", timeout=20)
    assert r.returncode == 0
    assert r.stderr.endswith(b"JUST-TYPE OK\n")
    types = [q for q in rpc_requests(log) if q["method"] == "type"]
    assert len(types) == 1
    assert bytes.fromhex(types[0]["data"]) == b"ab\r\\x"
    assert types[0]["length"] > 0 and types[0]["flags"] > 0


@pytest.mark.parametrize("cps,shown,ticks", [
    ("inf", "+Inf", (1, 1)),  # the fastest there is
    ("nan", "NaN", (5, 5)),
    ("0", "0.0", (5, 5)),
    ("30", "30.0", (1, 1)),
])
def test_just_type_logs_the_speed_it_types_at(cordel_bin, boardsim_exec, cps, shown, ticks):
    wire, log = boardsim_exec()
    r = run(cordel_bin, "-wire", wire, "-just-type=X", "-cps", cps, timeout=20)
    assert r.returncode == 0, r.stderr
    line = f'STARTING JUST-TYPE ({shown} cps, {ticks[0]} down / {ticks[1]} up ticks): "X"\n'.encode()
    assert line in r.stderr
    [typed] = [q for q in rpc_requests(log) if q["method"] == "type"]
    assert (typed["length"], typed["flags"]) == ticks


def test_just_type_failure_is_fatal(cordel_bin, boardsim_exec):
    wire, _ = boardsim_exec("--type-status", "2", "--type-message", "busy")
    r = run(cordel_bin, "-wire", wire, "-just-type", "x", timeout=20)
    assert r.returncode == 1
    assert r.stderr.endswith(b"JUST-TYPE ERROR: status=2 message=busy\n")


def test_tcl_input_failure_leaves_the_console_running(cordel_bin, insim):
    sim = insim("tcp")
    sim.board.inject_status = 4
    c = session(cordel_bin, sim, "-n", "-tcl_input", "oops")
    c.wait_output(b'TCL_INPUT ERROR: STATUS=4 RESULT=""', stream="stderr")
    assert c.running()
    sim.send_shutdown(0)
    assert c.wait() == 0
    assert c.stdout == b"\n[cordel: target shutdown OK (0)]\n"


def test_boot_logs_its_outcome(cordel_bin, insim):
    sim = insim("tcp")
    sim.board.inject_data = b"booted"
    c = session(cordel_bin, sim, "-n", "-boot", "l2")
    c.wait_output(b'-boot "l2": status=0 result="booted"', stream="stderr")
    sim.send_shutdown(0)
    assert c.wait() == 0


@pytest.mark.parametrize("mode", ["-just-inject", "-just-type"])
def test_a_lost_wire_while_waiting_is_a_failure(cordel_bin, boardsim_exec, tmp_path, mode):
    script = tmp_path / "script.json"
    script.write_text(json.dumps([{"op": "wait_hello"}, {"op": "sleep", "seconds": 0.3}, {"op": "disconnect"}]))
    wire, _ = boardsim_exec("--no-reply", "inject", "--no-reply", "type", "--script", str(script))
    r = run(cordel_bin, "-wire", wire, mode, "x", timeout=20)
    assert r.returncode == 1
    assert r.stdout.endswith(b"\n[USB Disconnected: '%s']\n" % wire.encode())


def test_upload_pairs_become_one_injected_install_command(cordel_bin, boardsim_exec, tmp_path):
    src1, src2 = tmp_path / "one.bin", tmp_path / "two.bin"
    src1.write_bytes(b"1")
    src2.write_bytes(b"22")
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    wire, log = boardsim_exec("--inject-status", "0")
    r = run(cordel_bin, "-wire", wire, "-just-upload", f"/flash/a b={src1},/f/[x]={src2}", timeout=20,
            env={"TMPDIR": str(tmp), "PATH": "/usr/bin:/bin"})
    assert r.returncode == 0
    inject = [q for q in rpc_requests(log) if q["method"] == "inject"][0]
    # Each target stays one word of the board's command language.
    assert bytes.fromhex(inject["data"]) == b'cp /pc/tmp0 "/flash/a b" ; cp /pc/tmp1 "/f/\\[x]"'
    assert list(tmp.iterdir()) == []  # the staging directory is gone once the command ended


def test_upload_of_a_zip_injects_the_rsync_command(cordel_bin, boardsim_exec, tmp_path):
    z = tmp_path / "update.zip"
    z.write_bytes(b"PK\x05\x06" + b"\x00" * 18)
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    wire, log = boardsim_exec("--inject-status", "3")
    r = run(cordel_bin, "-wire", wire, "-just-upload", str(z), timeout=20,
            env={"TMPDIR": str(tmp), "PATH": "/usr/bin:/bin"})
    assert r.returncode == 1  # the board refused it
    inject = [q for q in rpc_requests(log) if q["method"] == "inject"][0]
    assert bytes.fromhex(inject["data"]) == b"rsync-a /pc/update.zip! /"
    assert list(tmp.iterdir()) == []
