"""The board's maintenance verbs: "get-ram" with the RAM image's `Size`, "get-status", "get-cycles", and
"reflash", where the board plays its own boot loader: a BOOTSEL volume (a directory holding INFO_UF2.TXT)
appears under a mount root, takes a UF2 image copied there that the RP2350's boot loader flashes and goes away
again. The state lives in board.ext["maintenance"]."""

import os
import shutil
import struct
import threading
import time

from .extensions import ARGUMENT_HOOKS, CONFIGURE_HOOKS, VERB_HANDLERS

MAX_RAM_IMAGE = 32 << 20
UF2_BLOCK = 512
UF2_MAGIC = (0x0A324655, 0x9E5D5157)
UF2_MAGIC_END = 0x0AB16F30
UF2_FAMILY_ID_PRESENT = 0x2000
UF2_NOT_MAIN_FLASH = 0x1
UF2_PAYLOAD = 256
# The RP2350's families: absolute, data, ARM-S, RISC-V, ARM-NS. In RAM it takes the first four; elsewhere,
# with a partition table that may take them, data and ARM-NS too.
RP2350_ABSOLUTE, RP2350_DATA, RP2350_ARM_S, RP2350_RISCV, RP2350_ARM_NS = range(0xE48BFF57, 0xE48BFF5C)
RP2350_RAM_FAMILIES = {RP2350_ABSOLUTE, RP2350_DATA, RP2350_ARM_S, RP2350_RISCV}
RP2350_FLASH_FAMILIES = RP2350_RAM_FAMILIES | {RP2350_ARM_NS}
RP2350_RAM = ((0x20000000, 0x20082000), (0x13FFC000, 0x14000000))  # SRAM, XIP SRAM
RP2350_FLASH = (0x10000000, 0x12000000)
# MAX_RAM_UF2_BLOCKS: SRAM and XIP SRAM in 256-byte pages. A RAM transfer counting more is never completed.
RP2350_MAX_RAM_BLOCKS = 2144
INFO_UF2 = "INFO_UF2.TXT"
INFO_TEXT = "UF2 Bootloader boardsim\r\nModel: boardsim\r\nBoard-ID: boardsim\r\n"


def state(board):
    return board.ext.setdefault("maintenance", {
        "ram_size": None,       # the Size get-ram reports in place of the image's own
        "status_text": "boardsim: running",
        "cycles": b"",          # get-cycles' Data: records of address high, address low, data, flags
        "bootsel_root": None,   # where the BOOTSEL volumes appear; none: they never do
        "bootsel_volumes": 1,   # how many appear at once (more than one: two boards in BOOTSEL)
        "bootsel_delay": 0.3,   # seconds from the reply to the volume's appearance
        "bootsel_gate": None,   # a path: the volumes appear only once it exists
        "at_gate": False,       # the boot loader waits at its gate
        "bootsel_limit": 30.0,  # seconds a volume waits for an image before it goes away unused
        "flashed_path": None,   # each image taken is written here
        "flashed": [],          # (file name, image) of each image taken
        "reflashes": 0,
    })


def get_ram(board, req, resp):
    board.verb_get_ram(req, resp)
    if resp.status == 0:
        size = state(board)["ram_size"]
        resp.size = len(board.ram) if size is None else size


def get_status(board, req, resp):
    resp.message = state(board)["status_text"]


def get_cycles(board, req, resp):
    resp.data = state(board)["cycles"]


def _lies_in(addr, length, begin, end):
    return begin <= addr and addr + length <= end


def _points_into_ram(addr):
    return any(_lies_in(addr, UF2_PAYLOAD, begin, end) for begin, end in RP2350_RAM)


def boot_loader_flashes(data):
    """Whether the RP2350's boot loader, given data sector by sector, flashes it and restarts.

    A sector is a block when its three magic numbers are in place; a block counts only with the family flag,
    without "not main flash" and with 256 payload bytes, and only for a family the loader takes where the block
    points (RAM or not). The transfer in progress is known by (family, total count): a block with another pair
    starts a new one and what was gathered is lost. A block is written only where its transfer points (RAM, or
    flash on a 256-byte boundary) and below the count, and never for a RAM transfer of more than 2144 blocks; the
    image is flashed once every number below the count has been written, repeats counted once."""
    pair, into_ram, seen = None, False, set()
    for at in range(0, len(data) - UF2_BLOCK + 1, UF2_BLOCK):
        m0, m1, flags, addr, size, number, count, family = struct.unpack_from("<8I", data, at)
        (end,) = struct.unpack_from("<I", data, at + UF2_BLOCK - 4)
        if (m0, m1) != UF2_MAGIC or end != UF2_MAGIC_END:
            continue
        if not flags & UF2_FAMILY_ID_PRESENT or flags & UF2_NOT_MAIN_FLASH or size != UF2_PAYLOAD:
            continue
        ram = _points_into_ram(addr)
        if family not in (RP2350_RAM_FAMILIES if ram else RP2350_FLASH_FAMILIES):
            continue
        if (family, count) != pair:
            pair, into_ram, seen = (family, count), ram, set()
        if into_ram:
            where = ram
        else:
            where = _lies_in(addr, UF2_PAYLOAD, *RP2350_FLASH) and addr % UF2_PAYLOAD == 0
        if not where or number >= count or (into_ram and count > RP2350_MAX_RAM_BLOCKS):
            continue
        seen.add(number)
        if len(seen) == count:
            return True
    return False


