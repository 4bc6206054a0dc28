"""Without /proc (a minimal container, a chroot), what cordel checked is read through its own descriptors: the
cold-init takes its found image, and /pc is served as with /proc, its root named with its links evaluated."""
import subprocess

import pytest

from boardsim.coldinit import uf2_image
from framework import BASE_FLAGS, BoardRpc, scaled, start_cordel
from framework.mountns import MEDIA_TMPFS, MountNamespace, mount_namespace_available

pytestmark = pytest.mark.skipif(not mount_namespace_available(), reason="needs root, unshare and nsenter")

VEXA = "just-cold-init-vexa42m"


@pytest.fixture
def no_proc():
    ns = MountNamespace(f"mount -t tmpfs tmpfs /proc && {MEDIA_TMPFS}")
    yield ns
    ns.close()


def test_without_proc_the_found_image_is_taken_and_pc_is_served(cordel_bin, insim, tmp_path, no_proc):
    shown = subprocess.run([*no_proc.prefix, "ls", "-A", "/proc"], capture_output=True, timeout=scaled(10))
    assert (shown.returncode, shown.stdout) == (0, b"")

    (tmp_path / "work" / "bin").mkdir(parents=True)
    (tmp_path / "work" / "bin" / "vexa42m.uf2").write_bytes(uf2_image(3))
    r = subprocess.run([*no_proc.prefix_in(str(tmp_path / "work")), cordel_bin, *BASE_FLAGS, f"-{VEXA}", "lab1",
                        "-wire", "/dev/ttyACM9"], capture_output=True, timeout=scaled(30))
    out, err = r.stdout.decode(errors="replace"), r.stderr.decode(errors="replace")
    # Read and taken: the run goes on to look for a volume to copy it to, and finds none here.
    assert r.returncode == 1
    assert out == f"[{VEXA}] Step 1/5: Copying bin/vexa42m.uf2 to BOOTSEL mount (/media/$USER/RP*)...\n", out + err
    assert err.startswith(f"{VEXA}: no mounted BOOTSEL volume"), err

    real = tmp_path / "real"
    real.mkdir()
    (real / "hello.txt").write_bytes(b"hi")
    (tmp_path / "pc").symlink_to(real)
    sim = insim("tcp")
    c = start_cordel(*no_proc.prefix, cordel_bin, "-bind=", "-n", "-pc", str(tmp_path / "pc"), "-wire", sim.wire)
    try:
        sim.wait_hello(scaled(10))
        rpc = BoardRpc(sim)
        root = rpc("stat", path="")
        assert (root.status, root.is_dir, root.data) == (0, 1, b"real")
        assert rpc.read_all("hello.txt") == b"hi"
        assert rpc("mkdir", path="games").status == 0
        sim.send_shutdown(0)
        assert c.wait() == 0
    finally:
        c.kill()
    assert (real / "games").is_dir()
    assert b"/pc is disabled" not in c.stderr, c.stderr
