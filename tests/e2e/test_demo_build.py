"""scripts/demo's choice of build tree, with cmake and the console stood in for: a tree the tests built is
used as they left it; only a warning they made an error sends the demo to a tree of its own, and any other
failed build stops it with the compiler's words."""
import json
import os
import shutil
import subprocess

import pytest

from framework import ROOT, scaled

# A cmake that keeps each tree's -D options in its CMakeCache.txt, logs its calls, and builds the console or
# fails as SOURCE says: ok, warning, error or warning+error, then gcc or clang for the flag a warning names.
STAND_IN_CMAKE = r'''#!/usr/bin/python3
import json, os, sys
here = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
args = sys.argv[1:]
with open(os.path.join(here, "calls"), "a") as f:
    f.write(json.dumps(args) + "\n")
tree = args[args.index("--build" if "--build" in args else "-B") + 1]
cache = os.path.join(tree, "CMakeCache.txt")
if "--build" not in args:
    os.makedirs(tree, exist_ok=True)
    opts = dict(line.strip().split("=", 1) for line in open(cache)) if os.path.exists(cache) else {}
    for a in args:
        if a.startswith("-D"):
            k, v = a[2:].split("=", 1)
            opts[k + (":BOOL" if k.startswith("CORDEL_") else ":STRING")] = v
    with open(cache, "w") as f:
        f.writelines(f"{k}={v}\n" for k, v in opts.items())
    sys.exit(0)
werror = "CORDEL_WERROR:BOOL=ON\n" in open(cache).read()
kinds, style = (open(os.path.join(here, "SOURCE")).read().split() + ["gcc"])[:2]
failed = False
if "warning" in kinds.split("+"):
    flag = {"gcc": "[-Werror=unused-variable]", "clang": "[-Werror,-Wunused-variable]"}[style]
    print(f"host/x.cpp:3:7: error: unused variable 'y' {flag}" if werror
          else "host/x.cpp:3:7: warning: unused variable 'y' [-Wunused-variable]")
    failed = werror
if "error" in kinds.split("+"):
    print("host/z.cpp:9:11: error: expected primary-expression before ';' token")
    failed = True
if failed:
    print("ninja: build stopped: subcommand failed.")
    sys.exit(1)
with open(os.path.join(tree, "cordel"), "w") as f:
    f.write(f"#!/bin/sh\necho ran {tree}/cordel\n")
os.chmod(os.path.join(tree, "cordel"), 0o755)
'''

TESTS_TREE = {"CMAKE_BUILD_TYPE:STRING": "Release", "CORDEL_WERROR:BOOL": "ON", "CORDEL_TESTS:BOOL": "ON",
              "CORDEL_BENCH:BOOL": "ON"}


@pytest.fixture
def checkout(tmp_path):
    """A throwaway checkout holding scripts/demo, a setup with nothing to install, and the stand-in cmake."""
    (tmp_path / "scripts").mkdir()
    shutil.copy(ROOT / "scripts" / "demo", tmp_path / "scripts" / "demo")
    (tmp_path / "scripts" / "setup").write_text("#!/bin/sh\nexit 0\n")
    (tmp_path / "bin").mkdir()
    (tmp_path / "bin" / "cmake").write_text(STAND_IN_CMAKE)
    for p in ("scripts/setup", "bin/cmake"):
        (tmp_path / p).chmod(0o755)
    return tmp_path


def tests_tree(checkout):
    (checkout / "build" / "release").mkdir(parents=True)
    (checkout / "build" / "release" / "CMakeCache.txt").write_text("".join(f"{k}={v}\n" for k, v in TESTS_TREE.items()))


def demo(checkout, source):
    (checkout / "SOURCE").write_text(source)
    env = dict(os.environ, PATH=f"{checkout / 'bin'}:/usr/sbin:/usr/bin:/sbin:/bin")
    r = subprocess.run(["bash", str(checkout / "scripts" / "demo")], env=env, stdin=subprocess.DEVNULL,
                       capture_output=True, text=True, timeout=scaled(30))
    calls = [json.loads(line) for line in (checkout / "calls").read_text().splitlines()]
    return r, calls


def cache(checkout, tree):
    path = checkout / "build" / tree / "CMakeCache.txt"
    return dict(line.split("=", 1) for line in path.read_text().split()) if path.exists() else None


def test_a_new_checkout_builds_the_console_alone_in_build_release_with_warnings_left_warnings(checkout):
    r, calls = demo(checkout, "warning")
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines()[-1] == "ran build/release/cordel"
    assert cache(checkout, "release") == {"CMAKE_BUILD_TYPE:STRING": "Release", "CORDEL_WERROR:BOOL": "OFF",
                                          "CORDEL_TESTS:BOOL": "OFF", "CORDEL_BENCH:BOOL": "OFF"}
    assert ["--build", "build/release", "--target", "cordel"] in calls
    assert cache(checkout, "demo") is None


@pytest.mark.parametrize("style", ["gcc", "clang"])
def test_a_warning_the_tests_tree_makes_an_error_sends_the_demo_to_its_own_tree(checkout, style):
    tests_tree(checkout)
    r, calls = demo(checkout, f"warning {style}")
    assert r.returncode == 0, r.stderr
    assert ("demo: a warning stopped the build in build/release, which treats warnings as errors; building "
            "cordel in build/demo, where they stay warnings") in r.stdout.splitlines()
    assert r.stdout.splitlines()[-1] == "ran build/demo/cordel"
    assert cache(checkout, "release") == TESTS_TREE
    assert cache(checkout, "demo")["CORDEL_WERROR:BOOL"] == "OFF"
    assert [c for c in calls if "--build" in c] == [["--build", "build/release", "--target", "cordel"],
                                                    ["--build", "build/demo", "--target", "cordel"]]


@pytest.mark.parametrize("source", ["ok", "error", "warning+error"])
def test_the_tests_tree_is_used_as_it_is_and_any_other_failure_stops_the_demo(checkout, source):
    tests_tree(checkout)
    r, calls = demo(checkout, source)
    assert cache(checkout, "release") == TESTS_TREE
    assert cache(checkout, "demo") is None
    assert [c for c in calls if "--build" in c] == [["--build", "build/release", "--target", "cordel"]]
    if source == "ok":
        assert r.returncode == 0, r.stderr
        assert r.stdout.splitlines()[-1] == "ran build/release/cordel"
    else:
        assert r.returncode != 0
        assert "host/z.cpp:9:11: error: expected primary-expression before ';' token" in r.stdout
        assert "demo: a warning" not in r.stdout
        assert "ran " not in r.stdout
