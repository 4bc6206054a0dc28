"""A FujiNet hat on the board, as its Tcl prompt's "fujinet" command sees it
(the hat's "fujinet diag" report is diag.py's): "wifi SSID PASS" (the
network, remembered as given), "status" (CONNECTED some time after the
network was set) and "ping80 HOST"; --hat-reply puts text of a test's own in
place of any of these answers. State in board.ext["hat"]."""

import time

from . import tcl
from .extensions import ARGUMENT_HOOKS, CONFIGURE_HOOKS


def state(board):
    return board.ext.setdefault("hat", {"wifi": [], "since": None, "connect_after": 1.0, "pings": [],
                                        "replies": {}})


def _wifi(board, args):
    if len(args) != 2:
        raise tcl.TclError('wrong # args: should be "fujinet wifi ssid password"')
    st = state(board)
    st["wifi"].append(tuple(args))
    st["since"] = time.monotonic()
    return f"WiFi credentials saved for SSID '{args[0]}'; connecting..."


def _status(board, args):
    st = state(board)
    if st["since"] is None:
        return "WiFi: NO SSID AVAILABLE (code 1)"
    if time.monotonic() - st["since"] < st["connect_after"]:
        return "WiFi: DISCONNECTED (code 6)"
    return f"WiFi: CONNECTED (code 3) ssid={st['wifi'][-1][0]} ip=10.0.0.42"


def _ping80(board, args):
    if len(args) != 1:
        raise tcl.TclError('wrong # args: should be "fujinet ping80 host"')
    state(board)["pings"].append(args[0])
    return f"ping80 {args[0]}:80 connected in 23 ms"


SUBCOMMANDS = {"wifi": _wifi, "status": _status, "ping80": _ping80}


def fujinet(board, words):
    if len(words) < 2 or words[1] not in SUBCOMMANDS:
        raise tcl.TclError(f'fujinet: unknown subcommand; want one of {" ".join(sorted(SUBCOMMANDS))}')
    result = SUBCOMMANDS[words[1]](board, words[2:])
    return state(board)["replies"].get(words[1], result)


def add_arguments(p):
    p.add_argument("--wifi-connect-after", type=float, default=1.0, metavar="SECONDS",
                   help="how long after 'fujinet wifi' the hat reports CONNECTED")
    p.add_argument("--hat-reply", action="append", default=[], metavar="SUBCOMMAND:TEXT",
                   help="the hat answers 'fujinet SUBCOMMAND' with TEXT, having done the rest (repeatable)")


def parse_reply(spec):
    name, sep, text = spec.partition(":")
    if not sep or name not in SUBCOMMANDS:
        raise ValueError(f"--hat-reply wants one of {'|'.join(sorted(SUBCOMMANDS))}:TEXT, got {spec!r}")
    return name, text


def configure(board, args):
    st = state(board)
    st["connect_after"] = args.wifi_connect_after
    st["replies"] = dict(map(parse_reply, args.hat_reply))


tcl.COMMANDS["fujinet"] = fujinet
ARGUMENT_HOOKS.append(add_arguments)
CONFIGURE_HOOKS.append(configure)
