"""Finding boards by their labels: the scan, label selectors in -wire, busy devices."""
import fcntl
import os
import shutil
import tempfile
import termios

import pytest

import framework
from framework import AS_NOBODY, BASE_FLAGS, expect_startup_failure, start_cordel


@pytest.fixture
def boards(boardsim_factory):
    """boards(*labels) -> (device root, sims): simulated boards on ptys, reachable as ttyACM0, ttyACM1, ...
    under a device root of our own. A board given as a list is started with those options."""
    roots = []

    def make(*labels):
        root = tempfile.mkdtemp(prefix="devroot", dir="/tmp")
        roots.append(root)
        os.chmod(root, 0o755)
        sims = [boardsim_factory("pty", *(["--label", b] if isinstance(b, str) else b)) for b in labels]
        for i, sim in enumerate(sims):
            os.chmod(sim.wire, 0o666)
            os.symlink(sim.wire, os.path.join(root, f"ttyACM{i}"))
        return root, sims
    yield make
    for root in roots:
        shutil.rmtree(root, ignore_errors=True)


@pytest.fixture
def two_boards(boards):
    root, (a, b) = boards("p=1,b=vexa,id=a", "p=1,b=vexa,id=b")
    return root, a, b


def run(cordel_bin, root, *args):
    return framework.run(cordel_bin, "-n", *args, env={"CORDEL_DEVICE_ROOT": root}, timeout=20)


def fails(cordel_bin, root, *args, text):
    expect_startup_failure(cordel_bin, "-n", *args, env={"CORDEL_DEVICE_ROOT": root}, text=text, match="exact")


def test_a_boards_refusal_in_the_selector_list_is_shown_escaped(cordel_bin, boards):
    # ESC [2J, an OSC title ended by BEL, 0x9B raw and as UTF-8: the board's message for its refusal.
    root, _ = boards("p=1,b=vexa,id=a", ["--refuse", "get-label:3:\x1b[2J\x1b]0;owned\x07\udc9b\u009b!"])
    fails(cordel_bin, root, "-wire", "id=zz",
          text=f'cordel: --wire="id=zz": no attached board matched (probed 2 device(s)):\n'
          f"  {root}/ttyACM0: p=1,b=vexa,id=a\n"
          f"  {root}/ttyACM1: (get-label status=3 \\x1b[2J\\x1b]0;owned\\x07\\x9b\\xc2\\x9b!)\n")


def test_scan_lists_every_board(cordel_bin, two_boards):
    root, _, _ = two_boards
    r = run(cordel_bin, root, "-just-scan")
    assert r.returncode == 0
    assert r.stdout.decode() == f"{root}/ttyACM0  p=1,b=vexa,id=a\n{root}/ttyACM1  p=1,b=vexa,id=b\n"


def test_a_selector_picks_its_board(cordel_bin, two_boards):
    root, _, _ = two_boards
    # just-ping is a one-shot mode that does not need the console.
    r = run(cordel_bin, root, "-wire", "id=b", "-just-ping", "0")
    assert f'wire: "id=b" -> {root}/ttyACM1 (p=1,b=vexa,id=b)\n' in r.stderr.decode()


def test_an_ambiguous_selector_fails(cordel_bin, two_boards):
    root, _, _ = two_boards
    fails(cordel_bin, root, "-wire", "b=vexa",
          text=f'cordel: --wire="b=vexa": ambiguous selector matched 2 boards:\n'
          f"  {root}/ttyACM0: p=1,b=vexa,id=a\n  {root}/ttyACM1: p=1,b=vexa,id=b\n")


def test_a_selector_nobody_matches_fails(cordel_bin, two_boards):
    root, _, _ = two_boards
    fails(cordel_bin, root, "-wire", "id=zz",
          text=f'cordel: --wire="id=zz": no attached board matched (probed 2 device(s)):\n'
          f"  {root}/ttyACM0: p=1,b=vexa,id=a\n  {root}/ttyACM1: p=1,b=vexa,id=b\n")


def test_a_busy_device_shows_in_the_scan(cordel_bin, two_boards):
    root, a, _ = two_boards
    holder = os.open(a.wire, os.O_RDWR | os.O_NOCTTY)
    fcntl.ioctl(holder, termios.TIOCEXCL)
    try:
        c = start_cordel(*AS_NOBODY, cordel_bin, *BASE_FLAGS, "-n", "-just-scan", env={"CORDEL_DEVICE_ROOT": root})
        rc = c.wait(20)
    finally:
        os.close(holder)
    assert rc == 0
    assert c.stderr.decode() == f"{root}/ttyACM0  (busy)\n"
    assert c.stdout.decode() == f"{root}/ttyACM1  p=1,b=vexa,id=b\n"


def test_no_candidates(cordel_bin, tmp_path):
    r = run(cordel_bin, str(tmp_path), "-just-scan")
    assert (r.returncode, r.stdout, r.stderr) == (1, b"", b"")
    fails(cordel_bin, str(tmp_path), "-wire", "id=a",
          text='cordel: --wire="id=a": no candidate serial devices found on linux\n')


# ESC [2J clears the screen, ESC ]0;...BEL retitles the window, 0x9B is a one-byte CSI; then far too long.
HOSTILE = "p=1,b=vexa,id=h,x=\x1b[2J\x1b]0;owned\x07\udc9b" + "y" * 7000
HOSTILE_SHOWN = "p=1,b=vexa,id=h,x=\\x1b[2J\\x1b]0;owned\\x07\\x9b"
HOSTILE_SHOWN += "y" * (256 - len("p=1,b=vexa,id=h,x=\x1b[2J\x1b]0;owned\x07\x9b"))


@pytest.mark.parametrize("args, out, err", [
    (["-just-scan"], "{root}/ttyACM0  p=1,b=vexa,id=a\n{root}/ttyACM1  {hostile}\n", ""),
    (["-wire", "id=nomatch", "-just-ping", "0"], "",
     'cordel: --wire="id=nomatch": no attached board matched (probed 2 device(s)):\n'
     "  {root}/ttyACM0: p=1,b=vexa,id=a\n  {root}/ttyACM1: {hostile}\n"),
    (["-wire", "b=vexa", "-just-ping", "0"], "",
     'cordel: --wire="b=vexa": ambiguous selector matched 2 boards:\n'
     "  {root}/ttyACM0: p=1,b=vexa,id=a\n  {root}/ttyACM1: {hostile}\n"),
], ids=["scan", "no match", "ambiguous"])
def test_a_hostile_label_is_shown_escaped_and_cut(cordel_bin, boards, args, out, err):
    root, _ = boards("p=1,b=vexa,id=a", HOSTILE)
    r = run(cordel_bin, root, *args)
    assert r.returncode == (0 if out else 1)
    assert (r.stdout.decode(), r.stderr.decode()) == (out.format(root=root, hostile=HOSTILE_SHOWN),
                                                      err.format(root=root, hostile=HOSTILE_SHOWN))
