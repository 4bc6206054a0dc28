"""The guest's side of the adapter tunnel: P_GLOAMER messages to and from the host.

The bytes of every P_GLOAMER message the host sends are kept in order in
board.ext["gloamer"] (the stream, and the size of each message), so a test
can send requests with send_gloamer and take the answers with read_gloamer.
"""

import threading
import time

from .extensions import MESSAGE_HANDLERS
from .messages import P_GLOAMER
from .sim import Timeout

CHUNK = 512  # the most one message carries either way


def _state(sim):
    return sim.board.ext.setdefault("gloamer", {"rx": bytearray(), "sizes": [], "cond": threading.Condition()})


def _collect(sim, link, msg):
    st = _state(sim)
    with st["cond"]:
        st["rx"].extend(msg[1:])
        st["sizes"].append(len(msg) - 1)
        st["cond"].notify_all()


MESSAGE_HANDLERS[P_GLOAMER] = _collect


def send_gloamer(sim, data, chunk=CHUNK, timeout=5.0):
    """Sends data as P_GLOAMER messages of at most chunk bytes each."""
    data = bytes(data)
    for i in range(0, len(data), chunk):
        sim.send(P_GLOAMER, data[i:i + chunk], timeout)


def read_gloamer(sim, n, timeout=5.0):
    """Takes the next n bytes the host sent through the tunnel."""
    st = _state(sim)
    deadline = time.monotonic() + timeout
    with st["cond"]:
        while len(st["rx"]) < n:
            left = deadline - time.monotonic()
            if left <= 0:
                raise Timeout(f"timed out after {timeout}s waiting for {n} gloamer bytes, have {len(st['rx'])}")
            st["cond"].wait(left)
        out = bytes(st["rx"][:n])
        del st["rx"][:n]
        return out


def gloamer_pending(sim):
    """The bytes received and not yet taken."""
    st = _state(sim)
    with st["cond"]:
        return bytes(st["rx"])


def gloamer_sizes(sim):
    """The payload size of every P_GLOAMER message received so far."""
    st = _state(sim)
    with st["cond"]:
        return list(st["sizes"])
