"""Listings and the linker map named on the command line are loaded at start-up."""
import json
import pathlib

from framework import run

FIXTURES = pathlib.Path(__file__).resolve().parents[1] / "fixtures" / "asm"


def test_startup_loads_listings_and_the_link_map(cordel_bin, boardsim_exec, tmp_path):
    script = tmp_path / "script.json"
    script.write_text(json.dumps([{"op": "wait_hello"}, {"op": "shutdown", "status": 0}]))
    wire, _ = boardsim_exec("--script", str(script))
    r = run(cordel_bin, "-n", "-linked", "-wire", wire,
            "-abslists", str(FIXTURES / "hello.list"), "-linkmap", str(FIXTURES / "prog.map"),
            "-linklists", f"{FIXTURES / 'main.list'},{FIXTURES / 'util.list'}", timeout=20)
    assert r.returncode == 0
    err = r.stderr.decode()
    assert f'LOADED ABS LIST_FILENAME "{FIXTURES / "hello.list"}" (9)\n' in err
    assert f'LOADED LIST_FILENAME "{FIXTURES / "main.list"}" (4)\n' in err
    assert f'LOADED LIST_FILENAME "{FIXTURES / "util.list"}" (7)\n' in err
    assert (f'ITEM_LOADED 0000 :: "putmsg  ldx     #$0400 (         util.asm):00004 {{;*;.text;}}" :: '
            f'"{FIXTURES / "util.list"}"\n') in err
    # the 9 absolute lines and the 12 linked ones
    assert "ComputeLinkSrc returns 21 items\n" in err
