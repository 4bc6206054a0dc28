"""scripts/demo's choice of build tree, with cmake and the console stood in for: a tree the tests built is
used as they left it; only a warning they made an error sends the demo to a tree of its own, judged by what the
real compilers print, and any other failed build, or a ^C, ends it. The demo's arguments go on to cordel."""
import json
import os
import shutil
import signal
import subprocess

import pytest

from framework import ROOT, scaled

# A cmake that keeps each tree's -D options in its CMakeCache.txt and logs its calls. A tree's builds, one after
# another (the last again), print what BUILD.json says for a tree that makes warnings errors ("werror") or not
# ("plain"), then fail or build a console that records its arguments; "interrupt" is a ^C at the terminal, which
# Ninja ends on as a failure ("ninja") or which kills the build ("dies").
STAND_IN_CMAKE = r'''#!/usr/bin/python3
import json, os, signal, sys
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
builds = json.load(open(os.path.join(here, "BUILD.json")))["werror" if werror else "plain"]
runs = [json.loads(line) for line in open(os.path.join(here, "calls"))].count(args)
build = builds[min(runs, len(builds)) - 1]
if build.get("interrupt") == "ninja":
    signal.signal(signal.SIGINT, lambda *_: (print("ninja: build stopped: interrupted by user."), sys.exit(2)))
elif build.get("interrupt"):
    signal.signal(signal.SIGINT, signal.SIG_DFL)  # a build the ^C kills outright
if build.get("interrupt"):
    os.killpg(0, signal.SIGINT)
    while True:  # until the ^C ends this build, as it ends the group's other programs
        signal.pause()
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
AGAIN = "demo: building again in build/release to read what stopped it"
TO_OWN_TREE = ("demo: a warning stopped the build in build/release, which treats warnings as errors; building "
               "cordel in build/demo, where they stay warnings")


@pytest.fixture
def checkout(tmp_path):
    """A throwaway checkout holding scripts/demo and its helper, a setup with nothing to install, and the
    stand-in cmake."""
    (tmp_path / "scripts").mkdir()
    for name in ("demo", "stopped-by-warnings"):
        shutil.copy(ROOT / "scripts" / name, tmp_path / "scripts" / name)
    (tmp_path / "scripts" / "setup").write_text("#!/bin/sh\nexit 0\n")
    (tmp_path / "bin").mkdir()
    (tmp_path / "bin" / "cmake").write_text(STAND_IN_CMAKE)
    for p in ("scripts/setup", "bin/cmake"):
        (tmp_path / p).chmod(0o755)
    return tmp_path


def tests_tree(checkout):
    (checkout / "build" / "release").mkdir(parents=True)
    (checkout / "build" / "release" / "CMakeCache.txt").write_text("".join(f"{k}={v}\n" for k, v in TESTS_TREE.items()))


def demo(checkout, werror, plain=BUILT, args=()):
    """(scripts/demo's result, the calls of cmake, the builds' trees) with the builds, or a tree's builds in
    turn, said to go so."""
    listed = {k: v if isinstance(v, list) else [v] for k, v in {"werror": werror, "plain": plain}.items()}
    (checkout / "BUILD.json").write_text(json.dumps(listed))
    env = dict(os.environ, PATH=f"{checkout / 'bin'}:/usr/sbin:/usr/bin:/sbin:/bin")
    # A session of its own, as a terminal's foreground job has: a ^C reaches the demo and its build alone.
    r = subprocess.run(["bash", str(checkout / "scripts" / "demo"), *args], env=env, stdin=subprocess.DEVNULL,
                       capture_output=True, text=True, timeout=scaled(30), start_new_session=True)
    calls = [json.loads(line) for line in (checkout / "calls").read_text().splitlines()]
    return r, calls, [c[c.index("--build") + 1] for c in calls if "--build" in c]


def cache(checkout, tree):
    path = checkout / "build" / tree / "CMakeCache.txt"
    return dict(line.split("=", 1) for line in path.read_text().split()) if path.exists() else None


def handwritten(kinds, style="gcc"):
    """{"werror": build, "plain": build}: a warning, made an error in the werror tree, and/or an error."""
    flag = {"gcc": "[-Werror=unused-variable]", "clang": "[-Werror,-Wunused-variable]"}[style]
    builds = {}
    for tree in ("werror", "plain"):
        lines = []
        if "warning" in kinds:
            lines.append(f"host/x.cpp:3:7: error: unused variable 'y' {flag}" if tree == "werror"
                         else "host/x.cpp:3:7: warning: unused variable 'y' [-Wunused-variable]")
        if "error" in kinds:
            lines.append("host/z.cpp:9:11: error: expected primary-expression before ';' token")
        ok = "error" not in kinds and (tree == "plain" or "warning" not in kinds)
        lines.append(BUILT["out"] if ok else "ninja: build stopped: subcommand failed.\n")
        builds[tree] = {"out": "\n".join(lines), "ok": ok}
    return builds


def test_a_new_checkout_builds_the_console_alone_in_build_release_with_warnings_left_warnings(checkout):
    r, calls, builds = demo(checkout, **handwritten({"warning"}))
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines()[-1] == "ran build/release/cordel"
    assert cache(checkout, "release") == {"CMAKE_BUILD_TYPE:STRING": "Release", "CORDEL_WERROR:BOOL": "OFF",
                                          "CORDEL_TESTS:BOOL": "OFF", "CORDEL_BENCH:BOOL": "OFF"}
    assert ["--build", "build/release", "--target", "cordel"] in calls
    assert builds == ["build/release"]
    assert cache(checkout, "demo") is None


@pytest.mark.parametrize("style", ["gcc", "clang"])
def test_a_warning_the_tests_tree_makes_an_error_sends_the_demo_to_its_own_tree(checkout, style):
    tests_tree(checkout)
    r, calls, builds = demo(checkout, **handwritten({"warning"}, style))
    assert r.returncode == 0, r.stderr
    said = r.stdout.splitlines()
    assert said.index(AGAIN) < said.index(TO_OWN_TREE)
    assert said[-1] == "ran build/demo/cordel"
    assert cache(checkout, "release") == TESTS_TREE
    assert cache(checkout, "demo")["CORDEL_WERROR:BOOL"] == "OFF"
    assert [c for c in calls if "--build" in c][-1] == ["--build", "build/demo", "--target", "cordel"]
    assert builds == ["build/release", "build/release", "build/demo"]


@pytest.mark.parametrize("kinds", [set(), {"error"}, {"warning", "error"}], ids=["ok", "error", "warning+error"])
def test_the_tests_tree_is_used_as_it_is_and_any_other_failure_stops_the_demo(checkout, kinds):
    tests_tree(checkout)
    r, calls, builds = demo(checkout, **handwritten(kinds))
    assert cache(checkout, "release") == TESTS_TREE
    assert cache(checkout, "demo") is None
    if not kinds:
        assert r.returncode == 0, r.stderr
        assert r.stdout.splitlines()[-1] == "ran build/release/cordel"
        assert builds == ["build/release"]
    else:
        assert r.returncode == 1
        assert builds == ["build/release", "build/release"]
        assert "host/z.cpp:9:11: error: expected primary-expression before ';' token" in r.stdout.splitlines()
        assert r.stderr.splitlines() == [
            "demo: the build in build/release failed on an error that is no warning:",
            "host/z.cpp:9:11: error: expected primary-expression before ';' token"]
        assert "demo: a warning" not in r.stdout
        assert "ran " not in r.stdout


def test_a_failure_the_second_run_does_not_meet_again_leaves_the_console_built_there(checkout):
    tests_tree(checkout)
    killed = {"out": "g++: fatal error: Killed signal terminated program cc1plus\n", "ok": False}
    r, _, builds = demo(checkout, [killed, BUILT])
    assert r.returncode == 0, r.stderr
    assert builds == ["build/release", "build/release"]
    assert r.stdout.splitlines()[-1] == "ran build/release/cordel"


@pytest.mark.parametrize("interrupt", ["ninja", "dies"])
@pytest.mark.parametrize("tree", ["tests", "new"])
def test_a_ctrl_c_during_the_build_ends_the_demo(checkout, interrupt, tree):
    if tree == "tests":
        tests_tree(checkout)
    r, _, builds = demo(checkout, werror={"interrupt": interrupt}, plain={"interrupt": interrupt})
    assert r.returncode == -signal.SIGINT, (r.stdout, r.stderr)
    assert builds == ["build/release"]
    assert AGAIN not in r.stdout
    assert cache(checkout, "demo") is None


def test_the_demo_passes_its_arguments_on_to_cordel(checkout):
    r, _, _ = demo(checkout, BUILT, args=["-readline", "-bind=127.0.0.1:9000"])
    assert r.returncode == 0, r.stderr
    sim = f"'/usr/bin/python3' '{checkout}/tools/boardsim' --demo"
    assert (checkout / "cordel-args").read_text().splitlines() == ["-wire", f"exec:{sim}", "-readline",
                                                                    "-bind=127.0.0.1:9000"]


UNUSED = "int f() {\n  int unused = 0;\n  return 1;\n}\n"
# Sources the real compilers stop on under -Werror, with more flags, and what the demo makes of it: a warning
# made an error sends it to a tree of its own, an error ends it. The words "error:" stand where each compiler
# prints context and quotes source lines: a function in a namespace error, a string, a comment after a
# diagnostic's own form, a label at the start of a line, which clang quotes as it is.
REAL_BUILDS = {
    "pragma-and-#warning": ('#pragma GCC warning "look here"\n#warning "and here"\n', [], "warning"),
    "extra-tokens": ("#include <cstddef> extra\n#ifdef X\n#endif X\n", [], "warning"),
    "namespace-error": ("namespace error {\n" + UNUSED + "}  // namespace error\n", [], "warning"),
    "quoted-error": ('int f() { const char* s = "error: x"; return 1; }\n'
                     "int a[2]; int h() { return a[2]; } // x.cpp:2:3: error: z\n"
                     "int k(int x) {\n  if (x > 3) goto error;\n  return 0;\nerror: if (x = 2) return 1;\n"
                     "  return 2;\n}\n", ["-O2"], "warning"),
    "unused-variable": (UNUSED, [], "warning"),
    "no-column": (UNUSED, ["-fno-show-column"], "warning"),
    "option-warnings": (UNUSED, ["-Wstrict-prototypes", "-Wno-such-warning-here"], "warning"),
    "syntax-error": ("int f() { int unused = 0; return 1 }\n", [], "error"),
    "undefined-reference": ("int g();\nint main() { return g(); }\n", ["LINK"], "error"),
    "missing-header": ('#include "no-such-header.h"\n', [], "error"),
    "command-line-error": (UNUSED, ["-D1x"], "error"),
    "driver-error": (UNUSED, ["-std=c++99"], "error"),
}


def real_build(tmp_path, compiler, source, flags):
    """What Ninja prints when the real compiler, warnings made errors, fails on source (linked, with LINK)."""
    d = tmp_path / "real-build"
    d.mkdir()
    (d / "x.cpp").write_text(source)
    step = " ".join([compiler, "-Wall", "-Wextra", "-Werror", *(f for f in flags if f != "LINK"),
                     "" if "LINK" in flags else "-c", "$in -o $out"])
    (d / "build.ninja").write_text(f"rule cxx\n  command = {step}\nbuild x.o: cxx x.cpp\n")
    r = subprocess.run(["ninja", "-C", str(d)], stdin=subprocess.DEVNULL, capture_output=True, text=True,
                       timeout=scaled(60))
    assert r.returncode != 0, f"{compiler} built it: {r.stdout}"
    return r.stdout + r.stderr


@pytest.mark.parametrize("compiler", ["g++", "clang++"])
@pytest.mark.parametrize("case", REAL_BUILDS)
def test_what_real_compilers_print_tells_a_warning_made_an_error_from_an_error(checkout, tmp_path, compiler, case):
    source, flags, outcome = REAL_BUILDS[case]
    printed = real_build(tmp_path, compiler, source, flags)
    tests_tree(checkout)
    r, _, builds = demo(checkout, {"out": printed, "ok": False})
    if outcome == "warning":
        assert r.returncode == 0, printed + r.stderr
        assert TO_OWN_TREE in r.stdout.splitlines()
        assert r.stdout.splitlines()[-1] == "ran build/demo/cordel"
        assert builds == ["build/release", "build/release", "build/demo"]
    else:
        assert r.returncode == 1, printed
        assert builds == ["build/release", "build/release"]
        said = r.stderr.splitlines()
        assert said[0] == "demo: the build in build/release failed on an error that is no warning:", r.stderr
        assert said[1:] and set(said[1:]) <= set(printed.splitlines()), r.stderr
