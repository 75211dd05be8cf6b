"""Where the robot drove, kept with the task: examples/robot.json run by the real launcher and
interpreter on tools/robot-sim, the service watching the robot (--watch-robot), and the trail
that GET /api/tasks/{id}/trail then gives: in time order, within the task's run, each point far
enough from the one before, ending where the simulator's robot stands. With a simulator that
drives, the points lie along the way; with one that jumps at the end of each motion, one a motion."""
import json
import math

import pytest

import service_harness as harness
from testlib import ROOT

MIN_MOVE, MIN_TURN = 0.05, math.radians(2)


@pytest.fixture
def watching(tmp_path, system_path):
    running = harness.start_service(tmp_path, system_path, flags=[
        "--state-dir", str(tmp_path / "state"), "--watch-robot", "--watch-interval", "100"])
    yield running
    harness.stop_service(running)


def test_the_trail_of_the_robot_example_is_kept_in_order(watching, robot_sim_program):
    start = robot_sim_program.robot_status()
    task = harness.submit_document(watching, json.loads((ROOT / "examples/robot.json").read_text()))
    record = harness.ended_record(watching, task, timeout=60)
    assert record["status"] == 0
    reply = watching.request(f"/api/tasks/{task}/trail", method="GET")
    assert reply.status == 200
    points = reply.json()["points"]

    # It drove to LM2, turned and went forward: at least the start and one point a motion.
    assert len(points) >= 4, points
    assert (points[0]["x"], points[0]["y"]) == (start["x"], start["y"])
    end = robot_sim_program.robot_status()
    # Within a centimetre: a simulator that drives may still settle its last millimetre.
    assert (points[-1]["x"], points[-1]["y"], points[-1]["theta"]) == pytest.approx(
        (end["x"], end["y"], end["angle"]), abs=0.01)
    times = [point["time"] for point in points]
    assert times == sorted(times)
    assert record["startedAt"] <= times[0] and times[-1] <= record["endedAt"]
    # Each point far enough from the one before, but the last: where the robot stood at the end.
    for before, after in zip(points, points[1:-1]):
        moved = math.hypot(after["x"] - before["x"], after["y"] - before["y"])
        turned = abs(math.remainder(after["theta"] - before["theta"], math.tau))
        assert moved >= MIN_MOVE or turned >= MIN_TURN, (before, after)
