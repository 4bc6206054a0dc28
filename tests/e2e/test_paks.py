"""Paks mounted at start-up and served to the board under "@pak", with their writable copies."""
import os
import re
import subprocess
import time
import zipfile

import pytest

from framework import (OTHER_UID, BoardRpc as Board, HOSTILE, PC_DIR, SHOWN, as_bytes, assert_nothing_raw,
                       expect_startup_failure, run, scaled, start_cordel)
from framework.paths import PYTHON, ROOT

MAKE_ZIP = ROOT / "tests" / "fixtures" / "paks" / "make_zip.py"
O_RDONLY, O_WRONLY, O_RDWR, O_CREAT = 1, 2, 3, 0x100
NO_FILE = "file does not exist"


def make_zip(path, members):
    """members: (name, bytes) pairs, or (name, "zeros:MIB") for a member of zeros deflated by hand."""
    src = path.parent / (path.name + ".src")
    src.mkdir()
    args = []
    for i, (name, content) in enumerate(members):
        if isinstance(content, str):
            args += [name, content]
            continue
        (src / str(i)).write_bytes(content)
        args += [name, str(src / str(i))]
    subprocess.run([PYTHON, str(MAKE_ZIP), str(path), *args], check=True)
    return path


def pak_console(cordel_bin, sim, *args, env=None):
    """Starts the console with a pak: the boot-pak call on its own connection, then the session."""
    c = start_cordel(cordel_bin, "-bind=", "-n", "-pc", PC_DIR, "-wire", sim.wire, *args, env=env)
    sim.wait_connection(15)
    sim.wait_connection(15)
    sim.wait_hello(15)
    return c


def finish(sim, c):
    sim.send_shutdown(0)
    assert c.wait(15) == 0, c.stderr
    return c.stderr.decode()


@pytest.fixture
def game_pak(tmp_path):
    return make_zip(tmp_path / "GAME.PAK", [("MANIFEST.TXT", b"name = Game\nrw = boot.dsk\n"),
                                            ("docs/manifest.txt", b"rw = docs.dsk\n"),
                                            ("boot.dsk", b"BOOT DISK " * 100),
                                            ("docs.dsk", b"DOCS")])


def test_board_boots_lists_reads_and_writes_the_pak(cordel_bin, insim, tmp_path, game_pak):
    state = tmp_path / "state"
    sim = insim("tcp")
    # A first positional argument ending in .pak (any case) names the pak; the rest are its arguments.
    c = pak_console(cordel_bin, sim, "-pak-state", str(state), str(game_pak), "fast")
    rpc = Board(sim)
    rw = state / "GAME.PAK"
    assert sim.board.boot_paks == [("/pak/GAME.PAK", 0, b"fast\x00")]
    assert rpc.listing("@pak") == ["GAME.PAK", "rw"]
    assert rpc.listing("@pak/rw") == ["boot.dsk"]  # the nested manifest was not read

    got = tmp_path / "got.pak"
    got.write_bytes(rpc.read_all("@pak/game.pak"))
    assert subprocess.run(["cmp", str(got), str(game_pak)]).returncode == 0

    w = rpc("open", path="@pak/rw/boot.dsk", flags=O_RDWR)
    assert (w.status, w.message) == (0, "")
    assert rpc("write", handle=w.handle, data=b"GUEST").status == 0
    assert rpc("close", handle=w.handle).status == 0
    assert (rw / "boot.dsk").read_bytes() == b"GUEST" + (b"BOOT DISK " * 100)[5:]

    for flags in (O_WRONLY, O_RDWR, O_RDONLY | O_CREAT):
        resp = rpc("open", path="@pak/GAME.PAK", flags=flags)
        assert (resp.status, resp.message) == (1, "read-only /pak filesystem")
    assert rpc("mkdir", path="@pak/rw/sub").message == "read-only /pak filesystem"
    st = rpc("stat", path="@pak")
    assert (st.status, st.is_dir, st.size, st.data) == (0, 1, 0, b"pak")
    err = finish(sim, c)
    assert f"pak: staged writable copy /pak/rw/boot.dsk -> {rw}/boot.dsk" in err.splitlines()
    assert game_pak.read_bytes() == got.read_bytes()  # the archive itself is never written


def test_a_second_run_reuses_the_copy_with_the_guests_writes(cordel_bin, insim, tmp_path, game_pak):
    state = tmp_path / "state"
    copy = state / "GAME.PAK" / "boot.dsk"
    sim = insim("tcp")
    c = pak_console(cordel_bin, sim, "-pak", str(game_pak), "-pak-state", str(state))
    rpc = Board(sim)
    w = rpc("open", path="@pak/rw/boot.dsk", flags=O_WRONLY)
    assert rpc("write", handle=w.handle, data=b"SAVED").status == 0
    finish(sim, c)

    sim = insim("tcp")
    c = pak_console(cordel_bin, sim, "-pak", str(game_pak), "-pak-state", str(state))
    assert Board(sim).read_all("@pak/rw/boot.dsk").startswith(b"SAVEDDISK ")
    err = finish(sim, c)
    assert f"pak: reusing writable copy {copy}" in err.splitlines()
    assert "staged" not in err


