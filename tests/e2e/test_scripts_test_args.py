"""scripts/test takes no arguments: -h and --help say what it runs and how to run one part or one test, and
start nothing; anything else is refused in one line. Its first stage, setup, is stood in for to show that."""
import shutil
import subprocess

import pytest

from framework import ROOT, scaled


@pytest.fixture
def run_test_script(tmp_path):
    (tmp_path / "scripts").mkdir()
    shutil.copy(ROOT / "scripts" / "test", tmp_path / "scripts" / "test")
    setup = tmp_path / "scripts" / "setup"
    setup.write_text(f"#!/bin/sh\ntouch '{tmp_path}/started'\nexit 1\n")
    setup.chmod(0o755)

    def run(*args):
        r = subprocess.run(["bash", str(tmp_path / "scripts" / "test"), *args], stdin=subprocess.DEVNULL,
                           capture_output=True, text=True, timeout=scaled(30))
        assert not (tmp_path / "started").exists(), f"scripts/test {args} started the run"
        return r
    return run


@pytest.mark.parametrize("flag", ["-h", "--help"])
def test_help_says_how_to_run_one_part_or_one_test_and_runs_nothing(run_test_script, flag):
    r = run_test_script(flag)
    assert (r.returncode, r.stderr) == (0, "")
    assert r.stdout.startswith("Usage: scripts/test\n")
    for part in ("ctest --test-dir build/asan -R NAME", "/usr/bin/python3 -m pytest -q tools/boardsim/tests",
                 "CORDEL_BIN=$PWD/build/release/cordel /usr/bin/python3 -m pytest -q tests/e2e/test_x.py -k name",
                 "scripts/fuzz SECONDS"):
        assert part in r.stdout


@pytest.mark.parametrize("args", [["-x"], [""], ["build"], ["-h", "-h"], ["--help", "e2e"]])
def test_any_other_argument_is_refused_in_one_line(run_test_script, args):
    r = run_test_script(*args)
    assert (r.returncode, r.stdout) == (2, "")
    assert r.stderr == (f'test: takes no arguments, got "{" ".join(args)}"; scripts/test -h tells how to run one '
                        "part or one test\n")
