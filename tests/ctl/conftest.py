"""Fixtures of dorvanectl's tests (its runs are in ctl_runs): the real service, launcher and
interpreter, and the simulated robot controller on 127.0.0.1."""
import pytest

import robot_sim as robot_sim_module


@pytest.fixture
def controller():
    """The simulated robot controller on 127.0.0.1, where the service's tasks look for it."""
    sim = robot_sim_module.RobotSim("127.0.0.1", nav_seconds=1.0)
    sim.start()
    try:
        yield sim
    finally:
        sim.close()
