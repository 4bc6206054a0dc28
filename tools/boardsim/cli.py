"""The command line of the simulated board."""

import argparse
import sys

from .board import DEFAULT_LABEL, Board, load_ram
from .extensions import ARGUMENT_HOOKS, CONFIGURE_HOOKS, START_HOOKS
from .records import _bytes
from .scripts import load_script, run_script
from .sim import BoardSim


def build_parser():
    p = argparse.ArgumentParser(prog="boardsim", description="A simulated board for cordel.")
    p.add_argument("transport", nargs="?", default="stdio",
                   help="stdio (default), pty, tcp://127.0.0.1:PORT (0 picks one) or unix://PATH")
    p.add_argument("--no-checksums", action="store_true", help="frames carry no checksum byte")
    p.add_argument("--script", help="JSON file of steps to run")
    p.add_argument("--log", help="append every received message to this file")
    p.add_argument("--demo", action="store_true", help="behave like a small guest with a prompt")
    p.add_argument("--label", default=DEFAULT_LABEL, help="the board's label")
    p.add_argument("--ram", help="file loaded at address 0 of the 64K RAM image")
    p.add_argument("--inject-status", type=int, default=0)
    p.add_argument("--inject-data", default="")
    p.add_argument("--inject-message", default="")
    p.add_argument("--type-status", type=int, default=0)
    p.add_argument("--type-message", default="")
    p.add_argument("--no-reply", action="append", default=[], metavar="VERB",
                   help="never answer this verb (repeatable)")
    p.add_argument("--refuse", action="append", default=[], metavar="VERB:STATUS:MESSAGE",
                   help="answer this verb with a non-zero status (repeatable)")
    p.add_argument("--label-echo", help="set-label stores the label but echoes this text")
    for hook in ARGUMENT_HOOKS:
        hook(p)
    return p


def parse_refusal(spec):
    verb, sep, rest = spec.partition(":")
    status, sep2, message = rest.partition(":")
    if not sep or not verb:
        raise ValueError(f"--refuse wants VERB:STATUS[:MESSAGE], got {spec!r}")
    try:
        code = int(status)
    except ValueError:
        raise ValueError(f"--refuse status is not a number: {spec!r}") from None
    if code == 0:
        raise ValueError(f"--refuse status must be non-zero: {spec!r}")
    return verb, (code, message)


def main(argv=None):
    args = build_parser().parse_args(argv)
    stdio = args.transport == "stdio"
    if stdio:
        sys.stdout = sys.stderr  # stdout is the wire: nothing else may reach it

    def fail(msg):
        print(f"boardsim: {msg}", file=sys.stderr, flush=True)
        return 2

    try:
        board = Board(label=_bytes(args.label), inject_status=args.inject_status,
                      inject_data=_bytes(args.inject_data), inject_message=args.inject_message,
                      type_status=args.type_status, type_message=args.type_message,
                      no_reply=set(args.no_reply), refuse=dict(map(parse_refusal, args.refuse)),
                      label_echo=None if args.label_echo is None else _bytes(args.label_echo))
        if args.ram:
            board.ram = load_ram(args.ram)
        for hook in CONFIGURE_HOOKS:
            hook(board, args)
        steps = load_script(args.script, not args.no_checksums) if args.script else []
        sim = BoardSim(args.transport, board, checksums=not args.no_checksums,
                       log_path=args.log, demo=args.demo,
                       announce=lambda line: print(line, file=sys.stderr, flush=True))
        sim.start()
        for hook in START_HOOKS:
            hook(sim, args)
    except (OSError, ValueError) as e:
        return fail(str(e))

    import signal
    signal.signal(signal.SIGTERM, lambda *_: sim._stop.set())
    status = 0
    try:
        if steps:
            try:
                run_script(sim, steps)
            except RuntimeError as e:
                status = fail(str(e))
        while not sim.finished.wait(0.2) and not sim._stop.is_set():
            pass
    except KeyboardInterrupt:
        pass
    finally:
        sim.stop()
    return status
