"""The robot's map (/api/map) and each task's trail (/api/tasks/{id}/trail), kept in the history:
map bodies checked and kept across a restart, stations learned from the robot while no map is put,
and the running task's poses kept as the robot moves. For learning and the trail the service
watches the robot of tools/robot-sim, run in this process, whose pose the tests set; the stand-in
launcher runs the tasks. (test_access_control: the token and the browser guard on these routes.)"""
import json
import math
import re
import socket

import pytest

from service_harness import (ended_record, fill_disk, kill_service, start_service, stop_service,
                             submit_document, wait_for)
from testlib import built_with

EMPTY = {"mapId": None, "paths": [], "set": False, "stations": []}
MAX_STATIONS, MAX_PATHS = 10_000, 50_000
TIME = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")
WATCH_MS = 50


def get(service, path="/api/map"):
    reply = service.request(path, method="GET")
    return reply.status, reply.json()


def put(service, body):
    reply = service.request("/api/map", body if isinstance(body, (str, bytes)) else
                            json.dumps(body), method="PUT")
    return reply.status, reply.json()


def station(name, x, y, theta=None, learned=False):
    return {"name": name, "x": x, "y": y, "theta": theta, "learned": learned}


def many(count, what):
    """count stations S0... in a row, or count paths between them."""
    if what == "stations":
        return [{"name": f"S{i}", "x": i, "y": 0} for i in range(count)]
    return [{"from": f"S{i % MAX_STATIONS}", "to": f"S{(i + 1) % MAX_STATIONS}"}
            for i in range(count)]


GOOD = [
    ({"mapId": "m", "stations": []}, {"mapId": "m", "paths": [], "set": True, "stations": []}),
    # theta and paths optional; members it does not know ignored; the order kept.
    ({"mapId": "plant 2", "version": 7,
      "stations": [{"name": "LM2", "x": 1.5, "y": -2, "theta": 3.14, "label": {"a": [1, {}]}},
                   {"name": "A.b_c-1", "x": 0, "y": 0, "theta": None},
                   {"name": "LM1", "x": 1e3, "y": 2}],
      "paths": [{"from": "LM2", "to": "LM1"}, {"from": "LM1", "to": "LM2", "cost": 1}]},
     {"mapId": "plant 2", "set": True,
      "stations": [station("LM2", 1.5, -2, 3.14), station("A.b_c-1", 0, 0),
                   station("LM1", 1000, 2)],
      "paths": [{"from": "LM2", "to": "LM1"}, {"from": "LM1", "to": "LM2"}]}),
    ({"mapId": "", "stations": [{"name": "a", "x": -0.0, "y": 1e-9}], "paths": None},
     {"mapId": "", "paths": [], "set": True, "stations": [station("a", -0.0, 1e-9)]}),
]


@pytest.mark.parametrize("body, expected", GOOD, ids=["empty", "full", "null paths"])
def test_a_map_put_is_given_back(service, body, expected):
    assert put(service, body) == (200, expected)
    assert get(service) == (200, expected)


@pytest.mark.parametrize("end", [stop_service, kill_service], ids=["SIGTERM", "kill -9"])
def test_a_map_at_its_bounds_is_kept_across_a_restart(tmp_path, standin_bin, end):
    service = start_service(tmp_path, [standin_bin, "/usr/bin", "/bin"])
    body = {"mapId": "big", "stations": many(MAX_STATIONS, "stations"),
            "paths": many(MAX_PATHS, "paths")}
    status, kept = put(service, body)
    assert status == 200
    assert (len(kept["stations"]), len(kept["paths"])) == (MAX_STATIONS, MAX_PATHS)
    # Committed before the reply: a crash right after it keeps it too.
    end(service)
    service = start_service(tmp_path, [standin_bin, "/usr/bin", "/bin"])
    try:
        assert get(service) == (200, kept)
        assert service.request("/api/map", method="DELETE").json() == EMPTY
        assert get(service) == (200, EMPTY)
    finally:
        stop_service(service)


def test_a_full_disk_fails_a_put_and_changes_nothing(tmp_path, standin_bin, small_state_dir):
    service = start_service(tmp_path, [standin_bin, "/usr/bin", "/bin"],
                            flags=["--state-dir", str(small_state_dir)])
    try:
        status, before = put(service, {"mapId": "small", "stations": [A]})
        assert status == 200
        filler = fill_disk(small_state_dir)
        try:
            status, error = put(service, {"mapId": "big", "stations": many(MAX_STATIONS,
                                                                           "stations")})
            assert (status, error["code"]) == (500, 500)
            assert error["message"].startswith("save the map in ") and "full" in error["message"]
            assert get(service) == (200, before)
        finally:
            filler.unlink()
        assert put(service, {"mapId": "after", "stations": []})[0] == 200
    finally:
        stop_service(service)


def body(stations=None, paths=None, **top):
    """A map body with stations A and B unless others are given."""
    document = {"mapId": "m", "stations": stations if stations is not None else [
        {"name": "A", "x": 0, "y": 0}, {"name": "B", "x": 1, "y": 1}], **top}
    if paths is not None:
        document["paths"] = paths
    return json.dumps(document)


