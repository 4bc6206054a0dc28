"""FujiNet hat set-up: esptool (a stand-in on PATH), the hat diagnosis, the Wi-Fi network and the web.

Working directory and HOME are empty directories of the test's own, so only the images and the
esptool the test puts there are found."""
import json
import subprocess

import pytest

from framework import BASE_FLAGS, FIXTURES, HOSTILE, SHOWN, assert_nothing_raw, rpc_requests
from framework.others import give_away

MODE = "just-cold-init-fujinet-esp32-devkitc"
PASS = 'p$a[s]"s\\w'
IMAGES = ("bootloader.bin", "partitions.bin", "firmware.bin", "littlefs.bin")

ESPTOOL = """#!/bin/sh
# Records its arguments, one per line, and ends with the status the test asks for.
for a in "$@"; do printf '%s\\n' "$a"; done > "$ESPTOOL_RECORD"
exit "${ESPTOOL_EXIT:-0}"
"""


@pytest.fixture
def hat(tmp_path):
    class Hat:
        work = tmp_path / "work"
        home = tmp_path / "home"
        bindir = tmp_path / "bin"
        esp32 = str(tmp_path / "ttyUSB0")
        record = tmp_path / "esptool.args"

        def cordel(self, cordel_bin, *args, esptool_exit=0, timeout=90, env=None):
            env = {"PATH": f"{self.bindir}:/usr/bin:/bin", "HOME": str(self.home), "ESPTOOL_RECORD": str(self.record),
                   "ESPTOOL_EXIT": str(esptool_exit), **(env or {})}
            return subprocess.run([cordel_bin, *BASE_FLAGS, *args], cwd=self.work, env=env, capture_output=True,
                                  timeout=timeout)

    h = Hat()
    for d in (h.work / "contrib" / "fujinet", h.home, h.bindir):
        d.mkdir(parents=True)
    for name in IMAGES:
        (h.work / "contrib" / "fujinet" / name).write_bytes(b"\xe9" + name.encode())
    (h.bindir / "esptool").write_text(ESPTOOL)
    (h.bindir / "esptool").chmod(0o755)
    with open(h.esp32, "w"):
        pass
    return h


def board(boardsim_factory):
    return boardsim_factory("pty", "--tcl-prompt", "--fujinet-report", str(FIXTURES / "diag" / "fn_pass.txt"),
                            "--wifi-connect-after", "0.5")


def test_flash_verify_configure_and_go_online(cordel_bin, hat, boardsim_factory):
    sim = board(boardsim_factory)
    r = hat.cordel(cordel_bin, f"-{MODE}", f"my home net:{PASS}", "-wire", sim.wire, "-esp32wire", hat.esp32,
                   "-cordel_log_usb")
    out, err = r.stdout.decode(), r.stderr.decode()
    assert r.returncode == 0, err
    assert hat.record.read_text().splitlines() == [
        "--port", hat.esp32, "--baud", "460800", "write-flash",
        "0x1000", "contrib/fujinet/bootloader.bin", "0x8000", "contrib/fujinet/partitions.bin",
        "0x10000", "contrib/fujinet/firmware.bin", "0x570000", "contrib/fujinet/littlefs.bin"]
    lines = out.splitlines()
    assert lines[0] == f"[{MODE}] Step 1/5: Flashing ESP32 on {hat.esp32} using {hat.bindir}/esptool..."
    assert lines[1] == "  ESP32 flash complete; waiting 3s for FujiNet boot..."
    assert lines[2] == f"[{MODE}] Step 2/5: Verifying FujiNet hat link on {sim.wire}..."
    assert "SONDERBOX VERDICT: PASS — This FujiNet hat IS expected to work with sonderbox!" in lines
    i = lines.index(f'[{MODE}] Step 3/5: Configuring FujiNet WiFi SSID "my home net"...')
    assert lines[i + 1] == "  WiFi credentials saved for SSID 'my home net'; connecting..."
    assert lines[i + 2] == f"[{MODE}] Step 4/5: Waiting for WiFi connection..."
    assert lines[i + 3] == "WiFi: CONNECTED (code 3) ssid=my home net ip=10.0.0.42"
    assert lines[i + 4:] == [f"[{MODE}] Step 5/5: Running 'fujinet ping80 example.com'...",
                             "ping80 example.com:80 connected in 23 ms",
                             f"[{MODE}] COMPLETE — FujiNet hat on {sim.wire} is flashed, verified, and online!"]
    # The board's Tcl got the two words exactly as given.
    assert "tcl " + json.dumps(["fujinet", "wifi", "my home net", PASS]) in sim.log_lines()
    # The traffic log shows the request, but not the pass phrase in any form.
    assert "COBS OUT" in err and '"***"'.encode().hex() in err
    for form in (PASS, 'p\\$a\\[s]\\"s\\\\w'):
        assert form not in out + err
        assert form.encode().hex() not in err


