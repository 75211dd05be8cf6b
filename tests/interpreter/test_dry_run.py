"""Dry runs (--dry-run=CONFIG): the task on a virtual clock against the simulated robot in the
interpreter's own process, and the report it writes."""
import json
import pathlib
import time

import pytest

from taskdoc import E, block, expression, print_block, task

ROOT = pathlib.Path(__file__).resolve().parents[2]
ROBOT_JSON = json.loads((ROOT / "examples" / "robot.json").read_text())
# Stations 1.5 m apart on one line: robot.json's drive takes 1.5 s at the simulator's speed.
SMALL_MAP = {"mapId": "small", "stations": [{"name": "LM1", "x": 0.0, "y": 0.0, "theta": 0.0},
                                            {"name": "LM2", "x": 1.5, "y": 0.0, "theta": 0.0}]}


@pytest.fixture
def dry_run_config(tmp_path):
    """Writes a dry-run config with these members (the rest defaulted); gives its path and the
    report's."""
    def write(**members):
        config = {"simulator": str(ROOT / "tools" / "robot-sim"), "map": None, "start": None,
                  "battery": None, "failStation": None, "until": 86400,
                  "report": str(tmp_path / "report.json"), **members}
        path = tmp_path / "dry-run.json"
        path.write_text(json.dumps(config))
        return path, pathlib.Path(config["report"])
    return write


@pytest.fixture
def dry_run(run_interpreter, write_task, dry_run_config):
    """Dry-runs a task with these config members; gives (run, report), the report None when
    none was written."""
    def run(doc, *args, **members):
        config_path, report_path = dry_run_config(**members)
        result = run_interpreter(f"--task={write_task(doc)}", "--rpc-server=",
                                 f"--dry-run={config_path}", *args)
        report = json.loads(report_path.read_text()) if report_path.exists() else None
        return result, report
    return run


def test_an_hour_of_delays_takes_robot_time_only(dry_run):
    hour = [block(n, "DelayBp", timeMillis=900_000) for n in range(3, 7)]
    run, report = dry_run(task(expression(2, "(t0 := time.monotonic(), w0 := time.time())"),
                               *hour,
                               print_block(7, E("'%.1f %.1f' % (time.monotonic() - t0, "
                                                "time.time() - w0)"))))
    assert run.returncode == 0, run.stderr
    # Pacing after each of the six blocks and the top one; the task's own time reads the clock.
    assert report["finished"] is True
    assert report["robotSeconds"] == pytest.approx(3600 + 7 * 0.3)
    assert [(entry["t"], entry["status"], entry["blockNavigation"], entry["log"])
            for entry in report["timeline"]] == [
        (0.0, 1, "1", None), (0.0, 1, "1.2", None), (0.3, 1, "1.3", None),
        (900.6, 1, "1.4", None), (1800.9, 1, "1.5", None), (2701.2, 1, "1.6", None),
        (3601.5, 1, "1.7", None), (3601.5, 1, "1.7", "3601.5 3601.5"),
        (3601.8, 0, "1", None)]
    # The timeline is the status lines printed, in order.
    assert [json.loads(line) for line in run.lines] == [
        {k: v for k, v in entry.items() if k != "t" and (k != "log" or v is not None)}
        for entry in report["timeline"]]


def test_time_seen_by_tasks_follows_the_clock(dry_run):
    run, report = dry_run(task(
        expression(2, "(w := time.time(), time.sleep(120))"),
        print_block(3, E("'%d %s' % (round(time.time() - w), "
                         "time.strftime('%Y', time.localtime()) == time.strftime('%Y'))")),
        block(4, "TimestampBp", "stamp", formatDate="yyyy"),
        print_block(5, E("blocks.stamp.zelResult == time.strftime('%Y')"))))
    assert run.returncode == 0, run.stderr
    assert run.logs == ["120 True", "True"]
    assert report["robotSeconds"] == pytest.approx(120 + 5 * 0.3)


def _with_times(live):
    """Every status line of a live run with its seconds since the first one."""
    lines = []
    while (report := live.next_report(timeout=60)) is not None:
        lines.append((time.monotonic(), report))
    return [(t - lines[0][0], report) for t, report in lines]