A = {"name": "A", "x": 0, "y": 0}
BAD = [
    ("not JSON", "not json", "the map is not JSON: "),
    ("trailing text", body() + " x", "the map is not JSON: "),
    ("array", "[]", "the map is not a JSON object"),
    ("no mapId", '{"stations": []}', "mapId: missing"),
    ("mapId a number", '{"mapId": 7, "stations": []}', "mapId: not a text"),
    ("mapId an object", '{"mapId": {}, "stations": []}', "mapId: not a text"),
    ("mapId too long", json.dumps({"mapId": "m" * 257, "stations": []}),
     "mapId: longer than 256 bytes"),
    ("no stations", '{"mapId": "m"}', "stations: missing"),
    ("stations an object", '{"mapId": "m", "stations": {}}', "stations: not an array"),
    ("station a number", body([A, 1]), "stations[1]: not an object"),
    ("no name", body([{"x": 0, "y": 0}]), "stations[0].name: missing"),
    ("name a number", body([{"name": 1, "x": 0, "y": 0}]), "stations[0].name: not a text"),
    ("name with a blank", body([A, {"name": "L M", "x": 0, "y": 0}]),
     "stations[1].name: not a valid name ("),
    ("name with dots", body([{"name": "a..b", "x": 0, "y": 0}]),
     "stations[0].name: not a valid name ("),
    ("name too long", body([{"name": "n" * 65, "x": 0, "y": 0}]),
     "stations[0].name: not a valid name ("),
    ("name twice", body([A, {"name": "B", "x": 0, "y": 0}, dict(A, x=2)]),
     "stations[2].name: A is also the name of stations[0]"),
    ("x a text", body([{"name": "A", "x": "1", "y": 0}]), "stations[0].x: not a finite number"),
    ("y an array", body([{"name": "A", "x": 1, "y": [0]}]), "stations[0].y: not a finite number"),
    ("no y", body([{"name": "A", "x": 1}]), "stations[0].y: missing"),
    ("x too large", body().replace('"x": 1', '"x": 1e999'), "the map is not JSON: "),
    ("theta a text", body([dict(A, theta="north")]), "stations[0].theta: not a finite number"),
    ("paths an object", body(paths={}), "paths: not an array"),
    ("path a text", body(paths=["A-B"]), "paths[0]: not an object"),
    ("path without to", body(paths=[{"from": "A"}]), "paths[0].to: missing"),
    ("path from a number", body(paths=[{"from": 1, "to": "A"}]), "paths[0].from: not a text"),
    ("path to no station", body(paths=[{"from": "A", "to": "B"}, {"from": "A", "to": "Z"}]),
     "paths[1].to: names no station of the map"),
    ("too many stations", body(many(MAX_STATIONS + 1, "stations")), "stations: more than 10000"),
    ("too many paths", body(many(10, "stations"), many(MAX_PATHS + 1, "paths")),
     "paths: more than 50000"),
    ("too deep", body()[:-1] + ', "x": ' + "[" * 2000 + "]" * 2000 + "}",
     "nested deeper than 1000 levels"),
]


@pytest.mark.parametrize("text, message", [case[1:] for case in BAD],
                         ids=[case[0] for case in BAD])
def test_a_bad_map_is_refused_saying_what_and_where_and_nothing_changes(service, text, message):
    kept = {"mapId": "before", "stations": [{"name": "K", "x": 1, "y": 2, "theta": 0.5}]}
    status, before = put(service, kept)
    assert status == 200
    status, error = put(service, text)
    assert (status, error["code"], error["status"]) == (400, 400, "error")
    assert error["message"].startswith(message), error["message"]
    assert get(service) == (200, before)


def vm_peak_kib(service):
    with open(f"/proc/{service.process.pid}/status") as status:
        return int(re.search(r"VmHWM:\s+(\d+) kB", status.read()).group(1))


@pytest.mark.skipif(built_with("ENABLE_SANITIZERS") or built_with("ENABLE_TSAN"),
                    reason="a sanitizer's shadow memory is most of the service's peak")
def test_a_large_body_is_read_without_building_what_it_does_not_keep(service):
    # 60 MiB of numbers in a member no map has: built as values, about a gigabyte.
    before = vm_peak_kib(service)
    filler = "0," * (30 << 20)
    status, kept = put(service, '{"mapId": "m", "ignored": [' + filler + '0], "stations": []}')
    assert status == 200 and kept["stations"] == []
    assert vm_peak_kib(service) - before < 300 << 10


def test_a_body_beyond_the_apis_limit_is_refused_before_it_is_read(service):
    status, before = put(service, {"mapId": "before", "stations": []})
    assert status == 200
    with socket.create_connection(service.address, timeout=5) as connection:
        connection.sendall(b"PUT /api/map HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n{"
                           % ((64 << 20) + 1))
        connection.shutdown(socket.SHUT_WR)
        received = b""
        while chunk := connection.recv(65536):
            received += chunk
    assert received.startswith(b"HTTP/1.1 413 Payload Too Large\r\n")
    assert get(service) == (200, before)


