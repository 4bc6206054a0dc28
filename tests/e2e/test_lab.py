"""The trace laboratory against the simulated board: a lab run end to end, and SIGINT during a run."""
import io
import json
import os
import re
import shlex
import shutil
import signal
import subprocess
import time

import pytest

import boardsim as bs
from boardsim import lab
from framework import BASE_FLAGS, BOARDSIM, FIXTURES, PYTHON, scaled, wait_until

pexpect = pytest.importorskip("pexpect")

HELLO_MOD = (FIXTURES / "asm" / "hellomod.mod").read_bytes()
HELLO_LIST = FIXTURES / "asm" / "hellomod.list"
BASE = 0x2000


def board_ram():
    """64K with the module at $2000, a path string and an I/O page the mirror would fold."""
    ram = bytearray(0x10000)
    ram[BASE:BASE + len(HELLO_MOD)] = HELLO_MOD
    ram[0xFF00:] = bytes((i * 37 + 11) & 0xFF for i in range(256))
    return ram


def swi2(pc, num, sp, frame, cycle):
    """The bus records of an SWI2 at pc: the call number read after it, the 12 pushes below sp."""
    recs = [(cycle, pc, 0x10, 1), (cycle + 1, pc + 1, 0x3F, 2), (cycle + 2, pc + 2, num, 3), (cycle + 3, 0xFFFF, 0, 0)]
    recs += [(cycle + 4 + i, sp - 1 - i, frame[11 - i], 4) for i in range(12)]
    recs += [(cycle + 16, 0xFFF4, 0xE0, 0x23), (cycle + 17, 0xFFF5, 0x00, 0x23), (cycle + 18, 0xE000, 0x34, 1)]
    return recs


def rti(pc, sp, frame, cycle):
    recs = [(cycle, pc, 0x3B, 1), (cycle + 1, pc + 1, 0, 2), (cycle + 2, 0xFFFF, 0, 0)]
    return recs + [(cycle + 3 + i, sp + i, b, 3) for i, b in enumerate(frame)]


def frame(cc, a, b, x, y, u, pc):
    return [cc, a, b, 0, x >> 8, x & 0xFF, y >> 8, y & 0xFF, u >> 8, u & 0xFF, pc >> 8, pc & 0xFF]


def can_unshare():
    return subprocess.run(["unshare", "--mount", "true"], capture_output=True).returncode == 0