def test_a_tool_and_images_in_another_users_working_directory_are_passed_over(cordel_bin, hat, tmp_path,
                                                                              boardsim_factory):
    # Their program, run as root, left an esptool and images in the working directory they own.
    theirs_ran = tmp_path / "theirs-ran"
    tool = hat.work / "contrib" / "fujinet" / "esptool"
    tool.write_text(f"#!/bin/sh\ntouch {theirs_ran}\n")
    tool.chmod(0o755)
    give_away(hat.work)
    # The user's own images, where FUJINET_FIRMWARE_DIR says.
    build = tmp_path / "fw" / ".pio" / "build" / "fujinet-coco-devkitc-brontil"
    build.mkdir(parents=True)
    for name in IMAGES:
        (build / name).write_bytes(b"\xe9" + name.encode())
    sim = board(boardsim_factory)
    r = hat.cordel(cordel_bin, f"-{MODE}", "net:pw", "-wire", sim.wire, "-esp32wire", hat.esp32,
                   env={"FUJINET_FIRMWARE_DIR": str(tmp_path / "fw")})
    assert r.returncode == 0, r.stderr.decode()
    why = f"{hat.work} is owned by another user"
    assert r.stderr.decode().splitlines() == [
        f'{MODE}: found "contrib/fujinet/{name}" not used (contrib/fujinet/{name}: {why})'
        for name in ("esptool", IMAGES[0])]
    assert not theirs_ran.exists()
    assert r.stdout.decode().startswith(f"[{MODE}] Step 1/5: Flashing ESP32 on {hat.esp32} using {hat.bindir}/esptool.")
    assert hat.record.read_text().splitlines()[6::2] == [str(build / name) for name in IMAGES]


def test_an_esptool_in_a_home_another_user_made_first_is_passed_over(cordel_bin, hat, tmp_path):
    # HOME names a place in a sticky directory that the user has not made yet; another user made it.
    sticky = tmp_path / "sticky"
    sticky.mkdir(mode=0o1777)
    sticky.chmod(0o1777)
    home = sticky / "home"
    tool = home / ".platformio" / "packages" / "tool-esptool" / "esptool"
    tool.parent.mkdir(parents=True)
    tool.write_text("#!/bin/sh\nexit 0\n")
    tool.chmod(0o755)
    give_away(home)
    r = hat.cordel(cordel_bin, f"-{MODE}", "net:pw", "-wire", "/dev/ttyACM9", "-esp32wire", hat.esp32,
                   esptool_exit=1, env={"HOME": str(home)})
    assert r.returncode == 1
    assert r.stderr.decode().splitlines() == [
        f'{MODE}: found "{tool}" not used ({tool}: {home} is owned by another user)',
        f"{MODE}: esptool flash failed: exit status 1"]
    assert r.stdout.decode() == f"[{MODE}] Step 1/5: Flashing ESP32 on {hat.esp32} using {hat.bindir}/esptool...\n"


def test_the_hats_hostile_replies_are_shown_escaped(cordel_bin, hat, boardsim_factory):
    secret = "s\x1bcr\u009bt"  # redacted before the reply is escaped, so neither form shows
    sim = boardsim_factory("pty", "--tcl-prompt", "--fujinet-report", str(FIXTURES / "diag" / "fn_pass.txt"),
                           "--hat-reply", f"wifi:saved {HOSTILE} key={secret}",
                           "--hat-reply", f"status:WiFi: CONNECTED (code 3) ssid={HOSTILE}\tip=10.0.0.42",
                           "--hat-reply", f"ping80:{HOSTILE}\nconnected")
    r = hat.cordel(cordel_bin, f"-{MODE}", f"net:{secret}", "-wire", sim.wire, "-esp32wire", hat.esp32)
    assert r.returncode == 0, r.stderr.decode()
    out = r.stdout.decode()
    # The board's Tcl prompt ends each answer with CR LF.
    assert out[out.index(f"[{MODE}] Step 3/5"):] == (
        f'[{MODE}] Step 3/5: Configuring FujiNet WiFi SSID "net"...\n'
        f"  saved {SHOWN} key=***\n"
        f"[{MODE}] Step 4/5: Waiting for WiFi connection...\n"
        f"WiFi: CONNECTED (code 3) ssid={SHOWN}\tip=10.0.0.42\r\n"
        f"[{MODE}] Step 5/5: Running 'fujinet ping80 example.com'...\n"
        f"{SHOWN}\nconnected\r\n"
        f"[{MODE}] COMPLETE \u2014 FujiNet hat on {sim.wire} is flashed, verified, and online!\n")
    assert_nothing_raw(r.stdout)
    assert "s\\x1bcr" not in out


