"""Where a run's output cannot go on: a pipe nobody reads, a reader that left or is slow, a terminal that is not
the run's."""
import fcntl
import json
import os
import shlex
import signal
import subprocess
import termios

import pytest

import boardsim as bs
from boardsim import lab
from framework import BASE_FLAGS, PYTHON, scaled, wait_until
from framework.devices import exclusive
from framework.terminal import interactive_bash

F_GETPIPE_SZ = 1032
# What a run whose last line its reader did not take says at its end.
LOST_LINE = b"cordel: cannot write to standard output: not read in time, the rest was dropped\n"


def fill(fd):
    """Fills the pipe whose write end is fd: the next write to it waits for a reader."""
    flags = fcntl.fcntl(fd, fcntl.F_GETFL)
    fcntl.fcntl(fd, fcntl.F_SETFL, flags | os.O_NONBLOCK)
    try:
        while True:
            os.write(fd, b"x" * 4096)
    except BlockingIOError:
        pass
    finally:
        fcntl.fcntl(fd, fcntl.F_SETFL, flags)


def held(r):
    """The bytes waiting in the pipe whose read end is r."""
    return int.from_bytes(fcntl.ioctl(r, termios.FIONREAD, b"\0" * 4), "little")


def read_until_closed(r):
    out = bytearray()
    while chunk := os.read(r, 65536):
        out += chunk
    return bytes(out)


def wait_status(proc, timeout):
    try:
        return proc.wait(scaled(timeout))
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        raise AssertionError(f"cordel still running {scaled(timeout):.0f}s after it was told to end")


@pytest.mark.parametrize("stuck", ["stdout", "stderr"])
@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT], ids=["SIGTERM", "SIGINT"])
@pytest.mark.parametrize("mode", ["session", "one-shot"])
def test_a_signal_ends_the_run_and_frees_the_board_while_nobody_reads_its_output(cordel_bin, boardsim_factory, insim,
                                                                                 tmp_path, mode, sig, stuck):
    # A paused pager or a stalled log reader: the pipe is full, and the signal's lines cannot go.
    if mode == "session":
        sim = insim("pty")
        args = ["-n"]
    else:
        sim = boardsim_factory("pty", "--no-reply", "get-label")
        args = ["-just-get-label"]
    r, w = os.pipe()
    other = open(tmp_path / "other", "wb")
    streams = {"stdout": w, "stderr": other} if stuck == "stdout" else {"stdout": other, "stderr": w}
    proc = subprocess.Popen([cordel_bin, *BASE_FLAGS, "-wire", sim.wire, *args], stdin=subprocess.DEVNULL,
                            **streams)
    try:
        if mode == "session":
            sim.wait_hello(scaled(10))
        else:
            sim.wait_log(lambda line: line.startswith("rpc ") and "get-label" in line, timeout=10)
        assert exclusive(sim.wire)
        fill(w)
        proc.send_signal(sig)
        assert wait_status(proc, 10) == -sig  # dies of it, as any program would
        assert not exclusive(sim.wire)
    finally:
        os.close(r)
        os.close(w)
        other.close()
        if proc.poll() is None:
            proc.kill()


# Runs its arguments and writes their status to the file named first (minus the signal they died of). A ^C, or
# the signal of a timeout around it, ends only them: they get the default actions this one ignores.
STATUS_KEEPER = """
import signal, subprocess, sys
ENDING = (signal.SIGINT, signal.SIGTERM)
for s in ENDING:
    signal.signal(s, signal.SIG_IGN)
rc = subprocess.call(sys.argv[2:], preexec_fn=lambda: [signal.signal(s, signal.SIG_DFL) for s in ENDING])
open(sys.argv[1], "w").write(str(rc))
"""


def kept_status(status_file, *argv):
    """A command line that runs argv and keeps its status in status_file (which may name a shell variable)."""
    return f"{shlex.join([PYTHON, '-c', STATUS_KEEPER])} {status_file} {shlex.join(argv)}"


