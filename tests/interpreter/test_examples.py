"""Every example task file runs to completion as it is, with no controller; the robot example
also against the robot simulator, paused and resumed at every block."""
import json
import pathlib

import pytest

EXAMPLES = sorted((pathlib.Path(__file__).resolve().parents[2] / "examples").glob("*.json"))
ROBOT_EXAMPLE = EXAMPLES[0].parent / "robot.json"


@pytest.mark.parametrize("example", EXAMPLES, ids=lambda path: path.name)
def test_example_completes(start_task, tmp_path, example):
    # Standard input stays open, as the service keeps it: robot blocks wait for commands.
    rc = json.dumps({"args": {"logFile": str(tmp_path / "log.jsonl")}})
    run = start_task(example, f"--rc={rc}").finish(timeout=120)
    assert run.returncode == 0
    statuses = [report[0] for report in run.reports]
    assert statuses[-1] == 0 and 4 not in statuses


def test_robot_example_can_be_paused_and_resumed_at_every_block(start_task, robot_sim):
    # On the real clock, end to end. Navigations outlast the first status query, 2 s after the
    # request: the wait then makes a command check after it, whether or not the one right after
    # the request came too early.
    robot_sim.robot.nav_seconds = 3
    robot_sim.robot.stations = {"LM2": (3.0, 0.0, 0.0)}  # arriving facing along x, for the turn
    live = start_task(ROBOT_EXAMPLE, rpc_server=robot_sim.host, real_time=True)
    started, paused = set(), []
    while True:
        report = live.next_report()
        if report is None:
            break
        status, at = report[:2]
        if status == 1 and at not in started:
            started.add(at)
            live.send("Stop")
        elif status == 2:
            paused.append(at)
            live.send("Continue")
    run = live.finish()
    assert run.reports[-1] == (0, "1")
    # Every pause is lifted for the block that took it.
    for index, report in enumerate(run.reports):
        if report[0] == 2:
            assert run.reports[index + 1] == (1, report[1])
    # A Stop sent as a block starts is taken by the wait of a robot block (navigation, turn and
    # translation: the pause request goes to the controller), or else before the next block.
    assert {"1.3", "1.4", "1.5"} <= set(paused)
    codes = [request.code for request in robot_sim.requests]
    assert (codes.count(3001), codes.count(3002)) == (3, len(paused))
    robot = robot_sim.robot
    assert (robot.last_station, robot.outputs, round(robot.angle, 4)) == ("LM2", {1: False}, 1.5708)
