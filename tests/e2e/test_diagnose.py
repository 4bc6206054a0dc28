"""The board diagnoses against simulated boards: the RP2350B 48-GPIO report and the FujiNet hat report,
over an explicit wire and over every board found under a device root of our own."""
import os
import shutil
import tempfile

import pytest

from framework import FIXTURES, HOSTILE, SHOWN, as_bytes, assert_nothing_raw, rpc_requests, run

DIAG = FIXTURES / "diag"
RESTART_27 = ("restart", "0000001b")
RULE72 = "=" * 72 + "\n"


def report(name):
    return str(DIAG / name)


def requests(sim):
    return [(q["method"], q["data"] if q["method"] == "restart" else bytes.fromhex(q["data"]).decode())
            for q in rpc_requests(sim.log_path)]


def rp_requests(sim):
    return requests(sim) == [RESTART_27, ("get-label", ""), ("inject", "rp2350b raw"), RESTART_27]


def text(r):
    return r.stdout.decode(), r.stderr.decode()


@pytest.fixture
def device_root(boardsim_factory):
    """boards(*cli_args_per_board) -> (root, sims): boards on ptys, ttyACM0... under a device root of our own,
    each link going away for a moment when its board restarts, as a USB device does."""
    root = tempfile.mkdtemp(prefix="devroot", dir="/tmp")
    os.chmod(root, 0o755)

    def boards(*per_board):
        sims = []
        for i, args in enumerate(per_board):
            link = os.path.join(root, f"ttyACM{i}")
            sim = boardsim_factory("pty", "--device-link", link, *args)
            os.symlink(sim.wire, link)
            sims.append(sim)
        return root, sims
    yield boards
    shutil.rmtree(root, ignore_errors=True)


def run_in(root, cordel_bin, *args):
    return run(cordel_bin, *args, env={"CORDEL_DEVICE_ROOT": root}, timeout=90)


# -- the RP2350B diagnosis over an explicit wire

def test_plugged_brontil_passes_with_its_full_table(cordel_bin, boardsim_factory):
    sim = boardsim_factory("unix", "--rp2350b-report", report("rp_brontil_plugged.txt"),
                           "--label", "boot banner\np=1,b=brontil,v=7q,id=7\r\n")
    r = run(cordel_bin, "-wire", sim.wire, "-just-diagnose-rp2350b", timeout=60)
    out, err = text(r)
    assert r.returncode == 0, err
    assert out == (DIAG / "rp_brontil_plugged.out").read_text().replace("@DEV@", sim.wire)
    assert f"=== Probing RP2350B on {sim.wire} ===\n" in err
    assert rp_requests(sim)


@pytest.mark.parametrize("message, second_line", [
    ('invalid command name "rp2350b"',
     "  Hint: reflash the board with 'make vexa42m' or 'make brontil7q' so it has the 'rp2350b' Tcl command.\n"),
    ("probe busy", "  rp2350b raw returned status=1: probe busy\n"),
])
def test_a_failed_report_names_the_board(cordel_bin, device_root, message, second_line):
    root, (sim,) = device_root(["--inject-status", "1", "--inject-message", message])
    r = run(cordel_bin, "-wire", f"{root}/ttyACM0", "-just-diagnose-rp2350b", timeout=60)
    assert r.returncode == 1
    assert r.stdout.decode() == (
        f"ERROR: failed to run 'rp2350b raw' on {root}/ttyACM0 (does this board have current v5 firmware?)\n"
        + second_line)
    assert rp_requests(sim)


def test_a_report_without_meta_names_the_error(cordel_bin, device_root, tmp_path):
    bad = tmp_path / "r.txt"
    bad.write_text("PIN 1 HI_Z\n")
    root, _ = device_root(["--rp2350b-report", str(bad)])
    r = run(cordel_bin, "-wire", f"{root}/ttyACM0", "-just-diagnose-rp2350b", timeout=60)
    assert r.returncode == 1
    # The board answered without an error: nothing to add to the ERROR line.
    assert r.stdout.decode() == (
        f"ERROR: failed to run 'rp2350b raw' on {root}/ttyACM0 (does this board have current v5 firmware?)\n")


# -- the FujiNet hat diagnosis over an explicit wire

def test_a_good_hat_passes(cordel_bin, boardsim_factory):
    sim = boardsim_factory("unix", "--fujinet-report", report("fn_pass.txt"))
    r = run(cordel_bin, "-wire", sim.wire, "-just-diagnose-fujinet")
    out, err = text(r)
    assert r.returncode == 0, err
    body = (DIAG / "fn_pass.txt").read_text()
    assert out == (f"=== Host Board: {sim.wire} ===\n" + body[body.index("=== FujiNet"):] + RULE72 +
                   "SONDERBOX VERDICT: PASS \u2014 This FujiNet hat IS expected to work with sonderbox!\n"
                   "  - Hardware:     GPIO 12/13 @ 921600 normal\n"
                   "  - FujiNet FW:   v1.3.2-sb  (MAC 24:6F:28:A1:B2:C3)\n"
                   "  - Audio/GPIO 8: clear (GPIO 8/9 floating, no SN76489 PWM conflict)\n"
                   "  - UART0 link:   TX=GPIO12 (IO33) / RX=GPIO13 (IO21), 921600 baud, normal\n" + RULE72)
    assert requests(sim) == [("inject", "fujinet diag")]


