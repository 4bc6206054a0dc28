"""The simulated board's diagnosis answers and its device link at restarts."""
import os

import boardsim as bs
from boardsim import diag
from waiting import wait_until


def board_with(tmp_path, rp=(), fn=(), link=None):
    board = bs.Board(inject_status=4, inject_data=b"", inject_message="plain inject")
    args = bs.build_parser().parse_args(
        [a for f in rp for a in ("--rp2350b-report", f)] + [a for f in fn for a in ("--fujinet-report", f)] +
        (["--device-link", link] if link else []))
    diag.configure(board, args)
    return board


def inject(board, line):
    resp = board.answer(bs.RpcRequest(method="inject", serial=1, data=line.encode()))
    return resp.status, resp.data, resp.message


def test_reports_answer_in_order_and_the_last_repeats(tmp_path):
    files = []
    for i, body in enumerate((b"first\n", b"second\n")):
        files.append(tmp_path / f"r{i}")
        files[-1].write_bytes(body)
    board = board_with(tmp_path, fn=[str(f) for f in files], rp=[str(files[1])])
    assert [inject(board, "fujinet diag")[1] for _ in range(3)] == [b"first\n", b"second\n", b"second\n"]
    assert inject(board, " rp2350b raw\n") == (0, b"second\n", "")
    assert inject(board, "fujinet status") == (4, b"", "plain inject")


def test_without_reports_the_commands_get_the_plain_inject_answer(tmp_path):
    board = board_with(tmp_path)
    assert inject(board, "rp2350b raw") == (4, b"", "plain inject")


def test_a_restart_takes_the_device_link_away_for_a_moment(tmp_path, monkeypatch):
    monkeypatch.setattr(diag, "LINK_GONE_AFTER", 0.05)
    monkeypatch.setattr(diag, "LINK_GONE_FOR", 0.5)  # long enough for a busy poller to see it gone
    link = tmp_path / "ttyACM0"
    board = board_with(tmp_path, link=str(link))
    os.symlink("/dev/null", link)
    resp = board.answer(bs.RpcRequest(method="restart", serial=2, data=(27).to_bytes(4, "big")))
    assert resp.status == 0 and board.boot_modes == [27]
    assert link.is_symlink()  # still there when the answer leaves
    wait_until(lambda: not link.is_symlink(), what="the link gone")
    wait_until(link.is_symlink, what="the link back")
    assert os.readlink(link) == "/dev/null"
