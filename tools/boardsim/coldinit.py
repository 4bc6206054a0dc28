"""A board brought up from its boot loader, as cold-init finds it.

With --start-in-bootsel the board starts in BOOTSEL: its volume appears under
--bootsel-root and takes a whole UF2 image (maintenance.py's boot loader).
The firmware then starts and its serial device appears: a symbolic link at
--firmware-link to the board's pty, which every restart then takes away for a
moment (diag.py). From then on the Tcl prompt follows the restarts (tcl.py);
there "ls /" lists the LittleFS and "on SYSTEM run PROGRAM for MACHINE"
launches the board's built-in system. With --e-clock the board sits in a
powered CoCo: "get-status" shows E=ACTIVE in its Data. State in
board.ext["coldinit"]."""

import os
import struct
import threading
import time

from . import diag, maintenance, tcl
from .extensions import ARGUMENT_HOOKS, CONFIGURE_HOOKS, START_HOOKS, VERB_HANDLERS

BOOT_DELAY = 0.5  # from the image taken to the firmware's serial device


def state(board):
    return board.ext.setdefault("coldinit", {"in_bootsel": False, "link": None, "e_clock": False, "launched": []})


def plug_firmware_link(sim):
    """The firmware runs: its device appears, and restarts replace it from now on."""
    st = state(sim.board)
    tcl.state(sim.board)["follows_restarts"] = True
    if not st["link"]:
        return
    try:
        os.symlink(sim.wire, st["link"])
    except FileExistsError:
        pass
    d = diag.state(sim.board)
    d["device_link"], d["device_target"] = st["link"], sim.wire
    sim._log_line("firmware-link up")


def boot_from_bootsel(sim):
    maintenance.run_boot_loader(sim.board)
    flashed = maintenance.state(sim.board)["flashed"]
    if not flashed:
        sim._log_line("bootsel: no image taken")
        return
    sim._log_line(f"bootsel flashed {flashed[-1][0]}")
    time.sleep(BOOT_DELAY)
    plug_firmware_link(sim)


def uf2_block(number, count, family, addr, payload, flags=0x2000):
    head = struct.pack("<8I", *maintenance.UF2_MAGIC, flags, addr, 256, number, count, family)
    return head + payload.ljust(maintenance.UF2_BLOCK - 32 - 4, b"\0") + struct.pack("<I", maintenance.UF2_MAGIC_END)


def uf2_image(blocks=2, errata=False, family=maintenance.RP2350_ARM_S):
    """A small whole UF2 image, as a build would make it, for the RP2350's ARM cores unless family says another
    (the RP2040's 0xE48BFF56). With errata, the RP2350's image tools' block for the chip's errata E10 comes
    first: block 0 of 2 of the absolute family at 0x10FFFF00, 256 payload bytes of 0xEF and the ignore-block
    extension tag; its block 1 never comes."""
    head = [uf2_block(0, 2, maintenance.RP2350_ABSOLUTE, 0x10FFFF00, b"\xEF" * 256 + struct.pack("<I", 0x9957E304),
                      flags=0x2000 | 0x8000)] if errata else []
    return b"".join(head + [uf2_block(n, blocks, family, 0x10000000 + 256 * n, bytes([n & 0xFF]) * 256)
                            for n in range(blocks)])


def get_status(board, req, resp):
    maintenance.get_status(board, req, resp)
    resp.data = b"E=ACTIVE Q=ACTIVE\n" if state(board)["e_clock"] else b"E=IDLE Q=IDLE\n"


def _ls(board, words):
    if len(words) > 2 or (len(words) == 2 and words[1] != "/"):
        raise tcl.TclError(f"ls: no such directory: {words[-1]}")
    return ""  # a freshly formatted LittleFS holds nothing


def _on(board, words):
    if len(words) != 6 or words[2] != "run" or words[4] != "for":
        raise tcl.TclError('wrong # args: should be "on system run program for machine"')
    state(board)["launched"].append(" ".join(words[1:]))
    return ""


def add_arguments(p):
    p.add_argument("--start-in-bootsel", action="store_true",
                   help="start in BOOTSEL mode, the volume under --bootsel-root")
    p.add_argument("--firmware-link", metavar="PATH",
                   help="the serial device: a link at PATH to the pty, there once the firmware runs")
    p.add_argument("--e-clock", action="store_true", help="plugged into a powered CoCo: get-status shows E=ACTIVE")


def configure(board, args):
    st = state(board)
    st["in_bootsel"], st["link"], st["e_clock"] = args.start_in_bootsel, args.firmware_link, args.e_clock
    if st["in_bootsel"] and not maintenance.state(board)["bootsel_root"]:
        raise ValueError("--start-in-bootsel needs --bootsel-root")


def start(sim, args):
    st = state(sim.board)
    if st["in_bootsel"]:
        threading.Thread(target=boot_from_bootsel, args=(sim,), name="boardsim-bootsel", daemon=True).start()
    elif st["link"]:
        plug_firmware_link(sim)


VERB_HANDLERS["get-status"] = get_status
tcl.COMMANDS["ls"] = _ls
tcl.COMMANDS["on"] = _on
ARGUMENT_HOOKS.append(add_arguments)
CONFIGURE_HOOKS.append(configure)
START_HOOKS.append(start)
