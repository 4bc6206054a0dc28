"""Deadlines for the simulated board's tests: poll for the thing checked, never sleep and hope.

CORDEL_TEST_TIME_SCALE (a number above 0, default 1) stretches every deadline on a slow machine.
"""
import math
import os
import time


def time_scale():
    try:
        v = float(os.environ.get("CORDEL_TEST_TIME_SCALE", "1"))
    except ValueError:
        return 1.0
    return v if math.isfinite(v) and v > 0 else 1.0


def wait_until(probe, timeout=5.0, what="the condition"):
    """Returns probe()'s first true value; fails with the last value seen once the deadline has passed."""
    limit = timeout * time_scale()
    deadline = time.monotonic() + limit
    last = probe()
    while not last:
        if time.monotonic() >= deadline:
            raise AssertionError(f"no {what} within {limit:.1f} s; last seen: {last!r}")
        time.sleep(0.01)
        last = probe()
    return last
