"""The simulated adapter through the real binary: the guest's DriveWire bytes in P_GLOAMER messages."""
import http.server
import json
import os
import pathlib
import random
import shutil
import stat
import tempfile
import threading
import time

import pytest

import boardsim as bs
from boardsim.gloamer import gloamer_pending, gloamer_sizes, read_gloamer, send_gloamer
from framework import AS_NOBODY, BASE_FLAGS, scaled, session, start_cordel, wait_until
from framework.mountns import MountNamespace, mount_namespace_available

# Nothing may leave the loopback network: the adapter's address probe and the
# default TNFS host of a fresh configuration point at it too.
LOOPBACK_ENV = {"GLOAMER_PROBE_ADDR": "127.0.0.1", "GLOAMER_TNFS_HOST": "127.0.0.1"}


def seed(state, device_slots=(), host1="127.0.0.1"):
    """A state directory whose host slots name only the SD card and loopback (host1 on slot 1)."""
    (state / "sd").mkdir(parents=True, exist_ok=True)
    slots = [{"host_slot": 255, "mode": 0, "filename": ""} for _ in range(4)]
    for i, (host, mode, name) in enumerate(device_slots):
        slots[i] = {"host_slot": host, "mode": mode, "filename": name}
    cfg = {"ssid": "simulated", "password": "", "host_slots": ["SD", host1] + [""] * 6,
           "device_slots": slots}
    (state / "config.json").write_text(json.dumps(cfg, indent=2))


def image(n):
    return b"".join(bytes((lsn * 3 + j) & 0xFF for j in range(256)) for lsn in range(n))


def start(cordel_bin, sim, state, *args):
    return session(cordel_bin, sim, "-gloamer", "-gloamer-dir", str(state), "-gloamer-log", *args,
                   env=LOOPBACK_ENV)


def no_adapter_errors(err):
    return not [line for line in err.splitlines()
                if line.startswith("[gloamer] ") and ("error" in line or "unhandled" in line)]


def fuji(sim, cmd, args=b""):
    send_gloamer(sim, bytes([0xE2, cmd]) + bytes(args))


def fuji_status(sim):
    fuji(sim, 0x02)
    return read_gloamer(sim, 1)[0]


def read_sector(sim, drive, lsn):
    send_gloamer(sim, bytes([0xD2, drive, lsn >> 16 & 0xFF, lsn >> 8 & 0xFF, lsn & 0xFF]))
    data = read_gloamer(sim, 256)
    s = sum(data)
    send_gloamer(sim, bytes([s >> 8 & 0xFF, s & 0xFF]))
    return data, read_gloamer(sim, 1)[0]


def padded(text, n):
    b = text.encode()
    return b + bytes(n - len(b))


def test_identity_time_and_local_sectors(cordel_bin, insim, tmp_path):
    state = tmp_path / "state"
    seed(state, [(0, 1, "games/demo.dsk")])
    (state / "sd" / "games").mkdir()
    img = image(3)
    (state / "sd" / "games" / "demo.dsk").write_bytes(img)
    sim = insim("tcp")
    c = start(cordel_bin, sim, state)

    send_gloamer(sim, b"\xA5")
    assert read_gloamer(sim, 7) == b"FUJINET"
    send_gloamer(sim, b"\x23")
    t = time.localtime()
    reply = read_gloamer(sim, 6)
    assert (reply[0] + 1900, reply[1], reply[2]) == (t.tm_year, t.tm_mon, t.tm_mday)

    fuji(sim, 0xF8, b"\x00\x00")
    assert fuji_status(sim) == 1
    c.wait_log('[gloamer] FUJI MountImage slot=0 host=0 (SD) file="games/demo.dsk" rw=false')
    got = [read_sector(sim, 0, lsn) for lsn in range(4)]
    assert b"".join(d for d, _ in got[:3]) == img
    assert [code for _, code in got] == [0, 0, 0, 211]
    assert got[3][0] == bytes(256)

    # A request split over messages, and several requests in one message.
    send_gloamer(sim, b"\xD2\x00\x00\x00\x01", chunk=1)
    assert read_gloamer(sim, 256) == img[256:512]
    send_gloamer(sim, b"\x00\x00" + b"\xA5\x5A\x00")
    assert read_gloamer(sim, 1 + 7 + 1) == b"\xF3FUJINET\x04"
    c.stop(stderr=no_adapter_errors)