@pytest.mark.parametrize("fixture, problems", [
    ("fn_no_gpio10.txt", ["GPIO 10 (J1-5 <- R5 <- ESP32 IO22 PIN_CD) is ? (expected HIGH or LOW; hat unseated or "
                          "R5 open?)"]),
    ("fn_bad_match.txt", ["FujiNet answered on TX=GPIO12 RX=GPIO13 baud=921600 polarity=inverted, but sonderbox "
                          "requires TX=GPIO12 RX=GPIO13 baud=921600 polarity=normal (run 'make flash-fujinet')"]),
])
def test_a_faulty_hat_fails_with_its_problems(cordel_bin, boardsim_factory, fixture, problems):
    sim = boardsim_factory("unix", "--fujinet-report", report(fixture))
    r = run(cordel_bin, "-wire", sim.wire, "-just-diagnose-fujinet")
    assert r.returncode == 1
    listed = "".join(f"  {i}. {p}\n" for i, p in enumerate(problems, 1))
    assert r.stdout.decode().endswith(
        RULE72 + "SONDERBOX VERDICT: FAIL \u2014 This FujiNet hat is NOT expected to work with sonderbox!\n"
        f"Problems discovered ({len(problems)}):\n" + listed + RULE72)


def test_a_missing_report_is_retried_after_one_restart(cordel_bin, boardsim_factory):
    sim = boardsim_factory("unix", "--fujinet-report", report("fn_not_ready.txt"),
                           "--fujinet-report", report("fn_pass.txt"))
    r = run(cordel_bin, "-wire", sim.wire, "-just-diagnose-fujinet")
    assert r.returncode == 0, r.stderr
    assert "hat not answering yet" not in r.stdout.decode()
    assert requests(sim) == [("inject", "fujinet diag"), RESTART_27, ("inject", "fujinet diag")]


def test_a_second_failure_prints_what_came_and_fails(cordel_bin, boardsim_factory):
    sim = boardsim_factory("unix", "--fujinet-report", report("fn_not_ready.txt"))
    r = run(cordel_bin, "-wire", sim.wire, "-just-diagnose-fujinet")
    assert r.returncode == 1
    assert r.stdout.decode() == (
        f"=== Host Board: {sim.wire} ===\n" + (DIAG / "fn_not_ready.txt").read_text() + RULE72 +
        "SONDERBOX VERDICT: FAIL \u2014 This FujiNet hat is NOT expected to work with sonderbox!\n"
        "Problems discovered (1):\n  1. cordel failed to run 'fujinet diag' on the host board\n" + RULE72)


def test_a_hostile_report_is_shown_escaped_with_its_lines_kept(cordel_bin, boardsim_factory, tmp_path):
    # Hostile text after a heading ending in CR LF, and as a host slot's name with a tab; a lone CR ends the report.
    template = (DIAG / "fn_pass.txt").read_bytes().replace(b"Adapter config:\n", b"Adapter config: @H@\r\n")
    template = template.replace(b"1: fujinet.online\n", b"1: @H@\tslot\r")
    assert template.count(b"@H@") == 2 and template.endswith(b"\tslot\r")
    hostile = tmp_path / "r.txt"
    hostile.write_bytes(template.replace(b"@H@", as_bytes(HOSTILE)))
    sim = boardsim_factory("tcp", "--fujinet-report", str(hostile))
    r = run(cordel_bin, "-wire", sim.wire, "-just-diagnose-fujinet")
    assert r.returncode == 0, r.stderr
    shown = template.replace(b"@H@", SHOWN.encode()).replace(b"\tslot\r", b"\tslot\\x0d\n")
    assert r.stdout.startswith(f"=== Host Board: {sim.wire} ===\n".encode() + shown[shown.index(b"=== FujiNet"):] +
                               RULE72.encode() + "SONDERBOX VERDICT: PASS \u2014".encode())
    assert_nothing_raw(r.stdout)


