"""Every program the tests and the scripts run comes from a package scripts/setup names (or one of those
packages' own dependencies), or from Debian's minimal system (Priority required or Essential): a fresh machine
has nothing else. The programs are found in the sources: argv heads, shutil.which names, absolute /bin and /sbin
paths, exec: wires, and the commands of shell text (the scripts, shell scripts written by the tests), and in
argvs and shell text alike what the wrappers there run (timeout 5 PROG, unshare -n PROG, find -exec PROG...)."""
import ast
import functools
import itertools
import os
import pathlib
import re
import shlex
import shutil
import subprocess

import pytest

from framework import ROOT

# Run but never installed by setup, or named by a test only to be missing.
NOT_FROM_SETUP = {
    "sudo": "how setup itself gets root when it is not run as root",
    "no-such-program-here": "a wire's program that must not exist",
    "tool": "found on a PATH the test makes",
    "missing-tool": "missing from a PATH the test makes",
}

# The first string of an argv, past starred prefixes such as [*AS_OTHER, "mkdir", ...].
PY_CALL = re.compile(r"(?:subprocess\.\w+|Popen|pexpect\.spawn|CordelProcess)\(\s*\[?\s*(?:\*[\w.]+,\s*)*"
                     r"[\"']([^-\"'\s][^\"'\s]*)[\"']")
WHICH = re.compile(r"(?:shutil\.which|FindProgram)\(\s*[\"']([^\"'\s/]+)[\"']\s*\)")
ABSOLUTE = re.compile(r"(?<![\w/.}-])(/(?:usr/)?s?bin/[\w.+-]+)")
ENV_SHEBANG = re.compile(r"#!\s*/usr/bin/env\s+([\w.+-]+)")
EXEC_WIRE = re.compile(r"exec:([A-Za-z][\w.+-]*)(?=[\s\"'])")
CMAKE = [(re.compile(r"CMAKE_\w+_COMPILER=([\w.+-]+)"), None), (re.compile(r"-G\s+Ninja\b"), "ninja")]
SHELLS = {"sh", "bash", "/bin/sh", "/bin/bash"}
# Where a fresh Debian finds a program by name; what else a PATH here holds was not installed by Debian.
DEBIAN_PATH = "/usr/sbin:/usr/bin:/sbin:/bin"

# Words after which a shell's command position goes on.
KEYWORDS = {"!", "if", "then", "else", "elif", "do", "while", "until", "{", "}", "fi", "done", "esac"}
# Programs and builtins that run the command after them: {name: (its options that take the next word as their
# argument, the operands it takes before the command)}; env and sudo also take assignments before it.
WRAPPERS = {
    "exec": ({"-a"}, 0), "command": (set(), 0), "builtin": (set(), 0), "time": (set(), 0), "nohup": (set(), 0),
    "env": ({"-u", "--unset", "-C", "--chdir", "-S", "--split-string"}, 0),
    "sudo": ({"-C", "--close-from", "-D", "--chdir", "-g", "--group", "-h", "--host", "-p", "--prompt", "-R",
              "--chroot", "-r", "--role", "-t", "--type", "-T", "--command-timeout", "-U", "--other-user", "-u",
              "--user"}, 0),
    "nice": ({"-n", "--adjustment"}, 0),
    "timeout": ({"-k", "--kill-after", "-s", "--signal"}, 1),
    "unshare": ({"--propagation", "--setgroups", "-S", "--setuid", "-G", "--setgid", "--monotonic", "--boottime",
                 "-R", "--root", "-w", "--wd"}, 0),
    "nsenter": ({"-t", "--target", "-S", "--setuid", "-G", "--setgid", "-W", "--wdns"}, 0),
    "setpriv": ({"--ambient-caps", "--inh-caps", "--bounding-set", "--ruid", "--euid", "--rgid", "--egid", "--reuid",
                 "--regid", "--groups", "--securebits", "--pdeathsig", "--selinux-label", "--apparmor-profile"}, 0),
    "taskset": (set(), 1),
    "setsid": (set(), 0),
    "stdbuf": ({"-i", "--input", "-o", "--output", "-e", "--error"}, 0),
    "chroot": ({"--groups", "--userspec"}, 1),
    "xargs": ({"-a", "--arg-file", "-d", "--delimiter", "-E", "-I", "-L", "--max-lines", "-n", "--max-args", "-P",
               "--max-procs", "-s", "--max-chars", "--process-slot-var"}, 0),
}
FIND_RUNS = {"-exec", "-execdir", "-ok", "-okdir"}
NAME = re.compile(r"[A-Za-z_][\w.+-]*|/\S+")
ASSIGNMENT = re.compile(r"[A-Za-z_]\w*(?:\[[^]]*\])?\+?=")
HERE_DOCUMENT = re.compile(r"(?<!<)<<(-?)[ \t]*(\\?)(['\"]?)([A-Za-z_]\w*)\3")


