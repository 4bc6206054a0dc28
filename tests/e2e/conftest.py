"""Shared fixtures for the end-to-end tests: the built cordel binary and the simulated board."""
from framework import *  # noqa: F401,F403  (paths, and the boardsim module on sys.path)
from framework.fixtures import *  # noqa: F401,F403


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "serial: measures a pace or a time-out, or needs the whole machine; runs alone after the rest")
