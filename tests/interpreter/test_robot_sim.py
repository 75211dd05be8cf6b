"""The robot simulator (tools/robot-sim): its navigation tasks, motion, battery, map, faults,
state, replies and command line.

Talks to it with the interpreter's own client, zel_rpc.
"""
import json
import logging
import math
import pathlib
import random
import signal
import socket
import subprocess
import sys

import pytest

import robot_sim

SIM = pathlib.Path(__file__).resolve().parents[2] / "tools" / "robot-sim"
DEMO_MAP = SIM / "demo-map.json"


class Clock:
    """A clock that moves only when told to."""

    def __init__(self):
        self.now = 1000.0

    def __call__(self):
        return self.now


@pytest.fixture
def sim(robot_sim):
    """The simulator on a stopped clock, its robot at the origin facing along x."""
    robot_sim.robot.clock = Clock()
    robot_sim.robot.x = robot_sim.robot.y = robot_sim.robot.angle = 0.0
    return robot_sim


@pytest.fixture
def ask(zel_rpc, robot_sim):
    """Send one request to the simulator; the port follows from the code."""
    def ask(code, body=None):
        port = {1100: 19204, 2035: 19205}.get(code, 19206)
        return zel_rpc.ZEL_RPC_Request(ip_addr=robot_sim.host, port=port, rpc_code=code,
                                       body=body).get_response()
    return ask


def state(ask):
    return ask(1100)


def task_status(ask):
    return state(ask)["navigation"]["taskStatus"]


def test_navigation_clock_stops_while_suspended(sim, ask):
    # Expect: running 2 s, suspended for 100 s, running again until 3 s of running time: done.
    clock = sim.robot.clock
    ask(3051, {"id": "LM2"})
    clock.now += 2.0
    assert task_status(ask) == 2
    ask(3001)
    clock.now += 100.0
    assert task_status(ask) == 3
    ask(3002)
    clock.now += 0.9
    assert task_status(ask) == 2
    clock.now += 0.2
    after = state(ask)
    assert after["navigation"]["taskStatus"] == 4
    assert (after["current_station"], after["last_station"]) == ("LM2", "LM1")


@pytest.mark.parametrize("requests, seconds, before, after, expected", [
    # navigation to the failing station: failed, and the robot did not get there
    ([(3051, {"id": "LM9"})], 3.0, 2, 5, {"current_station": "LM1"}),
    ([(3051, {"id": "LM2"}), (3003, None)], 3.0, 6, 6, {"current_station": "LM1"}),
    ([(3051, {"id": "LM2"}), (3001, None), (3003, None)], 3.0, 6, 6, {"current_station": "LM1"}),
    # a new task ends the one before
    ([(3051, {"id": "LM2"}), (3051, {"id": "LM3"})], 3.0, 2, 4, {"current_station": "LM3"}),
    # backwards along x
    ([(3055, {"dist": 1.5, "vx": -0.5, "vy": 0.0, "mode": 0})], 3.0, 2, 4, {"x": -1.5, "y": 0.0}),
    ([(3056, {"angle": 1.5, "vw": 0.5})], 3.0, 2, 4, {"angle": 1.5, "current_station": "LM1"}),
    ([(3051, {"freeGo": {"x": 1.0, "y": 2.0, "theta": 0.5}})], 3.0, 2, 4,
     {"x": 1.0, "y": 2.0, "angle": 0.5, "current_station": "", "last_station": "LM1"}),
    ([(3051, {"id": "SELF_POSITION", "switchMap": {"map": "m2", "switchPoint": "LM5"}})], 3.0,
     2, 4, {"current_map": "m2", "current_station": "LM5"}),
    ([(3051, {"id": "SELF_POSITION", "switchMap": {"map": "m3", "x": 1.0, "y": -2.0,
                                                    "angle": 3.0}})], 3.0,
     2, 4, {"current_map": "m3", "x": 1.0, "y": -2.0, "angle": 3.0, "current_station": ""}),
    ([(3051, {"id": "LM4", "binTask": "load"})], 3.0, 2, 4, {"current_station": "LM4"}),
    # waiting for inputs that are already there ends at once
    ([(3051, {"id": "SELF_POSITION", "waitDI": {"DI-000": True, "DI-001": False,
                                                "timeout": 2}})], 0.0, 4, 4, {}),
    # ... for inputs that never come, fails at the timeout
    ([(3051, {"id": "SELF_POSITION", "waitDI": {"DI-001": True, "timeout": 2}})], 2.0, 2, 5, {}),
    # audio starts no task
    ([(3051, {"id": "SELF_POSITION", "sound": {"name": "a.wav", "loop": True}})], 3.0, 0, 0,
     {"audio": {"name": "a.wav", "loop": True, "playing": True}}),
])
def test_navigation_task(sim, ask, requests, seconds, before, after, expected):
    # Expect: taskStatus `before` just before `seconds` of running time, `after` at it.
    sim.robot.fail_station = "LM9"
    for code, body in requests:
        assert ask(code, body) == {"ret_code": 0}
    sim.robot.clock.now += seconds - 0.01
    assert task_status(ask) == before
    sim.robot.clock.now += 0.01
    final = state(ask)
    assert final["navigation"]["taskStatus"] == after
    assert {key: final[key] for key in expected} == expected


