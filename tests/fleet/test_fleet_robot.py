"""The robot in the fleet bridge's state: the service watching the simulated controller, running
examples/robot.json with the real launcher, against a real mosquitto."""
import json
from datetime import datetime

import pytest

from fleet_broker import ROBOT, fresh_subscriber
from service_harness import ended_record, start_service, stop_service, wait_for
from testlib import ROOT

ROBOT_JSON = ROOT / "examples" / "robot.json"


@pytest.fixture
def nav_seconds():
    """The navigation of robot.json takes a second here."""
    return 1.0


@pytest.fixture
def watched(tmp_path, system_path, broker, watcher, controller):
    """dorvane with the real launcher, bridged to the broker and watching the robot."""
    service = start_service(tmp_path, system_path, flags=[
        "--state-dir", str(tmp_path / "state"), "--mqtt", f"mqtt://127.0.0.1:{broker.port}",
        "--robot-id", ROBOT, "--watch-robot", "--watch-interval", "100"])
    watcher.wait_retained("online", b"true")
    yield service
    stop_service(service)


def states(watcher):
    """Every state message so far, parsed, in the order they arrived."""
    return [json.loads(payload) for _, payload, _ in watcher.on("state")]


def without_time(robot):
    return {k: v for k, v in robot.items() if k != "updatedAt"}


def stamp(state):
    """When the service received the robot's sample a state carries, in seconds."""
    return datetime.fromisoformat(state["robot"]["updatedAt"].removesuffix("Z")).timestamp()


def test_the_state_carries_the_robot_and_its_changes_as_the_task_runs(watched, watcher, broker):
    # Standing at LM1: what a new subscriber gets is the robot GET /api/robot shows.
    def standing():
        state = json.loads(fresh_subscriber(broker.port, ROBOT, "state")[1])
        return state["robot"] and state["robot"]["reachable"] and state
    state = wait_for(standing, what="a retained state with the robot")
    robot = watched.request("/api/robot", method="GET").json()
    assert without_time(state["robot"]) == without_time(robot)
    assert state["robot"]["station"]["current"] == "LM1"

    reply = watched.run_task(ROBOT_JSON)
    assert reply.status == 200, reply.body
    # The navigation to LM2 and the arrival there go out while the task runs.
    wait_for(lambda: any(s["robot"]["navigation"] == {"state": "running", "target": "LM2"}
                         for s in states(watcher)), timeout=20, what="the navigation in the state")
    wait_for(lambda: any(s["robot"]["station"]["current"] == "LM2" and s["task"]
                         for s in states(watcher)), timeout=20, what="the arrival in the state")
    assert ended_record(watched, 1)["status"] == 0
    assert all(set(s) == {"robot", "status", "task"} for s in states(watcher))


def test_a_robot_that_changes_at_every_poll_goes_out_once_a_second(watched, watcher,
                                                                    controller):
    wait_for(lambda: any(s["robot"] and s["robot"]["reachable"] for s in states(watcher)),
             what="a state with the robot")
    first = len(states(watcher))
    # Three seconds of a navigation state that changes at every poll, no task running.
    controller.robot.scripted_status.extend([2, 3] * 15)
    wait_for(lambda: not controller.robot.scripted_status, timeout=10, what="the statuses read")
    wait_for(lambda: states(watcher)[-1]["robot"]["navigation"]["state"] == "none", timeout=5,
             what="the last change out")
    changes = states(watcher)[first:]
    # (A sample is at most a poll older than the publishing it went out with.)
    stamps = [stamp(s) for s in changes]
    assert len(changes) >= 3 and all(b - a >= 0.8 for a, b in zip(stamps, stamps[1:])), changes