@pytest.mark.parametrize("keyboard", [[], ["-cooked"]], ids=["raw", "cooked"])
def test_runs_in_a_background_group_end_when_their_time_is_up(cordel_bin, boardsim_exec, tmp_path, keyboard):
    # timeout runs cordel in a process group of its own, out of the terminal's foreground: cordel stops there as
    # a reader of the terminal must, and timeout's SIGTERM and SIGCONT end it, as the SIGTERM's.
    wire, _ = boardsim_exec()
    command = kept_status(f"{shlex.quote(str(tmp_path))}/status$w", cordel_bin, *BASE_FLAGS, *keyboard, "-wire", wire)
    child = interactive_bash()
    try:
        child.sendline(f"for w in 1 2; do timeout 2 {command} 2>/dev/null; echo rc=$?; done | cat")
        for _ in range(2):
            child.expect_exact("rc=124", timeout=scaled(30))
    finally:
        child.close(force=True)
    assert [(tmp_path / f"status{w}").read_text() for w in (1, 2)] == [str(-signal.SIGTERM)] * 2


# The keyboards that read the terminal out of its foreground without stopping the run there.
@pytest.mark.parametrize("keyboard", [["-cooked"], ["-readline"]], ids=["cooked", "readline"])
def test_a_lab_run_out_of_the_foreground_ends_as_its_sigint(cordel_bin, insim, tmp_path, keyboard):
    # The board does not answer the lab's interrupt: the signal's wait runs out and the run ends as SIGINT's,
    # whatever the keyboard meets meanwhile (a read of the terminal the ending makes fail).
    sim = insim("tcp")
    status, err = tmp_path / "status", tmp_path / "err"
    command = kept_status(shlex.quote(str(status)), cordel_bin, *BASE_FLAGS, *keyboard, "-wire", sim.wire)
    child = interactive_bash()
    try:
        child.sendline(f"for w in 1; do timeout -s INT {scaled(8):.0f} {command} 2>{shlex.quote(str(err))}; done | cat")
        sim.wait_hello(scaled(20))
        sim.send(lab.C_QUORLBENCH_START, lab.encode_start(1))
        (trace,) = lab.encode_trace([(0, 0x1000, 0x12, 1), (500000, 0x1001, 0x34, 1)])
        sim.send(lab.C_TRACE_CYCLES, trace)
        wait_until(lambda: "x 1001 34 #500000; " in err.read_text(), scaled(20), "the lab run")
        sim.wait_for(bs.T_SIGINT, timeout=scaled(20))
        wait_until(lambda: status.exists() and status.read_text(), scaled(20), "cordel's status")
    finally:
        child.close(force=True)
    said = err.read_text()
    assert status.read_text() == str(-signal.SIGINT), said
    assert "Interrupted by SIGINT (^C); cordel exiting." in said, said


def pipeline(script, timeout=30):
    """Runs a bash script; its standard output."""
    r = subprocess.run(["/bin/bash", "-c", script], capture_output=True, timeout=scaled(timeout))
    return r.stdout.decode()


@pytest.mark.parametrize("sim_args,args,reader,trap,status,line", [
    # A guest that keeps talking: the next write finds the reader gone.
    (["--demo"], [], "head -c 1 >/dev/null", "", 141, ""),
    (["--demo"], [], "head -c 1 >/dev/null", "trap '' PIPE; ", 1, "cordel: cannot write to standard output: Broken pipe"),
    # A guest that says nothing: the reader's leaving is seen all the same.
    ([], ["-n"], "true", "", 141, ""),
    ([], ["-just-ping", "7"], "true", "", 141, ""),
], ids=["session", "session-sigpipe-ignored", "idle-session", "one-shot"])
def test_a_reader_that_leaves_ends_the_run_as_it_ends_cat(cordel_bin, boardsim_exec, tmp_path, sim_args, args,
                                                          reader, trap, status, line):
    wire, _ = boardsim_exec(*sim_args)
    err = tmp_path / "err"
    command = shlex.join([cordel_bin, *BASE_FLAGS, "-wire", wire, *args])
    out = pipeline(f'{trap}{command} 2>{err} | {reader}; echo "${{PIPESTATUS[0]}}"')
    said = err.read_text()
    assert out == f"{status}\n", said
    assert said.count("standard output") == bool(line) and said.endswith(line + "\n" if line else ""), said