def test_wait_for_inputs_ends_when_they_arrive(sim, ask):
    ask(3051, {"id": "SELF_POSITION", "waitDI": {"DI-000": True, "DI-001": True, "timeout": 0}})
    sim.robot.clock.now += 3600
    assert task_status(ask) == 2
    sim.robot.inputs["DI-001"] = True
    assert task_status(ask) == 4


def test_digital_outputs(sim, ask):
    ask(2035, [{"key": 3, "status": True}])
    ask(2035, [{"key": "DO-7", "status": False}, {"key": 3, "status": False}])
    assert state(ask)["DO"] == [{"id": 3, "status": False}, {"id": "DO-7", "status": False}]


@pytest.mark.parametrize("code, body, ret_code", [
    (2035, {"key": 1, "status": True}, 40002),    # not an array
    (2035, [{"status": True}], 40002),
    (3051, {"id": ""}, 40002),
    (3051, None, 40002),
    (3055, {"dist": "1", "vx": 0.1, "vy": 0}, 40002),
    (3056, {"angle": 1.0}, 40002),
    (3056, {"angle": math.nan, "vw": 1.0}, 40002),
    (3056, {"angle": 10 ** 400, "vw": 1.0}, 40002),  # no float
    (3051, {"id": "SELF_POSITION", "switchMap": {"map": "m3", "x": 1.0}}, 40002),
    (3051, {"id": "SELF_POSITION", "waitDI": [True]}, 40002),
    (3066, None, 40001),                           # unknown request
])
def test_refused_requests(sim, ask, code, body, ret_code):
    reply = ask(code, body)
    assert reply["ret_code"] == ret_code and reply["err_msg"]
    assert task_status(ask) == 0


def test_request_on_the_wrong_port(zel_rpc, sim):
    reply = zel_rpc.ZEL_RPC_Request(ip_addr=sim.host, port=19206, rpc_code=1100).get_response()
    assert reply == {"ret_code": 40001, "err_msg": "request 1100 is not served on port 19206"}


def test_scripted_status_comes_first(sim, ask):
    sim.robot.scripted_status.extend([2, 5])
    assert [task_status(ask) for _ in range(3)] == [2, 5, 0]


def test_reply_frames_and_records(zel_rpc, sim, caplog):
    caplog.set_level(logging.INFO, logger="robot-sim")
    request = bytes.fromhex("5a 02 00 07 00 00 00 0d 0b eb 00 00 00 0d 00 02") + b'{"id": "LM2"}'
    reply = zel_rpc.netcat(host=sim.host, tcp_port=19206, input=request)
    text = b'{"ret_code": 0}'
    # skip count 0, the code and sequence number echoed
    assert reply == bytes.fromhex("5a 02 00 07 00 00 00 0f 0b eb 00 00 00 00 00 00") + text
    (got,) = sim.requests
    assert (got.port, got.conn, got.raw, got.code, got.body) == (19206, 1, request, 3051,
                                                                 {"id": "LM2"})
    assert [r.getMessage() for r in caplog.records if r.name == "robot-sim"] == [
        f'{sim.host}:19206 #1 3051 {{"id": "LM2"}} -> {{"ret_code": 0}}']


