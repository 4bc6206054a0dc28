"""The maintenance verbs of the simulated board: RAM size, status, cycles and the BOOTSEL boot loader."""
import struct
import time

import pytest

import boardsim as bs
from boardsim import coldinit, maintenance
from waiting import wait_until


def ask(board, method, **fields):
    return board.answer(bs.RpcRequest(method=method, serial=3, **fields))


ARM_S, RISCV, ABSOLUTE, DATA, ARM_NS = 0xE48BFF59, 0xE48BFF5A, 0xE48BFF57, 0xE48BFF58, 0xE48BFF5B
RP2040, ESP32_S3 = 0xE48BFF56, 0xC47E5767


def uf2(blocks, number=None, count=None, magic=maintenance.UF2_MAGIC[0]):
    out = b""
    for i in range(blocks):
        head = struct.pack("<8I", magic, maintenance.UF2_MAGIC[1], 0x2000, 0x10000000 + 256 * i, 256,
                           i if number is None else number, blocks if count is None else count, ARM_S)
        out += head + bytes([i & 0xFF]) * 476 + struct.pack("<I", maintenance.UF2_MAGIC_END)
    return out


def block(n, count, family=ARM_S, addr=None, flags=0x2000, size=256):
    b = coldinit.uf2_block(n, count, family, 0x10000000 + 256 * n if addr is None else addr, bytes([n]) * 256, flags)
    return b[:16] + struct.pack("<I", size) + b[20:]


def build(count, family=ARM_S, base=0x10000000, **fields):
    return b"".join(block(n, count, family, base + 256 * n, **fields) for n in range(count))


def ram_fill(count, family=ARM_S):
    """count blocks into RAM page after page: SRAM's 2080, then XIP SRAM's 64, then SRAM's again."""
    pages = [0x20000000 + 256 * p for p in range(2080)] + [0x13FFC000 + 256 * p for p in range(64)]
    return b"".join(coldinit.uf2_block(n, count, family, pages[n % len(pages)], bytes([n & 0xFF]) * 256)
                    for n in range(count))


def around(extra):
    """A three-block build with one more block after its block 0."""
    return block(0, 3) + extra + block(1, 3) + block(2, 3)


def test_get_ram_reports_the_image_size_or_the_one_configured():
    board = bs.Board()
    board.ram = bytearray(range(256)) * 512          # 128 KiB
    resp = ask(board, "get-ram", offset=0x1FF00, length=256)
    assert (resp.status, resp.size, resp.data) == (0, 131072, bytes(range(256)))
    maintenance.state(board)["ram_size"] = 0
    assert ask(board, "get-ram", offset=0, length=4).size == 0
    assert ask(board, "get-ram", offset=-1, length=4).status == 1


def test_status_and_cycles_from_the_command_line(tmp_path):
    image = tmp_path / "ram.bin"
    image.write_bytes(b"\x01" * 70000)
    args = bs.build_parser().parse_args(["--ram-image", str(image), "--ram-size", "0x20000", "--status-text", "ok",
                                         "--cycles", "04000012"])
    board = bs.Board()
    maintenance.configure(board, args)
    assert len(board.ram) == 70000
    assert ask(board, "get-ram", offset=69999, length=256).size == 0x20000
    assert ask(board, "get-status").message == "ok"
    assert ask(board, "get-cycles").data == b"\x04\x00\x00\x12"


@pytest.mark.parametrize("data, whole", [
    (uf2(3), True),
    (uf2(1), True),
    (uf2(3)[:-512], False),                 # the last block not written yet
    (uf2(3)[:-1], False),                   # cut inside a block
    (uf2(2, count=3), False),               # a numbered block missing
    (uf2(2, magic=0x12345678), False),
    (b"", False),
    (coldinit.uf2_image(3, errata=True), True),               # as the RP2350's image tools write it
    (coldinit.uf2_image(3, errata=True)[:3 * 512], False),    # the errata block is no image of its own
    (coldinit.uf2_image(2) + uf2(3)[512:], True),             # what follows a flashed image is not read
    (uf2(2)[:512] + uf2(3)[512:], False),                     # one family, two counts
    (uf2(3)[:512] + bytes(512) + uf2(3)[512:], True),         # a zero sector is passed over
    (uf2(3) + b"\n", True),                                   # and so is a line end after the last block
    (bytes(512) + uf2(2)[:512] + b"\n" + uf2(2)[512:], False),  # a block off its sector is no block
    (bytes(4 * 512), False),
])
def test_uf2_completeness(data, whole):
    assert maintenance.boot_loader_flashes(data) is whole