def test_a_ctrl_c_that_ends_the_whole_pipeline_ends_cordel_as_sigint(cordel_bin, boardsim_exec, tmp_path):
    wire, _ = boardsim_exec("--demo")
    err, log, status = tmp_path / "err", tmp_path / "log", tmp_path / "status"
    command = kept_status(shlex.quote(str(status)), cordel_bin, *BASE_FLAGS, "-wire", wire)
    child = interactive_bash()
    try:
        child.sendline(f"{command} 2>{err} | tee {log}")
        child.expect_exact("BOARDSIM DEMO GUEST", timeout=scaled(20))
        child.sendintr()  # tee dies of it too
        wait_until(lambda: status.exists() and status.read_text(), scaled(20), "cordel's status")
    finally:
        child.close(force=True)
    said = err.read_text()
    assert status.read_text() == str(-signal.SIGINT), said
    assert "Interrupted by SIGINT (^C); cordel exiting." in said and "standard output" not in said, said


def test_a_slow_reader_of_a_non_blocking_pipe_gets_every_byte_of_a_result(cordel_bin, boardsim_exec):
    # Another program left the pipe non-blocking: cordel waits for room, as for any reader.
    wire, _ = boardsim_exec()
    r, w = os.pipe()
    os.set_blocking(w, False)
    proc = subprocess.Popen([cordel_bin, *BASE_FLAGS, "-wire", wire, "-just-get-text=0,256,256"],
                            stdin=subprocess.DEVNULL, stdout=w, stderr=subprocess.PIPE)
    os.close(w)
    try:
        # The reader comes late: only once the pipe is full.
        wait_until(lambda: held(r) == fcntl.fcntl(r, F_GETPIPE_SZ) or proc.poll() is not None, scaled(20),
                   "a full pipe")
        got = read_until_closed(r)
        assert wait_status(proc, 20) == 0, proc.stderr.read()
    finally:
        os.close(r)
    assert got == (b"@" * 256 + b"\n") * 256
    assert b"standard output" not in proc.stderr.read()


def test_a_slow_reader_of_a_non_blocking_pipe_gets_every_guest_line(cordel_bin, insim):
    sim = insim("tcp")
    r, w = os.pipe()
    os.set_blocking(w, False)
    proc = subprocess.Popen([cordel_bin, *BASE_FLAGS, "-n", "-wire", sim.wire], stdin=subprocess.DEVNULL, stdout=w,
                            stderr=subprocess.DEVNULL)
    os.close(w)
    try:
        sim.wait_hello(scaled(10))
        lines = [b"guest line %d\r\n" % i for i in range(4000)]
        for at in range(0, len(lines), 100):
            sim.send_putchar(b"".join(lines[at:at + 100]))
        sim.send_shutdown(0)
        wait_until(lambda: held(r) == fcntl.fcntl(r, F_GETPIPE_SZ) or proc.poll() is not None, scaled(20),
                   "a full pipe")
        got = read_until_closed(r)
        assert wait_status(proc, 20) == 0
    finally:
        os.close(r)
    assert all(line in got for line in (lines[0], lines[1999], lines[-1]))
    assert got.count(b"guest line ") == 4000


def test_a_signal_beside_a_mode_putting_its_file_in_place_waits_for_no_reader(cordel_bin, boardsim_exec, tmp_path):
    # The mode ends the program itself once its file is going in place; its result line after that finds the
    # pipe full, and the signal beside it must not wait for a reader either. The line dropped is output lost.
    wire, _ = boardsim_exec()
    first = b"just-get-ram: reading 65536 bytes in 256-byte chunks...\n"
    r, w = os.pipe()
    capacity = fcntl.fcntl(r, F_GETPIPE_SZ)
    # Room for the first line alone, in the last page of the pipe.
    os.write(w, b"x" * (capacity - 4096))
    os.write(w, b"x" * (4096 - len(first)))
    proc = subprocess.Popen([cordel_bin, *BASE_FLAGS, "-wire", wire, "-just-get-ram=r.bin"], cwd=tmp_path,
                            stdin=subprocess.DEVNULL, stdout=w, stderr=subprocess.PIPE)
    try:
        wait_until(lambda: (tmp_path / "r.bin").exists() or proc.poll() is not None, scaled(20), "the grab in place")
        proc.send_signal(signal.SIGTERM)
        assert wait_status(proc, 10) == 1
    finally:
        os.close(w)
    got = read_until_closed(r)
    os.close(r)
    assert got.endswith(first) and (tmp_path / "r.bin").stat().st_size == 65536
    assert proc.stderr.read() == LOST_LINE