def test_robot_json_keeps_the_lines_and_times_of_a_real_run(robot_sim, start_task, dry_run):
    sim = robot_sim.robot
    sim.nav_seconds = None
    sim.stations = {s["name"]: (s["x"], s["y"], s["theta"]) for s in SMALL_MAP["stations"]}
    sim.x = sim.y = sim.angle = 0.0
    real = _with_times(start_task(ROBOT_JSON, rpc_server=robot_sim.host, real_time=True))

    run, report = dry_run(ROBOT_JSON, map=SMALL_MAP, start={"station": "LM1"})
    dry = [(entry["t"], tuple(v for k, v in entry.items() if k != "t" and v is not None))
           for entry in report["timeline"]]
    assert [line for _, line in dry] == [line for _, line in real]
    for (dry_t, line), (real_t, _) in zip(dry, real):
        assert abs(dry_t - real_t) <= max(0.05 * real_t, 0.3), (line, dry_t, real_t)
    assert report["finished"] is True and report["stations"] == ["LM2"]
    assert report["path"][0] == {"t": 0.0, "x": 0.0, "y": 0.0, "theta": 0.0}
    assert report["path"][-1]["t"] == report["robotSeconds"]
    assert 0 < report["battery"]["end"] < report["battery"]["start"] == 90.0
    assert [(r["port"], r["code"]) for r in report["requests"][:2]] == [(19205, 2035),
                                                                       (19206, 3051)]
    assert report["requests"][1]["body"] == {"id": "LM2"}


def test_nothing_reaches_a_controller(robot_sim, dry_run):
    # Even given a server, a dry run talks to its own simulator only, and gets its real replies.
    run, report = dry_run(ROBOT_JSON, f"--rpc-server={robot_sim.host}")
    assert run.returncode == 0, run.stderr
    assert robot_sim.connections == [] and robot_sim.requests == []
    assert "no server" not in run.stderr and " mock" not in run.stderr
    assert run.logs[0].startswith("at x=") and "None" not in run.logs[0]


def test_an_endless_loop_stops_at_until_in_its_block(dry_run):
    run, report = dry_run(task(block(2, "WhileBp", "loop", condition=E("True"),
                                     children={"true": [expression(3, "1")]})), until=100)
    assert run.returncode == 0, run.stderr
    assert report["finished"] is False and report["robotSeconds"] == 100
    last = report["timeline"][-1]
    assert (last["status"], last["blockNavigation"]) == (1, "1.2.3")
    assert json.loads(run.lines[-1]) == {"status": 1, "blockNavigation": "1.2.3"}


@pytest.mark.parametrize("args, line", [
    ({}, {"status": 0, "blockNavigation": "1"}),
    ({"station": "LM9"}, {"status": 4, "blockNavigation": "1.3",
                          "log": "Robot navigation 3051 failed"}),
])
def test_fail_station_takes_the_failure_path(dry_run, args, line):
    run, report = dry_run(ROBOT_JSON, f"--rc={json.dumps({'args': args})}", failStation="LM9")
    assert json.loads(run.lines[-1]) == line
    assert report["finished"] is True
    assert report["stations"] == ([] if args else ["LM2"])


@pytest.mark.parametrize("members, pose", [
    ({"start": {"x": 3, "y": -4, "theta": 1.0}}, (3.0, -4.0, 1.0)),
    ({"map": SMALL_MAP, "start": {"station": "LM2"}}, (1.5, 0.0, 0.0)),
    # The simulator's own start station is not on this map: the robot stands at its origin.
    ({"map": {"stations": [{"name": "A", "x": 5, "y": 5}]}}, (0.0, 0.0, 0.0)),
])
def test_the_robot_starts_where_and_as_the_config_says(dry_run, members, pose):
    run, report = dry_run(task(block(2, "RobotSingleGetAllStatusBp", "state"),
                               print_block(3, E("blocks.state.zelResult['battery_level']"))),
                          battery=50, **members)
    assert run.returncode == 0, run.stderr
    first = report["path"][0]
    assert (first["x"], first["y"], first["theta"]) == pose
    assert report["battery"]["start"] == 50.0 and run.logs == ["0.5"]


@pytest.mark.parametrize("members, message", [
    ({"until": "soon"}, "'until' must be a number"),
    ({"until": -1}, "'until' must be a number"),
    ({"simulator": "/nonexistent"}, "no robot_sim.py"),
    ({"map": SMALL_MAP, "start": {"station": "LM7"}}, "not on the map"),
    ({"map": {"stations": "none"}}, "MapError"),
])
def test_a_config_it_cannot_use_ends_before_the_task(dry_run, members, message):
    run, report = dry_run(task(print_block(2, "hi")), **members)
    assert (run.returncode, run.stdout, report) == (1, "", None)
    assert message in run.stderr


def test_a_run_killed_midway_leaves_no_report(start_task, dry_run_config, tmp_path):
    config_path, _ = dry_run_config()
    # The expression waits for a line that never comes: the run is killed inside the task.
    live = start_task(task(expression(2, "sys.stdin.readline()")), f"--dry-run={config_path}",
                      real_time=True)
    live.wait_for_report((1, "1.2"))
    live.proc.kill()
    live.proc.wait()
    assert [p.name for p in tmp_path.iterdir() if p.name.startswith("report")] == []
