"""boardsim: a simulated board for cordel's end-to-end tests and the demo.

It speaks the wire protocol on its own (COBS with the checksum byte, RPC
records, message types), answers the board verbs from its own state, runs a
scripted list of steps and logs every message it receives.

Standard library only; run by Debian's /usr/bin/python3 as
`python3 tools/boardsim ...` or, with tools/ on the path, `python3 -m boardsim`.
"""
from .messages import *  # noqa: F401,F403
from .framing import CobsError, Deframer, checksum, cobs_decode_raw, cobs_encode_raw, decode_frame, encode_frame  # noqa: F401
from .records import (RpcRequest, RpcResponse, decode_rpc_request, decode_rpc_response,  # noqa: F401
                      encode_rpc_request, encode_rpc_response, get_varint, put_bytes, put_int, put_varint, to_i32)
from .board import DEFAULT_LABEL, VERBS, Board, load_ram  # noqa: F401
from .transports import Link, parse_transport  # noqa: F401
from .sim import DEMO_BANNER, DEMO_PROMPT, BoardSim, Event, Timeout  # noqa: F401
from .scripts import SCRIPT_OPS, load_script, run_script  # noqa: F401
from .extensions import (ARGUMENT_HOOKS, CONFIGURE_HOOKS, DEMO_KEY_HOOKS, DEMO_OUTPUT_HOOKS,  # noqa: F401
                         MESSAGE_HANDLERS, RESTART_HOOKS, START_HOOKS, TCL_COMMANDS, VERB_HANDLERS)
from .cli import build_parser, main, parse_refusal  # noqa: F401

# Feature modules register their verbs, messages, options and script steps on import.
from . import disks, preload  # noqa: F401,E402
from . import diag  # noqa: F401,E402
from . import lab  # noqa: F401,E402
from . import video  # noqa: F401,E402
from . import cycles  # noqa: F401,E402
from . import gloamer  # noqa: F401,E402
from . import demo_screen, demo_basic  # noqa: E402,F401
from . import typing  # noqa: F401,E402
from . import maintenance  # noqa: F401,E402
from . import tcl, coldinit, hat  # noqa: F401,E402