def test_a_missing_member_is_skipped_and_temporary_copies_go_at_exit(cordel_bin, insim, tmp_path):
    pak = make_zip(tmp_path / "Game.pak", [("manifest.txt", b"rw = boot.dsk, nope.dsk\n"), ("boot.dsk", b"B")])
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    sim = insim("tcp")
    c = pak_console(cordel_bin, sim, "-pak", str(pak), env={"TMPDIR": str(tmp)})
    [rwdir] = list(tmp.iterdir())
    assert rwdir.name.startswith("cordel-pak-rw-")
    rpc = Board(sim)
    assert rpc.listing("@pak/") == ["Game.pak", "rw"]
    assert rpc.listing("@pak/rw") == ["boot.dsk"]
    err = finish(sim, c)
    assert 'pak: skipping rw member "nope.dsk": file does not exist' in err.splitlines()
    # The console ends through the exit path, not by returning from start-up: the copies still go.
    assert list(tmp.iterdir()) == []


def test_a_paks_names_reach_the_log_escaped(cordel_bin, insim, tmp_path):
    # The manifest's rw names hold the hostile text: one a member's, one naming a directory the pak lacks.
    pak = tmp_path / "Game"
    pak.mkdir()
    (pak / f"{HOSTILE}.dsk").write_bytes(b"BOOT")
    (pak / "manifest.txt").write_bytes(as_bytes(f"rw = {HOSTILE}.dsk, gone{HOSTILE}/x.dsk\n"))
    state = tmp_path / "state"
    shown_copy = f"{state}/Game/{SHOWN}.dsk"
    for line in (f"pak: staged writable copy /pak/rw/{SHOWN}.dsk -> {shown_copy}",
                 f"pak: reusing writable copy {shown_copy}"):
        sim = insim("tcp")
        c = pak_console(cordel_bin, sim, "-pak", str(pak), "-pak-state", str(state))
        assert Board(sim).read_all(f"@pak/rw/{HOSTILE}.dsk") == b"BOOT"
        err = finish(sim, c).splitlines()
        assert line in err
        [skipped] = [e for e in err if e.startswith("pak: skipping rw member ")]
        assert skipped.endswith(f": open {pak}/gone{SHOWN}: no such file or directory"), skipped
        assert_nothing_raw(c.stdout + c.stderr)


def test_manifest_settings_yield_to_the_command_line(cordel_bin, insim, tmp_path):
    pak = make_zip(tmp_path / "Game.pak", [("manifest.txt", b"os9_level = 3 # no such level\n")])
    sim = insim("tcp")
    c = start_cordel(cordel_bin, "-bind=", "-n", "-pc", PC_DIR, "-wire", sim.wire, "-pak", str(pak))
    assert c.wait(20) == 13, c.stderr
    assert b"Bad NitrOS9 Level: 3" in c.stdout
    sim = insim("tcp")
    finish(sim, pak_console(cordel_bin, sim, "-level", "1", "-pak", str(pak)))


def test_links_and_pipes_in_a_directory_pak_reach_neither_copies_nor_board(cordel_bin, insim, tmp_path):
    secret = tmp_path / "host-secret"
    secret.write_bytes(b"HOST SECRET")
    pak = tmp_path / "Game"
    pak.mkdir()
    (pak / "manifest.txt").write_text("rw = boot.dsk, pipe\n")
    (pak / "boot.dsk").symlink_to(secret)
    os.mkfifo(pak / "pipe")
    (pak / "real.dsk").write_bytes(b"REAL")
    state = tmp_path / "state"
    sim = insim("tcp")
    c = pak_console(cordel_bin, sim, "-pak", str(pak), "-pak-state", str(state))
    rpc = Board(sim)
    assert rpc.listing("@pak/rw") == []
    assert sorted(rpc.listing("@pak/Game")) == ["manifest.txt", "real.dsk"]
    assert rpc("open", path="@pak/Game/boot.dsk", flags=O_RDONLY).message == NO_FILE
    # A pipe is refused at once instead of stalling the main loop.
    started = time.monotonic()
    resp = rpc("open", path="@pak/Game/pipe", flags=O_RDONLY)
    assert (resp.status, resp.message) == (1, f"pak {pak}/pipe: {NO_FILE}")
    assert rpc("dir_open", path="@pak/Game/pipe").status == 1
    assert rpc.read_all("@pak/GAME/real.dsk") == b"REAL"
    assert time.monotonic() - started < scaled(5)
    err = finish(sim, c).splitlines()
    for member in ("boot.dsk", "pipe"):
        assert any(line.startswith(f'pak: skipping rw member "{member}": ') for line in err), err
    assert list((state / "Game").iterdir()) == []