@pytest.mark.parametrize("port, raw", [
    (19206, bytes.fromhex("5a 02 00 07 00 00 00 0d 0b eb 00 00 00 0d 00 02") + b'{"id": "LM2"}'),
    (19206, bytes.fromhex("5a 02 00 09 00 00 00 00 04 4c 00 00 00 00 00 02")),  # wrong port
    # length fields that differ; a body that is no JSON
    (19205, bytes.fromhex("5a 02 00 00 00 00 00 02 07 f3 00 00 00 05 00 02") + b"[1"),
    (19205, bytes.fromhex("5a 02 00 00 00 00 00 02 07 f3 00 00 00 02 00 02") + b"{]"),
])
def test_a_frame_answered_without_a_socket_is_the_frame_a_connection_gets(zel_rpc, sim, port,
                                                                          raw):
    # A twin of the served robot, on the same clock: same state, same reply bytes.
    twin = robot_sim.Robot(clock=sim.robot.clock, nav_seconds=sim.robot.nav_seconds)
    twin.x = twin.y = twin.angle = 0.0
    assert (robot_sim.answer_frame(twin, port, raw)
            == zel_rpc.netcat(host=sim.host, tcp_port=port, input=raw))


def test_a_frame_for_a_port_the_simulator_does_not_serve_is_refused():
    with pytest.raises(ConnectionRefusedError, match="port 80"):
        robot_sim.answer_frame(robot_sim.Robot(), 80, bytes(16))


def test_a_simulator_left_running_keeps_its_newest_records_and_logs_status_quietly(
        zel_rpc, sim, caplog, monkeypatch):
    # A watching service asks for the status twice a second, for as long as it runs.
    monkeypatch.setattr(robot_sim, "RECORDED", 4)
    caplog.set_level(logging.INFO, logger="robot-sim")
    status = bytes.fromhex("5a 02 00 00 00 00 00 00 04 4c 00 00 00 00 00 02")
    for _ in range(5):
        zel_rpc.netcat(host=sim.host, tcp_port=19204, input=status)
    assert [request.conn for request in sim.requests] == [3, 4, 5]
    assert [conn.number for conn in sim.connections] == [3, 4, 5]
    assert [r.getMessage() for r in caplog.records if r.name == "robot-sim"] == []


@pytest.mark.parametrize("header, reply", [
    # the two length fields differ
    ("5a 02 00 00 00 00 00 02 0b b9 00 00 00 03 00 02",
     {"ret_code": 40000, "err_msg": "length fields differ: 2 and 3"}),
    ("5a 02 00 00 00 00 00 02 0b b9 00 00 00 02 00 02", None),
])
def test_malformed_request_body(zel_rpc, sim, header, reply):
    got = zel_rpc.netcat(host=sim.host, tcp_port=19206, input=bytes.fromhex(header) + b"{]")
    if reply is None:
        assert json.loads(got[16:])["err_msg"].startswith("body is not ASCII JSON")
    else:
        assert json.loads(got[16:]) == reply


def test_no_frame_closes_the_connection(zel_rpc, sim):
    with pytest.raises(ConnectionError):  # closed, or reset as the client's bytes are unread
        zel_rpc.netcat(host=sim.host, tcp_port=19204, input=b"GET / HTTP/1.0\r\n\r\n")
    assert sim.requests == []


# -- motion, the battery, the map, what holds the robot -----------------------------------------

QUARTER = math.pi / 2
# Stations of the driving robot's map, which starts at the origin facing along x.
STATIONS = {"A": (4.0, 0.0, None), "B": (0.0, 3.0, None), "C": (3.0, 4.0, QUARTER),
            "F": (2.0, 0.0, None)}  # F: the failing station
MOTION = ("x", "y", "angle", "vx", "vy", "w")


@pytest.fixture
def driving(sim):
    """The simulator on its stopped clock, its tasks driving at 1 m/s and turning at 1 rad/s."""
    sim.robot.nav_seconds = None
    sim.robot.stations = dict(STATIONS)
    return sim


def motion(ask):
    """(x, y, angle, vx, vy, w) and taskStatus, as the status reply gives them."""
    reply = state(ask)
    return tuple(reply[key] for key in MOTION), reply["navigation"]["taskStatus"]


