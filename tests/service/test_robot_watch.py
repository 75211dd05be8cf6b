"""The robot watcher (--watch-robot): GET /api/robot and /api/robot/events against the simulated
controller on 127.0.0.1, a controller that misbehaves every way the watcher must survive, and a
service without the flag that sends the controller nothing."""
import json
import math
import re
import socket
import threading
import time

import pytest

import robot_sim as robot_sim_module
from event_stream import EventStream, admitted
from service_harness import (TOKEN, start_guarded, start_service, stop_service, wait_for)

INTERVAL_MS = 100
TIME = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")
ROBOT_ENTRY = "dorvane [robot] the controller at localhost:19204 "
MAX_SUBSCRIBERS = 256


def robot(service):
    reply = service.request("/api/robot", method="GET")
    assert reply.status == 200, reply.body
    assert reply.headers["content-type"] == "application/json"
    return reply.json()


def wait_robot(service, condition, what, timeout=5.0):
    """The robot state once condition holds of it."""
    return wait_for(lambda: (lambda state: condition(state) and state)(robot(service)), timeout,
                    what)


def robot_entries(service):
    return [e for e in service.entries() if e.startswith("dorvane [robot]")]


@pytest.fixture
def watching(tmp_path, standin_bin):
    """Starts dorvane with --watch-robot (more flags as arguments); stopped after the test."""
    started = []

    def start(*flags, interval=INTERVAL_MS):
        service = start_service(tmp_path, [standin_bin, "/usr/bin", "/bin"], flags=[
            "--state-dir", str(tmp_path / "state"), "--watch-robot", "--watch-interval",
            str(interval), *flags])
        started.append(service)
        return service
    yield start
    for service in started:
        stop_service(service)


def sim(**faults):
    """A simulated controller on 127.0.0.1, misbehaving as faults say from its start."""
    return robot_sim_module.RobotSim("127.0.0.1", faults=robot_sim_module.Faults(**faults))


def test_the_robot_is_what_the_controllers_status_says(controller, watching):
    service = watching()
    state = wait_robot(service, lambda s: s["reachable"], "a reachable robot")
    assert state["reason"] is None and TIME.match(state["updatedAt"])
    assert state["station"] == {"current": "LM1", "last": None}
    assert state["navigation"] == {"state": "none", "target": None}
    # The sample is taken anew every interval: its time moves on.
    assert wait_robot(service, lambda s: s["updatedAt"] > state["updatedAt"], "a later sample")
    status_requests = [r for r in controller.requests if r.port == 19204]
    assert {r.code for r in status_requests} == {1100}
    # Over one connection, kept open between polls.
    assert len({r.conn for r in status_requests}) == 1
    simulated = status_of_controller()
    assert state["pose"] == {"x": simulated["x"], "y": simulated["y"],
                             "theta": simulated["angle"], "mapId": simulated["current_map"]}


def test_a_controller_gone_leaves_the_last_members_as_they_were(watching):
    with sim() as controller:
        service = watching()
        good = wait_robot(service, lambda s: s["reachable"], "a reachable robot")
    gone = wait_robot(service, lambda s: not s["reachable"], "an unreachable robot")
    assert gone["reason"]
    assert {k: v for k, v in gone.items() if k not in ("reachable", "reason", "updatedAt")} == \
        {k: v for k, v in good.items() if k not in ("reachable", "reason", "updatedAt")}
    # updatedAt says when the last reply came, not when the last poll failed.
    time.sleep(3 * INTERVAL_MS / 1000)
    assert robot(service)["updatedAt"] == gone["updatedAt"]


HUGE = b'{"x": "' + b"a" * (2 << 20) + b'"}'
DEEP = b'{"navigation": ' + b"[" * 5000 + b"]" * 5000 + b"}"


