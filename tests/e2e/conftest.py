"""Shared fixtures for the end-to-end tests: the built cordel binary."""
import os
import pathlib

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]


@pytest.fixture(scope="session")
def cordel_bin():
    path = os.environ.get("CORDEL_BIN") or str(ROOT / "build" / "dev" / "cordel")
    if not os.access(path, os.X_OK):
        pytest.fail(f"cordel binary not found at {path}: build it first or set CORDEL_BIN")
    return path