def test_a_network_without_pass_phrase_sends_an_empty_word(cordel_bin, hat, boardsim_factory):
    sim = board(boardsim_factory)
    r = hat.cordel(cordel_bin, f"-{MODE}", "cafe", "-wire", sim.wire, "-esp32wire", hat.esp32)
    assert r.returncode == 0, r.stderr.decode()
    wifi = [bytes.fromhex(q["data"]) for q in rpc_requests(sim.log_path)
            if q["method"] == "inject" and q["data"].startswith(b"fujinet wifi".hex())]
    assert wifi == [b'fujinet wifi "cafe" ""']


def test_a_failed_flash_stops_before_the_board(cordel_bin, hat, boardsim_factory):
    sim = board(boardsim_factory)
    r = hat.cordel(cordel_bin, f"-{MODE}", "net:pw", "-wire", sim.wire, "-esp32wire", hat.esp32, esptool_exit=1)
    assert r.returncode == 1
    assert r.stderr.decode().endswith(f"{MODE}: esptool flash failed: exit status 1\n")
    assert rpc_requests(sim.log_path) == []


def test_an_esptool_that_is_not_an_executable_file_is_not_run(cordel_bin, hat):
    (hat.bindir / "esptool").unlink()
    tool = hat.work / "contrib" / "fujinet" / "esptool"
    tool.write_text(ESPTOOL)  # found first, but not executable
    r = hat.cordel(cordel_bin, f"-{MODE}", "net:pw", "-wire", "/dev/ttyACM9", "-esp32wire", hat.esp32)
    assert r.returncode == 1
    assert r.stdout.decode() == f"[{MODE}] Step 1/5: Flashing ESP32 on {hat.esp32} using {tool}...\n"
    assert r.stderr.decode() == f"{MODE}: esptool flash failed: {tool} is not a regular executable file\n"
    assert not hat.record.exists()


@pytest.mark.parametrize("args, err", [
    (["net:pw", "-esp32wire", "@ESP@"], f"{MODE}: you MUST explicitly pass -wire=/dev/ttyACM... (or -wire=id=...)\n"),
    (["net:pw", "-wire", "/dev/ttyACM9"], f"{MODE}: you MUST explicitly pass -esp32wire=/dev/ttyUSB...\n"),
    (["net:pw", "-wire", "/dev/ttyACM9", "-esp32wire", "nope"],
     f'{MODE}: ESP32 serial device "nope" not found: stat nope: No such file or directory\n'),
    ([":pw", "-wire", "/dev/ttyACM9", "-esp32wire", "@ESP@"],
     f"{MODE}: SSID cannot be empty (expected 'ssid:password')\n"),
])
def test_checks_before_anything_runs(cordel_bin, hat, args, err):
    r = hat.cordel(cordel_bin, f"-{MODE}", *[a.replace("@ESP@", hat.esp32) for a in args])
    assert (r.returncode, r.stdout, r.stderr.decode()) == (1, b"", err)
    assert not hat.record.exists()


def test_nothing_to_flash_with(cordel_bin, hat):
    base = [f"-{MODE}", "net:pw", "-wire", "/dev/ttyACM9", "-esp32wire", hat.esp32]
    (hat.work / "contrib" / "fujinet" / "littlefs.bin").write_bytes(b"")
    r = hat.cordel(cordel_bin, *base)
    assert (r.returncode, r.stderr.decode()) == (1, f"{MODE}: FujiNet .bin images (bootloader/partitions/firmware/"
                                                   "littlefs) not found in contrib/fujinet/ or "
                                                   "fujinet-firmware/.pio/build/fujinet-coco-devkitc-brontil\n")
    (hat.bindir / "esptool").unlink()
    r = hat.cordel(cordel_bin, *base)
    assert (r.returncode, r.stderr.decode()) == (
        1, f"{MODE}: esptool not found (checked contrib/fujinet/esptool, ~/.platformio, PATH)\n")