def test_replies_above_512_bytes_come_in_pieces(cordel_bin, insim, tmp_path):
    state = tmp_path / "state"
    seed(state)
    sim = insim("tcp")
    c = start(cordel_bin, sim, state)
    before = len(gloamer_sizes(sim))
    # Unit 1's empty last response, padded to 1300 bytes.
    send_gloamer(sim, b"\xE3\x01\x01\x05\x14")
    assert read_gloamer(sim, 1300) == bytes(1300)
    assert gloamer_sizes(sim)[before:] == [512, 512, 276]
    c.stop(stderr=None)


def test_without_the_option_nothing_answers(cordel_bin, insim, tmp_path):
    state = tmp_path / "state"
    seed(state)
    sim = insim("tcp")
    c = session(cordel_bin, sim, "-gloamer-dir", str(state), env=LOOPBACK_ENV)
    send_gloamer(sim, b"\xA5\x5A\x00")
    time.sleep(1.0)
    assert gloamer_pending(sim) == b""
    assert not any(m[0] == bs.P_GLOAMER for m in sim.messages())
    c.stop(stderr=None)


class _Body(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = b"hello from the loopback\r\n"
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *a):
        pass


def test_guest_mounts_through_the_slot_commands_and_fetches_over_http(cordel_bin, insim, tmp_path):
    state = tmp_path / "state"
    seed(state)
    img = image(2)
    (state / "sd" / "disk.dsk").write_bytes(img)
    httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _Body)
    threading.Thread(target=httpd.serve_forever, daemon=True).start()
    sim = insim("tcp")
    c = start(cordel_bin, sim, state)
    try:
        fuji(sim, 0xE2, b"\x01\x00\x01" + padded("disk.dsk", 256))
        fuji(sim, 0xF8, b"\x01\x00")
        assert fuji_status(sim) == 1
        fuji(sim, 0xF2)
        fuji(sim, 0x01)
        table = read_gloamer(sim, 152)
        assert table[38:38 + 2 + 8] == b"\x00\x41disk.dsk"
        assert [read_sector(sim, 1, lsn) for lsn in range(2)] == [(img[:256], 0), (img[256:], 0)]

        url = f"N1:http://127.0.0.1:{httpd.server_address[1]}/body"
        send_gloamer(sim, b"\xE3\x01\x4F\x0C\x00" + padded(url, 256))
        send_gloamer(sim, b"\xE3\x01\x02\x00\x00")
        assert read_gloamer(sim, 1) == b"\x01"
        send_gloamer(sim, b"\xE3\x01\x52\x00\x40")
        send_gloamer(sim, b"\xE3\x01\x01\x00\x00")
        assert read_gloamer(sim, 25) == b"hello from the loopback\r\n"
    finally:
        httpd.shutdown()
    c.stop(stderr=no_adapter_errors)


def test_settings_survive_a_restart(cordel_bin, insim, tmp_path):
    state = tmp_path / "state"
    seed(state)
    sim = insim("tcp")
    c = start(cordel_bin, sim, state)
    fuji(sim, 0xFB, padded("attic", 33) + padded("hunter2", 64))
    hosts = b"".join(padded(h, 32) for h in ["SD", "127.0.0.1:16384", "", "", "", "", "", "local"])
    fuji(sim, 0xF3, hosts)
    assert fuji_status(sim) == 1
    c.stop(stderr=lambda err: "hunter2" not in err)

    path = state / "config.json"
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o600
    text = path.read_text()
    assert text == json.dumps(json.loads(text), indent=2)
    assert json.loads(text)["ssid"] == "attic"

    sim2 = insim("tcp")
    c2 = start(cordel_bin, sim2, state)
    fuji(sim2, 0xF4)
    fuji(sim2, 0x01)
    assert read_gloamer(sim2, 256) == hosts
    fuji(sim2, 0xFE)
    fuji(sim2, 0x01)
    assert read_gloamer(sim2, 97) == padded("attic", 33) + padded("hunter2", 64)
    c2.stop(stderr=None)


