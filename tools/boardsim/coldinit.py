"""A board brought up from its boot loader: the RP2350B's BOOTSEL volume, the
firmware start once a whole UF2 image has been copied onto it, the serial
device that comes with the firmware and is replaced at each restart, the
launch lines of the Tcl prompt and the CoCo's E clock in "get-status".

With --bootsel DIR the board starts in BOOTSEL: DIR holds INFO_UF2.TXT and
no serial device exists. With --device-link PATH the serial device is a
symbolic link at PATH to the board's pty, there only while the firmware
runs. State in board.ext["coldinit"]."""

import os
import struct
import threading
import time

from . import tcl
from .extensions import ARGUMENT_HOOKS, CONFIGURE_HOOKS, START_HOOKS, VERB_HANDLERS

INFO_FILE = "INFO_UF2.TXT"
INFO_TEXT = "UF2 Bootloader v1.0\r\nModel: Raspberry Pi RP2350\r\nBoard-ID: RP2350\r\n"
UF2_MAGIC = (0x0A324655, 0x9E5D5157)
UF2_END_MAGIC = 0x0AB16F30
UF2_BLOCK = 512
POLL = 0.05
BOOT_DELAY = 0.5        # from the last block to the firmware's serial device
RESTART_GONE = 0.2      # from the restart reply to the device going away
RESTART_BACK = 1.5      # ... and to its coming back


def state(board):
    return board.ext.setdefault("coldinit", {
        "bootsel": None, "link": None, "target": None, "e_clock": False,
        "flashed": [], "launched": [], "log": lambda line: None,
    })


def uf2_complete(data):
    """Whether data is a whole UF2 image: every block valid and all numBlocks there."""
    if not data or len(data) % UF2_BLOCK:
        return False
    seen, total = set(), None
    for off in range(0, len(data), UF2_BLOCK):
        m0, m1, _flags, _addr, _size, block_no, num_blocks = struct.unpack_from("<7I", data, off)
        end, = struct.unpack_from("<I", data, off + UF2_BLOCK - 4)
        if (m0, m1) != UF2_MAGIC or end != UF2_END_MAGIC or block_no >= num_blocks:
            return False
        if total not in (None, num_blocks):
            return False
        total = num_blocks
        seen.add(block_no)
    return len(seen) == total


def uf2_image(blocks=2):
    """A small valid UF2 image (for tests)."""
    out = b""
    for n in range(blocks):
        head = struct.pack("<8I", *UF2_MAGIC, 0x2000, 0x10000000 + 256 * n, 256, n, blocks, 0xE48BFF59)
        out += head + bytes([n & 0xFF]) * 256 + bytes(UF2_BLOCK - 32 - 256 - 4) + struct.pack("<I", UF2_END_MAGIC)
    return out


def _plug(st, up):
    link = st["link"]
    if not link:
        return
    if up:
        try:
            os.symlink(st["target"], link)
        except FileExistsError:
            pass
    else:
        try:
            os.unlink(link)
        except FileNotFoundError:
            pass
    st["log"]("device-link " + ("up" if up else "down"))


def _watch_volume(board):
    st = state(board)
    vol = st["bootsel"]
    while True:
        time.sleep(POLL)
        try:
            names = sorted(n for n in os.listdir(vol) if n.lower().endswith(".uf2"))
        except OSError:
            continue
        for name in names:
            path = os.path.join(vol, name)
            try:
                with open(path, "rb") as f:
                    data = f.read()
            except OSError:
                continue
            if not uf2_complete(data):
                continue
            # The boot loader has the image: it leaves BOOTSEL and starts it.
            st["flashed"].append(name)
            st["log"](f"bootsel flashed {name} blocks={len(data) // UF2_BLOCK}")
            for gone in (path, os.path.join(vol, INFO_FILE)):
                try:
                    os.unlink(gone)
                except FileNotFoundError:
                    pass
            time.sleep(BOOT_DELAY)
            tcl.state(board)["up"] = False
            _plug(st, True)
            return


def restart(board, req, resp):
    board.verb_restart(req, resp)
    if resp.status != 0:
        return
    st = state(board)
    if st["bootsel"] or st["link"]:
        tcl.state(board)["up"] = board.boot_modes[-1] == 27
    if st["link"]:
        def replug():
            time.sleep(RESTART_GONE)
            _plug(st, False)
            time.sleep(RESTART_BACK - RESTART_GONE)
            _plug(st, True)
        threading.Thread(target=replug, daemon=True).start()


def get_status(board, req, resp):
    resp.data = b"E=ACTIVE Q=ACTIVE\n" if state(board)["e_clock"] else b"E=IDLE Q=IDLE\n"


def _ls(board, words):
    if len(words) > 2 or (len(words) == 2 and words[1] != "/"):
        raise tcl.TclError(f"ls: no such directory: {words[-1]}")
    return ""  # a freshly formatted LittleFS


def _on(board, words):
    if len(words) != 6 or words[2] != "run" or words[4] != "for":
        raise tcl.TclError('wrong # args: should be "on system run program for machine"')
    state(board)["launched"].append(" ".join(words[1:]))
    return ""


def add_arguments(p):
    p.add_argument("--bootsel", metavar="DIR", help="start in BOOTSEL mode with this directory as its USB volume")
    p.add_argument("--device-link", metavar="PATH",
                   help="the serial device: a link to the pty at PATH, present while the firmware runs")
    p.add_argument("--e-clock", action="store_true", help="plugged into a powered CoCo: get-status shows E=ACTIVE")


def configure(board, args):
    st = state(board)
    st["bootsel"], st["link"], st["e_clock"] = args.bootsel, args.device_link, args.e_clock


def start(sim, args):
    st = state(sim.board)
    st["log"], st["target"] = sim._log_line, sim.wire
    if st["bootsel"]:
        os.makedirs(st["bootsel"], exist_ok=True)
        with open(os.path.join(st["bootsel"], INFO_FILE), "w") as f:
            f.write(INFO_TEXT)
        threading.Thread(target=_watch_volume, args=(sim.board,), name="boardsim-bootsel", daemon=True).start()
    elif st["link"]:
        _plug(st, True)


VERB_HANDLERS["restart"] = restart
VERB_HANDLERS["get-status"] = get_status
tcl.TCL_COMMANDS["ls"] = _ls
tcl.TCL_COMMANDS["on"] = _on
ARGUMENT_HOOKS.append(add_arguments)
CONFIGURE_HOOKS.append(configure)
START_HOOKS.append(start)
