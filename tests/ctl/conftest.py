"""Fixtures of dorvanectl's tests (its runs are in ctl_runs): the real service, launcher and
interpreter, and the simulated robot controller on 127.0.0.1."""
import pytest


@pytest.fixture
def nav_seconds():
    """The simulator's navigations (the tests' controller fixture) take a second here."""
    return 1.0
