"""Fixtures shared by every pytest suite (helpers to import are in testlib)."""
import errno
import importlib
import json
import os
import random
import shutil
import sys

import pytest

# Helper modules that assert: pytest rewrites their asserts too, so that a failure shows the values.
# (Registered before anything imports them.)
pytest.register_assert_rewrite("frames", "interpreter_runs", "launcher_fixtures", "service_harness",
                               "taskdoc", "testlib", "clients", "lifetime", "watch",
                               "event_stream", "ctl_runs", "fleet_broker")

import robot_sim as robot_sim_module  # tools/robot-sim, on pytest's pythonpath
import service_harness as harness
from testlib import ROOT, binary, real_python3


def pytest_runtest_logreport(report):
    """Adds each failed test to the file DEV_FAILURES names: ./dev recaps them when it ends."""
    failures = os.environ.get("DEV_FAILURES")
    # Under pytest-xdist the controller sees each worker's reports again: only it writes.
    if failures and report.failed and "PYTEST_XDIST_WORKER" not in os.environ:
        with open(failures, "a", encoding="utf-8") as out:
            out.write(f"{report.nodeid} ({report.when})\n")


@pytest.fixture(scope="session")
def python3():
    """real_python3() as a fixture."""
    return real_python3()


@pytest.fixture
def script_dir(tmp_path):
    """A fresh copy of the interpreter package as <tmp>/scripts; run it with cwd <tmp>."""
    target = tmp_path / "scripts"
    shutil.copytree(ROOT / "interpreter", target,
                    ignore=shutil.ignore_patterns("__pycache__"))
    return target


@pytest.fixture
def write_task(tmp_path):
    """Writes a task file (a document, or its exact text or bytes) and gives its path."""
    def write(task, name="task.json"):
        path = tmp_path / name
        if isinstance(task, bytes):
            path.write_bytes(task)
        else:
            path.write_text(task if isinstance(task, str) else json.dumps(task), encoding="utf-8")
        return path
    return write


# -- The robot simulator and the controller client ----------------------------------------------

@pytest.fixture
def robot_sim():
    """A running simulated robot controller on its own address 127.0.0.N, ports 19204-19206.

    Give the interpreter --rpc-server=<robot_sim.host>. The object (robot_sim.RobotSim) records
    every request frame in `.requests` and every connection in `.connections`; `.robot` holds the
    simulated robot (nav_seconds, fail_station, clock, inputs, scripted_status, ...); its tasks
    take 3 s whatever their distance unless a test sets robot.nav_seconds = None (driving at the
    robot's speed). set_faults(...) makes it misbehave. A different N per test keeps parallel
    tests apart.
    """
    for _ in range(100):
        sim = robot_sim_module.RobotSim(f"127.0.0.{random.randint(2, 254)}", nav_seconds=3.0)
        try:
            sim.start()
        except OSError as err:
            if err.errno == errno.EADDRINUSE:
                continue
            raise
        try:
            yield sim
        finally:
            sim.close()
        return
    pytest.fail("no free 127.0.0.N address for the robot simulator")


@pytest.fixture
def nav_seconds():
    """Running time of the simulator's navigation tasks; a test parametrizes it to change it."""
    return 3.0


@pytest.fixture
def controller(nav_seconds):
    """The simulated robot controller in this process, on 127.0.0.1 ports 19204-19206, where the
    service's tasks look for it (--rpc-server=localhost). set_faults(...) makes it misbehave."""
    with robot_sim_module.RobotSim("127.0.0.1", nav_seconds=nav_seconds) as sim:
        yield sim


@pytest.fixture(scope="session")
def zel_rpc():
    """The interpreter's zel_rpc, imported into this process.

    Its options are parsed at import, here from a stand-in command line; tests that need
    another --rpc-server set zel_rpc.options.rpc_server with monkeypatch.
    """
    if str(ROOT) not in sys.path:
        sys.path.insert(0, str(ROOT))
    saved, sys.argv = sys.argv, ["scripts", "--task=unused.json"]
    try:
        return importlib.import_module("interpreter.zel_rpc")
    finally:
        sys.argv = saved


# -- The whole system: the service starting the real launcher ------------------------------------

@pytest.fixture
def system_path():
    """The PATH of a service that starts the real plorn.sollet.exe: the build tree's bin first."""
    return [binary("plorn.sollet.exe").parent, "/usr/local/bin", "/usr/bin", "/bin"]


@pytest.fixture
def stop_timeout():
    """The --stop-timeout of the system's dorvane: 0, so that a task still running when the test
    ends is killed at once; a test that stops a task in order parametrizes it (None: the
    service's own)."""
    return 0


@pytest.fixture
def system(tmp_path, system_path, stop_timeout):
    """dorvane that starts the real launcher and, through it, the real interpreter.

    Its suites bind fixed ports: ./dev test runs them in a private network namespace."""
    running = harness.start_service(tmp_path, system_path, stop_timeout=stop_timeout)
    yield running
    harness.stop_service(running)
