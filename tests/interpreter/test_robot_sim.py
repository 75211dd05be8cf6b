"""The robot simulator (tools/robot-sim): its navigation tasks, state, replies and command line.

Talks to it with the interpreter's own client, zel_rpc.
"""
import json
import logging
import math
import pathlib
import random
import signal
import subprocess
import sys

import pytest

SIM = pathlib.Path(__file__).resolve().parents[2] / "tools" / "robot-sim"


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


# -- the command line ----------------------------------------------------------------------------

def test_help():
    out = subprocess.run([sys.executable, str(SIM), "--help"],
                         capture_output=True, text=True, timeout=30)
    assert out.returncode == 0
    assert "--host" in out.stdout and "19204" in out.stdout


def test_command_line_run(zel_rpc):
    for _ in range(20):
        host = f"127.0.0.{random.randint(2, 254)}"
        proc = subprocess.Popen([sys.executable, str(SIM),
                                 f"--host={host}", "--nav-seconds=0.5"],
                                stderr=subprocess.PIPE, text=True)
        first = proc.stderr.readline()
        if "listening" in first:
            break
        proc.wait(timeout=30)
        assert "Address already in use" in first + proc.stderr.read()
    try:
        assert first.endswith(f"robot-sim listening on {host} ports 19204 19205 19206\n")
        zel_rpc.ZEL_RPC_Request(ip_addr=host, port=19206, rpc_code=3051,
                                body={"id": "LM2"}).get_response()
        assert proc.stderr.readline().endswith(
            f'{host}:19206 #1 3051 {{"id": "LM2"}} -> {{"ret_code": 0}}\n')
    finally:
        proc.send_signal(signal.SIGTERM)
        assert proc.wait(timeout=30) == 0
