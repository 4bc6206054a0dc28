"""scripts/demo's choice of build tree: a tree the tests built is used as they left it; when its build fails and
it treats warnings as errors, the demo builds cordel in a tree of its own, where they stay warnings, whatever the
build printed; any other failed build, or a ^C, ends it. The demo's arguments go on to cordel. cmake and the
console are stood in for, but for a real cmake, Ninja and compiler building a small project."""
import json
import os
import re
import shutil
import signal
import subprocess

import pytest

from framework import ROOT, scaled, write_programs

# Python for a stand-in: a ^C at the terminal, which the program ends on as Ninja does ("ninja") or which kills it
# outright ("dies"); it waits until the ^C has ended it, as it ends the group's other programs.
CTRL_C = r'''
def ctrl_c(how):
    if how == "ninja":
        signal.signal(signal.SIGINT, lambda *_: (print("ninja: build stopped: interrupted by user."), sys.exit(2)))
    else:
        signal.signal(signal.SIGINT, signal.SIG_DFL)
    os.killpg(0, signal.SIGINT)
    while True:
        signal.pause()
'''

# A cmake that keeps each tree's -D options in its CMakeCache.txt and logs its calls. A tree's build does what
# BUILD.json says for that tree: print its output, then fail or build a console that records its arguments, or
# take a ^C.
STAND_IN_CMAKE = r'''#!/usr/bin/python3
import json, os, signal, sys
''' + CTRL_C + r'''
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
build = json.load(open(os.path.join(here, "BUILD.json")))[tree]
if build.get("interrupt"):
    ctrl_c(build["interrupt"])
print(build["out"], end="", flush=True)
if not build["ok"]:
    sys.exit(1)
with open(os.path.join(tree, "cordel"), "w") as f:
    f.write(f'#!/bin/sh\necho ran {tree}/cordel\nprintf "%s\\n" "$@" >"{here}/cordel-args"\n')
os.chmod(os.path.join(tree, "cordel"), 0o755)
'''

TESTS_TREE = {"CMAKE_BUILD_TYPE:STRING": "Release", "CORDEL_WERROR:BOOL": "ON", "CORDEL_TESTS:BOOL": "ON",
              "CORDEL_BENCH:BOOL": "ON"}
BUILT = {"out": "[160/160] Linking CXX executable host/cmd/cordel/session/cordel\n", "ok": True}
STOPPED = "ninja: build stopped: subcommand failed.\n"
FAILED = {"out": "host/z.cpp:9:11: error: expected primary-expression before ';' token\n" + STOPPED, "ok": False}
TO_OWN_TREE = ("demo: the build in build/release failed, and that tree treats warnings as errors; building "
               "cordel in build/demo, where they stay warnings")
ENDED = "demo: the build in build/release failed; its output above says why"
ENDED_IN_OWN_TREE = "demo: the build in build/demo failed as well; its output above says why"
DEBIAN_PATH = "/usr/sbin:/usr/bin:/sbin:/bin"


def new_checkout(tmp_path, **files):
    """A throwaway checkout holding scripts/demo, a setup with nothing to install, and files ({path: text})."""
    (tmp_path / "scripts").mkdir()
    shutil.copy(ROOT / "scripts" / "demo", tmp_path / "scripts" / "demo")
    write_programs(tmp_path / "scripts", {"setup": "#!/bin/sh\nexit 0\n"})
    for path, text in files.items():
        (tmp_path / path).write_text(text)
    return tmp_path


@pytest.fixture
def checkout(tmp_path):
    """A new checkout with the stand-in cmake first on its PATH."""
    write_programs(tmp_path / "bin", {"cmake": STAND_IN_CMAKE})
    return new_checkout(tmp_path)


def tests_tree(checkout, werror="ON"):
    (checkout / "build" / "release").mkdir(parents=True)
    options = dict(TESTS_TREE, **{"CORDEL_WERROR:BOOL": werror})
    (checkout / "build" / "release" / "CMakeCache.txt").write_text("".join(f"{k}={v}\n" for k, v in options.items()))


def run_demo(checkout, args=(), path=DEBIAN_PATH, timeout=30):
    # A session of its own, as a terminal's foreground job has: a ^C reaches the demo and its build alone.
    return subprocess.run(["bash", str(checkout / "scripts" / "demo"), *args], env=dict(os.environ, PATH=path),
                          stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=scaled(timeout),
                          start_new_session=True, cwd=checkout)


