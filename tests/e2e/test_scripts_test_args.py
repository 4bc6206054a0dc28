"""scripts/test takes no arguments: -h and --help say what it runs and how to run one part or one test, from the
set-up to the trees configured as the run configures them, and start nothing; anything else is refused in one
line. A ^C stops the run as interrupted, its stage times printed. Its stages' programs are stood in for."""
import json
import os
import re
import shlex
import shutil
import signal
import subprocess

import pytest

from framework import ROOT, scaled, write_programs
from test_demo_build import CTRL_C, DEBIAN_PATH

# A program that logs its call and does what ACTS.json says for the first call its prefix matches: "fail", or a
# ^C that it ends on as Ninja does ("ninja") or that kills it ("dies"); other calls succeed.
STAND_IN = r'''#!/usr/bin/python3
import json, os, signal, sys
''' + CTRL_C + r'''
here = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
call = [os.path.basename(sys.argv[0]), *sys.argv[1:]]
with open(os.path.join(here, "calls"), "a") as f:
    f.write(json.dumps(call) + "\n")
acts = json.load(open(os.path.join(here, "ACTS.json")))
act = next((a for prefix, a in acts if call[:len(prefix)] == prefix), "ok")
if act == "fail":
    sys.exit(1)
if act != "ok":
    ctrl_c(act)
'''


@pytest.fixture
def run_test_script(tmp_path):
    """run(*args, acts=[(call prefix, act)]): scripts/test's result and the calls of its stages' programs."""
    write_programs(tmp_path / "scripts", {"setup": STAND_IN, "check-layers": STAND_IN})
    shutil.copy(ROOT / "scripts" / "test", tmp_path / "scripts" / "test")
    write_programs(tmp_path / "bin", {"cmake": STAND_IN, "ctest": STAND_IN})

    def run(*args, acts=()):
        (tmp_path / "ACTS.json").write_text(json.dumps(acts))
        # A session of its own, as a terminal's foreground job has: a ^C reaches the run and its stage alone.
        r = subprocess.run(["bash", str(tmp_path / "scripts" / "test"), *args], stdin=subprocess.DEVNULL,
                           env=dict(os.environ, PATH=f"{tmp_path / 'bin'}:{DEBIAN_PATH}"), capture_output=True,
                           text=True, timeout=scaled(30), start_new_session=True)
        calls = tmp_path / "calls"
        return r, [json.loads(line) for line in calls.read_text().splitlines()] if calls.exists() else []
    return run


@pytest.mark.parametrize("flag", ["-h", "--help"])
def test_help_says_how_to_run_one_part_or_one_test_and_runs_nothing(run_test_script, flag):
    r, calls = run_test_script(flag)
    assert (r.returncode, r.stderr, calls) == (0, "", [])
    assert r.stdout.startswith("Usage: scripts/test\n")
    for part in ("scripts/setup first", "cmake --build build/asan\n", "ctest --test-dir build/asan -R NAME\n",
                 "cmake --build build/release --target cordel\n",
                 "/usr/bin/python3 -m pytest -q tools/boardsim/tests\n",
                 "CORDEL_BIN=$PWD/build/release/cordel /usr/bin/python3 -m pytest -q tests/e2e/test_x.py -k name\n",
                 "scripts/fuzz SECONDS\n", "interrupted", "130"):
        assert part in r.stdout


def test_the_trees_help_tells_to_configure_are_those_the_run_configures(run_test_script):
    said = run_test_script("-h")[0].stdout
    help_lines = [shlex.split(line) for line in said.splitlines() if line.startswith("    cmake ")]
    # The run up to the Release build, which fails there.
    r, calls = run_test_script(acts=[(["cmake", "--build", "build/release"], "fail")])
    assert r.returncode == 1
    configured = {c[4]: c for c in calls if c[:4] == ["cmake", "-S", ".", "-B"]}
    assert sorted(configured) == ["build/asan", "build/release", "build/tsan"]
    for tree in ("build/asan", "build/release"):
        assert configured[tree] in help_lines
    assert ["cmake", "--build", "build/asan"] in help_lines and ["cmake", "--build", "build/asan"] in calls
    thread = [o.replace("address,undefined", "thread") for o in configured["build/asan"]]
    assert configured["build/tsan"] == [o.replace("build/asan", "build/tsan") for o in thread]
    assert "(build/tsan the same, with -DCORDEL_SANITIZE=thread)" in said


def stage_lines(stdout):
    """{stage: what its line says after the time} from the stage times at the end."""
    head = stdout.splitlines().index("test: stage times")
    lines = [re.fullmatch(r"  (\S+) +\d+s(?:  (\w+))?", line) for line in stdout.splitlines()[head + 1:]]
    assert all(lines), stdout
    return {m[1]: m[2] for m in lines}


# Where the run stops and how: a ^C in a stage's program, which it ends on or which kills it, or a failure.
STOPS = [
    ("setup", ["setup"], "ninja"),
    ("check-layers", ["check-layers"], "dies"),
    ("asan-build", ["cmake", "--build", "build/asan"], "ninja"),
    ("asan-tests", ["ctest", "--test-dir", "build/asan"], "dies"),
    ("asan-build", ["cmake", "--build", "build/asan"], "fail"),
]


@pytest.mark.parametrize("stage,prefix,act", STOPS, ids=[f"{s}-{a}" for s, _, a in STOPS])
def test_a_ctrl_c_is_an_interrupted_stage_and_a_failure_a_failed_one(run_test_script, stage, prefix, act):
    r, calls = run_test_script(acts=[(prefix, act)])
    if act == "fail":
        assert r.returncode == 1, (r.stdout, r.stderr)
    else:
        assert r.returncode == -signal.SIGINT, (r.stdout, r.stderr)  # a shell's status 130
    order = ["setup", "check-layers", "asan-build", "asan-tests"]
    done = order[:order.index(stage)]
    assert stage_lines(r.stdout) == {**dict.fromkeys(done), stage: "FAILED" if act == "fail" else "interrupted",
                                     "total": None}
    assert calls[-1][:len(prefix)] == prefix


@pytest.mark.parametrize("args", [["-x"], [""], ["build"], ["-h", "-h"], ["--help", "e2e"]])
def test_any_other_argument_is_refused_in_one_line(run_test_script, args):
    r, calls = run_test_script(*args)
    assert (r.returncode, r.stdout, calls) == (2, "", [])
    assert r.stderr == (f'test: takes no arguments, got "{" ".join(args)}"; scripts/test -h tells how to run one '
                        "part or one test\n")
