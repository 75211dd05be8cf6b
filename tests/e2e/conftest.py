"""Fixtures of the end-to-end tests: the real service, launcher and interpreter, and the robot
simulator as the controller. Tests skip while a part is not built."""
import socket
import subprocess

import pytest

import service_harness as harness
from testlib import ROOT, binary, real_python3



CONTROLLER_PORTS = (19204, 19205, 19206)


@pytest.fixture
def robot_sim():
    """The simulated robot controller on localhost."""
    sim = ROOT / "tools" / "robot-sim"
    if not sim.exists():
        pytest.skip("tools/robot-sim is missing")
    process = subprocess.Popen([real_python3(), str(sim)], cwd=ROOT,
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)

    def listening():
        assert process.poll() is None, f"robot-sim exited with {process.returncode}"
        try:
            for port in CONTROLLER_PORTS:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            return False
    try:
        harness.wait_for(listening, what="robot-sim to listen")
        yield process
    finally:  # also when it never listened: it must not keep the ports from the next test
        process.kill()
        process.wait()


@pytest.fixture
def system(tmp_path, robot_sim):
    """dorvane with build/bin first on PATH, so it starts the real plorn.sollet.exe."""
    launcher = binary("plorn.sollet.exe")
    running = harness.start_service(tmp_path, [launcher.parent, "/usr/local/bin", "/usr/bin",
                                               "/bin"])
    yield running
    harness.stop_service(running)


@pytest.fixture
def follow(system):
    """follow(until): polls /queryStatus until until(taskInfo) holds; returns the distinct
    taskInfo values seen on the way, the last one satisfying until."""
    def follow_status(until, timeout=30.0):
        seen = []

        def done():
            info = system.status()["taskInfo"]
            if not seen or seen[-1] != info:
                seen.append(info)
            return until(info)
        harness.wait_for(done, timeout, f"the task's status, seen {seen}")
        return seen
    return follow_status
