"""Fixtures of the reliability tests: the real service, launcher and interpreter under load, faults
and bad input, and the robot simulator as a controller that misbehaves on purpose.

Like the service and end-to-end suites, these tests bind fixed ports and use fixed names in /tmp,
so ./dev test runs them one at a time in a private network namespace with a /tmp of its own."""
import pytest

import service_harness as harness
from service_harness import ended


@pytest.fixture
def final_status():
    """final_status(service, timeout): polls until the current task has ended; its taskInfo."""
    def wait(service, timeout=20.0):
        def done():
            info = service.status()["taskInfo"]
            return info if ended(info) else None
        return harness.wait_for(done, timeout, "the task to end")
    return wait
