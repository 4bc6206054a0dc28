"""Lets `python3 tools/boardsim ...` run the simulator."""
import sys

from boardsim import main

sys.exit(main())
