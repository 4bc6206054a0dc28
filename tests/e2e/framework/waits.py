"""Waiting for what a test checks, with a deadline, instead of sleeping a fixed time.

CORDEL_TEST_TIME_SCALE (a number above 0, default 1) stretches every deadline on a slow machine.
"""
import math
import os
import time


def _scale():
    try:
        v = float(os.environ.get("CORDEL_TEST_TIME_SCALE", "1"))
    except ValueError:
        return 1.0
    return v if math.isfinite(v) and v > 0 else 1.0


TIME_SCALE = _scale()


def scaled(seconds):
    """A deadline in seconds, stretched by CORDEL_TEST_TIME_SCALE."""
    return seconds * TIME_SCALE


def wait_until(probe, timeout=5.0, what="the condition", interval=0.02, seen=None):
    """Calls probe() until it returns something true, and returns that; fails with the last value seen
    (or with what seen() returns then, when the probe's own value would say too little)."""
    deadline = time.monotonic() + scaled(timeout)
    while True:
        last = probe()
        if last:
            return last
        if time.monotonic() >= deadline:
            shown = seen() if seen else last
            raise AssertionError(f"timed out after {scaled(timeout):.1f} s waiting for {what}; last seen: {shown!r}")
        time.sleep(interval)


def holds_for(probe, seconds, what="the condition", interval=0.1, seen=None):
    """Fails as soon as probe() returns something false within a window of seconds (stretched like every
    deadline): for what must not happen, which no wait can see come."""
    deadline = time.monotonic() + scaled(seconds)
    while True:
        if not probe():
            raise AssertionError(f"{what} stopped holding; last seen: {seen() if seen else None!r}")
        if time.monotonic() >= deadline:
            return
        time.sleep(interval)