def demo(checkout, release, own=BUILT, args=()):
    """(scripts/demo's result, the calls of cmake, the builds' trees) with the build in build/release and in
    build/demo said to go so."""
    (checkout / "BUILD.json").write_text(json.dumps({"build/release": release, "build/demo": own}))
    r = run_demo(checkout, args, path=f"{checkout / 'bin'}:{DEBIAN_PATH}")
    calls = [json.loads(line) for line in (checkout / "calls").read_text().splitlines()]
    return r, calls, [c[c.index("--build") + 1] for c in calls if "--build" in c]


def cache(checkout, tree):
    path = checkout / "build" / tree / "CMakeCache.txt"
    return dict(line.split("=", 1) for line in path.read_text().split()) if path.exists() else None


def test_a_new_checkout_builds_the_console_alone_in_build_release_with_warnings_left_warnings(checkout):
    r, calls, builds = demo(checkout, BUILT)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines()[-1] == "ran build/release/cordel"
    assert cache(checkout, "release") == {"CMAKE_BUILD_TYPE:STRING": "Release", "CORDEL_WERROR:BOOL": "OFF",
                                          "CORDEL_TESTS:BOOL": "OFF", "CORDEL_BENCH:BOOL": "OFF"}
    assert ["--build", "build/release", "--target", "cordel"] in calls
    assert builds == ["build/release"]
    assert cache(checkout, "demo") is None


def test_the_tests_tree_is_used_as_it_is_when_it_builds(checkout):
    tests_tree(checkout)
    r, _, builds = demo(checkout, BUILT)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines()[-1] == "ran build/release/cordel"
    assert builds == ["build/release"]
    assert cache(checkout, "release") == TESTS_TREE
    assert cache(checkout, "demo") is None


# What stopped builds that the demo took for a warning's doing, when they were read: an error on an empty line
# with its caret under it, beside a warning made an error; a compiler's crash; a custom step's failure.
MISSING_BRACE = ("host/x.cpp:3:7: error: unused variable 'y' [-Werror,-Wunused-variable]\n    int y = 0;\n"
                 "        ^\nhost/x.cpp:9:2: error: expected '}'\n\n ^\nhost/x.cpp:1:10: note: to match this '{'\n")
ICE = "host/y.cpp: In function 'int f()':\nhost/y.cpp:4:1: internal compiler error: Segmentation fault\n"
CUSTOM_STEP = "FAILED: host/web/page.inc\ncd host/web && /usr/bin/python3 embed.py\nembed.py: page.html is missing\n"


@pytest.mark.parametrize("printed", ["host/x.cpp:3:7: error: unused variable 'y' [-Werror=unused-variable]\n",
                                     MISSING_BRACE, ICE, CUSTOM_STEP], ids=["werror", "missing-brace", "ice", "custom"])
def test_a_failed_build_in_a_tree_making_warnings_errors_moves_to_the_demos_own_tree(checkout, printed):
    tests_tree(checkout)
    r, calls, builds = demo(checkout, {"out": printed + STOPPED, "ok": False})
    assert r.returncode == 0, r.stderr
    said = r.stdout.splitlines()
    assert said.index(TO_OWN_TREE) > said.index(STOPPED.strip())
    assert said[-1] == "ran build/demo/cordel"
    assert cache(checkout, "release") == TESTS_TREE
    assert cache(checkout, "demo")["CORDEL_WERROR:BOOL"] == "OFF"
    assert calls[-1] == ["--build", "build/demo", "--target", "cordel"]
    assert builds == ["build/release", "build/demo"]


# CMake's own true and false words, as a tree configured with -DCORDEL_WERROR=... keeps them.
@pytest.mark.parametrize("werror,moves", [("ON", True), ("1", True), ("true", True), ("yes", True), ("On", True),
                                          ("OFF", False), ("0", False), ("false", False), ("", False)])
def test_only_a_tree_that_makes_warnings_errors_gives_way_to_the_demos_own(checkout, werror, moves):
    tests_tree(checkout, werror)
    r, _, builds = demo(checkout, FAILED)
    if moves:
        assert r.returncode == 0, r.stderr
        assert builds == ["build/release", "build/demo"]
    else:
        assert (r.returncode, r.stderr.splitlines()[-1:]) == (1, [ENDED])
        assert builds == ["build/release"]
        assert cache(checkout, "demo") is None