@pytest.mark.parametrize("data, flashed", [
    # One transfer per (family, count); a block of another pair the loader takes starts a new one.
    (coldinit.uf2_image(3, errata=True), True),
    (coldinit.uf2_image(3, errata=True)[:512] + block(0, 3) + block(1, 2, ABSOLUTE), False),
    (coldinit.uf2_image(3, errata=True)[:512] + block(1, 2, ABSOLUTE), True),
    (build(3, RP2040), False),
    (build(3, RP2040) + build(3, RISCV), True),                 # a universal build
    (build(3, ESP32_S3), False),
    (around(block(0, 1, RP2040)), True),
    (around(block(0, 1, ESP32_S3)), True),
    (around(block(0, 2, RISCV)), False),
    (around(block(1, 4)), False),                               # the count changing inside a build
    (block(0, 2) + block(0, 2, RISCV) + block(1, 2) + block(1, 2, RISCV), False),   # interleaved
    (block(0, 2) + block(0, 2) + block(1, 2), True),            # a repeat counts once
    (block(0, 2) + block(0, 2), False),
    (block(0, 2) + block(2, 2), False),                         # a number past the count
    # Outside RAM data and ARM-NS too, as a partition table may take them; ARM-NS never in RAM.
    (build(2, DATA), True),
    (build(2, ARM_NS), True),
    (around(block(0, 2, ARM_NS)), False),
    (around(block(0, 2, ARM_NS, addr=0x20000000)), True),
    # The family flag, no "not main flash", 256 payload bytes.
    (build(3, flags=0), False),
    (around(block(0, 2, RISCV, flags=0)), True),
    (build(3, flags=0x2001), False),
    (around(block(0, 9, flags=0x2001)), True),
    (build(3, flags=0x2000 | 0x8000 | 0x4000), True),
    (build(3, size=512), False),
    (build(3, size=255), False),
    (around(block(0, 2, RISCV, size=476)), True),
    # Flash: 0x10000000 up to 0x12000000 on 256-byte boundaries. An unwritable block still starts its transfer.
    (build(3, base=0), False),
    (build(2, base=0x10000080), False),
    (build(1, base=0x11FFFF00), True),
    (build(1, base=0x12000000), False),
    (build(1, base=0x0FFFFF00), False),
    (around(block(0, 2, RISCV, addr=0)), False),
    (around(block(0, 2, RP2040, addr=0)), True),
    # RAM: SRAM 0x20000000 up to 0x20082000, XIP SRAM 0x13FFC000 up to 0x14000000, no alignment.
    (build(3, base=0x20000000), True),
    (build(2, DATA, base=0x20000000), True),
    (build(2, ARM_NS, base=0x20000000), False),
    (build(2, RISCV, base=0x20000010), True),
    (build(2, base=0x20082000 - 512), True),
    (build(2, base=0x20082000 - 511), False),
    (build(4, ABSOLUTE, base=0x13FFFC00), True),
    (build(4, ABSOLUTE, base=0x13FFFC01), False),
    (block(0, 2, addr=0x20000000) + block(1, 2), False),       # a RAM transfer's block into flash
    (block(0, 2) + block(1, 2, addr=0x20000100), False),       # a flash transfer's block into RAM
    # A RAM transfer counts at most the 2144 pages of SRAM and XIP SRAM; a flash transfer may count more.
    pytest.param(ram_fill(2144), True, id="ram-2144"),
    pytest.param(ram_fill(2144, ABSOLUTE), True, id="ram-2144-absolute"),
    pytest.param(ram_fill(2145), False, id="ram-2145"),
    pytest.param(coldinit.uf2_image(2145), True, id="flash-2145"),
])
def test_boot_loader_rule(data, flashed):
    assert maintenance.boot_loader_flashes(data) is flashed


def test_boot_loader_takes_only_a_whole_image_then_goes_away(tmp_path):
    board = bs.Board()
    s = maintenance.state(board)
    s.update(bootsel_root=str(tmp_path / "media"), bootsel_delay=0, flashed_path=str(tmp_path / "flashed.uf2"))
    assert ask(board, "reflash").status == 0
    volume = tmp_path / "media" / "RP2350"
    wait_until(lambda: (volume / "INFO_UF2.TXT").exists(), what="the boot loader volume")
    image = uf2(4)
    (volume / "fw.uf2").write_bytes(image[:1024])
    time.sleep(0.1)
    assert volume.exists() and s["flashed"] == []
    (volume / "fw.uf2").write_bytes(image)
    wait_until(lambda: not volume.exists(), what="the volume gone")
    assert s["flashed"] == [("fw.uf2", image)]
    assert (tmp_path / "flashed.uf2").read_bytes() == image



def test_boot_loader_volume_waits_for_its_gate(tmp_path):
    board = bs.Board()
    s = maintenance.state(board)
    gate = tmp_path / "gate"
    s.update(bootsel_root=str(tmp_path / "media"), bootsel_delay=0, bootsel_gate=str(gate))
    assert ask(board, "reflash").status == 0
    volume = tmp_path / "media" / "RP2350"
    wait_until(lambda: s["at_gate"], what="the boot loader at its gate")
    assert not volume.exists()
    gate.touch()
    wait_until(lambda: (volume / "INFO_UF2.TXT").exists(), what="the boot loader volume")
    image = coldinit.uf2_image(3, errata=True)
    (volume / "fw.uf2").write_bytes(image)
    wait_until(lambda: not volume.exists(), what="the volume gone")
    assert s["flashed"] == [("fw.uf2", image)]