@functools.cache
def bash_words():
    """bash's builtins and keywords."""
    out = subprocess.run(["bash", "-c", "compgen -b; compgen -k"], capture_output=True, text=True, check=True)
    return frozenset(out.stdout.split())


def _substitutions(word):
    """The texts of the $(...) and `...` inside a word (a quoted one keeps them whole)."""
    found, i = [], 0
    while (i := word.find("$(", i)) >= 0:
        if word.startswith("$((", i):
            i += 3
            continue
        depth, j = 1, i + 2
        while j < len(word) and depth:
            depth += {"(": 1, ")": -1}.get(word[j], 0)
            j += 1
        found.append(word[i + 2:j - 1 if depth == 0 else j])
        i = j
    found += re.findall(r"`([^`]*)`", word)
    return found


def _strip_comments(text):
    """The shell text without its comments: a # that starts a word, outside quotes."""
    out, quote, i = [], None, 0
    while i < len(text):
        c = text[i]
        if c == "\\" and quote != "'":
            out.append(text[i:i + 2])
            i += 2
            continue
        if quote:
            quote = None if c == quote else quote
        elif c in "'\"":
            quote = c
        elif c == "#" and (i == 0 or text[i - 1] in " \t\n;&|()"):
            while i < len(text) and text[i] != "\n":
                i += 1
            continue
        out.append(c)
        i += 1
    return "".join(out)


def _wrapped(name, words, i):
    """Where the command that the wrapper name runs starts in words, i being just past the name: past its options,
    their arguments, its operands and, for env and sudo, assignments."""
    takes_argument, operands = WRAPPERS[name]
    while i < len(words) and isinstance(words[i], str) and words[i].startswith("-") and words[i] != "--":
        i += 2 if words[i] in takes_argument else 1
    i += (i < len(words) and words[i] == "--") + operands
    while name in ("env", "sudo") and i < len(words) and isinstance(words[i], str) and ASSIGNMENT.match(words[i]):
        i += 1
    return i


def argv_programs(words):
    """The programs an argv runs (None for a word not known): its first word, the command a wrapper there runs,
    and the commands find runs."""
    found, i = set(), 0
    while i < len(words) and isinstance(words[i], str):
        found.add(words[i])
        name = os.path.basename(words[i])
        if name == "find":
            for k in range(i + 1, len(words)):
                if words[k] in FIND_RUNS:
                    found |= argv_programs(words[k + 1:])
            break
        if name not in WRAPPERS:
            break
        i = _wrapped(name, words, i + 1)
    return found


def _is_separator(token):
    return token and set(token) <= set(";&|()<>\n")


def _here_documents(text):
    """(the shell text without the bodies of its here-documents, the bodies the shell expands)."""
    lines, kept, expanded, i = text.split("\n"), [], [], 0
    while i < len(lines):
        kept.append(lines[i])
        i += 1
        for tabs, escaped, quote, word in HERE_DOCUMENT.findall(kept[-1]):
            start = i
            while i < len(lines) and (lines[i].lstrip("\t") if tabs else lines[i]) != word:
                i += 1
            if not (escaped or quote):
                expanded.append("\n".join(lines[start:i]))
            i += 1
    return "\n".join(kept), expanded