def at(clock, seconds):
    """Sets the clock to `seconds` after the fixture's start."""
    clock.now = 1000.0 + seconds


@pytest.mark.parametrize("nav_seconds, code, body, timeline", [
    # straight ahead to A: 4 m take 4 s
    (None, 3051, {"id": "A"}, [(2.0, (2.0, 0, 0, 1.0, 0, 0), 2), (3.99, (3.99, 0, 0, 1.0, 0, 0), 2),
                               (4.0, (4.0, 0, 0, 0, 0, 0), 4), (9.0, (4.0, 0, 0, 0, 0, 0), 4)]),
    # B on the left: a quarter turn first (pi/2 s), then 3 m
    (None, 3051, {"id": "B"}, [(1.0, (0, 0, 1.0, 0, 0, 1.0), 2),
                               (QUARTER + 1.5, (0, 1.5, QUARTER, 1.0, 0, 0), 2),
                               (QUARTER + 3.001, (0, 3.0, QUARTER, 0, 0, 0), 4)]),
    # C has a theta: toward it, 5 m, then turning to face its theta
    (None, 3051, {"id": "C"}, [(0.5, (0, 0, 0.5, 0, 0, 1.0), 2),
                               (math.atan2(4, 3) + 2.5, (1.5, 2.0, math.atan2(4, 3), 1.0, 0, 0), 2),
                               (math.atan2(4, 3) + 5.5, (3.0, 4.0, math.atan2(4, 3) + 0.5, 0, 0, 1.0), 2),
                               (5.001 + QUARTER, (3.0, 4.0, QUARTER, 0, 0, 0), 4)]),
    # free navigation: clockwise toward it, 2 m, back to theta 0
    (None, 3051, {"freeGo": {"x": 0.0, "y": -2.0, "theta": 0.0}},
     [(1.0, (0, 0, -1.0, 0, 0, -1.0), 2), (QUARTER + 1.0, (0, -1.0, -QUARTER, 1.0, 0, 0), 2),
      (QUARTER + 3.0, (0, -2.0, 1.0 - QUARTER, 0, 0, 1.0), 2), (math.pi + 2.001, (0, -2.0, 0, 0, 0, 0), 4)]),
    # to the failing station: standing, failed after the time the drive needs
    (None, 3051, {"id": "F"}, [(1.0, (0, 0, 0, 0, 0, 0), 2), (2.0, (0, 0, 0, 0, 0, 0), 5)]),
    # a fixed time: the same line, in proportion
    (2.0, 3051, {"id": "A"}, [(1.0, (2.0, 0, 0, 2.0, 0, 0), 2), (2.0, (4.0, 0, 0, 0, 0, 0), 4)]),
    # translation sideways at the request's speed; backwards; at the robot's speed when it gives none
    (None, 3055, {"dist": 1.0, "vx": 0.0, "vy": 0.5}, [(1.0, (0, 0.5, 0, 0, 0.5, 0), 2),
                                                       (2.0, (0, 1.0, 0, 0, 0, 0), 4)]),
    (None, 3055, {"dist": -1.0, "vx": 0.25, "vy": 0.0}, [(2.0, (-0.5, 0, 0, -0.25, 0, 0), 2),
                                                         (4.0, (-1.0, 0, 0, 0, 0, 0), 4)]),
    (None, 3055, {"dist": 2.0, "vx": 0.0, "vy": 0.0}, [(1.0, (1.0, 0, 0, 1.0, 0, 0), 2),
                                                       (2.0, (2.0, 0, 0, 0, 0, 0), 4)]),
    # rotation clockwise at the request's rate; past a half turn; at the robot's rate
    (None, 3056, {"angle": -QUARTER, "vw": 0.5}, [(1.0, (0, 0, -0.5, 0, 0, -0.5), 2),
                                                  (math.pi + 0.001, (0, 0, -QUARTER, 0, 0, 0), 4)]),
    (None, 3056, {"angle": 5 * QUARTER, "vw": 0.0}, [(4.0, (0, 0, 4.0 - 2 * math.pi, 0, 0, 1.0), 2),
                                                     (5 * QUARTER + 0.001, (0, 0, QUARTER, 0, 0, 0), 4)]),
])
def test_motion(driving, ask, nav_seconds, code, body, timeline):
    # Expect: at each time after the request, the pose and velocity and taskStatus given (the
    # end a millisecond after an irrational sum of legs, beyond its rounding).
    driving.robot.nav_seconds, driving.robot.fail_station = nav_seconds, "F"
    assert ask(code, body) == {"ret_code": 0}
    for seconds, expected, status in timeline:
        at(driving.robot.clock, seconds)
        assert motion(ask) == (pytest.approx(expected, abs=2e-3), status), f"at {seconds} s"