def test_a_shared_state_directory_another_user_made_is_not_used(cordel_bin, insim, tmp_path):
    # No -gloamer-dir and no /pc directory: the state goes to TMPDIR, where someone else may be first.
    tmp = tmp_path / "tmp"
    planted = tmp / "vexa-gloamer"
    planted.mkdir(parents=True)
    os.chown(planted, 65534, 65534)
    sim = insim("tcp")
    c = session(cordel_bin, sim, "-bind=", "-gloamer", "-pc", str(tmp_path / "no-pc"), base=False,
                env=dict(LOOPBACK_ENV, TMPDIR=str(tmp)))
    send_gloamer(sim, b"\xA5")
    assert read_gloamer(sim, 7) == b"FUJINET"
    line = c.wait_log(f'gloamer: state directory "{planted}" not used (owned by another user); using "{tmp}/vexa-gloamer-')
    fresh = pathlib.Path(line.rsplit('"', 2)[1])
    assert stat.S_IMODE(os.stat(fresh).st_mode) == 0o700
    fuji(sim, 0xFB, padded("attic", 33) + padded("hunter2", 64))
    assert fuji_status(sim) == 1
    assert b"hunter2" in (fresh / "config.json").read_bytes()
    assert list(planted.iterdir()) == []
    c.stop(stderr=None)  # a signal's way out
    assert not fresh.exists()
    assert list(tmp.iterdir()) == [planted]


def test_the_shared_state_directory_is_made_private(cordel_bin, insim, tmp_path):
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    sim = insim("tcp")
    c = session(cordel_bin, sim, "-bind=", "-gloamer", "-pc", str(tmp_path / "no-pc"), base=False,
                env=dict(LOOPBACK_ENV, TMPDIR=str(tmp)))
    send_gloamer(sim, b"\xA5")
    assert read_gloamer(sim, 7) == b"FUJINET"
    st = os.stat(tmp / "vexa-gloamer")
    assert (stat.S_IMODE(st.st_mode), st.st_uid) == (0o700, os.geteuid())
    assert b"not used" not in c.stderr
    c.kill()


def test_without_a_usable_state_directory_the_adapter_stays_off(cordel_bin, insim, tmp_path):
    # TMPDIR names nothing: neither the shared directory nor a private one can be made, and nothing may be
    # written elsewhere (such as the working directory) in their place.
    cwd = tmp_path / "cwd"
    cwd.mkdir()
    sim = insim("tcp")
    c = start_cordel(cordel_bin, "-bind=", "-n", "-gloamer", "-pc", str(tmp_path / "no-pc"), "-wire", sim.wire,
                     env=dict(LOOPBACK_ENV, TMPDIR=str(tmp_path / "missing")), cwd=str(cwd))
    sim.wait_hello()
    c.wait_log("the adapter is off")
    send_gloamer(sim, b"\xA5")
    time.sleep(0.5)
    assert gloamer_pending(sim) == b""
    assert list(cwd.iterdir()) == []
    c.kill()


def adapter_up(sim):
    """Waits for the adapter to answer: from then on it has its state directory."""
    send_gloamer(sim, b"\xA5")
    assert read_gloamer(sim, 7) == b"FUJINET"


def app_key_write(sim, data):
    fuji(sim, 0xDC, b"\x00\x01\x02\x03\x01\x00")
    fuji(sim, 0xDE, bytes([0, len(data)]) + padded(data.decode(), 64))
    return fuji_status(sim)


