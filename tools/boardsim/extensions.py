"""Where feature modules plug into the simulated board.

A module registers what it adds at import time and is imported by the
package's __init__:
- VERB_HANDLERS[name] = fn(board, req, resp): a board verb (T_PICO_RPC);
- MESSAGE_HANDLERS[type] = fn(sim, link, msg): a host-to-board message;
- TCL_COMMANDS[line] = fn(board, req, resp): the answer to "inject" of that Tcl line;
- RESTART_HOOKS.append(fn(board, mode)): run after each accepted "restart";
- ARGUMENT_HOOKS.append(fn(parser)) and CONFIGURE_HOOKS.append(fn(board, args)):
  command-line options and what they set on the board;
- START_HOOKS.append(fn(sim, args)): what runs once the transport is open;
- scripts.SCRIPT_OPS[op] = fn(sim, step): a script step;
- DEMO_OUTPUT_HOOKS.append(fn(sim, link, text, hello)): sees the demo guest's output;
- DEMO_KEY_HOOKS.append(fn(sim, link, key)): sees each key the demo guest takes, before its echo
  (a line feed as the carriage return it stands for).
Per-module state lives in board.ext[module_name]."""

VERB_HANDLERS = {}
MESSAGE_HANDLERS = {}
ARGUMENT_HOOKS = []
CONFIGURE_HOOKS = []
START_HOOKS = []
TCL_COMMANDS = {}
RESTART_HOOKS = []
DEMO_OUTPUT_HOOKS = []
DEMO_KEY_HOOKS = []