def shell_programs(text, functions=frozenset()):
    """(names at a command position, names there only perhaps): the first word of each simple command, past
    assignments and wrappers such as env, sudo or timeout with their options; a word after an expansion or one of the text's own functions
    may be a program or an argument, so it counts only where one of that name exists."""
    text, bodies = _here_documents(text)
    functions = functions | set(re.findall(r"^\s*(?:function\s+)?([\w-]+)\s*\(\)", text, re.M))
    lex = shlex.shlex(_strip_comments(text).replace("\\\n", " "), posix=True, punctuation_chars=";&|()<>\n")
    lex.whitespace, lex.whitespace_split, lex.commenters = " \t\r", True, ""
    toks = list(lex)
    sure, maybe = set(), set()

    def inside(inner):
        s, m = shell_programs(inner, functions)
        sure.update(s)
        maybe.update(m)

    for inner in (inner for body in bodies for inner in _substitutions(body)):
        inside(inner)

    # loose: the words after one of the text's own functions; found: where the command word goes, a set the
    # names after an expansion ("$run" cmd) only perhaps belong to; finding: in a find, whose -exec runs a command.
    at_command, loose, pattern, found, finding, i = True, False, False, sure, False, 0
    while i < len(toks):
        t = toks[i]
        i += 1
        if _is_separator(t):
            finding = False
            core = t.replace("\n", "")
            if core.startswith("(("):  # arithmetic, perhaps with a $(...) inside
                j = i
                while j < len(toks) and "))" not in toks[j]:
                    j += 1
                for inner in _substitutions(" ".join(toks[i:j]).replace("$ (", "$(")):
                    inside(inner)
                i, at_command = j + 1, False
            elif core and set(core) <= set("<>&") and set(core) & set("<>"):
                i += 1  # a redirection's target
            elif pattern and ")" in core:
                pattern, at_command, loose, found = False, True, False, sure
            elif core or not pattern:
                pattern = pattern or core.startswith(";;")
                at_command, loose, found = not pattern, False, sure
            continue
        for inner in _substitutions(t):
            inside(inner)
        if pattern:
            pattern = t != "esac"
            continue
        if loose:
            if NAME.fullmatch(t) and t not in bash_words():
                maybe.add(t)
            continue
        if not at_command:
            at_command = finding and t in FIND_RUNS
            continue
        if t in KEYWORDS:
            continue
        if os.path.basename(t) in WRAPPERS:
            if t not in bash_words():
                found.add(t)
            words = list(itertools.takewhile(lambda w: not _is_separator(w), toks[i:]))
            i += min(_wrapped(os.path.basename(t), words, 0), len(words))
            continue
        if t in ("case", "for", "select"):
            while i < len(toks) and not (toks[i] == "in" if t == "case" else set(toks[i]) & set(";\n")):
                i += 1
            i += 1
            pattern, at_command = t == "case", t != "case"
            continue
        if ASSIGNMENT.match(t):
            if t.endswith("=") and i < len(toks) and toks[i].rstrip("\n") == "(":  # an array's words
                while i < len(toks) and ")" not in toks[i]:
                    i += 1
                i += 1
            continue
        if t in functions:
            loose = True
            continue
        if t.startswith("$"):
            found = maybe
            continue
        if t not in bash_words() and NAME.fullmatch(t):
            found.add(t)
        at_command, finding = False, os.path.basename(t) == "find"
    return sure, maybe


def _joined(node):
    """An f-string's text, its values standing in as x."""
    return "".join(v.value if isinstance(v, ast.Constant) else "x" for v in node.values)


def _python_strings(tree):
    """Every string constant of a Python tree, an f-string's parts joined around a stand-in."""
    out, parts = [], set()
    for node in ast.walk(tree):
        if isinstance(node, ast.JoinedStr):
            out.append(_joined(node))
            parts.update(id(v) for v in node.values)
        elif isinstance(node, ast.Constant) and isinstance(node.value, str) and id(node) not in parts:
            out.append(node.value)
    return out


def _wrapped_in_argvs(tree):
    """What the argv lists of a Python tree run behind a wrapper program or in a find, past starred prefixes
    (a list led by a shell's builtin, as ["exec", "tcp"], is no argv)."""
    found, leaders = set(), {*WRAPPERS, "find"} - bash_words()
    for node in ast.walk(tree):
        if isinstance(node, (ast.List, ast.Tuple)):
            words = [e.value if isinstance(e, ast.Constant) else _joined(e) if isinstance(e, ast.JoinedStr) else None
                     for e in itertools.dropwhile(lambda e: isinstance(e, ast.Starred), node.elts)]
            if words and isinstance(words[0], str) and os.path.basename(words[0]) in leaders:
                found |= argv_programs(words)
    return found