def test_arriving_and_leaving_stations(driving, ask):
    # Expect: the station it stands at until it moves away, the one it arrived at after
    ask(3056, {"angle": QUARTER, "vw": 1.0})
    at(driving.robot.clock, 1.0)
    assert (state(ask)["current_station"], state(ask)["last_station"]) == ("LM1", "")
    at(driving.robot.clock, QUARTER)
    ask(3051, {"id": "B"})
    at(driving.robot.clock, QUARTER + 1.0)
    assert (state(ask)["current_station"], state(ask)["last_station"]) == ("", "LM1")
    at(driving.robot.clock, QUARTER + 3.0)
    assert (state(ask)["current_station"], state(ask)["last_station"]) == ("B", "LM1")


def _press(attribute):
    def press(sim, _ask, value):
        setattr(sim.robot, attribute, value)
    return press


def _suspend(_sim, ask, value):
    ask(3001 if value else 3002)


@pytest.mark.parametrize("hold, held_status, flag", [
    (_suspend, 3, None),
    (_press("emergency"), 2, "emergency"),
    (_press("blocked"), 2, "blocked"),
])
def test_a_held_robot_stands_still_and_drives_on_when_let_go(driving, ask, hold, held_status,
                                                             flag):
    # Expect: 1 m driven, then nothing for 100 s, then on to A, 4 m at 4 s of driving time
    clock = driving.robot.clock
    ask(3051, {"id": "A"})
    at(clock, 1.0)
    hold(driving, ask, True)
    at(clock, 101.0)
    held = state(ask)
    assert motion(ask) == ((1.0, 0, 0, 0, 0, 0), held_status)
    assert (held["emergency"], held["blocked"]) == (flag == "emergency", flag == "blocked")
    hold(driving, ask, False)
    at(clock, 102.0)
    assert motion(ask) == ((2.0, 0, 0, 1.0, 0, 0), 2)
    at(clock, 104.0)
    assert motion(ask) == ((4.0, 0, 0, 0, 0, 0), 4)


def test_cancel_stops_the_robot_where_it_is(driving, ask):
    ask(3051, {"id": "A"})
    at(driving.robot.clock, 1.5)
    ask(3003)
    at(driving.robot.clock, 10.0)
    assert motion(ask) == ((1.5, 0, 0, 0, 0, 0), 6)
    assert (state(ask)["current_station"], state(ask)["last_station"]) == ("", "LM1")


DRAIN_S, DRAIN_M, CHARGE_S = (robot_sim.DRAIN_PER_TASK_SECOND, robot_sim.DRAIN_PER_METRE,
                              robot_sim.CHARGE_PER_SECOND)


@pytest.mark.parametrize("charger, level, request_, seconds, expected, charging", [
    # standing idle: the level holds (a robot left alone reports the same status)
    (None, 0.5, None, 1000.0, 0.5, False),
    # 4 m to A in 4 s of work, then standing 6 s
    (None, 0.5, (3051, {"id": "A"}), 10.0, 0.5 - 4 * DRAIN_S - 4 * DRAIN_M, False),
    # a task that does not move: its time
    (None, 0.5, (3051, {"id": "SELF_POSITION", "waitDI": {"DI-001": True}}), 10.0,
     0.5 - 10 * DRAIN_S, False),
    # standing at the charger, and at a charger elsewhere
    ("LM1", 0.5, None, 100.0, 0.5 + 100 * CHARGE_S, True),
    ("B", 0.5, None, 100.0, 0.5, False),
    # to the charger: charging from the moment it arrives
    ("A", 0.5, (3051, {"id": "A"}), 10.0, 0.5 - 4 * DRAIN_S - 4 * DRAIN_M + 6 * CHARGE_S, True),
    # not while it turns in place there
    ("LM1", 0.5, (3056, {"angle": 3.0, "vw": 1.0}), 2.0, 0.5 - 2 * DRAIN_S, False),
    # never above full, never below empty
    ("LM1", 0.99, None, 3600.0, 1.0, True),
    (None, 0.001, (3051, {"id": "A"}), 4.0, 0.0, False),
])
def test_battery(driving, ask, charger, level, request_, seconds, expected, charging):
    driving.robot.charger, driving.robot.battery_level = charger, level
    if request_:
        ask(*request_)
    at(driving.robot.clock, seconds)
    reply = state(ask)
    assert (reply["battery_level"], reply["charging"]) == (pytest.approx(expected, abs=1e-5),
                                                           charging)