def test_a_member_expanding_to_2_gib_is_skipped(cordel_bin, insim, tmp_path):
    pak = make_zip(tmp_path / "Bomb.pak", [("manifest.txt", b"rw = huge.dsk, ok.dsk\n"),
                                           ("huge.dsk", "zeros:2048"), ("ok.dsk", b"OK")])
    assert pak.stat().st_size < 4 << 20
    state = tmp_path / "state"
    sim = insim("tcp")
    c = pak_console(cordel_bin, sim, "-pak", str(pak), "-pak-state", str(state))
    assert Board(sim).listing("@pak/rw") == ["ok.dsk"]
    err = finish(sim, c)
    assert 'pak: skipping rw member "huge.dsk": member is larger than 268435456 bytes' in err.splitlines()
    assert [p.name for p in (state / "Bomb").iterdir()] == ["ok.dsk"]


def test_a_dangling_link_at_the_destination_is_never_written_through(cordel_bin, insim, tmp_path, game_pak):
    state = tmp_path / "state"
    (state / "GAME.PAK").mkdir(parents=True)
    victim = tmp_path / "victim"
    (state / "GAME.PAK" / "boot.dsk").symlink_to(victim)
    sim = insim("tcp")
    c = pak_console(cordel_bin, sim, "-pak", str(game_pak), "-pak-state", str(state))
    rpc = Board(sim)
    for flags in (O_WRONLY, O_WRONLY | O_CREAT):
        assert rpc("open", path="@pak/rw/boot.dsk", flags=flags).message == NO_FILE
    err = finish(sim, c)
    assert f"pak: reusing writable copy {state}/GAME.PAK/boot.dsk" in err.splitlines()
    assert not os.path.lexists(victim)


@pytest.mark.parametrize("shared,why", [
    (False, "{link}: {state} is owned by another user"),  # their state directory
    (True, "{link} is a link owned by another user"),  # a shared one, sticky and open to all as /tmp
])
def test_another_users_link_at_the_paks_state_directory_is_refused(cordel_bin, tmp_path, game_pak, shared, why):
    victim = tmp_path / "victim"
    victim.mkdir(mode=0o700)
    (victim / "boot.dsk").write_bytes(b"THE USER'S OWN DISK")
    state = tmp_path / "state"
    state.mkdir()
    if shared:
        os.chmod(state, 0o1777)
    else:
        os.chown(state, OTHER_UID, OTHER_UID)
    link = state / "GAME.PAK"
    link.symlink_to(victim)
    os.lchown(link, OTHER_UID, OTHER_UID)
    expect_startup_failure(cordel_bin, "-n", "-pak", str(game_pak), "-pak-state", str(state), "-wire",
                           "tcp://127.0.0.1:1", match="exact",
                           text=f'cordel: create pak-state dir "{link}": {why.format(link=link, state=state)}\n')
    assert [(p.name, p.read_bytes()) for p in victim.iterdir()] == [("boot.dsk", b"THE USER'S OWN DISK")]


def test_temporary_copies_are_not_made_where_others_may_write(cordel_bin, tmp_path, game_pak):
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    os.chmod(tmp, 0o777)  # not sticky: anyone may rename what is made in it
    t = re.escape(str(tmp))
    want = rf"^cordel: create temp pak-rw dir: {t}/cordel-pak-rw-\w+: {t} is writable by others\n$"
    expect_startup_failure(cordel_bin, "-n", "-pak", str(game_pak), "-wire", "tcp://127.0.0.1:1",
                           env={"TMPDIR": str(tmp)}, match="regex", text=want)
    assert list(tmp.iterdir()) == []


@pytest.mark.parametrize("name", [".pak", "..pak"])
def test_a_name_that_would_be_the_state_directory_is_refused(cordel_bin, tmp_path, name):
    pak = make_zip(tmp_path / name, [("manifest.txt", b"rw = boot.dsk\n"), ("boot.dsk", b"B")])
    state = tmp_path / "state"
    state.mkdir()
    r = run(cordel_bin, "-n", "-pak", str(pak), "-pak-state", str(state), "-wire", "tcp://127.0.0.1:1")
    assert (r.returncode, r.stderr) == (1, f'cordel: pak "{pak}": bad pak name\n'.encode())
    assert list(state.iterdir()) == [] and not (tmp_path / "boot.dsk").exists()


