"""Where things are: the tree, the interpreter, the simulated board."""
import pathlib
import sys

ROOT = pathlib.Path(__file__).resolve().parents[3]
PYTHON = "/usr/bin/python3"
# The simulated board's package directory; `python3 BOARDSIM ...` runs it.
BOARDSIM = ROOT / "tools" / "boardsim"
FIXTURES = ROOT / "tests" / "fixtures"

if str(BOARDSIM.parent) not in sys.path:
    sys.path.insert(0, str(BOARDSIM.parent))


def write_programs(bindir, programs):
    """Writes each of programs ({name: text}) as an executable in bindir, made if missing: stand-ins found on a PATH
    that names bindir first. Returns bindir."""
    bindir.mkdir(exist_ok=True)
    for name, text in programs.items():
        (bindir / name).write_text(text)
        (bindir / name).chmod(0o755)
    return bindir