def test_a_robot_left_alone_reports_the_same_status(driving, ask):
    # Expect: once its task has ended, nothing in its status changes as time goes by
    ask(3051, {"id": "A"})
    at(driving.robot.clock, 5.0)
    before = state(ask)
    at(driving.robot.clock, 500.0)
    assert state(ask) == before


MAP = {"mapId": "hall", "stations": [{"name": "D1", "x": 1.5, "y": -2.0, "theta": 1.0},
                                     {"name": "D2", "x": 3.0, "y": 0.5}],
       "paths": [{"from": "D1", "to": "D2"}]}


def status_of(robot):
    return robot.answer(robot_sim.STATUS, 19204, robot_sim.ROBOT_STATUS, None)


@pytest.mark.parametrize("start, requests, expected", [
    # at the start station of the map, facing its theta; or of made-up LM1 without --start
    ("D1", [], {"x": 1.5, "y": -2.0, "angle": 1.0, "current_station": "D1"}),
    ("D2", [], {"x": 3.0, "y": 0.5, "angle": 0.0, "current_station": "D2"}),
    # a navigation to a station on the map ends there, one off the map at its made-up position
    ("D2", [(3051, {"id": "D1"})], {"x": 1.5, "y": -2.0, "angle": 1.0, "current_station": "D1"}),
    ("D2", [(3051, {"id": "LM7"})], dict(zip(("x", "y"), robot_sim._station_position("LM7")),
                                         current_station="LM7")),
    # a map switch to a station of the map
    ("D2", [(3051, {"id": "SELF_POSITION", "switchMap": {"map": "m2", "switchPoint": "D1"}})],
     {"x": 1.5, "y": -2.0, "angle": 1.0, "current_station": "D1", "current_map": "m2"}),
])
def test_map_places_the_stations(start, requests, expected):
    clock = Clock()
    robot = robot_sim.Robot(robot_map=robot_sim.read_map(json.dumps(MAP)), start=start,
                            nav_seconds=0.0, clock=clock)
    assert status_of(robot)["current_map"] == "hall"
    for code, body in requests:
        assert robot.answer(robot_sim.TASK, 19206, code, body) == {"ret_code": 0}
    reply = status_of(robot)
    assert {key: reply[key] for key in expected} == pytest.approx(expected, abs=2e-3)


def test_without_a_map_the_robot_starts_at_made_up_lm1():
    reply = status_of(robot_sim.Robot())
    assert ((reply["x"], reply["y"]), reply["current_station"], reply["current_map"]) == (
        robot_sim._station_position("LM1"), "LM1", "default")


def _map(**members):
    return json.dumps({**MAP, **members})


def _station(**members):
    return _map(stations=[{"name": "D1", "x": 1.0, "y": 2.0, **members}])


