"""The maintenance verbs of the simulated board: RAM size, status, cycles and the BOOTSEL boot loader."""
import struct
import time

import pytest

import boardsim as bs
from boardsim import coldinit, maintenance
from waiting import wait_until


def ask(board, method, **fields):
    return board.answer(bs.RpcRequest(method=method, serial=3, **fields))


def uf2(blocks, number=None, count=None, magic=maintenance.UF2_MAGIC[0]):
    out = b""
    for i in range(blocks):
        head = struct.pack("<8I", magic, maintenance.UF2_MAGIC[1], 0, 0x10000000 + 256 * i, 256,
                           i if number is None else number, blocks if count is None else count, 0)
        out += head + bytes([i & 0xFF]) * 476 + struct.pack("<I", maintenance.UF2_MAGIC_END)
    return out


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
    (coldinit.uf2_image(2) + uf2(3)[512:], True),             # another family's blocks are passed over
    (uf2(1) + uf2(2)[512:], False),                           # one family, two counts
    (uf2(3)[:512] + bytes(512) + uf2(3)[512:], True),         # a zero sector is passed over
    (uf2(3) + b"\n", True),                                   # and so is a line end after the last block
    (bytes(512) + uf2(2)[:512] + b"\n" + uf2(2)[512:], False),  # a block off its sector is no block
    (bytes(4 * 512), False),
])
def test_uf2_completeness(data, whole):
    assert maintenance.uf2_complete(data) is whole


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
