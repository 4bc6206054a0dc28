"""Lets `python3 tools/boardsim ...` and `python3 -m boardsim` run the simulator."""
import os
import sys

if not __package__:
    # Run as a directory: make the package importable by its name.
    sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from boardsim import main  # noqa: E402

sys.exit(main())
