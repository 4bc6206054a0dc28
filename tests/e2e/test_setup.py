"""scripts/setup for a user who can not install: with neither root nor sudo it installs nothing and names, in one
line, a command root can run as it reads, with no script of the user's in it; that command installs what was
missing. dpkg-query, apt-get and id are stood in for, on a PATH that has no sudo."""
import os
import subprocess

import pytest

from framework import ROOT, scaled, write_programs
from test_setup_names_programs import package_sets

# What dpkg knows is the file "installed"; the stand-in apt-get logs its calls and adds what it installs there.
STAND_INS = {
    "id": '#!/bin/sh\n[ "$1" = -u ] && echo "${AS_UID:-1000}"\n',
    "dpkg-query": '#!/bin/sh\nfor p; do :; done\n'
                  'grep -qx -- "$p" "$STATE/installed" && printf "install ok installed" && exit 0\n'
                  'echo "dpkg-query: no packages found matching $p" >&2\nexit 1\n',
    "apt-get": '#!/bin/sh\necho "$*" >>"$STATE/apt-calls"\n'
               '[ "$1" = install ] || exit 0\nfor p; do case $p in -*|install) ;; *) echo "$p" >>"$STATE/installed" ;; esac; done\n',
}


@pytest.fixture
def machine(tmp_path):
    """(run setup with these arguments as this uid, the state directory) on a machine with no sudo."""
    bin_dir = write_programs(tmp_path / "bin", STAND_INS)
    os.symlink("/bin/grep", bin_dir / "grep")
    env = {"PATH": str(bin_dir), "STATE": str(tmp_path)}

    def run(argv, uid=1000, shell=None):
        cmd = ["/bin/sh", "-c", shell] if shell else ["/bin/bash", str(ROOT / "scripts" / "setup"), *argv]
        return subprocess.run(cmd, env=dict(env, AS_UID=str(uid)), stdin=subprocess.DEVNULL, capture_output=True,
                              text=True, timeout=scaled(30))
    return run, tmp_path


@pytest.mark.parametrize("argv,missing", [
    (["build"], ["g++", "cmake"]),
    ([], ["ninja-build", "clang", "iproute2"]),
], ids=["build", "everything"])
def test_a_user_without_root_or_sudo_is_told_the_install_command_that_root_can_run_as_it_is(machine, argv, missing):
    run, state = machine
    sets = package_sets()
    wanted = sets["build"] + ([] if argv else sets["test"])
    (state / "installed").write_text("".join(f"{p}\n" for p in wanted if p not in missing))

    r = run(argv)
    assert (r.returncode, r.stdout) == (1, ""), r.stderr
    said = r.stderr.splitlines()
    assert len(said) == 1, r.stderr
    line, sep, command = said[0].partition("; installing them needs root, and there is no sudo: as root, run: ")
    assert sep, said[0]
    assert line == f"setup: missing {' '.join(missing)}"
    assert "scripts/" not in command
    assert not (state / "apt-calls").exists(), "the user's own setup ran apt-get"

    # Root pastes the line: the lists are read first (a fresh system has none), then only what was missing.
    r = run([], uid=0, shell=command)
    assert r.returncode == 0, r.stderr
    assert (state / "apt-calls").read_text().splitlines() == [
        "update", f"install --no-install-recommends {' '.join(missing)}"]
    r = run(argv)
    assert (r.returncode, r.stdout, r.stderr) == (0, "", "")