@pytest.mark.parametrize("faults, reason", [
    (dict(refuse=True), "connection refused"),
    (dict(stall=True), "no connection within 1000 ms"),
    (dict(silent=True), "no reply within 1000 ms"),
    (dict(text=b"<html>busy</html>"), "reply is not JSON: parse error"),
    (dict(text=b'{"x": 1.5, "y": '), "reply is not JSON: parse error"),
    (dict(text=b'[{"x": 1.5}]'), "reply is not JSON: "),
    (dict(text=DEEP), "reply is not JSON: "),
    (dict(text=HUGE), f"reply of {len(HUGE)} bytes is longer than the 1048576 read"),
    (dict(close_after=20), "connection closed inside the reply"),
    (dict(skip=5000, filler=b""), "reply's skip count 5000 is beyond its "),
], ids=["refusing", "not accepting", "silent", "html", "truncated JSON", "an array", "deep",
        "huge", "cut off", "skip beyond the body"])
def test_a_misbehaving_controller_is_unreachable_with_the_reason_until_it_answers(
        watching, faults, reason):
    with sim(**faults) as controller:
        service = watching()
        state = wait_robot(service, lambda s: s["reason"] != "not polled yet", "a first poll")
        assert not state["reachable"] and state["reason"].startswith(reason), state["reason"]
        assert len(state["reason"]) <= 203
        # The service answers all the while.
        started = time.monotonic()
        assert service.request("/queryStatus", method="GET").status == 200
        assert time.monotonic() - started < 0.5
        controller.set_faults()
        state = wait_robot(service, lambda s: s["reachable"], "the robot reachable again")
        assert state["reason"] is None and state["station"]["current"] == "LM1"


@pytest.mark.parametrize("faults", [
    dict(garbage=b"\x00\xff\x5a junk \x5a"),
    dict(skip=7, filler=b"\xef\xbb\xbf\x5a\x02.."),
    dict(trailing=b"\x5a"),
    dict(text=b'\xef\xbb\xbf{"x": NaN, "y": 1e400, "current_station": "LM4"}'),
], ids=["garbage before the frame", "skipped bytes", "bytes after the frame", "non-finite"])
def test_what_a_controller_may_put_around_its_reply_is_passed_over(watching, faults):
    with sim(**faults):
        service = watching()
        state = wait_robot(service, lambda s: s["reason"] != "not polled yet", "a first poll")
        time.sleep(3 * INTERVAL_MS / 1000)
        state = robot(service)
        assert state["reachable"], state["reason"]
        if "text" in faults:
            assert state["pose"]["x"] is None and state["pose"]["y"] is None
            assert state["station"]["current"] == "LM4"


def test_a_reply_that_never_ends_costs_a_reason_not_memory(watching):
    """A controller that sends without end and never a frame: the poll ends at its time limit,
    and what the service holds of the stream stays small."""
    listener = socket.create_server(("127.0.0.1", 19204))
    stop = threading.Event()

    def flood():
        while not stop.is_set():
            try:
                conn, _ = listener.accept()
            except OSError:
                return
            threading.Thread(target=send_forever, args=(conn,), daemon=True).start()

    def send_forever(conn):
        with conn:
            try:
                while not stop.is_set():
                    conn.sendall(b"\x5a" * 65536)
            except OSError:
                pass
    threading.Thread(target=flood, daemon=True).start()
    try:
        service = watching()
        state = wait_robot(service, lambda s: s["reason"] != "not polled yet", "a first poll")
        assert state["reason"] == "no reply within 1000 ms"
        rss_before = rss_kib(service.process.pid)
        time.sleep(3)
        assert robot(service)["reason"] == "no reply within 1000 ms"
        assert rss_kib(service.process.pid) - rss_before < 4096
    finally:
        stop.set()
        listener.shutdown(socket.SHUT_RDWR)  # wakes the accept, which close alone does not
        listener.close()


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        return int(re.search(r"^VmRSS:\s+(\d+) kB", status.read(), re.M).group(1))