def _shell_texts(tree):
    """The shell text in a Python tree: scripts it writes (a #!/bin/sh line) and the text of sh -c."""
    texts = [s for s in _python_strings(tree) if re.match(r"#!\s*/bin/(?:ba)?sh\b", s)]
    for node in ast.walk(tree):
        if isinstance(node, (ast.List, ast.Tuple)):
            items = [e.value if isinstance(e, ast.Constant) else None for e in node.elts]
            for k in range(len(items) - 2):
                if items[k] in SHELLS and items[k + 1] == "-c" and isinstance(items[k + 2], str):
                    texts.append(items[k + 2])
    return texts


def programs_in(kind, source):
    """(names a source surely runs, names it may run) for a source of kind "python", "shell" or "c++"."""
    sure, maybe = set(), set()
    sure |= set(ABSOLUTE.findall(source)) | set(ENV_SHEBANG.findall(source)) | set(WHICH.findall(source))
    for pattern, name in CMAKE:
        sure |= {name or m for m in pattern.findall(source)}
    if kind == "shell":
        s, m = shell_programs(source)
        sure |= s
        maybe |= m
    else:
        sure |= set(EXEC_WIRE.findall(source))
    if kind == "python":
        sure |= set(PY_CALL.findall(source))
        try:
            tree = ast.parse(source)
        except SyntaxError:  # a sample or a fixture, no test
            tree = ast.Module(body=[], type_ignores=[])
        sure |= _wrapped_in_argvs(tree)
        for text in _shell_texts(tree):
            s, m = shell_programs(text)
            sure |= s
            maybe |= m
    return sure, maybe - sure


def sources():
    """(path, kind) of the tests, their helpers and peers, and the scripts."""
    for path in [*ROOT.glob("scripts/*"), ROOT / ".ci" / "run"]:
        first = path.read_text(errors="replace").split("\n", 1)[0]
        yield path, "python" if "python" in first else "shell"
    for pattern in ("tests/**/*.py", "tools/**/*.py", "host/**/testdata/*.py"):
        for path in ROOT.glob(pattern):
            if path != pathlib.Path(__file__):  # its samples are no programs run
                yield path, "python"
    for pattern in ("host/**/*_test.cpp", "host/**/testing/*.h", "host/**/test_*.h"):
        for path in ROOT.glob(pattern):
            yield path, "c++"


def package_sets():
    """{"build": [...], "test": [...]}: scripts/setup's package lists, in its order."""
    text = (ROOT / "scripts" / "setup").read_text()
    sets = dict(re.findall(r"^(\w+)_packages=\((.*?)^\)", text, re.M | re.S))
    assert {"build", "test"} <= sets.keys(), "scripts/setup's build_packages and test_packages not found"
    return {name: re.sub(r"#[^\n]*", "", body).split() for name, body in sets.items()}


def setup_packages():
    return {p for names in package_sets().values() for p in names}


def installed_packages():
    """{package: (required or essential, its dependencies without alternatives)} of what dpkg has installed."""
    out = subprocess.run(["dpkg-query", "-W", "-f", "${Package}\t${Priority}\t${Essential}\t${Pre-Depends}, "
                          "${Depends}\t${db:Status-Abbrev}\n"], capture_output=True, text=True, check=True).stdout
    pkgs = {}
    for line in out.splitlines():
        name, priority, essential, depends, status = line.split("\t")
        if not status.startswith("ii"):
            continue
        deps = {d.split()[0].split(":")[0] for d in depends.split(",") if d.strip() and "|" not in d}
        pkgs[name] = (priority == "required" or essential == "yes", deps)
    return pkgs


def with_dependencies(named, pkgs):
    todo, seen = list(named), set()
    while todo:
        p = todo.pop()
        if p in seen:
            continue
        seen.add(p)
        todo.extend(pkgs.get(p, (False, ()))[1])
    return seen


