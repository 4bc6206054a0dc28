"""The board's own diagnoses: "inject" of "rp2350b raw" and "fujinet diag" answer report texts read from
files, and a device link that goes away for a moment at each restart, as a USB device that re-enumerates.
The state lives in board.ext["diag"]."""

import os
import threading
import time

from .extensions import ARGUMENT_HOOKS, CONFIGURE_HOOKS, RESTART_HOOKS, TCL_COMMANDS

COMMANDS = {"rp2350b raw": "rp2350b", "fujinet diag": "fujinet"}
# How long after a restart's answer the device link goes away, and for how long.
LINK_GONE_AFTER = 0.2
LINK_GONE_FOR = 1.0


def state(board):
    return board.ext.setdefault("diag", {
        "reports": {"rp2350b": [], "fujinet": []},  # report texts, one per run, the last repeating
        "runs": {"rp2350b": 0, "fujinet": 0},
        "device_link": None,                          # the link path that restarts take away
        "device_target": None,                        # where it points, learnt at the first restart
    })


def answer_report(kind):
    def answer(board, req, resp):
        d = state(board)
        reports = d["reports"][kind]
        if not reports:  # not configured: the board's scripted inject answer
            resp.status, resp.data, resp.message = board.inject_status, board.inject_data, board.inject_message
            return
        n = d["runs"][kind]
        d["runs"][kind] = n + 1
        resp.data = reports[min(n, len(reports) - 1)]
    return answer


def bounce_device_link(path, target):
    def run():
        time.sleep(LINK_GONE_AFTER)
        try:
            os.unlink(path)
        except FileNotFoundError:
            pass
        time.sleep(LINK_GONE_FOR)
        try:
            os.symlink(target, path)
        except FileExistsError:
            pass
    threading.Thread(target=run, name="boardsim-reenumerate", daemon=True).start()


def on_restart(board, mode):
    d = state(board)
    if d["device_link"]:
        if d["device_target"] is None:
            try:
                d["device_target"] = os.readlink(d["device_link"])
            except OSError:
                return  # no link to take away
        bounce_device_link(d["device_link"], d["device_target"])


def add_arguments(p):
    p.add_argument("--rp2350b-report", action="append", default=[], metavar="FILE",
                   help='the answer to the n-th "rp2350b raw" (repeatable; the last one repeats)')
    p.add_argument("--fujinet-report", action="append", default=[], metavar="FILE",
                   help='the answer to the n-th "fujinet diag" (repeatable; the last one repeats)')
    p.add_argument("--device-link", metavar="PATH",
                   help="a symbolic link to this board's device that every restart takes away for a moment")


def configure(board, args):
    d = state(board)
    for kind, files in (("rp2350b", args.rp2350b_report), ("fujinet", args.fujinet_report)):
        for name in files:
            with open(name, "rb") as f:
                d["reports"][kind].append(f.read())
    d["device_link"] = args.device_link


for _line, _kind in COMMANDS.items():
    TCL_COMMANDS[_line] = answer_report(_kind)
RESTART_HOOKS.append(on_restart)
ARGUMENT_HOOKS.append(add_arguments)
CONFIGURE_HOOKS.append(configure)
