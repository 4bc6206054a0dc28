"""Files cordel reads whole or copies (pre-load images, the lab's listings, a hook's startup file, the
sources of just-upload) that never end or are far too large: refused unread, by name, with the mode's own
message, without a hang, a large allocation or a large file left behind."""
import json
import os
import signal
import socket
import subprocess
import tempfile
import time

import pytest

from framework import BASE_FLAGS, FIXTURES, scaled, start_cordel, wait_until
from test_paks import make_zip

HELLO_MOD = (FIXTURES / "asm" / "hellomod.mod").read_bytes()
HELLO_LIST = FIXTURES / "asm" / "hellomod.list"
# Far above what cordel needs, far below what reading an endless file whole would take.
PEAK_KIB = 200 * 1024


def run_measured(argv, env=None, timeout=30):
    """Runs argv to its end: (status, stdout, stderr, peak resident KiB of it and of what it waited for)."""
    full_env = dict(os.environ)
    full_env.update(env or {})
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        p = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=out, stderr=err, env=full_env,
                             start_new_session=True)
        deadline = time.monotonic() + scaled(timeout)
        while True:
            pid, status, usage = os.wait4(p.pid, os.WNOHANG)
            if pid:
                break
            if time.monotonic() > deadline:
                os.killpg(p.pid, signal.SIGKILL)
                os.wait4(p.pid, 0)
                p.returncode = -9
                out.seek(0), err.seek(0)
                raise AssertionError(f"still running after {scaled(timeout):.0f}s: out={out.read()[-2000:]!r} "
                                     f"err={err.read()[-2000:]!r}")
            time.sleep(0.05)
        p.returncode = os.waitstatus_to_exitcode(status)
        out.seek(0), err.seek(0)
        return p.returncode, out.read().decode(errors="replace"), err.read().decode(errors="replace"), usage.ru_maxrss


def endless(kind, path):
    """A file at path that never ends: a FIFO nobody writes, or a link to /dev/zero."""
    if kind == "fifo":
        os.mkfifo(path)
    else:
        os.symlink("/dev/zero", path)
    return path


def sparse(path, size):
    with open(path, "wb") as f:
        f.truncate(size)
    return path


def quoted(text):
    """text as it stands inside a %q of a message that is itself shown with %q."""
    return text.replace('"', '\\"')


def preload(tmp_path, wire, kind):
    if kind == "huge":
        image = sparse(tmp_path / "big.0.rom", 1 << 30)
        loader, why = "PreUploadRom", f"read {image}: larger than 16777216 bytes"
    else:
        image = endless(kind, tmp_path / f"{kind}.decb")
        loader, why = "PreUploadDecb", f"open {image}: not a regular file"
    args = [*BASE_FLAGS, "-n", "-wire", wire(), str(image)]
    # Every session meets it again, until the panic limit ends the program.
    panic = f'PANIC: Error during {loader}("{image}"): PANIC: cannot ReadFile "{image}": {why}'
    return args, 2, ("out", f'[recover: "{quoted(panic)}"]')


def lab_listing(tmp_path, wire, kind):
    bad = endless(kind, tmp_path / f"{kind}.list")
    ram = bytearray(0x10000)
    ram[0x2000:0x2000 + len(HELLO_MOD)] = HELLO_MOD
    (tmp_path / "ram.img").write_bytes(ram)
    steps = [{"op": "wait_hello"}, {"op": "lab_start", "bitmask": 1}, {"op": "core_dump"},
             {"op": "shutdown", "status": 7}]
    (tmp_path / "script.json").write_text(json.dumps(steps))
    args = [*BASE_FLAGS, "-n", "-listings", f"{bad},{HELLO_LIST}",
            "-wire", wire("--ram", str(tmp_path / "ram.img"), "--script", str(tmp_path / "script.json"))]
    # Passed over silently, as any listing that cannot be read; the next one loads and the run ends when told.
    return args, 7, ("err", f'Loaded listing "{HELLO_LIST}" relocated to $2000 for module "Hello"')


def hook_startup(tmp_path, wire, kind):
    startup = endless(kind, tmp_path / "startup")
    pak = make_zip(tmp_path / "Game.pak", [("manifest.txt", b"")])
    args = [*BASE_FLAGS, "-pak", str(pak), "-pak-state", str(tmp_path / "state"), f"startup={startup}"]
    return args, 1, ("err", f'cordel: startup="{startup}": open {startup}: not a regular file')


def upload(tmp_path, wire, kind):
    if kind == "huge":
        source = sparse(tmp_path / "big.bin", (16 << 20) + 1)
        why = "larger than 16777216 bytes"
    else:
        source = endless(kind, tmp_path / f"{kind}.bin")
        why = "not a regular file"
    # It opens: the copy is what fails.
    return ["-bind=", "-just-upload", f"/flash/x={source}"], 1, \
        ("err", f'FAILED TO COPY FILE "{source}": {why}')


def upload_zip(tmp_path, wire, kind):
    source = endless(kind, tmp_path / "update.zip")
    return ["-bind=", "-just-upload", str(source)], 1, ("err", f"FAILED TO COPY ZIP: read {source}: not a regular file")


@pytest.mark.parametrize("service,kind", [
    (preload, "zero"), (preload, "fifo"), (preload, "huge"),
    (lab_listing, "zero"), (lab_listing, "fifo"),
    (hook_startup, "zero"), (hook_startup, "fifo"),
    (upload, "zero"), (upload, "fifo"), (upload, "huge"),
    (upload_zip, "zero"), (upload_zip, "fifo"),
], ids=lambda v: getattr(v, "__name__", v))
def test_a_file_read_whole_that_never_ends_is_refused_unread(cordel_bin, tmp_path, boardsim_exec, service, kind):
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    args, status, (stream, want) = service(tmp_path, lambda *a: boardsim_exec(*a)[0], kind)
    rc, out, err, peak = run_measured([cordel_bin, *args], env={"TMPDIR": str(tmp)}, timeout=40)
    assert rc == status, (out, err)
    assert want in (out if stream == "out" else err), (out, err)
    assert peak < PEAK_KIB, peak
    assert list(tmp.iterdir()) == []  # no upload directory, nothing staged


def test_the_upload_directory_goes_with_a_signal_while_the_board_is_asked(cordel_bin, tmp_path):
    source = tmp_path / "payload"
    source.write_bytes(b"payload")
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    # A board that takes the connection and never answers: the run waits on the install.
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    wire = "tcp://127.0.0.1:%d" % listener.getsockname()[1]
    c = start_cordel(cordel_bin, "-bind=", "-wire", wire, "-just-upload", f"/flash/p={source}",
                     env={"TMPDIR": str(tmp)})
    try:
        conn, _ = listener.accept()
        staged = wait_until(lambda: [p for p in tmp.iterdir() if (p / "tmp0").exists()], 10, "the staged copy")
        assert (staged[0] / "tmp0").read_bytes() == b"payload"
        os.kill(c.proc.pid, signal.SIGTERM)
        assert c.wait(timeout=10) == -signal.SIGTERM
        assert list(tmp.iterdir()) == []
        conn.close()
    finally:
        c.kill()
        listener.close()
