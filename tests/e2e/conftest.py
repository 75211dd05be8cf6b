"""Fixtures of the end-to-end tests: the real service, launcher and interpreter, and the robot
simulator as the controller. Tests skip while a part is not built."""
import json
import re
import socket
import subprocess

import pytest

import robot_sim as robot_sim_module
import service_harness as harness
from testlib import ROOT, real_python3


CONTROLLER_PORTS = (19204, 19205, 19206)
# One request in the simulator's log: "<time> <host>:<port> #<connection> <code> <body> -> ..."
LOGGED_REQUEST = re.compile(r" [\d.]+:(\d+) #\d+ (\d+) .*? -> (.*)")


class SimProcess:
    """tools/robot-sim run as a program; what it logs on standard error goes to log_path."""

    def __init__(self, process, log_path):
        self.process = process
        self.log_path = log_path

    def logged(self):
        """(port, code, reply text) of every request it has logged, in order."""
        return [(int(port), int(code), reply) for port, code, reply in
                LOGGED_REQUEST.findall(self.log_path.read_text(errors="replace"))]

    def requests(self, port=None):
        """The codes of the requests it has logged, in order; only those on port if given."""
        return [code for p, code, _ in self.logged() if port is None or p == port]

    def robot_status(self):
        """Its reply to a status request (1100) of our own on port 19204."""
        with socket.create_connection(("127.0.0.1", CONTROLLER_PORTS[0]), timeout=5) as sock:
            sock.sendall(robot_sim_module.frame(1100, b""))
            header = b""
            while len(header) < robot_sim_module.HEADER.size:
                header += sock.recv(robot_sim_module.HEADER.size - len(header))
            length = robot_sim_module.HEADER.unpack(header)[3]
            body = b""
            while len(body) < length:
                body += sock.recv(length - len(body))
        return json.loads(body)


@pytest.fixture(autouse=True)
def robot_sim_program(tmp_path, nav_seconds):
    """tools/robot-sim run as a program on localhost, where the service's tasks find their
    controller: every end-to-end test has it (a SimProcess)."""
    sim = ROOT / "tools" / "robot-sim"
    if not sim.exists():
        pytest.skip("tools/robot-sim is missing")
    log_path = tmp_path / "robot-sim.log"
    with open(log_path, "wb") as log:
        process = subprocess.Popen([real_python3(), str(sim), f"--nav-seconds={nav_seconds}",
                                    "--verbose"],
                                   cwd=ROOT, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=log)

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
        yield SimProcess(process, log_path)
    finally:  # also when it never listened: it must not keep the ports from the next test
        process.kill()
        process.wait()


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
