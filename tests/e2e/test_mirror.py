"""The RAM mirror follows the board's write notices; the shutdown after an internal error dumps it."""
import json

from framework import run, session


def run_script(cordel_bin, boardsim_exec, tmp_path, steps, *args):
    script = tmp_path / "script.json"
    # The board stays on the line until cordel has acted.
    script.write_text(json.dumps([{"op": "wait_hello"}, *steps, {"op": "sleep", "seconds": 5}]))
    wire, _ = boardsim_exec("--script", str(script))
    return run(cordel_bin, "-n", "-wire", wire, *args, timeout=20)


def test_write_notices_show_in_the_shutdown_dump(cordel_bin, boardsim_exec, tmp_path):
    r = run_script(cordel_bin, boardsim_exec, tmp_path, [
        {"op": "send", "type": "0xC6", "payload": "00040004004a"},  # $0400 = 'J'
        {"op": "send", "type": "0xC6", "payload": "000401040101"},
        {"op": "send", "type": "0xC4", "payload": ""},  # an internal error
    ])
    assert r.returncode == 13
    assert b"*** CAUGHT ERROR: PANIC: C_RAM3_WRITE not imp\n" in r.stdout
    err = r.stderr.decode()
    assert ";000400:  4a 01 00 00  00 00 00 00  00 00 00 00  00 00 00 00  |J.--------------|\n" in err
    assert err.index("DumpRam_") < err.index("*** SHUTDOWN")


def test_ram_config_two_switches_to_the_coco3_mirror(cordel_bin, boardsim_exec, tmp_path):
    r = run_script(cordel_bin, boardsim_exec, tmp_path, [
        {"op": "send", "type": "0xA4", "payload": "32"},
        {"op": "send", "type": "0xA4", "payload": "39"},  # neither '1' nor '2'
    ])
    assert r.returncode == 13
    assert b"C_RAM_CONFIG: $32\n" in r.stderr
    assert b"*** CAUGHT ERROR: PANIC: C_RAM_CONFIG size 1 unknown value:  39\n" in r.stdout


def test_a_core_dump_chunk_lands_in_the_mirror(cordel_bin, boardsim_exec, tmp_path):
    chunk = "04" + "".join(f"{i:02x}" for i in range(256))  # chunk 4: $0400-$04FF
    r = run_script(cordel_bin, boardsim_exec, tmp_path, [
        {"op": "send", "type": "0xBD", "payload": chunk},
        {"op": "send", "type": "0xBD", "payload": "05"},  # too short: dropped
        {"op": "send", "type": "0xC4", "payload": ""},
    ])
    assert r.returncode == 13
    err = r.stderr.decode()
    assert "Received C_CORE_DUMP chunk 4/256\n" in err
    assert "chunk 5/256" not in err
    assert ";000400:  00 01 02 03  04 05 06 07  08 09 0a 0b  0c 0d 0e 0f  |-...............|\n" in err


def test_the_session_starts_with_the_boards_live_ram(cordel_bin, insim, tmp_path):
    image = bytes((i * 7) & 0xFF for i in range(0x10000))
    sim = insim("tcp")
    sim.board.ram[:] = image
    c = session(cordel_bin, sim, "-n")
    c.wait_output(b"SyncInitialRamFromPico: synced 32768 bytes from live Pico RAM\n", stream="stderr")
    sim.send(0xC4, b"")  # an internal error: the shutdown dumps the mirror
    assert c.wait() == 13
    err = c.stderr.decode()
    row = image[0x7FF0:0x8000]
    assert (";007ff0:  " + "  ".join(" ".join(f"{b:02x}" for b in row[i:i + 4]) for i in range(0, 16, 4))) in err
    assert ";008000:" not in err  # only the first 32K came across


def test_write_cycles_of_a_brontil_board_reach_the_mirror(cordel_bin, boardsim_exec, tmp_path):
    r = run_script(cordel_bin, boardsim_exec, tmp_path, [
        {"op": "send", "type": "0xC3", "payload": "05004b"},  # $0500 = 'K'
        {"op": "send", "type": "0xC4", "payload": ""},
    ])
    assert r.returncode == 13
    assert ";000500:  4b 00 00 00" in r.stderr.decode()