def test_reachability_is_logged_when_it_changes_never_per_poll(watching):
    with sim(refuse=True) as controller:
        service = watching(interval=50)
        service.wait_entry(ROBOT_ENTRY + "does not answer: connection refused")
        time.sleep(1)  # twenty polls
        assert robot_entries(service) == [ROBOT_ENTRY + "does not answer: connection refused"]
        controller.set_faults()
        service.wait_entry(ROBOT_ENTRY + "answers")
        controller.set_faults(text=b"nonsense")
        wait_robot(service, lambda s: not s["reachable"], "an unreachable robot")
        time.sleep(1)
        entries = robot_entries(service)
        assert entries[:2] == [ROBOT_ENTRY + "does not answer: connection refused",
                               ROBOT_ENTRY + "answers"]
        assert len(entries) == 3
        assert entries[2].startswith(ROBOT_ENTRY + "does not answer: reply is not JSON: ")


def test_the_controllers_bytes_in_a_logged_reason_are_shown_never_obeyed(watching):
    with sim(text=b"\x7f\xc2\x9b31m") as controller:  # DEL, then CSI as one character
        service = watching(interval=50)
        wait_robot(service, lambda s: not s["reachable"], "an unreachable robot")
        wait_for(lambda: len(robot_entries(service)) == 1, what="the entry")
        assert robot_entries(service)[0].startswith(ROBOT_ENTRY + "does not answer: ")
        log = service.log_path.read_bytes()
        assert b"\x7f" not in log and "\u009b".encode() not in log
        assert b"\\u009b" in log or b"\\x7f" in log or b"\\u007f" in log, log


def test_a_controller_that_closes_the_connection_after_each_reply_stays_reachable(watching):
    """The connection kept open between polls, found closed at the next, is opened again within
    that poll: no poll fails for it."""
    with sim(close_after=1 << 30) as controller:
        service = watching(interval=50)
        service.wait_entry(ROBOT_ENTRY + "answers")
        time.sleep(1)  # twenty polls
        assert robot_entries(service) == [ROBOT_ENTRY + "answers"]
        assert robot(service)["reachable"]
        assert len({r.conn for r in controller.requests}) >= 10


def test_before_the_first_poll_has_ended_the_robot_is_not_polled_yet(watching):
    with sim(silent=True):
        service = watching()
        state = robot(service)
    assert state["reachable"] is False and state["reason"] == "not polled yet"
    assert state["updatedAt"] is None and state["pose"]["x"] is None


def test_without_the_flag_the_controller_is_asked_nothing(service, controller):
    for path in ("/api/robot", "/api/robot/events"):
        reply = service.request(path, method="GET")
        assert reply.status == 404
        assert "--watch-robot" in reply.json()["message"]
    time.sleep(1)
    assert controller.requests == [] and controller.connections == []


def events_of(stream, deadline_s=5.0):
    message = stream.next(time.monotonic() + deadline_s)
    assert (message.event, message.id) == ("robot", "")
    return message.json()


def standing_at(station):
    """A fixed status reply: the robot standing at station, the same at every poll."""
    return json.dumps({"x": 1.0, "y": 2.0, "angle": 0.5, "current_station": station}).encode()


def test_the_stream_sends_the_robot_at_once_then_each_change(watching):
    with sim(text=standing_at("LM1")) as controller:
        service = watching()
        wait_robot(service, lambda s: s["reachable"], "a reachable robot")
        with EventStream("/api/robot/events") as stream:
            assert stream.status == 200
            assert stream.headers["content-type"] == "text/event-stream"
            first = events_of(stream, 1.0)
            assert first["reachable"] and first["station"]["current"] == "LM1"
            assert first == {**robot(service), "updatedAt": first["updatedAt"]}
            # Nothing changes but the time of the sample: no event.
            stream.sock.settimeout(5 * INTERVAL_MS / 1000)
            with pytest.raises(socket.timeout):
                stream.next()
            stream.sock.settimeout(10)
            controller.set_faults(text=standing_at("LM7"))
            changed = events_of(stream)
            assert changed["station"]["current"] == "LM7"
            # The open connection stops answering, and no new one is taken.
            controller.set_faults(refuse=True, silent=True)
            unreachable = events_of(stream)
            assert not unreachable["reachable"]
            assert unreachable["station"]["current"] == "LM7"


