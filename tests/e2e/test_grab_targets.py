"""Where a grab's bytes go when its target is not a plain file: FIFOs, devices, links, /dev/stdout and the
shell's process substitution, through the real binary against the simulated board.

As root the tests run cordel in a mount namespace of their own whose /dev is a private tmpfs (stand-in
nodes and links with the usual names), so that a grab replacing what it should write through harms
nothing outside the test."""
import ctypes
import os
import pathlib
import platform
import pty
import re
import select
import shlex
import shutil
import signal
import stat
import struct
import subprocess
import tempfile
import threading
import time
import tty

import pytest

import boardsim as bs
from boardsim.framing import encode_frame
from boardsim.records import encode_rpc_request
from framework import AS_NOBODY, BASE_FLAGS, rpc_requests, scaled, wait_until
from framework.mountns import MountNamespace, mount_namespace_available

PRIVATE_DEV = " && ".join([
    "mount -t tmpfs -o mode=755 tmpfs /dev",
    "mknod -m 666 /dev/null c 1 3",
    "mknod -m 666 /dev/zero c 1 5",
    "mknod -m 666 /dev/urandom c 1 9",
    "ln -s /proc/self/fd /dev/fd",
    "ln -s /proc/self/fd/0 /dev/stdin",
    "ln -s /proc/self/fd/1 /dev/stdout",
    "ln -s /proc/self/fd/2 /dev/stderr",
])

# name, the option with {} for the target, and the OK line's text after the tag
GRABS = [
    ("ram", "-just-get-ram={}", "just-get-ram: OK (saved 262144 bytes to {})\n"),
    ("pmode", "-just-get-pmode=4,1,1,{}", "just-get-pmode: OK (saved 256x192 PMODE 4 PNG to {} from 0x0600, colorset=1)\n"),
    ("hscreen", "-just-get-hscreen=2,{}", "just-get-hscreen: OK (saved 320x192 HSCREEN 2 PNG to {})\n"),
]


def pattern(n):
    return bytes((i * 7 + (i >> 8)) & 0xFF for i in range(n))


@pytest.fixture
def ns():
    """A prefix that runs a command in the private-/dev namespace as root; nothing to enter otherwise."""
    if not mount_namespace_available():
        if os.geteuid() == 0:
            pytest.skip("needs unshare and nsenter to keep root's grabs away from the real /dev")
        yield None
        return
    space = MountNamespace(PRIVATE_DEV)
    yield space
    space.close()


def inside(space, cwd):
    return space.prefix_in(cwd) if space else []


@pytest.fixture
def wire(boardsim_factory, tmp_path):
    ram = tmp_path / "ram.img"
    ram.write_bytes(pattern(256 * 1024))
    return boardsim_factory("unix", "--ram-image", str(ram)).wire


@pytest.fixture
def reference(cordel_bin, wire, tmp_path):
    """reference(name) -> the bytes the grab writes into a new regular file."""
    made = {}

    def get(name):
        if name not in made:
            option = next(g[1] for g in GRABS if g[0] == name)
            ref = tmp_path / "ref" / name
            ref.parent.mkdir(exist_ok=True)
            r = grab(cordel_bin, wire, option.format(ref), cwd=tmp_path)
            assert r.returncode == 0, r.stderr
            made[name] = ref.read_bytes()
            ref.unlink()
        return made[name]
    return get


def grab(cordel_bin, wire, option, cwd, prefix=(), timeout=60):
    return subprocess.run([*prefix, cordel_bin, *BASE_FLAGS, "-wire", wire, option], cwd=cwd, capture_output=True,
                          timeout=timeout)


def shell(ns, cwd, script, *args, timeout=60):
    """script run by bash (in the namespace when there is one) with args as $1...; its stdout is returned."""
    return subprocess.run([*inside(ns, cwd), "bash", "-c", script, "bash", *args], cwd=cwd, capture_output=True,
                          timeout=timeout)


