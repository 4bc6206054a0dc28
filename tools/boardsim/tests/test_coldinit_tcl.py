"""The board's Tcl prompt, its start from BOOTSEL and the FujiNet hat's commands."""
import os
import re
import time

import pytest

import boardsim as bs
from boardsim import coldinit, diag, hat, maintenance, tcl
from waiting import wait_until

LABEL = b"p=1,b=vexa,v=42m,mhz=250,id=lab1,name=lab1"


def prompt_board(**kw):
    board = bs.Board(label=LABEL, inject_data=b"scripted", **kw)
    tcl.state(board)["up"] = True
    return board


def inject(board, line):
    return board.answer(bs.RpcRequest(method="inject", serial=4, data=line.encode()))


@pytest.mark.parametrize("line, words", [
    (r'fujinet wifi "my home net" "p\$a\[s]\"s\\w"', ["fujinet", "wifi", "my home net", 'p$a[s]"s\\w']),
    (r'fujinet wifi "" "a\x41\n\t\101\u00e9"', ["fujinet", "wifi", "", "aA\n\tAé"]),
    ("fujinet wifi {a $b [c]} x\\ y", ["fujinet", "wifi", "a $b [c]", "x y"]),
    ('fujinet wifi "$Label(id)" [set Label(b)]', ["fujinet", "wifi", "lab1", "vexa"]),
])
def test_words_are_quoted_and_substituted_as_tcl_does(line, words):
    board = prompt_board()
    resp = inject(board, line)
    assert resp.status == 0, resp.message
    assert hat.state(board)["wifi"][-1] == tuple(words[2:])


@pytest.mark.parametrize("line, message", [
    ('fujinet wifi "net" "p$ass"', 'can\'t read "ass": no such variable'),
    ('fujinet wifi "net" "p[s]"', 'invalid command name "s"'),
    ('fujinet wifi "net" "open', 'missing "'),
    ('fujinet wifi "net"x y', "extra characters after close-quote"),
])
def test_unquoted_specials_fail_as_in_tcl(line, message):
    board = prompt_board()
    resp = inject(board, line)
    assert (resp.status, resp.message) == (1, message)
    assert hat.state(board)["wifi"] == []


def test_the_prompt_answers_only_while_it_is_up():
    board = prompt_board()
    resp = inject(board, "set Label(id)")
    assert (resp.status, resp.data) == (0, b"lab1\r\n")
    assert inject(board, "ls /").status == 0
    resp = inject(board, "on vexa42m run rizovediz for razevivavo; bye")
    assert resp.status == tcl.TCL_BYE
    assert coldinit.state(board)["launched"] == ["vexa42m run rizovediz for razevivavo"]
    # "bye" left the prompt: the board's scripted answer again.
    assert inject(board, "set Label(id)").data == b"scripted"
    # Unknown commands and the diagnosis lines are not the interpreter's.
    tcl.state(board)["up"] = True
    assert inject(board, "frobnicate 1").data == b"scripted"
    diag.state(board)["reports"]["fujinet"].append(b"=== FujiNet report")
    assert inject(board, "fujinet diag").data == b"=== FujiNet report"


def test_restarts_move_the_prompt_once_the_firmware_runs():
    board = prompt_board()
    tcl.state(board)["up"] = False
    board.answer(bs.RpcRequest(method="restart", serial=1, data=(27).to_bytes(4, "big")))
    assert not tcl.state(board)["up"]  # not yet following restarts
    tcl.state(board)["follows_restarts"] = True
    for mode, up in ((27, True), (0, False), (27, True)):
        board.answer(bs.RpcRequest(method="restart", serial=1, data=mode.to_bytes(4, "big")))
        assert tcl.state(board)["up"] is up


def test_e_clock_shows_in_get_status_data():
    board = bs.Board()
    assert b"E=ACTIVE" not in board.answer(bs.RpcRequest(method="get-status", serial=2)).data
    coldinit.state(board)["e_clock"] = True
    assert b"E=ACTIVE" in board.answer(bs.RpcRequest(method="get-status", serial=2)).data


def test_wifi_connects_after_a_while_and_ping80_answers():
    board = prompt_board()
    hat.state(board)["connect_after"] = 0.5
    assert "code 3" not in inject(board, "fujinet status").data.decode()
    inject(board, 'fujinet wifi "net" "pw"')
    assert "code 3" not in inject(board, "fujinet status").data.decode()
    wait_until(lambda: "CONNECTED (code 3)" in inject(board, "fujinet status").data.decode(), what="the Wi-Fi up")
    assert inject(board, "fujinet ping80 example.com").status == 0
    assert hat.state(board)["pings"] == ["example.com"]


def test_hat_replies_of_a_tests_own_replace_the_answers_but_not_what_the_hat_does():
    board = prompt_board()
    hat.configure(board, bs.build_parser().parse_args(
        ["--hat-reply", "wifi:saved \x1b[2J", "--hat-reply", "ping80:up\udc9b", "--hat-reply", "status:"]))
    assert inject(board, 'fujinet wifi "net" "pw"').data == b"saved \x1b[2J\r\n"
    assert hat.state(board)["wifi"] == [("net", "pw")]
    assert inject(board, "fujinet status").data == b""
    assert inject(board, "fujinet ping80 example.com").data == b"up\x9b\r\n"
    assert hat.state(board)["pings"] == ["example.com"]
    assert inject(board, "fujinet ping80").message == 'wrong # args: should be "fujinet ping80 host"'
    with pytest.raises(ValueError, match=re.escape("--hat-reply wants one of ping80|status|wifi:TEXT, got 'diag:x'")):
        hat.parse_reply("diag:x")


def test_bootsel_start_takes_a_whole_image_then_the_device_appears(insim, tmp_path):
    board = bs.Board()
    maintenance.state(board).update(bootsel_root=str(tmp_path / "media"), bootsel_delay=0.0)
    link = tmp_path / "ttyACM0"
    coldinit.state(board).update(in_bootsel=True, link=str(link))
    sim = insim("pty", board=board)
    coldinit.start(sim, None)
    volume = tmp_path / "media" / "RP2350"
    wait_until(lambda: (volume / "INFO_UF2.TXT").exists(), what="the boot loader volume")
    (volume / "half.uf2").write_bytes(coldinit.uf2_image(2)[:512])  # one block of two: not taken
    time.sleep(0.2)
    assert not link.exists() and (volume / "INFO_UF2.TXT").exists()
    (volume / "fw.uf2").write_bytes(coldinit.uf2_image(2))
    wait_until(lambda: os.path.islink(link), what="the device link")
    assert os.readlink(link) == sim.wire
    assert not volume.exists()
    assert [name for name, _ in maintenance.state(board)["flashed"]] == ["fw.uf2"]
    assert tcl.state(board)["follows_restarts"] and diag.state(board)["device_link"] == str(link)
