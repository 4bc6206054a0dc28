"""The end-to-end harness: the real cordel binary against the simulated board.

- run / session / start_cordel: cordel to its end, or in the background on a board's wire;
- BASE_FLAGS: the flags run and session add unless base=False; AS_NOBODY: a prefix to run cordel unprivileged;
- AS_OTHER / OTHER_UID: a prefix to run a process as another local user, with a uid and gid of their own;
- CordelProcess.stop(stderr=...): ends the run and asserts its stderr (empty unless told);
- ended_as(wait_status, want) / returncode_of(want): the end a run must have, an exit status or the signal it dies of;
- CordelProcess.log_window(): the log lines written inside a with-block only;
- expect_startup_failure(..., text=, match=): start-up fails with this text;
- rpc_requests(log): what a simulated board was asked;
- start_boardsim / BoardsimProcess: the board as a process of its own;
- BoardRpc(sim): the board's file requests to the host, with listing() and read_all();
- requests_while_acting(rpc, actor, requests, rounds): those requests while another process races them;
- wait_until(probe, timeout, what) / scaled(seconds): waits with a deadline (CORDEL_TEST_TIME_SCALE);
- holds_for(probe, seconds, what): what must not happen, checked over a window stretched like the deadlines;
- wait_unechoed(child): a pexpect child's terminal has been switched by cordel;
- HOSTILE / SHOWN, as_bytes, assert_nothing_raw: board text that would drive a terminal, and its shown form;
- write_programs(bindir, programs): stand-in programs for a PATH.
"""
from .paths import BOARDSIM, FIXTURES, PYTHON, ROOT, write_programs  # also puts boardsim on sys.path
from .cordel import (AS_NOBODY, AS_OTHER, BASE_FLAGS, OTHER_UID, PC_DIR, CordelProcess, ended_as,
                     expect_startup_failure, returncode_of, rpc_requests, run, session, start_cordel)
from .boardsim_proc import READY_PREFIX, BoardsimProcess, start_boardsim
from .board_rpc import BoardRpc, requests_while_acting
from .terminal import wait_unechoed
from .hostile import HOSTILE, SHOWN, as_bytes, assert_nothing_raw
from .waits import TIME_SCALE, holds_for, scaled, wait_until

__all__ = ["BOARDSIM", "FIXTURES", "PYTHON", "ROOT", "AS_NOBODY", "AS_OTHER", "BASE_FLAGS", "OTHER_UID", "PC_DIR",
           "CordelProcess", "ended_as", "expect_startup_failure", "returncode_of", "rpc_requests", "run", "session", "start_cordel", "READY_PREFIX",
           "BoardsimProcess", "start_boardsim", "BoardRpc", "requests_while_acting", "TIME_SCALE", "holds_for", "scaled",
           "wait_until", "wait_unechoed", "HOSTILE", "SHOWN", "as_bytes", "assert_nothing_raw", "write_programs"]
