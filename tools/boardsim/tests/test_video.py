"""The video verbs of the simulated board."""
import pytest

import boardsim as bs
from boardsim import video


def board_with(sam_bits=0, pia1_b=0, **more):
    board = bs.Board()
    board.ram[:] = bytes(i & 0xFF for i in range(bs.RAM_SIZE))
    video.state(board).update(sam_bits=sam_bits, pia1_b=pia1_b, **more)
    return board


def ask(board, method, **fields):
    return board.answer(bs.RpcRequest(method=method, serial=5, **fields))


@pytest.mark.parametrize("pia1_b, size", [(0x00, 512), (0x08, 512), (0x80, 1024), (0xA0, 2048), (0xB0, 1536),
                                          (0xC8, 3072), (0xD0, 3072), (0xE0, 6144), (0xF8, 6144)])
def test_coco2_video_size_follows_the_vdg_mode(pia1_b, size):
    resp = ask(board_with(0x12, pia1_b), "get-coco2-video", length=1024)
    assert (resp.status, resp.size, resp.handle) == (0, size, 0x12 | pia1_b << 16)


def test_coco2_video_chunks_start_at_the_sam_offset():
    board = board_with(0x07 << 3, 0xF8)  # $0E00, PMODE 4
    got = b""
    while len(got) < 6144:
        resp = ask(board, "get-coco2-video", length=1024, offset=len(got))
        assert resp.status == 0 and resp.data
        got += resp.data
    assert got == bytes(board.ram[0x0E00:0x0E00 + 6144])
    assert ask(board, "get-coco2-video", length=1024, offset=6144).data == b""
    assert ask(board, "get-coco2-video", length=1024, offset=6100).data == bytes(board.ram[0x0E00 + 6100:0x0E00 + 6144])


def test_coco2_video_refusals():
    assert ask(board_with(), "get-coco2-video", length=2048).status == 1
    assert ask(board_with(), "get-coco2-video", length=16, offset=-1).status == 1
    board = board_with()
    board.refuse["get-coco2-video"] = (1, "Unknown verb")
    resp = ask(board, "get-coco2-video", length=1024)
    assert (resp.status, resp.message) == (1, "Unknown verb")


def test_video_state_layout():
    regs = bytes(range(48))
    resp = ask(board_with(0x1234, 0x08, flags=0x11, pia1_crb=0x34, gime=regs), "get-video-state")
    assert resp.status == 0
    assert resp.data == bytes([0x11, 0x08, 0x34, 0x34, 0x12, 0]) + regs


def test_command_line_sets_the_video_state():
    args = bs.build_parser().parse_args(["--sam-bits", "0x12", "--pia1b", "0x08", "--video-flags", "1",
                                         "--gime-regs", "40" + "00" * 47, "--coco2-video-size", "99999"])
    board = bs.Board()
    video.configure(board, args)
    v = video.state(board)
    assert (v["sam_bits"], v["pia1_b"], v["flags"], v["gime"][0], v["size"]) == (0x12, 0x08, 1, 0x40, 99999)
    with pytest.raises(ValueError):
        video.configure(board, bs.build_parser().parse_args(["--gime-regs", "00"]))