# Room in the pipe: none; or for the report's line alone (some 80 bytes), not the shutdown's line after it.
@pytest.mark.parametrize("room", [0, 100], ids=["report-stuck", "shutdown-line-stuck"])
@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT], ids=["SIGTERM", "SIGINT"])
def test_a_signal_ends_a_lab_run_whose_shutdown_waits_on_a_full_pipe(cordel_bin, insim, tmp_path, sig, room):
    # The board shut down and its last lines are stuck on standard output: the signal bounds them, and the
    # shutdown, which came first, ends the run with the board's status.
    sim = insim("tcp")
    r, w = os.pipe()
    capacity = fcntl.fcntl(r, F_GETPIPE_SZ)
    err = tmp_path / "err"
    with open(err, "wb") as errf:
        proc = subprocess.Popen([cordel_bin, *BASE_FLAGS, "-n", "-wire", sim.wire], stdin=subprocess.DEVNULL, stdout=w,
                                stderr=errf)
    try:
        sim.wait_hello(scaled(10))
        sim.send(lab.C_QUORLBENCH_START, lab.encode_start(1))  # execution records
        (trace,) = lab.encode_trace([(0, 0x1000, 0x12, 1), (500000, 0x1001, 0x34, 1)])
        sim.send(lab.C_TRACE_CYCLES, trace)
        wait_until(lambda: "x 1001 34 #500000; " in err.read_text() or proc.poll() is not None, scaled(20),
                   "the trace")
        assert held(r) == 0
        os.write(w, b"x" * (capacity - 4096))
        os.write(w, b"x" * (4096 - room))
        sim.send_shutdown(7)
        wait_until(lambda: "Estimated cycles per second" in err.read_text() or proc.poll() is not None, scaled(20),
                   "the report")
        if room:
            wait_until(lambda: held(r) > capacity - room or proc.poll() is not None, scaled(20), "the report's line")
        proc.send_signal(sig)
        got = wait_status(proc, 10)
    finally:
        os.close(w)
        if proc.poll() is None:
            proc.kill()
    out = read_until_closed(r)
    os.close(r)
    said = err.read_text()
    assert got == 7, said
    assert out.count(b"Estimated cycles per second") == bool(room)
    assert said.endswith(LOST_LINE.decode()) and b"target shutdown" not in out, said


@pytest.mark.parametrize("sig,status", [(signal.SIGQUIT, 131), (signal.SIGINT, -signal.SIGINT),
                                        (signal.SIGTERM, -signal.SIGTERM)], ids=["SIGQUIT", "SIGINT", "SIGTERM"])
def test_a_signal_while_a_modes_output_is_stuck_decides_the_status(cordel_bin, boardsim_exec, sig, status):
    # The text is more than the pipe holds, and nobody reads it: the mode is stuck in its write when the signal
    # comes, and its return once the ending drops the rest of its text must not end the run first.
    wire, _ = boardsim_exec()
    got = []
    for _ in range(5):  # a mode that won the race did so about one run in four
        r, w = os.pipe()
        proc = subprocess.Popen([cordel_bin, *BASE_FLAGS, "-wire", wire, "-just-get-text=0,256,256"],
                                stdin=subprocess.DEVNULL, stdout=w, stderr=w)
        os.close(w)
        try:
            wait_until(lambda: held(r) == fcntl.fcntl(r, F_GETPIPE_SZ) or proc.poll() is not None, scaled(20),
                       "a full pipe")
            proc.send_signal(sig)
            got.append(wait_status(proc, 10))
        finally:
            os.close(r)
    assert got == [status] * 5


def test_a_boards_shutdown_status_passes_through_a_reader_that_leaves_after_it(cordel_bin, boardsim_exec, tmp_path):
    # The reader takes every byte, the guest's line and the shutdown's, and leaves: all the writes went
    # through, so the board's status is the run's, as cat's would be 0 there.
    script = tmp_path / "script.json"
    script.write_text(json.dumps([{"op": "wait_hello"}, {"op": "putchar", "text": "guest line\r\n"},
                                  {"op": "shutdown", "status": 7}]))
    wire, _ = boardsim_exec("--script", str(script))
    said = b"guest line\r\n\n[cordel: target shutdown code 7]\n"
    command = shlex.join([cordel_bin, *BASE_FLAGS, "-n", "-wire", wire])
    out = pipeline(f'for n in $(seq 10); do {command} 2>/dev/null | head -c {len(said)} >/dev/null; '
                   f'echo "${{PIPESTATUS[0]}}"; done', timeout=60)
    assert out.split() == ["7"] * 10