def read_fifo_until_closed(path, out):
    """Reads a FIFO from a non-blocking end, so the writer never waits for a reader, until its writer closes
    it or the deadline passes."""
    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
    deadline = time.monotonic() + scaled(30)
    try:
        while time.monotonic() < deadline:
            if not select.select([fd], [], [], 0.1)[0]:
                continue
            try:
                chunk = os.read(fd, 1 << 16)
            except BlockingIOError:
                continue
            if not chunk:
                return
            out.extend(chunk)
    finally:
        os.close(fd)


@pytest.mark.parametrize("name, option, ok", GRABS, ids=[g[0] for g in GRABS])
def test_a_fifo_with_a_reader_gets_every_byte(cordel_bin, wire, reference, tmp_path, name, option, ok):
    want = reference(name)
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    got = bytearray()
    reader = threading.Thread(target=read_fifo_until_closed, args=(fifo, got))
    reader.start()
    r = grab(cordel_bin, wire, option.format("pipe"), cwd=tmp_path)
    reader.join()
    assert (r.returncode, r.stdout.decode().splitlines()[-1] + "\n") == (0, ok.format("pipe")), r.stderr
    assert len(got) == len(want) and bytes(got) == want
    assert stat.S_ISFIFO(os.lstat(fifo).st_mode)
    assert sorted(os.listdir(tmp_path)) == ["pipe", "ram.img", "ref"]