def volume_names(count):
    return ["RP2350"] + [f"RP2350-{i}" for i in range(2, count + 1)]


def take_image(volume):
    """The first UF2 image copied onto the volume that the boot loader flashes, as (file name, bytes), or None."""
    try:
        names = sorted(os.listdir(volume))
    except OSError:
        return None
    for name in names:
        if name == INFO_UF2:
            continue
        try:
            with open(os.path.join(volume, name), "rb") as f:
                data = f.read()
        except OSError:
            continue
        if boot_loader_flashes(data):
            return name, data
    return None


def write_flashed(path, data):
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


def run_boot_loader(board):
    """The volumes appear, wait for an image, flash it and go away; the firmware then runs again."""
    s = state(board)
    time.sleep(s["bootsel_delay"])
    deadline = time.monotonic() + s["bootsel_limit"]
    while s["bootsel_gate"] and not os.path.exists(s["bootsel_gate"]):
        if time.monotonic() >= deadline:
            return
        s["at_gate"] = True
        time.sleep(0.02)
    s["at_gate"] = False
    volumes = [os.path.join(s["bootsel_root"], n) for n in volume_names(s["bootsel_volumes"])]
    for v in volumes:
        os.makedirs(v, exist_ok=True)
        with open(os.path.join(v, INFO_UF2), "w") as f:
            f.write(INFO_TEXT)
    deadline = time.monotonic() + s["bootsel_limit"]
    taken = None
    while taken is None and time.monotonic() < deadline:
        for v in volumes:
            taken = take_image(v)
            if taken:
                break
        else:
            time.sleep(0.02)
    if taken:
        s["flashed"].append(taken)
        if s["flashed_path"]:
            write_flashed(s["flashed_path"], taken[1])
    for v in volumes:
        shutil.rmtree(v, ignore_errors=True)


def reflash(board, req, resp):
    s = state(board)
    s["reflashes"] += 1
    if s["bootsel_root"]:
        threading.Thread(target=run_boot_loader, args=(board,), name="boardsim-bootsel", daemon=True).start()


def add_arguments(p):
    p.add_argument("--ram-image", help="the whole RAM image, of any size (up to 32 MiB), in place of --ram")
    p.add_argument("--ram-size", type=lambda s: int(s, 0), help="the Size get-ram reports")
    p.add_argument("--status-text", help="get-status' message")
    p.add_argument("--cycles", help="get-cycles' data in hex")
    p.add_argument("--bootsel-root", help="the directory where the BOOTSEL volume appears after reflash")
    p.add_argument("--bootsel-volumes", type=int, help="how many BOOTSEL volumes appear (default 1)")
    p.add_argument("--bootsel-delay", type=float, help="seconds before the volume appears (default 0.3)")
    p.add_argument("--bootsel-gate", metavar="PATH", help="the volume appears only once PATH exists (after the delay)")
    p.add_argument("--flashed", help="file that receives each image the boot loader takes")


def configure(board, args):
    s = state(board)
    if args.ram_image is not None:
        with open(args.ram_image, "rb") as f:
            data = f.read(MAX_RAM_IMAGE + 1)
        if len(data) > MAX_RAM_IMAGE:
            raise ValueError(f"{args.ram_image}: RAM image larger than {MAX_RAM_IMAGE} bytes")
        board.ram = bytearray(data)
    for name, key in (("ram_size", "ram_size"), ("status_text", "status_text"), ("bootsel_root", "bootsel_root"),
                      ("bootsel_volumes", "bootsel_volumes"), ("bootsel_delay", "bootsel_delay"),
                      ("bootsel_gate", "bootsel_gate"), ("flashed", "flashed_path")):
        if getattr(args, name) is not None:
            s[key] = getattr(args, name)
    if args.cycles is not None:
        s["cycles"] = bytes.fromhex(args.cycles)


VERB_HANDLERS["get-ram"] = get_ram
VERB_HANDLERS["get-status"] = get_status
VERB_HANDLERS["get-cycles"] = get_cycles
VERB_HANDLERS["reflash"] = reflash
ARGUMENT_HOOKS.append(add_arguments)
CONFIGURE_HOOKS.append(configure)
