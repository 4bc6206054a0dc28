"""Programs under a pty (pexpect)."""
from .waits import wait_until


def wait_unechoed(child, timeout=10.0):
    """Waits until the program on child's pty has switched it to unechoed input (cordel's stty call).

    Keys typed before that would be echoed by the line discipline, and in canonical mode held back
    until a newline; once echo is off the whole switch has been made."""
    wait_until(lambda: not child.getecho(), timeout, "the terminal switched to unechoed input", interval=0.05)