@pytest.mark.parametrize("name, option, ok", GRABS, ids=[g[0] for g in GRABS])
def test_a_link_to_a_regular_file_stays_a_link_and_its_target_holds_the_grab(cordel_bin, wire, reference, tmp_path,
                                                                          name, option, ok):
    want = reference(name)
    (tmp_path / "shots").mkdir()
    target = tmp_path / "shots" / "latest"
    target.write_bytes(b"earlier grab")
    os.symlink("shots/latest", tmp_path / "out")
    r = grab(cordel_bin, wire, option.format("out"), cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    assert r.stdout.decode().endswith(ok.format("out"))
    assert os.readlink(tmp_path / "out") == "shots/latest"
    assert target.read_bytes() == want
    assert os.listdir(tmp_path / "shots") == ["latest"]


def test_dev_stdout_piped_into_wc_counts_the_png_alone(cordel_bin, wire, reference, ns, tmp_path):
    ok = GRABS[1][2].format("/dev/stdout")
    command = shlex.join([cordel_bin, *BASE_FLAGS, "-wire", wire, GRABS[1][1].format("/dev/stdout")])
    r = shell(ns, tmp_path, command + " | wc -c")
    assert (r.returncode, int(r.stdout)) == (0, len(reference("pmode"))), r.stderr
    # The same bytes as a file would get, and nothing after the PNG's end: the OK line went to stderr.
    r = shell(ns, tmp_path, command + " | cat")
    assert (r.returncode, r.stdout, r.stderr) == (0, reference("pmode"), ok.encode())
    if ns:
        assert os.readlink(ns.outside("/dev/stdout")) == "/proc/self/fd/1"


def test_a_reader_leaving_early_is_a_failed_grab(cordel_bin, wire, ns, tmp_path):
    # head takes a little of the image, then goes: the rest cannot be written.
    command = shlex.join([cordel_bin, *BASE_FLAGS, "-wire", wire, GRABS[0][1].format("/dev/stdout")])
    r = shell(ns, tmp_path, command + ' 2>err | head -c 100 >/dev/null; echo "${PIPESTATUS[0]}"; cat err')
    assert r.stdout == (b"1\njust-get-ram: reading 262144 bytes in 256-byte chunks...\n"
                        b"just-get-ram: FAIL writing /dev/stdout: write /dev/stdout: Broken pipe\n")


def test_process_substitution_gets_the_grab(cordel_bin, wire, reference, ns, tmp_path):
    command = shlex.join([cordel_bin, *BASE_FLAGS, "-wire", wire, "-just-get-ram"])
    r = shell(ns, tmp_path, command + ' >(cat > "$1"); wait $!', str(tmp_path / "through.bin"))
    assert r.returncode == 0, r.stderr
    ok = re.escape(GRABS[0][2]).replace(re.escape("{}"), r"/dev/fd/\d+")
    assert re.fullmatch(ok, r.stdout.decode().splitlines(True)[-1])
    assert (tmp_path / "through.bin").read_bytes() == reference("ram")


def test_a_device_stays_a_device(cordel_bin, wire, ns, tmp_path):
    """/dev/null of the namespace: a node with /dev/null's numbers on its private tmpfs."""
    if not ns:
        pytest.skip("needs root, unshare and nsenter for a mount namespace")
    for _, option, ok in GRABS:
        r = grab(cordel_bin, wire, option.format("/dev/null"), cwd=tmp_path, prefix=ns.prefix_in(tmp_path))
        assert r.returncode == 0, r.stderr
        assert r.stdout.decode().endswith(ok.format("/dev/null"))
        st = os.lstat(ns.outside("/dev/null"))
        assert stat.S_ISCHR(st.st_mode) and st.st_rdev == os.makedev(1, 3)
    assert sorted(os.listdir(ns.outside("/dev"))) == ["fd", "null", "stderr", "stdin", "stdout", "urandom", "zero"]


# -- descriptors and existing files: written where the shell's redirection would write

RAM_READING = b"just-get-ram: reading 262144 bytes in 256-byte chunks...\n"


def ram_ok(target):
    return GRABS[0][2].format(target).encode()


def ram_command(cordel_bin, wire, target):
    return shlex.join([cordel_bin, *BASE_FLAGS, "-wire", wire, GRABS[0][1].format(target)])


def test_dev_stdout_appended_to_a_log_keeps_the_earlier_line_and_adds_the_image_alone(cordel_bin, wire, reference,
                                                                                     ns, tmp_path):
    log = tmp_path / "log.txt"
    log.write_bytes(b"earlier line\n")
    inode = log.stat().st_ino
    r = shell(ns, tmp_path, ram_command(cordel_bin, wire, "/dev/stdout") + " >>log.txt")
    assert (r.returncode, r.stderr) == (0, RAM_READING + ram_ok("/dev/stdout"))
    assert log.read_bytes() == b"earlier line\n" + reference("ram")
    assert log.stat().st_ino == inode
    assert sorted(os.listdir(tmp_path)) == ["log.txt", "ram.img", "ref"]


@pytest.mark.parametrize("name, option, ok", GRABS, ids=[g[0] for g in GRABS])
@pytest.mark.parametrize("target, redirect", [
    ("/dev/stdout", ">img"),
    ("/dev/fd/1", ">img"),
    ("/dev/fd/3", ">img 3>&1"),  # a copy the caller made of standard output
    ("img", ">img"),             # the file standard output goes to, by its name
], ids=["dev-stdout", "fd-1", "copy-of-stdout", "same-file"])
def test_a_grab_where_standard_output_goes_holds_the_image_alone(cordel_bin, wire, reference, ns, tmp_path, name,
                                                                 option, ok, target, redirect):
    command = shlex.join([cordel_bin, *BASE_FLAGS, "-wire", wire, option.format(target)])
    r = shell(ns, tmp_path, command + " " + redirect)
    lines = (RAM_READING if name == "ram" else b"") + ok.format(target).encode()
    assert (r.returncode, r.stdout, r.stderr) == (0, b"", lines)
    assert (tmp_path / "img").read_bytes() == reference(name)
    assert sorted(os.listdir(tmp_path)) == ["img", "ram.img", "ref"]


def test_dev_null_as_target_and_standard_output_keeps_the_lines_on_standard_output(cordel_bin, wire, ns, tmp_path):
    r = shell(ns, tmp_path, ram_command(cordel_bin, wire, "/dev/null") + " >/dev/null")
    assert (r.returncode, r.stdout, r.stderr) == (0, b"", b"")


def test_a_terminal_as_target_and_standard_output_shows_the_lines_around_the_image(cordel_bin, wire, reference,
                                                                                  tmp_path):
    master, slave = pty.openpty()
    tty.setraw(slave)  # the bytes as written, no newline translation
    terminal = os.ttyname(slave)
    got = bytearray()

    def drain():
        while True:
            try:
                chunk = os.read(master, 1 << 16)
            except OSError:  # EIO: every writer has closed the terminal
                return
            if not chunk:
                return
            got.extend(chunk)
    c = subprocess.Popen([cordel_bin, *BASE_FLAGS, "-wire", wire, GRABS[0][1].format(terminal)], cwd=tmp_path,
                         stdout=slave, stderr=subprocess.PIPE)
    os.close(slave)
    reader = threading.Thread(target=drain)
    reader.start()
    try:
        _, err = c.communicate(timeout=scaled(60))
    finally:
        if c.poll() is None:
            c.kill()
            c.wait()
        reader.join()  # cordel, the terminal's last writer, is gone: the read ends
        os.close(master)
    assert (c.returncode, err) == (0, b"")
    assert bytes(got) == RAM_READING + reference("ram") + ram_ok(terminal)


@pytest.mark.parametrize("redirect, earlier", [
    ("3>>log3.txt", b"earlier line\n"),  # appended
    ("3<>log3.txt", b""),                # opened read-write at offset 0 by the shell
], ids=["append", "read-write"])
def test_dev_fd_3_is_written_through_the_descriptor_the_shell_opened(cordel_bin, wire, reference, ns, tmp_path,
                                                                    redirect, earlier):
    log = tmp_path / "log3.txt"
    log.write_bytes(earlier)
    inode = log.stat().st_ino
    r = shell(ns, tmp_path, ram_command(cordel_bin, wire, "/dev/fd/3") + " " + redirect)
    assert (r.returncode, r.stdout) == (0, RAM_READING + ram_ok("/dev/fd/3")), r.stderr
    assert log.read_bytes() == earlier + reference("ram")
    assert log.stat().st_ino == inode
    assert sorted(os.listdir(tmp_path)) == ["log3.txt", "ram.img", "ref"]


def framed_request(method):
    """A board request as the wire carries it, between frame ends."""
    message = bytes([bs.T_PICO_RPC]) + encode_rpc_request(bs.RpcRequest(method=method, serial=4242))
    return b"\x00" + encode_frame(message) + b"\x00"


@pytest.mark.parametrize("transport", ["exec", "tcp"])
def test_descriptors_cordel_opened_itself_are_no_targets(cordel_bin, boardsim_exec, boardsim_factory, tmp_path,
                                                       transport):
    # The guest's RAM holds a board request: written onto the wire, the board would carry it out.
    image = (framed_request("reformat") * 64).ljust(64 * 1024, b"\x00")
    ram = tmp_path / "ram.img"
    ram.write_bytes(image)
    if transport == "exec":
        wire, log = boardsim_exec("--ram-image", str(ram))
    else:
        sim = boardsim_factory("tcp", "--ram-image", str(ram))
        wire, log = sim.wire, sim.log_path
    # Nothing but standard input, output and error is handed in: every other number is closed or ours.
    for n in range(3, 12):
        for target in (f"/dev/fd/{n}", f"/proc/self/fd/{n}", f"/dev/fd//{n}"):
            r = subprocess.run([cordel_bin, *BASE_FLAGS, "-wire", wire, GRABS[0][1].format(target)], cwd=tmp_path,
                               capture_output=True, timeout=60, close_fds=True)
            assert (r.returncode, r.stdout) == (1, b"just-get-ram: reading 65536 bytes in 256-byte chunks...\n"), \
                (target, r.stderr)
            fail = f"just-get-ram: FAIL writing {target}: open {target}: "
            if "//" in target:
                # Another name reopens the file: a pipe of ours is refused; the kernel itself refuses to
                # reopen a socket or an event descriptor, and finds no closed one.
                assert r.stderr.decode() in {fail + why + "\n" for why in (
                    "Bad file descriptor", "No such device or address", "No such file or directory")}
            else:
                assert r.stderr.decode() == fail + "Bad file descriptor\n"
    assert {q["method"] for q in rpc_requests(log)} == {"get-ram"}
    assert not [line for line in log.read_text().splitlines() if line.startswith(("bad", "oversize"))]
    assert [n for n in os.listdir(tmp_path) if n != log.name] == ["ram.img"]  # nothing made


@pytest.mark.parametrize("name, option, ok", GRABS, ids=[g[0] for g in GRABS])
def test_an_existing_private_file_is_written_in_place(cordel_bin, wire, reference, tmp_path, name, option, ok):
    want = reference(name)
    target = tmp_path / "priv.bin"
    target.write_bytes(b"an earlier, longer private grab " * 100000)
    target.chmod(0o600)
    os.link(target, tmp_path / "second-name.bin")
    if os.geteuid() == 0:
        os.chown(target, 65534, 65534)  # another user's file stays theirs
    before = target.stat()
    r = grab(cordel_bin, wire, option.format("priv.bin"), cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    assert r.stdout.decode().endswith(ok.format("priv.bin"))
    after = target.stat()
    assert (after.st_ino, stat.S_IMODE(after.st_mode), after.st_uid, after.st_nlink) == \
        (before.st_ino, 0o600, before.st_uid, 2)
    assert target.read_bytes() == want
    assert (tmp_path / "second-name.bin").read_bytes() == want
    assert sorted(os.listdir(tmp_path)) == ["priv.bin", "ram.img", "ref", "second-name.bin"]


@pytest.mark.parametrize("dir_mode", [0o555, 0o1777], ids=["read-only directory", "sticky directory"])
def test_an_ordinary_user_writes_a_file_it_may_write_where_it_may_not_rename(cordel_bin, boardsim_factory, tmp_path,
                                                                               dir_mode):
    if os.geteuid() != 0:
        pytest.skip("needs root to run cordel as another user")
    image = pattern(256 * 1024)
    (tmp_path / "ram.img").write_bytes(image)
    wire = boardsim_factory("tcp", "--ram-image", str(tmp_path / "ram.img")).wire
    # Where nobody may look: beside the pytest tree, which is root's alone.
    top = pathlib.Path(tempfile.mkdtemp(prefix="cordel-grab-"))
    top.chmod(0o755)
    shared = top / "shared"
    shared.mkdir()
    target = shared / "grab.bin"
    target.write_bytes(b"earlier grab")
    target.chmod(0o666)  # root's file, writable by everyone
    shared.chmod(dir_mode)
    try:
        r = grab(cordel_bin, wire, GRABS[0][1].format(str(target)), cwd="/", prefix=AS_NOBODY)
        assert (r.returncode, r.stderr) == (0, b""), r.stderr
        assert r.stdout.endswith(ram_ok(str(target)))
        assert target.read_bytes() == image
        assert (target.stat().st_uid, os.listdir(shared)) == (0, ["grab.bin"])
    finally:
        shared.chmod(0o755)
        shutil.rmtree(top)


# -- a signal while a new file is being written: the one-shot's exit removes the half-made file

SIGNAL_ENDS = [
    (signal.SIGINT, -signal.SIGINT, b"\n[SIGINT]\nInterrupted by SIGINT (^C); cordel exiting.\n"),
    (signal.SIGTERM, -signal.SIGTERM, b"\n[SIGTERM]\nTerminated by SIGTERM; cordel exiting.\n"),
    (signal.SIGHUP, -signal.SIGHUP, b""),
]


# (audit arch, fsync, seccomp) system call numbers by machine
SECCOMP_ARCHES = {"x86_64": (0xC000003E, 74, 317), "aarch64": (0xC00000B7, 82, 277)}


def fsync_held_on(slot):
    """A preexec_fn: every fsync of the program waits until the program ends. A seccomp filter hands fsync
    to a listener, which is put on descriptor slot (kept by pass_fds) and which nobody ever reads."""
    arch, nr_fsync, nr_seccomp = SECCOMP_ARCHES[platform.machine()]
    ld, jeq, ret = 0x20, 0x15, 0x06
    prog = [(ld, 0, 0, 4), (jeq, 0, 3, arch), (ld, 0, 0, 0), (jeq, 0, 1, nr_fsync),
            (ret, 0, 0, 0x7FC00000), (ret, 0, 0, 0x7FFF0000)]  # USER_NOTIF for fsync, ALLOW for the rest
    code = ctypes.create_string_buffer(b"".join(struct.pack("HBBI", *insn) for insn in prog))

    class Fprog(ctypes.Structure):
        _fields_ = [("len", ctypes.c_ushort), ("filter", ctypes.c_void_p)]

    def hold():
        libc = ctypes.CDLL(None, use_errno=True)
        if libc.prctl(38, 1, 0, 0, 0) != 0:  # PR_SET_NO_NEW_PRIVS
            raise OSError(ctypes.get_errno(), "prctl")
        fprog = Fprog(len(prog), ctypes.addressof(code))
        listener = libc.syscall(nr_seccomp, 1, 8, ctypes.byref(fprog))  # SET_MODE_FILTER, FLAG_NEW_LISTENER
        if listener < 0:
            raise OSError(ctypes.get_errno(), "seccomp")
        os.dup2(listener, slot)
        os.close(listener)
    return hold


@pytest.mark.serial
@pytest.mark.parametrize("sig, status, stderr", SIGNAL_ENDS, ids=[s[0].name for s in SIGNAL_ENDS])
def test_a_signal_while_a_new_file_is_written_leaves_nothing(cordel_bin, boardsim_factory, tmp_path, sig, status,
                                                            stderr):
    if platform.machine() not in SECCOMP_ARCHES:
        pytest.skip("knows the system call numbers of x86_64 and aarch64 only")
    size = 1 << 20
    (tmp_path / "ram.img").write_bytes(pattern(size))
    wire = boardsim_factory("unix", "--ram-image", str(tmp_path / "ram.img")).wire
    out = tmp_path / "out"
    out.mkdir()
    # The temporary file is flushed before it is renamed, and that flush never returns: the half-made file
    # stays there until the signal has ended cordel.
    slot = os.open("/dev/null", os.O_RDONLY)
    try:
        c = subprocess.Popen([cordel_bin, *BASE_FLAGS, "-wire", wire, "-just-get-ram=new.bin"], cwd=out,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, pass_fds=(slot,),
                             preexec_fn=fsync_held_on(slot))
    except subprocess.SubprocessError as e:  # what a failing preexec_fn raises
        pytest.skip(f"needs a seccomp listener to hold the flush: {e}")
    finally:
        os.close(slot)
    try:
        half = wait_until(lambda: os.listdir(out), timeout=120, what="a temporary file")
        assert len(half) == 1 and half[0].startswith(".new.bin.") and half[0].endswith(".tmp"), half
        os.kill(c.pid, sig)
        stdout, err = c.communicate(timeout=scaled(30))
    finally:
        if c.poll() is None:
            c.kill()
            c.wait()
    # In a one-shot mode the signal's line goes beside the data, to stderr.
    assert (c.returncode, err) == (status, stderr)
    assert stdout == b"just-get-ram: reading %d bytes in 256-byte chunks...\n" % size
    assert os.listdir(out) == []