@pytest.mark.parametrize("text, error", [
    ("{", "not JSON: "),
    ("[" * 100_000 + "]" * 100_000, "not JSON: nested too deep"),
    ("[]", "not a JSON object"),
    ('{"mapId": "m"}', "'stations' must be an array"),
    (_map(stations={"D1": {}}), "'stations' must be an array"),
    (_map(mapId=7), "'mapId' must be text"),
    (_map(stations=["D1"]), "stations[0] must be an object"),
    (_map(stations=[{"x": 1, "y": 2}]), "stations[0]: 'name' must be 1 to 64 letters"),
    (_station(name=""), "stations[0]: 'name' must be"),
    (_station(name="a..b"), "stations[0]: 'name' must be"),
    (_station(name="-a"), "stations[0]: 'name' must be"),
    (_station(name="x" * 65), "stations[0]: 'name' must be"),
    (_station(name="a/b"), "stations[0]: 'name' must be"),
    (_map(stations=[MAP["stations"][0], MAP["stations"][0]]),
     "stations[1]: station 'D1' is on the map twice"),
    (_station(x="1"), "stations[0]: 'x' must be a finite number"),
    (_station(x=True), "stations[0]: 'x' must be a finite number"),
    (_station(y=None), "stations[0]: 'y' must be a finite number"),
    (_station(x=math.nan), "stations[0]: 'x' must be a finite number"),
    (_station(x=math.inf), "stations[0]: 'x' must be a finite number"),
    (_station(x=10 ** 400), "stations[0]: 'x' must be a finite number"),
    (_station(theta="north"), "stations[0]: 'theta' must be a finite number or null"),
    (_map(stations=[{"name": f"S{i}", "x": 0, "y": 0} for i in range(10_001)]),
     "'stations' has 10001 entries, more than 10000"),
    (_map(paths={}), "'paths' must be an array"),
    (_map(paths=[{"from": "D1"}]), "paths[0] must be an object with 'from' and 'to'"),
    (_map(paths=[{"from": "D1", "to": "D2"}] * 50_001), "'paths' has 50001 entries"),
])
def test_bad_map(text, error):
    with pytest.raises(robot_sim.MapError) as refused:
        robot_sim.read_map(text)
    assert str(refused.value).startswith(error)


@pytest.mark.parametrize("text, expected", [
    ('{"stations": []}', robot_sim.RobotMap("default", {})),
    (_station(theta=None), robot_sim.RobotMap("hall", {"D1": (1.0, 2.0, None)})),
    (_map(mapId=None, paths=[]), robot_sim.RobotMap("default", {"D1": (1.5, -2.0, 1.0),
                                                                "D2": (3.0, 0.5, None)})),
])
def test_good_map(text, expected):
    assert robot_sim.read_map(text) == expected


@pytest.mark.parametrize("options, error", [
    ({"start": "LM1"}, "the start station 'LM1' is not on the map"),
    ({"charger": "CP9"}, "the charger station 'CP9' is not on the map"),
])
def test_stations_named_off_the_map(options, error):
    with pytest.raises(robot_sim.MapError, match=error):
        robot_sim.Robot(robot_map=robot_sim.read_map(json.dumps(MAP)), **{"start": "D1", **options})


def test_demo_map_paths_join_its_stations():
    demo = json.loads(DEMO_MAP.read_text())
    names = set(robot_sim.read_map(DEMO_MAP.read_text()).stations)
    assert {"LM1", "LM2", "CP1"} <= names
    assert {end for path in demo["paths"] for end in (path["from"], path["to"])} <= names


def test_errors_are_reported_as_set(sim, ask):
    errors = [{"code": 54001, "message": "laser lost", "level": "error"},
              {"code": 7, "message": "battery low", "level": "warning"}]
    sim.robot.errors = errors
    assert state(ask)["errors"] == errors


# What a watcher of the robot reads from the status reply, and its type.
READ_MEMBERS = {"x": float, "y": float, "angle": float, "current_map": str, "vx": float,
                "vy": float, "w": float, "battery_level": float, "charging": bool,
                "current_station": str, "last_station": str, "emergency": bool, "blocked": bool,
                "errors": list}


def test_status_reply_has_what_a_watcher_reads(driving, ask):
    ask(3051, {"id": "A"})
    at(driving.robot.clock, 1.0)
    reply = state(ask)
    assert {key: type(reply[key]) for key in READ_MEMBERS} == READ_MEMBERS
    assert (type(reply["navigation"]["taskStatus"]), reply["navigation"]["targetId"]) == (int, "A")


def test_a_silent_port_never_answers_while_the_others_do(sim, ask):
    sim.set_faults(silent_ports={19204})
    with socket.create_connection((sim.host, 19204), timeout=5) as sock:
        sock.sendall(robot_sim.frame(1100, b""))
        sock.settimeout(0.5)
        with pytest.raises(socket.timeout):
            sock.recv(1)
    assert ask(3051, {"id": "LM2"}) == {"ret_code": 0}
    assert [request.code for request in sim.requests] == [1100, 3051]


