"""Scripted steps the board runs while it serves."""

import json
import time

from .messages import parse_type
from .records import RpcRequest, _bytes
from .sim import Timeout


def _payload(step):
    if "text" in step:
        return _bytes(step["text"])
    return bytes.fromhex(step.get("payload", ""))


def _status(step):
    status = step.get("status")
    if status is not None and not 0 <= status <= 255:
        raise ValueError(f"shutdown status out of range: {status}")
    return status


def _rpc_step(sim, step):
    """Sends one T_RPC request and checks the reply's status when "status" is given."""
    fields = dict(step.get("request", {}))
    data = fields.pop("data", "")
    fields.pop("text", None)
    try:
        req = RpcRequest(**fields)
    except TypeError as e:
        raise ValueError(f"bad rpc request: {e}") from e
    req.data = _bytes(step["request"]["text"]) if "text" in step.get("request", {}) else bytes.fromhex(data)
    resp = sim.call_rpc(req, step.get("timeout", 10))
    sim._log_line("rpc-reply " + json.dumps(_response_json(resp), sort_keys=True))
    want = step.get("status")
    if want is not None and resp.status != want:
        raise ValueError(f"{req.method} {req.path!r}: status {resp.status} ({resp.message!r}), want {want}")


def _response_json(resp):
    return {"status": resp.status, "message": resp.message, "serial": resp.serial, "handle": resp.handle,
            "data": resp.data.hex(), "size": resp.size, "is_dir": resp.is_dir}


SCRIPT_OPS = {
    "rpc": _rpc_step,
    "send": lambda sim, s: sim.send(s["type"], _payload(s), s.get("timeout", 10)),
    "putchar": lambda sim, s: sim.send_putchar(s["text"], s.get("timeout", 10)),
    "wait": lambda sim, s: sim.wait_for(s["type"], s.get("timeout", 5)),
    "wait_hello": lambda sim, s: sim.wait_hello(s.get("timeout", 5)),
    "sleep": lambda sim, s: time.sleep(min(float(s.get("seconds", 0)), 60)),
    "shutdown": lambda sim, s: sim.send_shutdown(_status(s), s.get("timeout", 10)),
    "disconnect": lambda sim, s: sim.disconnect(s.get("timeout", 10)),
    "bad_checksum": lambda sim, s: sim.send_bad_checksum(s["type"], _payload(s), s.get("timeout", 10)),
    "raw": lambda sim, s: sim.send_raw(bytes.fromhex(s["hex"]), s.get("timeout", 10)),
}


def load_script(path, checksums=True):
    with open(path, encoding="utf-8") as f:
        doc = json.load(f)
    steps = doc["steps"] if isinstance(doc, dict) else doc
    if not isinstance(steps, list):
        raise ValueError(f"{path}: want a list of steps")
    for i, step in enumerate(steps, 1):
        op = step.get("op") if isinstance(step, dict) else None
        if op not in SCRIPT_OPS:
            raise ValueError(f"{path}: step {i}: unknown op {op!r}")
        if op == "bad_checksum" and not checksums:
            raise ValueError(f"{path}: step {i}: a bad checksum needs checksums on")
        if "type" in step:
            parse_type(step["type"])
        if op == "shutdown":
            _status(step)
    return steps


def run_script(sim, steps):
    for i, step in enumerate(steps, 1):
        try:
            SCRIPT_OPS[step["op"]](sim, step)
        except (Timeout, OSError, ValueError, KeyError) as e:
            raise RuntimeError(f"script step {i} ({step['op']}): {e}") from e
