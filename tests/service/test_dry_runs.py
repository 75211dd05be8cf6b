"""Dry runs (POST/GET /api/dry-runs): the real launcher and interpreter on a virtual clock against
the simulated robot in the interpreter's process; never the controller, never a running task's
files, lock or seqs."""
import json
import os
import pathlib
import subprocess
import threading

import pytest

from service_harness import start_service, stop_service, wait_for
from testlib import BUILD_BIN, ROOT

MAX_DOCUMENT_BYTES = 16 * 1024 * 1024
# Where the running task's interpreter is unpacked.
SCRIPT_DIR = pathlib.Path("/tmp/vellam/plorn/sollet/scripts")
ROBOT = json.loads((ROOT / "examples" / "robot.json").read_text())
WAIT = {"rootBlock": {"id": 1, "name": "root", "blockType": "RootBp", "children": {"default": [
    {"id": 2, "name": "wait", "blockType": "DelayBp",
     "inputParams": {"timeMillis": {"type": "Simple", "value": 3_600_000}}}]}}}
FOREVER = {"rootBlock": {"id": 1, "name": "root", "blockType": "RootBp", "children": {"default": [
    {"id": 2, "name": "loop", "blockType": "WhileBp",
     "inputParams": {"condition": {"type": "Expression", "value": "True"}},
     "children": {"true": [
         {"id": 3, "name": "tick", "blockType": "DelayBp",
          "inputParams": {"timeMillis": {"type": "Simple", "value": 1000}}}]}}]}}}


@pytest.fixture
def real(tmp_path):
    """dorvane starting the real launcher, with the watcher on the controller at localhost."""
    running = start_service(tmp_path, [BUILD_BIN, "/usr/local/bin", "/usr/bin", "/bin"], flags=[
        "--state-dir", str(tmp_path / "state"), "--watch-robot", "--watch-interval", "100"])
    yield running
    stop_service(running)


def dry_run(service, **body):
    reply = service.request("/api/dry-runs", json.dumps(body))
    assert reply.status == 201, reply.body
    return reply.json()


@pytest.mark.parametrize("body, status, says", [
    ("[", 400, "invalid dry run"),
    ("{}", 400, "give one of document, filename or library"),
    (json.dumps({"document": ROBOT, "start": "LM1"}), 400, "start: not an object"),
    (json.dumps({"document": ROBOT, "start": {"x": 1, "y": 2}}), 400, "start.theta"),
    (json.dumps({"document": ROBOT, "start": {"station": ""}}), 400, "start:"),
    (json.dumps({"document": ROBOT, "battery": 101}), 400, "battery"),
    (json.dumps({"document": ROBOT, "battery": "full"}), 400, "battery"),
    (json.dumps({"document": ROBOT, "until": 0}), 400, "until"),
    (json.dumps({"document": ROBOT, "until": True}), 400, "until"),
    (json.dumps({"document": ROBOT, "failStation": 3}), 400, "failStation"),
    (json.dumps({"filename": "/nonexistent/task.json"}), 400, "File does not exist"),
    (json.dumps({"library": "nothing"}), 404, ""),
    (json.dumps({"document": {"rootBlock": {"id": 1, "blockType": "NoSuchBp"}}}), 422, "valid"),
    ("HUGE", 413, ""),
])
def test_bad_submissions_are_refused_as_tasks_are(real, body, status, says):
    if body == "HUGE":
        body = '{"document": {"a": "' + "x" * MAX_DOCUMENT_BYTES + '"}}'
    # Reading a document of 16 MiB takes its time under the sanitizers.
    reply = real.request("/api/dry-runs", body, timeout=60)
    assert reply.status == status, reply.body
    assert says in reply.body.decode(errors="replace")
    assert real.request("/api/dry-runs", method="GET").json() == []


def test_robot_example_drives_to_its_station_and_is_kept(real, controller):
    began = len(controller.requests)
    answer = dry_run(real, document=ROBOT, name="try")
    assert answer["name"] == "try" and answer["finished"] is True
    assert answer["outcome"]["status"] == 0 and answer["outcome"]["reason"] is None
    assert "LM2" in answer["stations"]
    assert answer["unreached"] == []
    timeline = answer["timeline"]
    assert timeline[-1]["status"] == 0
    times = [line["t"] for line in timeline]
    assert times == sorted(times) and answer["robotSeconds"] >= times[-1] > 1
    drive = next(line for line in timeline if line["blockNavigation"] == "1.3")
    assert drive["blockPath"] == ["root", "goToStation"]
    assert any(r["port"] == 19206 for r in answer["requests"])
    assert answer["path"] and set(answer["path"][0]) == {"t", "x", "y", "theta"}
    assert set(answer["battery"]) == {"start", "end"}
    assert answer["wallSeconds"] < answer["robotSeconds"]
    # The watched controller heard nothing but the watcher's status requests meanwhile.
    assert {r.code for r in controller.requests[began:]} <= {1100}

    second = dry_run(real, document=WAIT, validate=False)
    assert second["id"] != answer["id"]
    listed = real.request("/api/dry-runs", method="GET").json()
    assert [a["id"] for a in listed] == [second["id"], answer["id"]]
    assert real.request(f"/api/dry-runs/{answer['id']}", method="GET").json() == answer
    assert real.request("/api/dry-runs/999", method="GET").status == 404


