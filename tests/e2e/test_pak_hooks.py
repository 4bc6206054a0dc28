"""The pak boot hooks: the OS-9 startup file written into the disk copy before the boot, the BASIC
program loaded and run and the text typed after it, against the simulated board."""
import subprocess

import pytest

import boardsim as bs
from framework import HOSTILE, SHOWN, as_bytes, assert_nothing_raw, wait_until
from test_paks import finish, make_zip, pak_console

# Copies a file into an OS-9 disk image with MAME's imgtool, under the os9 tool's command line.
STAND_IN_OS9 = """#!/bin/sh
[ "$1 $2 $3" = "copy -r -l" ] || { echo "unexpected arguments: $*"; exit 2; }
image=${5%%,*}
name=${5#*,}
tmp=$(mktemp)
tr '\\n' '\\r' < "$4" > "$tmp"
imgtool put coco_jvc_os9 "$image" "$tmp" "$name"
rc=$?
rm -f "$tmp"
exit $rc
"""


def os9_disk(path):
    subprocess.run(["imgtool", "create", "coco_jvc_os9", str(path)], check=True, capture_output=True)
    return path.read_bytes()


def os9_file(image, name, out):
    subprocess.run(["imgtool", "get", "coco_jvc_os9", str(image), name, str(out)], check=True, capture_output=True)
    return out.read_bytes()


def test_the_startup_text_lands_in_the_disk_copy(cordel_bin, insim, tmp_path):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    (bin_dir / "os9").write_text(STAND_IN_OS9)
    (bin_dir / "os9").chmod(0o755)
    disk = os9_disk(tmp_path / "blank.dsk")
    pak = make_zip(tmp_path / "Os9.pak", [("manifest.txt", b"rw = boot.dsk\n"), ("boot.dsk", disk),
                                          ("startup", b"from the member\n")])
    state = tmp_path / "state"
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    sim = insim("tcp")
    c = pak_console(cordel_bin, sim, "-pak", str(pak), "-pak-state", str(state), "startup_cmd=echo hi;dir",
                    env={"PATH": f"{bin_dir}:/usr/bin:/bin", "TMPDIR": str(tmp)})
    copy = state / "Os9" / "boot.dsk"
    err = finish(sim, c)
    assert f"pak: injected /startup into staged copy {copy}" in err.splitlines()
    assert os9_file(copy, "startup", tmp_path / "got") == b"echo hi\rdir\r"
    assert list(tmp.iterdir()) == []  # the temporary startup file is gone

    # Without the tool the copy stays as it was, and the boot goes on.
    sim = insim("tcp")
    c = pak_console(cordel_bin, sim, "-pak", str(pak), "-pak-state", str(tmp_path / "state2"),
                    env={"PATH": "/usr/bin:/bin"})
    err = finish(sim, c)
    assert ("pak: startup hook present, but 'os9' tool not in PATH; skipping OS-9 disk injection"
            in err.splitlines())
    assert (tmp_path / "state2" / "Os9" / "boot.dsk").read_bytes() == disk
    assert sim.board.boot_paks == [("/pak/Os9.pak", 0, b"")]


def test_a_failing_tools_output_and_the_copys_name_reach_the_log_escaped(cordel_bin, insim, tmp_path):
    said = tmp_path / "said"
    said.write_bytes(as_bytes(f"  {HOSTILE}\nsecond line\n"))
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    (bin_dir / "os9").write_text(f"#!/bin/sh\ncat '{said}'\nexit 1\n")
    (bin_dir / "os9").chmod(0o755)
    pak = tmp_path / "Os9"
    pak.mkdir()
    (pak / f"{HOSTILE}.dsk").write_bytes(b"DISK")
    (pak / "manifest.txt").write_bytes(as_bytes(f"rw = {HOSTILE}.dsk\n"))
    state = tmp_path / "state"
    sim = insim("tcp")
    c = pak_console(cordel_bin, sim, "-pak", str(pak), "-pak-state", str(state), "startup_cmd=dir",
                    env={"PATH": f"{bin_dir}:/usr/bin:/bin"})
    err = finish(sim, c)
    # One line: the output's own line end is shown too.
    assert (f"pak: os9 copy startup to {state}/Os9/{SHOWN}.dsk failed: exit status 1 ({SHOWN}\\x0asecond line)"
            in err.splitlines())
    assert_nothing_raw(c.stdout + c.stderr)
    assert (state / "Os9" / f"{HOSTILE}.dsk").read_bytes() == b"DISK"


def set_txttab(ram, txttab):
    ram[0x1B:0x1D] = (txttab + 2).to_bytes(2, "big")
    ram[0x27:0x29] = (0x7FFF).to_bytes(2, "big")
    ram[0x19:0x1B] = txttab.to_bytes(2, "big")


def methods(sim):
    """The board verbs the host called, in order."""
    return [bs.decode_rpc_request(e.data[1:]).method for e in list(sim.events)
            if e.kind == "msg" and e.data[0] == bs.T_PICO_RPC]


@pytest.mark.serial  # measures the pace of the typed keys
def test_the_program_loads_once_basic_is_ready_then_runs_and_the_text_is_typed(cordel_bin, insim, tmp_path):
    pak = make_zip(tmp_path / "Game.pak", [("startup.bas", b"10 PRINT \"HI\"\n")])
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    ram = bytearray(bs.RAM_SIZE)
    set_txttab(ram, 0x7001)
    sim = insim("tcp", board=bs.Board(ram=ram))
    c = pak_console(cordel_bin, sim, "-pak", str(pak), "type_mode=serial", "type_delay=0", "type=AB\\n",
                    env={"TMPDIR": str(tmp)})
    [made] = list(tmp.iterdir())
    assert made.name.startswith("cordel-startup-") and made.suffix == ".bas"
    # Neither $7001 nor $05FF is a program area: the task goes on polling.

    def polled(n):
        wait_until(lambda: methods(sim).count("get-ram") >= n, 10, f"{n} polls of the board's RAM")
        return methods(sim).count("get-ram")
    polls = polled(3)
    set_txttab(ram, 0x05FF)
    polled(polls + 3)
    assert "put-ram" not in methods(sim)
    set_txttab(ram, 0x0601)
    c.wait_output(b"\r*** Loaded 1 lines (13 bytes) from " + str(made).encode() +
                  b" into RAM at 0x0601 (VARTAB=0x060E)\r\n", timeout=10)
    c.wait_log(f"pak: loaded startup.bas ({made})")
    wait_until(lambda: len(sim.board.ext.get("typing", [])) >= 4, 10, "the typed text",
               seen=lambda: sim.board.ext.get("typing"))
    typed = sim.board.ext["typing"]
    assert [(kind, data) for _, kind, data in typed] == [
        ("type", b"RUN\r"), ("putchar", b"A"), ("putchar", b"B"), ("putchar", b"\r")]
    times = [t for t, _, _ in typed[1:]]
    # Paced 75 ms a byte on the host side. One gap can arrive short when the board was late with the one
    # before it; the whole span cannot, and a pace cut in half still falls short of it.
    assert times[-1] - times[0] >= (len(times) - 1) * 0.075, times
    assert ram[0x0600:0x060E] == bytes.fromhex("00060c000a872022484922000000")
    calls = methods(sim)
    assert calls.index("type") > max(i for i, m in enumerate(calls) if m == "put-ram")
    # The temporary program goes when the task ends.
    wait_until(lambda: not list(tmp.iterdir()), 5, "the temporary program to go", seen=lambda: list(tmp.iterdir()))
    err = finish(sim, c)
    assert "timed out" not in err
