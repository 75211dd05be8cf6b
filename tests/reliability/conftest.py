"""Fixtures of the reliability tests: the real service, launcher and interpreter under load, faults
and bad input, and the robot simulator as a controller that misbehaves on purpose.

Like the service and end-to-end suites, these tests bind fixed ports and use fixed names in /tmp,
so ./dev test runs them one at a time in a private network namespace with a /tmp of its own."""
import pytest

import robot_sim
import service_harness as harness
from service_harness import ended
from testlib import binary


@pytest.fixture
def system_path():
    """The PATH of a service that starts the real plorn.sollet.exe: build/bin first."""
    return [binary("plorn.sollet.exe").parent, "/usr/local/bin", "/usr/bin", "/bin"]


@pytest.fixture
def system(tmp_path, system_path):
    """dorvane that starts the real launcher and, through it, the real interpreter."""
    running = harness.start_service(tmp_path, system_path)
    yield running
    harness.stop_service(running)


@pytest.fixture
def controller():
    """The simulated robot controller in this process, on 127.0.0.1 ports 19204-19206, where the
    service's tasks look for it (--rpc-server=localhost). set_faults(...) makes it misbehave."""
    with robot_sim.RobotSim("127.0.0.1") as sim:
        yield sim


@pytest.fixture
def final_status():
    """final_status(service, timeout): polls until the current task has ended; its taskInfo."""
    def wait(service, timeout=20.0):
        def done():
            info = service.status()["taskInfo"]
            return info if ended(info) else None
        return harness.wait_for(done, timeout, "the task to end")
    return wait
