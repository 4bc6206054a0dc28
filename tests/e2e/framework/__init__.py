"""The end-to-end harness: the real cordel binary against the simulated board.

- run / session / start_cordel: cordel to its end, or in the background on a board's wire;
- CordelProcess.stop(stderr=...): ends the run and asserts its stderr (empty unless told);
- CordelProcess.log_window(): the log lines written inside a with-block only;
- expect_startup_failure(..., text=, match=): start-up fails with this text;
- rpc_requests(log): what a simulated board was asked;
- start_boardsim / BoardsimProcess: the board as a process of its own.
"""
from .paths import BOARDSIM, FIXTURES, PYTHON, ROOT  # noqa: F401  (also puts boardsim on sys.path)
from .cordel import (BASE_FLAGS, CordelProcess, expect_startup_failure, rpc_requests, run,  # noqa: F401
                     session, start_cordel)
from .boardsim_proc import READY_PREFIX, BoardsimProcess, start_boardsim  # noqa: F401
