"""The live event stream of a task run by the real launcher and interpreter on the simulated
robot, read as a browser reads it."""
import pathlib

from event_stream import EventStream

EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples"


def test_the_stream_shows_each_status_line_of_the_robot_example_live_with_block_names(system):
    robot = EXAMPLES / "robot.json"
    with EventStream() as stream:
        assert system.run_task(robot).status == 200
        # The navigation waits for the simulated robot: its report arrives while the task runs.
        going = stream.until(lambda m: m.json().get("blockPath") == ["root", "goToStation"])
        assert system.status()["taskInfo"]["status"] == 1
        messages = going + stream.until(lambda m: m.event == "ended", timeout=60)
    task_id = messages[0].json()["taskId"]
    kept = system.request(f"/api/tasks/{task_id}/events", method="GET").json()["events"]
    assert [m.json() for m in messages] == kept
    paths = [m.json()["blockPath"] for m in messages if m.event == "status"]
    for name in ("lampOn", "goToStation", "turnLeft", "forward", "settle", "lampOff", "state",
                 "where"):
        assert ["root", name] in paths
    where = [m.json()["log"] for m in messages if m.json().get("blockPath") == ["root", "where"]
             and m.json().get("log")]
    assert where and where[0].startswith("at x=")
    assert messages[-1].json()["status"] == 0