@pytest.mark.skipif(not can_unshare(), reason="needs a private mount namespace for /tmp")
def test_a_lab_run_end_to_end(cordel_bin, tmp_path):
    # cordel runs with its own /tmp (this directory), where the core files land.
    root = tmp_path / "tmp"
    (root / "in").mkdir(parents=True)
    ram = board_ram()
    (root / "in" / "ram.img").write_bytes(ram)
    (root / "in" / "hellomod.list").write_bytes(HELLO_LIST.read_bytes())
    (root / "victim").write_bytes(b"keep")
    os.symlink(root / "victim", root / "fault.img")  # a link planted at the fixed name

    sp = 0x7F00
    call = frame(0x80, 0x01, 0x00, 0x2024, 0x000D, 0, 0x2020)
    ret = frame(0x80, 0x01, 0x00, 0x2024, 0x000D, 0, 0x2020)
    records = [
        (10, 0x2013, 0x30, 0x01),   # fetch in the module, with its listing line
        (11, 0x2014, 0x8D, 0x02),   # operand: not selected
        (12, 0x0400, 0x41, 0x04),   # write to the watched address
        (13, 0x0500, 0x42, 0x04),   # write elsewhere: not selected
        (14, 0xFFFE, 0xE0, 0x03),   # reset vector read
        *swi2(0x201D, 0x8C, sp, call, 100),
        *rti(0xE100, sp - 12, ret, 200),
    ]
    regs = {"mode": "6809", "pc": "0x201B", "s": 0x7EF0, "u": 0x0100, "y": 0x000D, "x": 0x2024,
            "dp": 0, "a": 1, "b": 0, "cc": 0x85}
    steps = [
        {"op": "wait_hello"},
        {"op": "lab_start", "bitmask": lab_bits("X", "I"), "watch": [["w", "0x0400"]]},
        {"op": "core_dump"},
        {"op": "lab_trace", "records": [list(r) for r in records]},
        {"op": "lab_fault", "reason": 5, "cycle": 2000000, "addr": "0x201B", "data": "0x86", "regs": regs},
        {"op": "core_dump"},
        {"op": "shutdown", "status": 7},
        {"op": "sleep", "seconds": 5},
    ]
    (root / "in" / "script.json").write_text(json.dumps(steps))
    inside = "/tmp/in"
    # The mount hides the real /tmp, where the checkout itself may live: cordel and the board run from copies.
    shutil.copy2(cordel_bin, root / "in" / "cordel")
    shutil.copytree(BOARDSIM, root / "in" / "boardsim", ignore=shutil.ignore_patterns("tests", "__pycache__"))
    wire = "exec:" + " ".join(shlex.quote(a) for a in [PYTHON, f"{inside}/boardsim", "stdio", "--ram",
                                                       f"{inside}/ram.img", "--script", f"{inside}/script.json"])
    cordel = [f"{inside}/cordel", "-n", "-bind=", "-pc", "/tmp", "-listings", f"{inside}/hellomod.list", "-wire", wire]
    r = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c",
                        'mount --bind "$0" /tmp && exec "$@"', str(root), *cordel],
                       capture_output=True, timeout=30)
    out, err = r.stdout.decode(), r.stderr.decode()
    assert r.returncode == 7, (out, err)

    assert 'Found primordial module "Hello" at $2000-$2034 (size $0034, CRC B46F09)\n' in err
    assert f'Loaded listing "{inside}/hellomod.list" relocated to $2000 for module "Hello" (14 lines)\n' in err
    assert 'x 2013 30 #10; "hello.0034b46f09"+0013 entry   leax    msg,pcr\n' in err
    assert "w 0400 41 #12; \n" in err
    assert "r FFFE E0 #14; reset vector (high)\n" in err
    assert "2014" not in err and "w 0500" not in err
    assert ("i SWI2 _1_ #100 at $201D: $8C = I$WritLn ( A=path=$01, X=buffer=$2024, Y=num_bytes=$000D )\n"
            in err)
    assert "i RTI  _1_ #200 returning to SWI2 $8C (I$WritLn): ( RY=actual_num_bytes=$000D )\n" in err
    assert "x E100 3B #200; rti\n" in err

    assert ("\n*** PICO FAULT: Infinite Loop (BRA $FE) at Cycle #2000000 (Addr=$201B, Data=$86) ***\n"
            "=== CPU Registers (SWI Capture, 6809 mode) ===\n"
            "  PC: $201B   S: $7EF0   U: $0100   X: $2024   Y: $000D\n"
            "   D: $0100 (A=$01 B=$00)\n"
            "  DP:   $00   CC:   $85 [E....Z.C]\n"
            "  At: $201B: hello.0034b46f09+$001B    lda     #1\n"
            + "=" * 45 + "\n") in err

    saved = re.search(r"Saved 64KB core dump to /tmp/(quorlbench-fault-\d{8}-\d{6}\.img) and /tmp/fault.img\n", err)
    assert saved, err
    assert (root / saved.group(1)).read_bytes() == bytes(ram)
    assert not (root / "fault.img").is_symlink()
    assert (root / "fault.img").read_bytes() == bytes(ram)
    assert (root / "victim").read_bytes() == b"keep"
    assert [p.name for p in root.iterdir() if p.name.startswith("fault.img.")] == []

    report = re.search(r"Estimated cycles per second: \d+ \(\d+\.\d{3} MHz\) \[\d+ cycles in \d+\.\d{2}s\]", err)
    assert report, err
    assert err.count("Estimated cycles per second") == 1
    assert f"\n[{report.group(0)}]\n" in out
    assert out.index(report.group(0)) < out.index("[cordel: target shutdown code 7]")


def lab_bits(*names):
    return sum({"X": 1, "R": 2, "W": 4, "I": 8, "T": 16, "PLUS": 32, "IDLE": 64}[n] for n in names)


# The terminal's ^C is SIGINT in each keyboard mode.
KEYBOARDS = pytest.mark.parametrize("keyboard", [[], ["-cooked"], ["-readline"]], ids=["raw", "cooked", "readline"])


def spawn_lab_run(cordel_bin, sim, keyboard=()):
    """cordel on a pty, in raw mode unless told, with a lab run going on."""
    child = pexpect.spawn(cordel_bin, ["-bind=", "-pc", "/tmp", *keyboard, "-wire", sim.wire], timeout=10)
    child.logfile_read = io.BytesIO()
    sim.wait_hello()
    sim.send(lab.C_QUORLBENCH_START, lab.encode_start(lab_bits("X")))
    (trace,) = lab.encode_trace([(0, 0x1000, 0x12, 1), (500000, 0x1001, 0x34, 1)])
    sim.send(lab.C_TRACE_CYCLES, trace)
    child.expect_exact("x 1001 34 #500000; ")
    return child