@pytest.mark.parametrize("document, extra, status, finished, block, unreached", [
    # An hour of Delay takes an hour of robot time, and little wall time.
    (WAIT, {}, 0, True, "1", []),
    # An endless loop stops at until, in the block it was in.
    (FOREVER, {"until": 30}, 1, False, "1.2.3", []),
    # A station whose navigation fails aborts the task at the navigation, the rest never reached.
    (ROBOT, {"failStation": "LM2"}, 4, True, "1.3", ["1.4", "1.5"]),
])
def test_outcomes(real, document, extra, status, finished, block, unreached):
    answer = dry_run(real, document=document, **extra)
    outcome = answer["outcome"]
    assert (outcome["status"], answer["finished"], outcome["blockNavigation"]) == \
        (status, finished, block), answer["outcome"]
    assert set(unreached) <= set(answer["unreached"])
    assert answer["wallSeconds"] < 2
    if document is WAIT:
        assert answer["robotSeconds"] >= 3600
    if not finished:
        assert outcome["reason"] == "not finished by until"
        assert 29 <= answer["robotSeconds"] <= 31
    if status == 4:
        assert outcome["log"]


def test_beside_a_running_task_leaves_it_alone(real, controller):
    reply = real.request("/api/tasks", json.dumps({"document": WAIT}))
    assert reply.status == 201, reply.body
    task = reply.json()["id"]

    def events():
        return real.request(f"/api/tasks/{task}/events", method="GET").json()["events"]
    # The task sits in its hour of Delay.
    wait_for(lambda: any(e.get("blockNavigation") == "1.2" for e in events()), 10, "the delay")
    before = events()
    scripts = sorted(p.name for p in SCRIPT_DIR.iterdir())
    answer = dry_run(real, document=ROBOT)
    assert answer["outcome"]["status"] == 0
    assert events() == before
    assert sorted(p.name for p in SCRIPT_DIR.iterdir()) == scripts
    current = real.request("/api/tasks/current", method="GET").json()
    assert current["id"] == task and current["status"] == 1


def test_no_turn_is_503_with_retry_after(tmp_path, standin_bin):
    service = start_service(tmp_path, [standin_bin, "/usr/bin", "/bin"],
                            flags=["--state-dir", str(tmp_path / "state"), "--max-checks", "1"])
    service.play(["wait", "go"])
    try:
        body = json.dumps({"document": WAIT, "validate": False})
        first = threading.Thread(target=lambda: service.request("/api/dry-runs", body, timeout=30))
        first.start()
        service.wait_run()
        reply = service.request("/api/dry-runs", body)
        assert reply.status == 503 and reply.headers["retry-after"]
    finally:
        service.release("go")
        first.join()
        stop_service(service)


def test_drives_the_map_put_with_the_args_given_from_where_the_watched_robot_stands(real, controller):
    stations = [{"name": "Far", "x": 5.0, "y": -4.0, "theta": 0.0}]
    # The watched robot stands away from the simulator's own start.
    controller.robot.x, controller.robot.y = 1.5, 2.5
    reply = real.request("/api/map", json.dumps({"mapId": "m", "stations": stations}),
                         method="PUT")
    assert reply.status == 200, reply.body
    pose = wait_for(lambda: (lambda robot: robot["reachable"] and robot["pose"]["x"] == 1.5 and
                             robot["pose"])(
        real.request("/api/robot", method="GET").json()), 5, "the watched robot's pose")
    answer = dry_run(real, document=ROBOT, args={"station": "Far"})
    assert answer["outcome"]["status"] == 0, answer["outcome"]
    assert answer["stations"] == ["Far"]
    first = answer["path"][0]
    assert (first["x"], first["y"]) == pytest.approx((pose["x"], pose["y"]), abs=1e-6) == \
        (1.5, 2.5)
    assert any((p["x"], p["y"]) == pytest.approx((5.0, -4.0), abs=1e-3) for p in answer["path"])


def same_mount_namespace(pid):
    try:
        return os.readlink(f"/proc/{pid}/ns/mnt") == os.readlink("/proc/self/ns/mnt")
    except OSError:
        return False  # gone meanwhile


def test_a_task_that_blocks_in_real_time_is_stopped_after_30_s(real):
    hang = {"rootBlock": {"id": 1, "name": "root", "blockType": "RootBp", "children": {
        "default": [{"id": 2, "name": "hang", "blockType": "PrintBp", "inputParams": {
            "message": {"type": "Expression", "value": "__import__('time').sleep(120)"}}}]}}}
    reply = real.request("/api/dry-runs", json.dumps({"document": hang}), timeout=60)
    assert reply.status == 201, reply.body
    answer = reply.json()
    assert answer["finished"] is False
    assert answer["outcome"]["reason"] == "stopped after 30 s of wall-clock time"
    assert 30 <= answer["wallSeconds"] < 35
    # The killed run's processes are gone with their group (other dry runs last a second or two).
    # Only this run's own namespace: the suites of other trees may run the same test meanwhile.
    ps = subprocess.run(["ps", "-eo", "pid=,etimes=,args="], capture_output=True, text=True,
                        check=True).stdout.splitlines()
    assert not [p for p in ps if "--dry-run=" in p and int(p.split()[1]) >= 25
                and same_mount_namespace(int(p.split()[0]))]