def owners(paths):
    """{path: packages} for the paths dpkg knows, through /usr's merge and the links on the way."""
    def aliases(p):
        real = os.path.realpath(p)
        for q in dict.fromkeys([p, real]):
            yield q
            yield q[4:] if q.startswith("/usr/") else "/usr" + q
    asked = {p: list(dict.fromkeys(aliases(p))) for p in paths}
    out = subprocess.run(["dpkg-query", "-S", *{q for qs in asked.values() for q in qs}], capture_output=True,
                         text=True).stdout
    found = {}
    for line in out.splitlines():
        if line.startswith("diversion by") or ": " not in line:
            continue
        pkgs, path = line.split(": ", 1)
        found.setdefault(path, set()).update(p.strip().split(":")[0] for p in pkgs.split(","))
    return {p: next((found[q] for q in qs if q in found), set()) for p, qs in asked.items()}


def debian_which(name):
    return shutil.which(name, path=DEBIAN_PATH)


def unnamed(uses, named, pkgs):
    """What is wrong with each program used ({name: where}): missing here, or from a package nobody names."""
    provided = with_dependencies(named, pkgs)
    paths = {}
    bad = []
    for name, where in sorted(uses.items()):
        if name in NOT_FROM_SETUP:
            continue
        path = name if name.startswith("/") else debian_which(name)
        if not path or not os.path.exists(path):
            bad.append(f"{name} ({where}) is not on this machine: scripts/setup names no package that has it")
        else:
            paths[name] = path
    by_path = owners(set(paths.values()))
    for name, path in sorted(paths.items()):
        from_pkgs = by_path[path]
        if not from_pkgs:
            bad.append(f"{name} ({uses[name]}) is {path}, which no Debian package installed")
        elif not any(p in provided or pkgs.get(p, (False,))[0] for p in from_pkgs):
            bad.append(f"{name} ({uses[name]}) comes from {', '.join(sorted(from_pkgs))}, "
                       "which scripts/setup does not name")
    return bad


def test_every_program_run_comes_from_a_package_setup_names():
    uses = {}
    for path, kind in sources():
        sure, maybe = programs_in(kind, path.read_text(errors="replace"))
        rel = str(path.relative_to(ROOT))
        for name in sure | {m for m in maybe if debian_which(m)}:
            uses.setdefault(name, rel)
    bad = unnamed(uses, setup_packages(), installed_packages())
    assert not bad, "\n".join(bad)


@pytest.mark.parametrize("kind,source,sure,maybe", [
    ("python", 'subprocess.run(["ip", "link", "set", "lo", "up"], check=True)', {"ip"}, set()),
    ("python", 'subprocess.Popen([*AS_OTHER, "mkdir", "-m", "700"])\npexpect.spawn("/bin/sh", ["-c", s])',
     {"mkdir", "/bin/sh"}, set()),
    ("python", 'AS = ["/usr/sbin/thing", "--x"]\nshutil.which("srec_cat")\nwire = "exec:cat"\nw2 = f"exec:x=y"',
     {"/usr/sbin/thing", "srec_cat", "cat"}, set()),
    ("python", "STUB = '''#!/bin/sh\nimgtool put a \"$1\"\nrc=$?\n'''\n"
     "run(['unshare', 'sh', '-c', 'tee x | exec sed p'])", {"/bin/sh", "imgtool", "unshare", "sh", "tee", "sed"},
     set()),
    ("python", 'SCAN = """\nimport subprocess\nsubprocess.run(["ip", "addr"])\n"""', {"ip"}, set()),
    ("shell", 'x=$(mktemp) || exit 1  # not: a comment\n"${as_root[@]}" env A=1 apt-get install -y p >/dev/null 2>&1',
     {"mktemp"}, {"env", "apt-get"}),
    ("shell", 'arr=(\n  g++ cmake\n)\ncase "$1" in\n  build) y=1 ;;\n  *) echo "no such $1" >&2 ;;\nesac\n'
     'while (($(jobs -rp | wc -l) > 2)); do wait -n || true; done', {"wc"}, set()),
    ("shell", 'stage() { "$@"; }\nstage unit env X=1 ctest -j "$(nproc)"\nif ! command -v sudo >/dev/null; then :; fi',
     {"nproc", "sudo"}, {"unit", "env", "ctest"}),
    ("shell", 'cmake -S . -B b -G Ninja -DCMAKE_CXX_COMPILER=clang++ && exec "$tree/cordel" -x "exec:$sim"',
     {"cmake", "ninja", "clang++"}, set()),
    ("shell", "cat <<'EOF'\nIt builds and runs\nEOF\ncat <<-END >x\n\tnow $(date +%s)\n\tEND\ntr a b <<<\"$x\"",
     {"cat", "date", "tr"}, set()),
    ("c++", 'auto t = FindProgram("tclsh");\nRunProgram("/usr/bin/python3", {"x"});', {"tclsh", "/usr/bin/python3"},
     set()),
], ids=["argv", "prefixed-argv", "which-absolute-wire", "shell-in-python", "python-in-python", "shell-commands",
        "shell-non-commands", "shell-loose", "shell-cmake", "shell-here-documents", "c++"])