@pytest.mark.parametrize("tree", ["tests", "new"])
def test_a_failure_in_a_tree_that_keeps_warnings_warnings_ends_the_demo_with_its_error_shown(checkout, tree):
    if tree == "tests":
        tests_tree(checkout)
    r, _, builds = demo(checkout, FAILED if tree == "new" else {"out": STOPPED, "ok": False}, own=FAILED)
    assert r.returncode == 1
    assert r.stderr.splitlines()[-1:] == [ENDED if tree == "new" else ENDED_IN_OWN_TREE]
    assert FAILED["out"] in r.stdout
    assert builds == (["build/release"] if tree == "new" else ["build/release", "build/demo"])
    assert "ran " not in r.stdout


@pytest.mark.parametrize("interrupt", ["ninja", "dies"])
@pytest.mark.parametrize("tree", ["tests", "new", "own"])
def test_a_ctrl_c_during_the_build_ends_the_demo(checkout, interrupt, tree):
    if tree != "new":
        tests_tree(checkout)
    ctrl_c = {"interrupt": interrupt}
    r, _, builds = demo(checkout, {"out": STOPPED, "ok": False} if tree == "own" else ctrl_c, own=ctrl_c)
    assert r.returncode == -signal.SIGINT, (r.stdout, r.stderr)
    assert builds == (["build/release", "build/demo"] if tree == "own" else ["build/release"])
    assert "ran " not in r.stdout
    assert "demo: the build" not in r.stderr
    if tree != "own":
        assert TO_OWN_TREE not in r.stdout
        assert cache(checkout, "demo") is None


def test_the_demo_passes_its_arguments_on_to_cordel(checkout):
    r, _, _ = demo(checkout, BUILT, args=["-readline", "-bind=127.0.0.1:9000"])
    assert r.returncode == 0, r.stderr
    sim = f"'/usr/bin/python3' '{checkout}/tools/boardsim' --demo"
    assert (checkout / "cordel-args").read_text().splitlines() == ["-wire", f"exec:{sim}", "-readline",
                                                                    "-bind=127.0.0.1:9000"]


# A project whose console is built by the real cmake, Ninja and compiler from a source with an unused variable, and
# which says where it ran from.
PROJECT = """cmake_minimum_required(VERSION 3.16)
project(console CXX)
option(CORDEL_WERROR "" OFF)
option(CORDEL_TESTS "" ON)
option(CORDEL_BENCH "" ON)
add_compile_options(-Wall)
if(CORDEL_WERROR)
  add_compile_options(-Werror)
endif()
add_executable(cordel console.cpp)
"""
CONSOLE = '#include <cstdio>\nint f() {\n  int unused = 0;\n  return 1;\n}\nint main(int, char** argv) ' \
          '{\n  std::printf("ran %s\\n", argv[0]);\n}\n'


@pytest.mark.parametrize("error", [False, True], ids=["warning", "warning-and-error"])
def test_real_builds_of_a_warning_made_an_error_and_of_a_real_error_beside_it(tmp_path, error):
    source = CONSOLE + ("int g() { return 1 }\n" if error else "")
    checkout = new_checkout(tmp_path, **{"CMakeLists.txt": PROJECT, "console.cpp": source})
    subprocess.run(["cmake", "-S", ".", "-B", "build/release", "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                    "-DCORDEL_WERROR=ON"], cwd=checkout, env=dict(os.environ, PATH=DEBIAN_PATH),
                   stdin=subprocess.DEVNULL, capture_output=True, check=True, timeout=scaled(120))
    r = run_demo(checkout, timeout=240)
    said = r.stdout.splitlines()
    assert any(re.search(r"console\.cpp:3:\d+: error: unused variable .unused. \[-Werror", line) for line in said), \
        r.stdout
    assert TO_OWN_TREE in said
    if error:
        assert r.returncode == 1, r.stdout
        assert r.stderr.splitlines()[-1:] == [ENDED_IN_OWN_TREE]
        assert any(re.search(r"console\.cpp:9:\d+: error: ", line) for line in said[said.index(TO_OWN_TREE):]), \
            r.stdout
    else:
        assert r.returncode == 0, r.stdout + r.stderr
        assert any(re.search(r"console\.cpp:3:\d+: warning: unused variable", line)
                   for line in said[said.index(TO_OWN_TREE):]), r.stdout
        assert said[-1] == "ran build/demo/cordel"