def test_a_state_directory_removed_mid_session_is_made_again_at_each_use(cordel_bin, insim, tmp_path):
    top = tmp_path / "top"
    state = top / "state"
    seed(state)
    sim = insim("tcp")
    c = start(cordel_bin, sim, state)
    adapter_up(sim)
    shutil.rmtree(top)
    fuji(sim, 0xFB, padded("attic", 33) + padded("hunter2", 64))
    assert fuji_status(sim) == 1
    assert json.loads((state / "config.json").read_text())["ssid"] == "attic"
    assert stat.S_IMODE(os.stat(state / "config.json").st_mode) == 0o600

    fuji(sim, 0xE2, b"\x00\x00\x01" + padded("disk.dsk", 256))
    assert fuji_status(sim) == 1
    shutil.rmtree(top)
    fuji(sim, 0xF8, b"\x00\x00")
    assert fuji_status(sim) == 144  # the mount made the SD directory again, with no image in it yet
    c.wait_log(f"[gloamer] FUJI MountImage error: open {state}/sd/disk.dsk: No such file or directory")
    img = image(2)
    (state / "sd" / "disk.dsk").write_bytes(img)
    fuji(sim, 0xF8, b"\x00\x00")
    assert fuji_status(sim) == 1
    assert read_sector(sim, 0, 1) == (img[256:], 0)

    shutil.rmtree(top)
    assert app_key_write(sim, b"key") == 1
    assert (state / "appkeys" / "appkey-0001-02-03").read_bytes() == b"key"
    c.stop(stderr=lambda err: "hunter2" not in err)


def test_a_save_that_cannot_be_done_is_ignored_with_a_line(cordel_bin, insim, tmp_path):
    state = tmp_path / "state"
    seed(state)
    (state / "sd" / "disk.dsk").write_bytes(image(1))
    sim = insim("tcp")
    c = start(cordel_bin, sim, state)
    adapter_up(sim)
    shutil.rmtree(state)
    state.write_text("not a directory")
    fuji(sim, 0xFB, padded("attic", 33) + padded("hunter2", 64))
    assert fuji_status(sim) == 1
    c.wait_log(f'[gloamer] FUJI config "{state}/config.json" not saved ({state}: Not a directory)')
    fuji(sim, 0xFE)
    fuji(sim, 0x01)
    assert read_gloamer(sim, 97) == padded("attic", 33) + padded("hunter2", 64)  # kept for the session
    fuji(sim, 0xE2, b"\x00\x00\x01" + padded("disk.dsk", 256))
    assert fuji_status(sim) == 1
    # What cannot be had without the directory still answers failure: the SD card and an app key.
    fuji(sim, 0xF8, b"\x00\x00")
    assert fuji_status(sim) == 144
    assert app_key_write(sim, b"key") == 144
    assert state.read_text() == "not a directory"

    state.unlink()
    fuji(sim, 0xFB, padded("cellar", 33) + padded("", 64))
    assert fuji_status(sim) == 1
    assert json.loads((state / "config.json").read_text())["ssid"] == "cellar"
    c.stop(stderr=lambda err: "hunter2" not in err)


def session_under(prefix, cordel_bin, sim, *args):
    """cordel started through prefix (another user, a namespace) on sim's wire, once the board is greeted."""
    c = start_cordel(*prefix, cordel_bin, *args, "-wire", sim.wire, env=LOOPBACK_ENV)
    sim.wait_hello(scaled(10))
    return c


def shared_base():
    """A directory in /tmp that a plain user may reach."""
    base = pathlib.Path(tempfile.mkdtemp(prefix="gloamer", dir="/tmp"))
    os.chmod(base, 0o755)
    return base


