"""Programs under a pty (pexpect): shells, jobs, their settings and their states."""
import os
import signal
import termios

from .paths import PYTHON
from .waits import wait_until

PROMPT = "prompt> "

# A parent that starts its command as the foreground job of its own terminal and then only waits for it to end:
# the job's group is not orphaned (its parent is in the session, in another group), so a stop really stops it,
# and since no shell takes the terminal back, every resume finds it in the foreground.
_FOREGROUND_JOB = """
import os, signal, sys
pid = os.fork()
if pid == 0:
    signal.signal(signal.SIGTTOU, signal.SIG_IGN)
    os.setpgid(0, 0)
    os.tcsetpgrp(0, os.getpgrp())
    signal.signal(signal.SIGTTOU, signal.SIG_DFL)
    os.execv(sys.argv[1], sys.argv[1:])
_, status = os.waitpid(pid, 0)
os._exit(os.waitstatus_to_exitcode(status) & 0xFF)
"""


def wait_unechoed(child, timeout=10.0):
    """Waits until the program on child's pty has switched it to unechoed input (cordel's stty call).

    Keys typed before that would be echoed by the line discipline, and in canonical mode held back
    until a newline; once echo is off the whole switch has been made."""
    wait_until(lambda: not child.getecho(), timeout, "the terminal switched to unechoed input", interval=0.05)


def has_cordel_settings(fd):
    """Whether the terminal of pty master fd has cordel's switch: keys one at a time, unechoed, ^S and ^Q
    passed on."""
    attrs = termios.tcgetattr(fd)
    iflag, lflag = attrs[0], attrs[3]
    return not lflag & (termios.ICANON | termios.ECHO) and not iflag & termios.IXON


def interactive_bash(env=None):
    """An interactive bash on a pty of its own, with job control and no line editor (so that the settings at
    its prompt are the ones it finds), once it shows PROMPT."""
    import pexpect
    child = pexpect.spawn("/bin/bash", ["--norc", "--noprofile", "--noediting", "-i"], timeout=10,
                          env=dict(os.environ, **(env or {}), PS1=PROMPT))
    child.expect_exact(PROMPT)
    return child


def spawn_foreground_job(argv, env=None):
    """argv as the foreground job of a pty of its own, in a group of its own that nobody takes the terminal
    from (_FOREGROUND_JOB)."""
    import pexpect
    return pexpect.spawn(PYTHON, ["-c", _FOREGROUND_JOB, *argv], timeout=10, env=env)


def stty_stub(bindir, log, delay=0, where=True):
    """Writes a stand-in stty into bindir that logs its arguments and, with where, whether it runs in the
    terminal's foreground (from the background the terminal would stop it), waits delay seconds, then runs the
    real one. Returns the environment that puts it first on PATH."""
    bindir.mkdir(exist_ok=True)
    stub = bindir / "stty"
    find = "where=$(ps -o pgid=,tpgid= -p $$ | awk '{print ($1 == $2) ? \" fg\" : \" bg\"}')\n"
    stub.write_text("#!/bin/sh\n"
                    + (find if where else "where=\n")
                    + f'echo "$*$where" >> {log}\n'
                    + (f"sleep {delay}\n" if delay else "")
                    + 'exec /bin/stty "$@"\n')
    stub.chmod(0o755)
    return {"PATH": f"{bindir}:{os.environ['PATH']}"}


def log_lines(log):
    """The lines of a log file that may not exist yet."""
    return log.read_text().splitlines() if log.exists() else []


def child_pid(parent, timeout=10.0):
    """The one child process of parent, once it has one."""
    def probe():
        with open(f"/proc/{parent}/task/{parent}/children") as f:
            kids = f.read().split()
        return int(kids[0]) if len(kids) == 1 else None
    return wait_until(probe, timeout, f"the child of process {parent}")


def is_stopped(pid):
    """Whether process pid is stopped (state T in /proc/PID/stat)."""
    with open(f"/proc/{pid}/stat") as f:
        return f.read().rsplit(")", 1)[1].split()[0] == "T"


def stop_pending(pid):
    """Whether a SIGTSTP sent to process pid waits for it to take it (ShdPnd in /proc/PID/status)."""
    with open(f"/proc/{pid}/status") as f:
        pending = next(int(line.split()[1], 16) for line in f if line.startswith("ShdPnd:"))
    return bool(pending >> (signal.SIGTSTP - 1) & 1)