@pytest.mark.parametrize("kind", ["fifo", "device"])
def test_a_pak_that_is_no_regular_file_is_refused_unread(cordel_bin, tmp_path, kind):
    pak = tmp_path / "GAME.PAK"
    if kind == "fifo":
        os.mkfifo(pak)  # nobody writes it: an open that waited for a writer would never end
    else:
        os.symlink("/dev/zero", pak)
    r = run(cordel_bin, "-n", "-pak", str(pak), "-wire", "tcp://127.0.0.1:1", timeout=20)
    assert (r.returncode, r.stderr) == (1, f'cordel: pak "{pak}" is not a valid zip archive: not a regular file\n'
                                           .encode())


def test_each_name_of_one_member_is_its_own_copy_up_to_the_bound_on_what_a_pak_stages(cordel_bin, insim, tmp_path):
    # Names that point at one stored member cost the archive a few bytes each, and each is a copy of its own:
    # the bound on what one pak stages is what holds them.
    aliases = [f"n{i}.dsk" for i in range(1, 12)]
    pak = make_zip(tmp_path / "Dup.pak", [
        ("manifest.txt", ("rw = big.dsk, " + ", ".join(aliases) + ", tiny.dsk\n").encode()),
        ("big.dsk", "zeros:1"), *[(a, "same:big.dsk") for a in aliases], ("tiny.dsk", b"T" * 100)])
    assert pak.stat().st_size < 16 << 10
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    bound = (3 << 20) + 100  # the shipped bound is 1 GiB; the test lowers it to keep the disk free
    sim = insim("tcp")
    c = pak_console(cordel_bin, sim, "-pak", str(pak), env={"TMPDIR": str(tmp), "CORDEL_TEST_PAK_BOUND_BYTES": str(bound)})
    rpc = Board(sim)
    assert sorted(rpc.listing("@pak/rw")) == ["big.dsk", "n1.dsk", "n2.dsk", "tiny.dsk"]
    for copy in ("big.dsk", "n1.dsk", "n2.dsk"):
        assert rpc.read_all(f"@pak/rw/{copy}") == bytes(1 << 20)
    err = finish(sim, c).splitlines()
    for a in aliases[2:]:
        assert f"pak: staging {a} would pass the {bound}-byte bound for one pak; skipping" in err
    assert [line for line in err if "staged writable copy" in line][-1].startswith(
        "pak: staged writable copy /pak/rw/tiny.dsk -> ")
    assert list(tmp.iterdir()) == []


def test_names_differing_only_in_case_are_two_copies_of_one_member(cordel_bin, insim, tmp_path):
    pak = make_zip(tmp_path / "Game.pak", [("manifest.txt", b"rw = GAME.DSK, game.dsk\n"), ("game.dsk", b"DISK")])
    state = tmp_path / "state"
    sim = insim("tcp")
    c = pak_console(cordel_bin, sim, "-pak", str(pak), "-pak-state", str(state))
    rpc = Board(sim)
    assert sorted(rpc.listing("@pak/rw")) == ["GAME.DSK", "game.dsk"]
    # Two copies: what the guest writes to one leaves the other as it was.
    w = rpc("open", path="@pak/rw/GAME.DSK", flags=O_WRONLY)
    assert rpc("write", handle=w.handle, data=b"G").status == 0
    assert rpc("close", handle=w.handle).status == 0
    assert rpc.read_all("@pak/rw/GAME.DSK") == b"GISK"
    assert rpc.read_all("@pak/rw/game.dsk") == b"DISK"
    err = finish(sim, c).splitlines()
    for copy in ("GAME.DSK", "game.dsk"):
        assert f"pak: staged writable copy /pak/rw/{copy} -> {state}/Game/{copy}" in err


def test_a_pak_of_5000_writable_members_starts_and_stages_them_all(cordel_bin, insim, tmp_path):
    names = [f"d{i:04}.dsk" for i in range(5000)]
    pak = tmp_path / "Many.pak"
    with zipfile.ZipFile(pak, "w", zipfile.ZIP_DEFLATED) as z:
        # A manifest line ends the reading at 64 KiB: 1,000 names a line.
        z.writestr("manifest.txt", "".join("rw = " + ", ".join(names[i:i + 1000]) + "\n" for i in range(0, 5000, 1000)))
        for n in names:
            z.writestr(n, n[1:5])
    state = tmp_path / "state"
    sim = insim("tcp")
    # Staged one by one against the archive opened once; the speed itself is measured in bench/.
    c = pak_console(cordel_bin, sim, "-pak", str(pak), "-pak-state", str(state))
    assert sorted(p.name for p in (state / "Many").iterdir()) == names
    assert Board(sim).read_all("@pak/rw/d4999.dsk") == b"4999"
    err = finish(sim, c).splitlines()
    assert sum(line.startswith("pak: staged writable copy ") for line in err) == 5000