def test_a_save_the_user_may_not_write_answers_success_and_keeps_the_setting(cordel_bin, insim):
    # Root's directory, which the plain user may read and not write.
    base = shared_base()
    try:
        state = base / "state"
        seed(state, host1="127.0.0.1")
        (state / "appkeys").mkdir()
        (state / "sd" / "disk.dsk").write_bytes(image(1))
        planted = (state / "config.json").read_bytes()
        sim = insim("tcp")
        c = session_under(AS_NOBODY, cordel_bin, sim, "-bind=", "-pc", str(base), "-gloamer", "-gloamer-dir",
                          str(state), "-gloamer-log")
        adapter_up(sim)
        not_saved = f'[gloamer] FUJI config "{state}/config.json" not saved (Permission denied)'

        def saves_with_one_line(cmd, args):
            start = len(c.stderr)
            fuji(sim, cmd, args)
            assert fuji_status(sim) == 1

            def said():
                return [line for line in c.stderr[start:].decode().splitlines() if "not saved" in line]
            return wait_until(said, what="the line of the save") == [not_saved]

        assert saves_with_one_line(0xFB, padded("attic", 33) + padded("hunter2", 64))
        fuji(sim, 0xFE)
        fuji(sim, 0x01)
        assert read_gloamer(sim, 97) == padded("attic", 33) + padded("hunter2", 64)

        assert saves_with_one_line(0xE2, b"\x02\x00\x03" + padded("games/disk.dsk", 256))
        fuji(sim, 0xDA, b"\x02")
        fuji(sim, 0x01)
        assert read_gloamer(sim, 256) == padded("games/disk.dsk", 256)

        table = b"".join(bytes([0, 1]) + padded(f"d{i}.dsk", 36) for i in range(4))
        assert saves_with_one_line(0xF1, table)
        fuji(sim, 0xF2)
        fuji(sim, 0x01)
        assert read_gloamer(sim, 152) == table

        hosts = b"".join(padded(h, 32) for h in ["SD", "127.0.0.1:16384", "attic", "", "", "", "", ""])
        assert saves_with_one_line(0xF3, hosts)
        fuji(sim, 0xF4)
        fuji(sim, 0x01)
        assert read_gloamer(sim, 256) == hosts

        assert app_key_write(sim, b"key") == 144, "an app key that cannot be written answers failure"
        c.stop(stderr=lambda err: "hunter2" not in err)
        assert (state / "config.json").read_bytes() == planted
        assert sorted(p.name for p in state.iterdir()) == ["appkeys", "config.json", "sd"]
    finally:
        shutil.rmtree(base, ignore_errors=True)


def test_the_private_state_directory_removed_mid_session_comes_back_private(cordel_bin, insim, tmp_path):
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    state = tmp / "vexa-gloamer"
    sim = insim("tcp")
    c = session(cordel_bin, sim, "-bind=", "-gloamer", "-pc", str(tmp_path / "no-pc"), base=False,
                env=dict(LOOPBACK_ENV, TMPDIR=str(tmp)))
    adapter_up(sim)
    assert stat.S_IMODE(os.stat(state).st_mode) == 0o700

    shutil.rmtree(state)
    assert app_key_write(sim, b"key") == 1
    assert stat.S_IMODE(os.stat(state).st_mode) == 0o700
    assert (state / "appkeys" / "appkey-0001-02-03").read_bytes() == b"key"

    shutil.rmtree(state)
    fuji(sim, 0xFB, padded("attic", 33) + padded("hunter2", 64))
    assert fuji_status(sim) == 1
    assert stat.S_IMODE(os.stat(state).st_mode) == 0o700
    assert stat.S_IMODE(os.stat(state / "config.json").st_mode) == 0o600

    shutil.rmtree(state)
    fuji(sim, 0xF9, b"\x00")  # the SD card
    assert fuji_status(sim) == 1
    assert stat.S_IMODE(os.stat(state).st_mode) == 0o700
    c.stop(stderr=lambda err: "hunter2" not in err and "not used" not in err)


def test_a_record_the_user_may_not_read_is_named_once_in_its_line(cordel_bin, insim):
    base = shared_base()
    try:
        state = base / "state"
        seed(state)
        (state / "appkeys").mkdir()
        os.chmod(state / "config.json", 0o600)  # root's
        sim = insim("tcp")
        c = session_under(AS_NOBODY, cordel_bin, sim, "-bind=", "-pc", str(base), "-gloamer", "-gloamer-dir",
                          str(state), "-gloamer-log")
        adapter_up(sim)
        c.wait_log(f'[gloamer] FUJI config "{state}/config.json" not used (Permission denied); using the defaults')
        c.stop(stderr=None)
    finally:
        shutil.rmtree(base, ignore_errors=True)


