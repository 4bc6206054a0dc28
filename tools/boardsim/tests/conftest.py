"""The simulated board's own tests use the end-to-end harness's fixtures."""
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[3] / "tests" / "e2e"))

from framework import *  # noqa: F401,F403,E402
from framework.fixtures import *  # noqa: F401,F403,E402
