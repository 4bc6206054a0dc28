"""What the host types into the guest, with the board's clock: every C_PUTCHAR message and every "type"
request is kept in board.ext["typing"] as (monotonic seconds, kind, bytes), kind "putchar" or "type",
so a test can check the text and its pacing. A C_PUTCHAR is also logged as `putchar 12.345678 0d`
(the time, then the bytes); "type" has its `rpc` line. The demo guest still echoes both."""
import time

from .extensions import MESSAGE_HANDLERS, VERB_HANDLERS
from .messages import C_PUTCHAR


def typed(board):
    return board.ext.setdefault("typing", [])


def on_putchar(sim, link, msg):
    now = time.monotonic()
    typed(sim.board).append((now, "putchar", bytes(msg[1:])))
    sim._log_line(f"putchar {now:.6f} {msg[1:].hex()}")
    if sim.demo:
        for b in msg[1:]:
            sim._demo_key(link, b)


def verb_type(board, req, resp):
    typed(board).append((time.monotonic(), "type", bytes(req.data)))
    board.verb_type(req, resp)


MESSAGE_HANDLERS[C_PUTCHAR] = on_putchar
VERB_HANDLERS["type"] = verb_type