def test_over_the_limit_a_robot_subscriber_is_refused_until_one_has_gone(watching):
    with sim(text=standing_at("LM1")) as controller:
        service = watching()
        wait_robot(service, lambda s: s["reachable"], "a reachable robot")
        streams = [EventStream("/api/robot/events") for _ in range(MAX_SUBSCRIBERS)]
        try:
            assert {s.status for s in streams} == {200}
            with EventStream("/api/robot/events") as refused:
                assert (refused.status, refused.headers["retry-after"]) == (503, "5")
                assert b'"code":503' in refused.body()
            streams.pop().close()
            # The service finds the subscriber gone when it writes to it (the first write after
            # the close may still go out): at the next changes.
            changes = iter(range(10, 1000))

            def accepted():
                controller.set_faults(text=standing_at(f"LM{next(changes)}"))
                time.sleep(2 * INTERVAL_MS / 1000)
                return admitted(streams, "/api/robot/events")
            wait_for(accepted, what="a subscriber in the place of the one gone")
            latest = robot(service)["station"]["current"]
            assert events_of(streams[-1])["station"]["current"] == latest
        finally:
            for stream in streams:
                stream.close()


@pytest.mark.parametrize("path", ["/api/robot", "/api/robot/events"])
@pytest.mark.parametrize("headers, status", [
    ({"Authorization": None}, 401),
    ({"Authorization": "Bearer wrong"}, 401),
    ({"Origin": "http://127.0.0.2:8000", "Sec-Fetch-Site": "cross-site"}, 403),
    ({"Origin": "http://evil.example", "Sec-Fetch-Site": "cross-site",
      "Authorization": None}, 403),
])
def test_a_stranger_and_a_page_of_another_site_are_refused(tmp_path, controller, path, headers,
                                                           status):
    service = start_guarded(tmp_path, "--watch-robot", "--watch-interval", str(INTERVAL_MS))
    try:
        reply = service.request(path, method="GET", headers=headers)
        assert reply.status == status
        assert b"pose" not in reply.body
        assert service.request("/api/robot", method="GET").status == 200
    finally:
        stop_service(service)


def status_of_controller():
    """The simulated controller's own status reply, asked for as a client asks."""
    with socket.create_connection(("127.0.0.1", 19204), timeout=2) as sock:
        sock.sendall(robot_sim_module.frame(1100, b""))
        data = b""
        while len(data) < 16 or len(data) < 16 + int.from_bytes(data[4:8], "big"):
            chunk = sock.recv(65536)
            assert chunk
            data += chunk
    return json.loads(data[16:16 + int.from_bytes(data[4:8], "big")])


def navigate(target):
    body = json.dumps({"id": target}).encode()
    with socket.create_connection(("127.0.0.1", 19206), timeout=2) as sock:
        # A request carries its body's length a second time where a reply has its skip count.
        sock.sendall(robot_sim_module.frame(3051, body, skip=len(body)))
        assert b'"ret_code": 0' in sock.recv(65536)


def test_the_pose_follows_the_robot_while_it_drives(watching):
    """Needs a simulator that drives: the pose moves along the way at its speed (1 m/s) and the
    battery falls; /api/robot is never more than a watch interval behind."""
    with robot_sim_module.RobotSim("127.0.0.1"):
        service = watching()
        start = wait_robot(service, lambda s: s["reachable"], "a reachable robot")
        navigate("LM5")  # 5 m from LM1 where the simulator has no map
        seen = set()
        deadline = time.monotonic() + 30
        while True:
            state = robot(service)
            truth = status_of_controller()
            # At 1 m/s, an interval behind (and the time between the two requests).
            behind = math.dist((state["pose"]["x"], state["pose"]["y"]),
                               (truth["x"], truth["y"]))
            assert behind <= 1.0 * (INTERVAL_MS / 1000 + 0.2), (state["pose"], truth)
            seen.add((state["pose"]["x"], state["pose"]["y"]))
            if state["navigation"]["state"] == "completed":
                break
            assert time.monotonic() < deadline, "the navigation did not end"
            time.sleep(INTERVAL_MS / 1000)
        assert len(seen) >= 3, seen
        assert state["station"]["current"] == "LM5"
        assert state["velocity"]["vx"] is not None
        assert state["battery"]["charge"] < start["battery"]["charge"]