# -- the command line ----------------------------------------------------------------------------

def test_help():
    out = subprocess.run([sys.executable, str(SIM), "--help"],
                         capture_output=True, text=True, timeout=30)
    assert out.returncode == 0
    assert "--host" in out.stdout and "19204" in out.stdout


def start_program(*options):
    """tools/robot-sim as a program on a free 127.0.0.N: (process, host), once it listens."""
    for _ in range(20):
        host = f"127.0.0.{random.randint(2, 254)}"
        proc = subprocess.Popen([sys.executable, str(SIM), f"--host={host}", *options],
                                stderr=subprocess.PIPE, text=True)
        first = proc.stderr.readline()
        if "listening" in first:
            assert first.endswith(f"robot-sim listening on {host} ports 19204 19205 19206\n")
            return proc, host
        proc.wait(timeout=30)
        assert "Address already in use" in first + proc.stderr.read()
    pytest.fail("no free 127.0.0.N address for the robot simulator")


def stop_program(proc):
    proc.send_signal(signal.SIGTERM)
    assert proc.wait(timeout=30) == 0


def test_command_line_run(zel_rpc):
    proc, host = start_program("--nav-seconds=0.5")
    try:
        zel_rpc.ZEL_RPC_Request(ip_addr=host, port=19206, rpc_code=3051,
                                body={"id": "LM2"}).get_response()
        assert proc.stderr.readline().endswith(
            f'{host}:19206 #1 3051 {{"id": "LM2"}} -> {{"ret_code": 0}}\n')
    finally:
        stop_program(proc)


def test_command_line_robot(zel_rpc):
    # Expect: standing at CP1 of the demo map, charging, with what the options set
    proc, host = start_program(f"--map={DEMO_MAP}", "--start=CP1", "--charger=CP1",
                               "--battery=0.25", "--emergency", "--error=fatal:9:motor: hot",
                               "--silent-port=19205", "--verbose")
    try:
        reply = zel_rpc.ZEL_RPC_Request(ip_addr=host, port=19204, rpc_code=1100).get_response()
        with socket.create_connection((host, 19205), timeout=5) as sock:
            sock.sendall(robot_sim.frame(2035, b"[]"))
            assert f"{host}:19204 #1 1100 - -> " in proc.stderr.readline()  # with --verbose
            assert f"{host}:19205 #2 2035 [] -> (no answer) " in proc.stderr.readline()
    finally:
        stop_program(proc)
    cp1 = next(station for station in json.loads(DEMO_MAP.read_text())["stations"]
               if station["name"] == "CP1")
    assert {key: reply[key] for key in ("x", "y", "current_station", "current_map", "charging",
                                        "emergency", "blocked", "errors")} == {
        "x": cp1["x"], "y": cp1["y"], "current_station": "CP1", "current_map": "demo-warehouse",
        "charging": True, "emergency": True, "blocked": False,
        "errors": [{"code": 9, "message": "motor: hot", "level": "fatal"}]}
    assert 0.25 <= reply["battery_level"] < 0.26


@pytest.mark.parametrize("options, error", [
    (["--map=/nonexistent/map.json"], "--map /nonexistent/map.json: No such file or directory"),
    ([f"--map={DEMO_MAP}", "--start=NOWHERE"],
     f"--map {DEMO_MAP}: the start station 'NOWHERE' is not on the map"),
    (["--map={map}"], "--map {map}: stations[0]: 'y' must be a finite number"),
    (["--speed=0"], "argument --speed: invalid positive number value: '0'"),
    (["--battery=1.5"], "argument --battery: invalid level value: '1.5'"),
    (["--error=critical:1:x"], "argument --error: invalid error value: 'critical:1:x'"),
])
def test_command_line_refuses(tmp_path, options, error):
    bad = tmp_path / "map.json"
    bad.write_text('{"stations": [{"name": "A", "x": 1}]}')
    out = subprocess.run([sys.executable, str(SIM), *(o.format(map=bad) for o in options)],
                         capture_output=True, text=True, timeout=30)
    assert (out.returncode, out.stderr.splitlines()[-1]) == (2, "robot-sim: error: " +
                                                             error.format(map=bad))