def finish(child):
    """Waits for cordel's end: its status (minus the signal it died of) and all it wrote to the terminal."""
    try:
        child.expect(pexpect.EOF)
        child.close()
        status = child.exitstatus if child.signalstatus is None else -child.signalstatus
        return status, child.logfile_read.getvalue().decode(errors="replace")
    finally:
        child.close(force=True)


@KEYBOARDS
def test_sigint_with_a_board_that_shuts_down(cordel_bin, insim, keyboard):
    sim = insim("tcp")
    child = spawn_lab_run(cordel_bin, sim, keyboard)
    child.send("\x03")  # the terminal raises SIGINT
    sim.wait_for(bs.T_SIGINT, timeout=5)
    sim.send(lab.C_FAULT, lab.encode_fault(7, 600000, 0x1002, length=12))
    sim.send_shutdown(3)
    status, text = finish(child)
    assert status == 3
    assert "\n[SIGINT]\n" in text.replace("\r\n", "\n")
    assert "*** PICO FAULT: Host Interrupt (SIGINT) at Cycle #600000 (Addr=$1002, Data=$00) ***" in text
    assert text.count("Estimated cycles per second") == 2  # stderr and, in brackets, stdout
    assert "[cordel: target shutdown code 3]" in text
    assert "Interrupted by SIGINT" not in text


@KEYBOARDS
def test_sigint_with_a_silent_board(cordel_bin, insim, keyboard):
    sim = insim("tcp")
    child = spawn_lab_run(cordel_bin, sim, keyboard)
    child.send("\x03")
    sim.wait_for(bs.T_SIGINT, timeout=5)
    started = time.monotonic()
    status, text = finish(child)
    waited = time.monotonic() - started
    assert status == -signal.SIGINT
    assert "Interrupted by SIGINT (^C); cordel exiting." in text
    assert waited >= 2.0
    assert text.index("[SIGINT]") < text.index("[Estimated cycles") < text.index("Interrupted by SIGINT")
    assert re.search(r"\[Estimated cycles per second: \d+ \(\d+\.\d{3} MHz\) \[500000 cycles in \d+\.\d{2}s\]\]",
                     text), text


def test_sigint_whose_pipeline_reader_leaves_with_it_waits_for_the_boards_shutdown(cordel_bin, insim):
    # A ^C that also ends the reader of cordel's output (a tee): the reader's leaving is part of the signal, and
    # the board that answers the signal still ends the run with its status. The signal and the leaving are made
    # to come at the same moment: without the wait, about one run in four ended by the signal.
    got = []
    for _ in range(10):
        sim = insim("tcp")
        r, w = os.pipe()
        proc = subprocess.Popen([cordel_bin, *BASE_FLAGS, "-n", "-wire", sim.wire], stdin=subprocess.DEVNULL,
                                stdout=w, stderr=subprocess.PIPE)
        os.close(w)
        os.set_blocking(proc.stderr.fileno(), False)
        said = bytearray()

        def traced():
            try:
                said.extend(os.read(proc.stderr.fileno(), 65536))
            except BlockingIOError:
                pass
            return b"x 1001 34 #500000; " in said  # the lab's trace, on standard error
        try:
            sim.wait_hello()
            sim.send(lab.C_QUORLBENCH_START, lab.encode_start(lab_bits("X")))
            (trace,) = lab.encode_trace([(0, 0x1000, 0x12, 1), (500000, 0x1001, 0x34, 1)])
            sim.send(lab.C_TRACE_CYCLES, trace)
            wait_until(traced, 10, "the lab's trace", seen=lambda: bytes(said))
            proc.send_signal(signal.SIGSTOP)
            wait_until(lambda: open(f"/proc/{proc.pid}/stat").read().split(") ")[1][0] == "T", 10, "a stop")
            proc.send_signal(signal.SIGINT)
            os.close(r)
            r = -1
            proc.send_signal(signal.SIGCONT)
            try:
                sim.wait_for(bs.T_SIGINT, timeout=5)
                sim.send(lab.C_FAULT, lab.encode_fault(7, 600000, 0x1002, length=12))
                sim.send_shutdown(3)
            except (OSError, bs.Timeout):
                pass  # a run that did not wait for the answer: its status tells
            got.append(proc.wait(scaled(10)))
        finally:
            if r >= 0:
                os.close(r)
            if proc.poll() is None:
                proc.kill()
                proc.wait()
            proc.stderr.close()
            sim.stop()
    assert got == [3] * 10