def test_a_hostile_label_and_pico_id_are_shown_escaped(cordel_bin, boardsim_factory, tmp_path):
    # The id is one word of the report: no white space, and no byte that is not UTF-8.
    pico_id = "E661\x1b[2J\x07\x7f\u009b\u009d"
    pico_id_shown = "E661\\x1b[2J\\x07\\x7f\\xc2\\x9b\\xc2\\x9d"
    report_file = tmp_path / "rp.txt"
    report_file.write_bytes((DIAG / "rp_brontil_plugged.txt").read_bytes().replace(
        b" id=E6614104A3 ", b" id=" + as_bytes(pico_id) + b" "))
    sim = boardsim_factory("unix", "--rp2350b-report", str(report_file),
                           "--label", f"boot banner\np=1,b=brontil,v=7q,id=7,name={HOSTILE}\r\n")
    r = run(cordel_bin, "-wire", sim.wire, "-just-diagnose-rp2350b", timeout=60)
    assert r.returncode == 0, r.stderr
    expected = (DIAG / "rp_brontil_plugged.out").read_text().replace("@DEV@", sim.wire).replace(
        "Pico ID:       E6614104A3   Flash Label: p=1,b=brontil,v=7q,id=7\n",
        f"Pico ID:       {pico_id_shown}   Flash Label: p=1,b=brontil,v=7q,id=7,name={SHOWN}\n")
    assert r.stdout.decode() == expected
    assert_nothing_raw(r.stdout)


# -- every board found under the device root

def test_every_board_found_is_diagnosed_and_restarted(cordel_bin, device_root):
    root, (good, bad) = device_root(
        ["--rp2350b-report", report("rp_brontil_plugged.txt")],
        ["--rp2350b-report", report("rp_vexa_empty_stuck.txt")])
    r = run_in(root, cordel_bin, "-just-diagnose-rp2350b")
    out, err = text(r)
    assert r.returncode == 1, err
    first, second = out.split("\n\n=== RP2350B Hardware & 48-GPIO Diagnostic ===\n")
    assert f"  Serial Port:   {root}/ttyACM0\n" in first
    assert "RP2350B VERDICT: PASS \u2014 brontil7q" in first
    assert second.startswith(f"  Serial Port:   {root}/ttyACM1\n")
    assert ("RP2350B VERDICT: FAIL \u2014 vexa42m (UNPOPULATED (40-pin 63x09E socket empty \u2014 fresh out of the "
            "box))\nProblems discovered (2):\n"
            "  1. Stuck bus pin(s) on unpopulated VEXA/42M: GP29(E=DRV_HIGH), GP30(Q=DRV_HIGH), GP40(A8=DRV_HIGH)\n"
            "  2. VEXA/42M GPIO 8 (AUDIO/H8) is DRV_LOW \u2014 unbodged hat-fuji-17k R2 conflicts with SN76489 PWM "
            "audio!\n  Note: Unpopulated VEXA/42M: 40-pin 63x09E socket is empty and all bus GPIOs are clean "
            "High-Z.\n" + "=" * 76 + "\n") in second
    assert err.index(f"=== Probing RP2350B on {root}/ttyACM0 ===") < err.index(f"=== Probing RP2350B on {root}/ttyACM1")
    # The label probe first, then restart, query, restart.
    for sim in (good, bad):
        assert requests(sim)[0] == ("get-label", "")
        assert requests(sim)[1:] == [RESTART_27, ("get-label", ""), ("inject", "rp2350b raw"), RESTART_27]


def test_boards_that_pass_give_status_0(cordel_bin, device_root):
    root, sims = device_root(*[["--fujinet-report", report("fn_pass.txt")]] * 2)
    r = run_in(root, cordel_bin, "-just-diagnose-fujinet")
    out = r.stdout.decode()
    assert r.returncode == 0, r.stderr
    assert out.index(f"=== Host Board: {root}/ttyACM0 ===") < out.index(RULE72 + f"\n=== Host Board: {root}/ttyACM1")


def test_a_board_that_misses_the_label_probe_is_skipped(cordel_bin, device_root):
    root, (a, mute, c) = device_root(["--fujinet-report", report("fn_pass.txt")], ["--no-reply", "get-label"],
                                     ["--fujinet-report", report("fn_no_gpio10.txt")])
    r = run_in(root, cordel_bin, "-just-diagnose-fujinet")
    out = r.stdout.decode()
    assert r.returncode == 1, r.stderr
    assert out.count("=== Host Board: ") == 2
    assert f"{root}/ttyACM1" not in out
    assert RULE72 + f"\n=== Host Board: {root}/ttyACM2 ===\n" in out
    assert requests(mute) == [("get-label", "")]


def test_no_board_answering_ends_with_status_1(cordel_bin, device_root):
    root, _ = device_root(["--no-reply", "get-label"])
    for mode in ("rp2350b", "fujinet"):
        r = run_in(root, cordel_bin, f"-just-diagnose-{mode}")
        assert (r.returncode, r.stdout) == (1, b"")
        assert r.stderr.decode() == (f"just-diagnose-{mode}: no unlocked RP2350B board found on USB "
                                     "(is cordel already open on it?)\n")