def test_a_trail_of_an_unknown_or_malformed_task(service, task_file):
    service.start(task_file)
    task = service.request("/api/tasks?limit=1", method="GET").json()["tasks"][0]["id"]
    ended_record(service, task)
    # No robot watched: a task without a trail.
    assert get(service, f"/api/tasks/{task}/trail") == (200, {"points": []})
    status, error = get(service, f"/api/tasks/{task + 1}/trail")
    assert (status, error["message"]) == (404, f"no task {task + 1}")
    assert get(service, "/api/tasks/x/trail")[0] == 400


# -- With the robot watched ------------------------------------------------------------------


@pytest.fixture
def watching(tmp_path, standin_bin, controller):
    """The service watching the simulator's robot every WATCH_MS, and that robot."""
    running = start_service(tmp_path, [standin_bin, "/usr/bin", "/bin"], flags=[
        "--state-dir", str(tmp_path / "state"), "--watch-robot", "--watch-interval",
        str(WATCH_MS), "--keep-tasks", "1"])
    running.play()
    yield running, controller.robot
    stop_service(running)


def place(service, robot, x, y, angle, station=""):
    """Puts the robot at (x, y, angle), standing at station, and waits until the service saw it."""
    with robot._lock:
        robot.x, robot.y, robot.angle, robot.current_station = x, y, angle, station
    wait_for(lambda: get(service, "/api/robot")[1]["pose"] | {"mapId": None} ==
             {"x": x, "y": y, "theta": angle, "mapId": None}, what=f"the robot at {x}, {y}")


def test_stations_are_learned_where_the_robot_stands_until_a_map_is_put(watching):
    service, robot = watching
    place(service, robot, 1.25, -2.5, 0.5, "LM1")
    place(service, robot, 4.0, 1.0, -1.0, "LM2")
    place(service, robot, 5.0, 5.0, 0.0)  # at no station: nothing learned
    learned = {"mapId": "default", "paths": [], "set": False,
               "stations": [station("LM1", 1.25, -2.5, 0.5, True),
                            station("LM2", 4.0, 1.0, -1.0, True)]}
    wait_for(lambda: get(service) == (200, learned), what="LM1 and LM2 learned")
    # Moved: the station follows.
    place(service, robot, 1.5, -2.5, 0.5, "LM1")
    learned["stations"][0]["x"] = 1.5
    wait_for(lambda: get(service) == (200, learned), what="LM1 moved")

    status, put_map = put(service, {"mapId": "plant", "stations": [A]})
    assert status == 200
    assert put_map == {"mapId": "plant", "paths": [], "set": True, "stations": [station("A", 0, 0)]}
    place(service, robot, 9.0, 9.0, 0.0, "LM3")
    place(service, robot, 9.5, 9.0, 0.0, "LM1")
    assert get(service) == (200, put_map)

    # Deleted: the map grows again from where the robot stands.
    assert service.request("/api/map", method="DELETE").json() == EMPTY
    wait_for(lambda: get(service)[1]["stations"] == [station("LM1", 9.5, 9.0, 0.0, True)],
             what="LM1 learned again")


def test_the_running_tasks_poses_are_its_trail_in_order(watching, task_file):
    service, robot = watching
    place(service, robot, 0.0, 0.0, 0.0)
    service.start(task_file, ["out", '{"blockNavigation":"0","status":1}'], ["wait", "go"])
    task = service.request("/api/tasks/current", method="GET").json()["id"]
    # Where it stands when the task starts is the first point, readable while the task runs.
    wait_for(lambda: get(service, f"/api/tasks/{task}/trail")[1]["points"], what="a first point")
    # Angles as the simulator rounds them; 1.604 is 1.9 degrees past 1.5708.
    moves = [(1.0, 0.0, 0.0, True), (1.0, 0.04, 0.0, False), (1.0, 1.0, 1.5708, True),
             (1.0, 1.0, 1.604, False), (-3.0, 2.5, -3.1, True)]
    for x, y, angle, _ in moves:
        place(service, robot, x, y, angle)
    service.release("go")
    record = ended_record(service, task)
    points = get(service, f"/api/tasks/{task}/trail")[1]["points"]
    assert [(p["x"], p["y"], p["theta"]) for p in points] == [(0.0, 0.0, 0.0)] + [
        (x, y, angle) for x, y, angle, kept in moves if kept]
    times = [p["time"] for p in points]
    assert all(TIME.match(t) for t in times) and times == sorted(times)
    assert record["startedAt"] <= times[0] and times[-1] <= record["endedAt"]

    # After the task nothing more is kept; the next task (the one kept with --keep-tasks 1)
    # takes its predecessor's trail away with its record.
    place(service, robot, 7.0, 7.0, 0.0)
    assert get(service, f"/api/tasks/{task}/trail")[1]["points"] == points
    next_task = submit_document(service, {"rootBlock": {}}, validate=False)
    ended_record(service, next_task)
    wait_for(lambda: get(service, f"/api/tasks/{task}/trail")[0] == 404,
             what=f"task {task} to be deleted")
