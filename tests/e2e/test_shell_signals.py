"""What a shell expects of any program and its signals: one it was started with ignored stays ignored, and one
that ends it is the one it dies of."""
import os
import shlex
import signal
import subprocess

from framework import BASE_FLAGS, holds_for, scaled, wait_until
from framework.terminal import PROMPT, interactive_bash


def test_nohup_keeps_a_console_logging_through_the_hang_up(cordel_bin, insim, tmp_path):
    sim = insim("tcp")
    log = tmp_path / "guest.log"
    with open(log, "wb") as out:
        proc = subprocess.Popen(["nohup", cordel_bin, *BASE_FLAGS, "-wire", sim.wire], stdin=subprocess.DEVNULL,
                                stdout=out, stderr=subprocess.STDOUT, start_new_session=True)
    try:
        sim.wait_hello(scaled(10))
        os.killpg(proc.pid, signal.SIGHUP)  # the terminal it was started from closes
        sim.send_putchar(b"still logging\r\n")
        wait_until(lambda: b"still logging" in log.read_bytes(), 10, "the guest's line after the hang-up")
        assert proc.poll() is None
        proc.send_signal(signal.SIGTERM)
        assert proc.wait(scaled(10)) == -signal.SIGTERM
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


def test_a_scripts_background_job_is_left_to_the_ctrl_c_meant_for_the_script(cordel_bin, insim, tmp_path):
    # Without job control bash starts it with SIGINT and SIGQUIT ignored, so that a ^C ends the script's
    # foreground alone.
    sim = insim("tcp")
    pid_file = tmp_path / "pid"
    command = shlex.join([cordel_bin, *BASE_FLAGS, "-n", "-wire", sim.wire])
    script = subprocess.Popen(["/bin/bash", "-c", f'{command} & echo $! >{shlex.quote(str(pid_file))}; wait $!; '
                               'echo "rc=$?"'], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        sim.wait_hello(scaled(10))
        pid = int(wait_until(lambda: pid_file.exists() and pid_file.read_text().strip(), 10, "the job's pid"))
        for sig in (signal.SIGINT, signal.SIGQUIT):
            os.kill(pid, sig)
        holds_for(lambda: script.poll() is None, 1, "the job running on")
        os.kill(pid, signal.SIGTERM)
        out, _ = script.communicate(timeout=scaled(10))
    finally:
        if script.poll() is None:
            os.killpg(script.pid, signal.SIGKILL)
            script.wait()
    assert out == b"\n[SIGTERM]\nrc=143\n"  # nothing of the two signals before it


def test_a_ctrl_c_stops_a_loop_that_runs_cordel_again(cordel_bin, boardsim_exec):
    # bash goes on with a loop whose child exited, with whatever status, and stops it when the child died of
    # the ^C, as sleep or python do.
    wire, _ = boardsim_exec("--demo")
    command = shlex.join([cordel_bin, *BASE_FLAGS, "-wire", wire])
    child = interactive_bash()
    try:
        child.sendline(f'while :; do {command} 2>/dev/null; echo "again-$?"; sleep 1; done')
        child.expect_exact("BOARDSIM DEMO GUEST", timeout=scaled(20))
        child.sendintr()
        child.expect_exact(PROMPT, timeout=scaled(20))
        assert b"again-" not in child.before
        child.sendline('echo "status=$?"')
        child.expect(r"status=(\d+)", timeout=scaled(10))
        assert child.match.group(1) == b"130"
    finally:
        child.close(force=True)