# Copies a user keeps beside the record, with names like those of a save's temporaries.
USERS_OWN = [".config.json.2024.06", ".config.json.20240615.1", ".config.json.0123456789abcdef",
             ".config.json.4242.7", ".config.json.bak"]


def test_saves_killed_midway_leave_no_pass_phrase_behind(cordel_bin, insim, tmp_path):
    state = tmp_path / "state"
    seed(state)
    for n, name in enumerate(USERS_OWN):
        (state / name).write_text(f"the user's copy {n}")
    rounds = random.Random(1129)
    sim = insim("tcp")
    for n in range(100):
        c = start(cordel_bin, sim, state)
        for k in range(3):
            fuji(sim, 0xFB, padded(f"net{n}.{k}", 33) + padded("hunter2", 64))
        time.sleep(rounds.uniform(0, 0.03))  # the moment of the kill, not a wait for something
        c.kill()

    c = start(cordel_bin, sim, state)
    adapter_up(sim)
    fuji(sim, 0xFB, padded("attic", 33) + padded("hunter2", 64))
    assert fuji_status(sim) == 1
    c.stop(stderr=lambda err: "hunter2" not in err)
    assert sorted(p.name for p in state.iterdir()) == sorted(["appkeys", "config.json", "sd"] + USERS_OWN)
    assert [(state / name).read_text() for name in USERS_OWN] == [f"the user's copy {n}"
                                                                   for n in range(len(USERS_OWN))]
    assert json.loads((state / "config.json").read_text())["ssid"] == "attic"


@pytest.mark.skipif(not mount_namespace_available(), reason="needs root, unshare and nsenter")
def test_the_record_is_read_and_kept_without_proc(cordel_bin, insim, tmp_path):
    state = tmp_path / "state"
    seed(state, [(2, 1, "games/demo.dsk")])
    record = json.loads((state / "config.json").read_text())
    record["host_slots"][2] = "127.0.0.1:16384"
    (state / "config.json").write_text(json.dumps(record))
    ns = MountNamespace("mount -t tmpfs tmpfs /proc")
    try:
        sim = insim("tcp")
        c = session_under(ns.prefix, cordel_bin, sim, *BASE_FLAGS, "-gloamer", "-gloamer-dir", str(state),
                          "-gloamer-log")
        fuji(sim, 0xF4)
        fuji(sim, 0x01)
        assert read_gloamer(sim, 256)[64:96] == padded("127.0.0.1:16384", 32)
        fuji(sim, 0xFB, padded("attic", 33) + padded("", 64))
        assert fuji_status(sim) == 1
        c.stop(stderr=no_adapter_errors)
        assert "not used" not in c.stderr.decode()
    finally:
        ns.close()
    saved = json.loads((state / "config.json").read_text())
    assert saved["ssid"] == "attic"
    assert saved["host_slots"][2] == "127.0.0.1:16384"
    assert saved["device_slots"][0] == {"host_slot": 2, "mode": 1, "filename": "games/demo.dsk"}


def test_the_users_own_link_at_the_record_is_read_and_a_save_replaces_it(cordel_bin, insim, tmp_path):
    state = tmp_path / "state"
    seed(state)
    kept = tmp_path / "kept.json"
    (state / "config.json").rename(kept)
    record = json.loads(kept.read_text())
    record["ssid"] = "linked"
    kept.write_text(json.dumps(record))
    (state / "config.json").symlink_to(kept)
    sim = insim("tcp")
    c = start(cordel_bin, sim, state)
    fuji(sim, 0xFC, b"\x00")
    fuji(sim, 0x01)
    assert read_gloamer(sim, 34)[:7] == b"linked\x00"
    fuji(sim, 0xFB, padded("attic", 33) + padded("", 64))
    assert fuji_status(sim) == 1
    path = state / "config.json"
    assert not path.is_symlink()
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o600
    assert json.loads(path.read_text())["ssid"] == "attic"
    assert json.loads(kept.read_text())["ssid"] == "linked"
    c.stop(stderr=no_adapter_errors)
    assert "not used" not in c.stderr.decode()