def test_the_scan_finds_programs_in_each_form(kind, source, sure, maybe):
    assert programs_in(kind, source) == (sure, maybe)


# Wrappers before a program, with options and operands that would pass for programs where taken as the command.
BEHIND_WRAPPERS = [
    ("timeout -k 1 --signal KILL 5", {"timeout"}),
    ("timeout --preserve-status -s=TERM 5", {"timeout"}),
    ("unshare -n --propagation private --setgroups deny", {"unshare"}),
    ("setpriv --reuid nobody --regid=nogroup --clear-groups", {"setpriv"}),
    ("nice -n 5", {"nice"}),
    ("nice -5", {"nice"}),
    ("env -i -u HOME --chdir /srv A=1", {"env"}),
    ("sudo -u nobody -g nogroup -E -- A=1", {"sudo"}),
    ("find . -name core -exec", {"find"}),
    ("find /srv -type f -execdir", {"find"}),
    ("xargs -0 -a list -I name -n 1", {"xargs"}),
    ("taskset -c 0,1", {"taskset"}),
    ("taskset 0x3", {"taskset"}),
    ("setsid -w -f", {"setsid"}),
    ("stdbuf -o L -eL", {"stdbuf"}),
    ("chroot --userspec nobody:nogroup /srv", {"chroot"}),
    ("nsenter -t 1 --mount=/proc/1/ns/mnt -S nobody --", {"nsenter"}),
    ("/usr/bin/timeout 5 nice -n 1 env A=1 setsid", {"/usr/bin/timeout", "nice", "env", "setsid"}),
]


@pytest.mark.parametrize("wrapper,wrappers", BEHIND_WRAPPERS, ids=[w for w, _ in BEHIND_WRAPPERS])
def test_the_scan_finds_a_program_behind_wrappers(wrapper, wrappers):
    words = [*wrapper.split(), "hidden-tool", "--its-option", "arg"]
    absolute = {w for w in wrappers if w.startswith("/")}
    for kind, source in [("shell", " ".join(words) + " {} \\;\n"), ("python", f"subprocess.run({words!r})"),
                         ("python", f"proc = Popen([*AS_OTHER, {', '.join(map(repr, words))}])")]:
        assert programs_in(kind, source) == (wrappers | absolute | {"hidden-tool"}, set()), (kind, source)


def test_a_program_from_a_package_setup_does_not_name_is_reported():
    pkgs = {"python3": (False, {"python3-minimal"}), "python3-minimal": (False, set()), "iproute2": (False, set()),
            "coreutils": (True, set())}
    assert unnamed({"/usr/bin/python3": "a.py", "/bin/cat": "b.sh"}, {"python3"}, pkgs) == []
    assert unnamed({"/usr/bin/python3": "a.py", "/bin/cat": "b.sh"}, {"iproute2"}, pkgs) == [
        "/usr/bin/python3 (a.py) comes from python3-minimal, which scripts/setup does not name"]
    assert unnamed({"no-tool-by-this-name": "t.py"}, {"python3"}, pkgs) == [
        "no-tool-by-this-name (t.py) is not on this machine: scripts/setup names no package that has it"]
