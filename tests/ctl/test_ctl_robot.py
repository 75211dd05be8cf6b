"""dorvanectl and the robot the service watches: `robot` once, as JSON and as it changes, a
service that does not watch it, and the battery and station on follow's live line; the real
service with --watch-robot against the simulated controller."""
import json
import re
import signal
import subprocess
import threading

import pytest

import service_harness as harness
from ctl_runs import EXAMPLES, ctl_env, run_ctl, run_on_terminal
from taskdoc import block, task
from testlib import binary

# Polled often, so that a change reaches the clients within a test's patience.
WATCH = ["--watch-robot", "--watch-interval", "100"]
NOT_WATCHED = "404 the robot is not watched: start the service with --watch-robot"


@pytest.fixture
def watching(tmp_path, system_path):
    """Starts the real service watching the robot (with more flags); stops it afterwards."""
    started = []

    def start(*flags):
        service = harness.start_service(
            tmp_path, system_path, flags=["--state-dir", str(tmp_path / "state"), *WATCH, *flags])
        started.append(service)
        return service
    yield start
    for service in started:
        harness.stop_service(service)


def robot_of(service):
    reply = service.request("/api/robot", method="GET")
    assert reply.status == 200, reply.body
    return reply.json()


def seen(service):
    """GET /api/robot once the watcher has had a reply from the controller."""
    return harness.wait_for(lambda: (state := robot_of(service))["reachable"] and state,
                            what="the robot reachable")


def without_time(state):
    return {k: v for k, v in state.items() if k != "updatedAt"}


def test_robot_prints_the_state_the_service_watches(watching, controller):
    service = watching()
    state = seen(service)
    as_json = run_ctl("robot", "--json")
    assert as_json.status == 0 and as_json.err == "", as_json
    # The object as the service gave it, on one line (the robot stands: only the time moves).
    assert as_json.out.count("\n") == 1
    assert without_time(json.loads(as_json.out)) == without_time(state)

    text = run_ctl("robot")
    assert text.status == 0 and text.err == "", text
    pose = state["pose"]
    assert re.fullmatch(
        r"reachable:  yes\n"
        r"seen:       \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z\n"
        rf"pose:       x {pose['x']:.3f} m, y {pose['y']:.3f} m, heading {pose['theta']:.3f} rad"
        r"(, map \S+)?\n"
        r"velocity:   vx \S+ m/s, vy \S+ m/s, turning \S+ rad/s\n"
        r"battery:    (-|\d+ %( charging)?)\n"
        r"station:    at LM1\n"
        r"navigation: none\n"
        r"emergency:  (-|released)\n"
        r"blocked:    (-|no)\n"
        r"errors:     (-|none)\n", text.out), text


def test_an_unreachable_robot_is_said_with_the_reason(watching):
    # No controller listens on 127.0.0.1:19204: it refuses.
    service = watching()
    harness.wait_for(lambda: robot_of(service)["reason"] not in (None, "not polled yet"),
                     what="a poll's end")
    ran = run_ctl("robot")
    assert ran.status == 0, ran
    reason = robot_of(service)["reason"]
    assert ran.out.startswith(f"reachable:  no: {reason}\n"
                              "last seen:  never; what follows is from then\n"), ran
    assert "refused" in reason


@pytest.mark.parametrize("args, route", [
    (["robot"], "/api/robot"),
    (["robot", "--json"], "/api/robot"),
    (["robot", "--watch"], "/api/robot/events"),
])
def test_a_service_that_does_not_watch_the_robot_says_so(system, args, route):
    ran = run_ctl(*args)
    assert (ran.status, ran.out) == (1, ""), ran
    assert ran.err == f"dorvanectl: GET http://localhost:56790{route}: {NOT_WATCHED}\n"


class Lines:
    """The lines a running program writes, read on a thread of their own."""

    def __init__(self, process):
        self.process, self.lines, self.changed = process, [], threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            with self.changed:
                self.lines.append(line)
                self.changed.notify_all()

    def wait(self, condition, timeout=30):
        with self.changed:
            assert self.changed.wait_for(lambda: any(condition(l) for l in self.lines), timeout), \
                self.lines
            return [l for l in self.lines if condition(l)]


def test_watch_prints_each_change_until_ctrl_c(watching, controller):
    service = watching()
    seen(service)
    process = subprocess.Popen([binary("dorvanectl"), "robot", "--watch", "--json"],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                               env=ctl_env())
    try:
        lines = Lines(process)
        # The state at once, then each change: the navigation to LM2 and the arrival there.
        first = json.loads(lines.wait(lambda l: True)[0])
        assert first["station"]["current"] == "LM1" and first["reachable"]
        assert run_ctl("run", "--no-follow", EXAMPLES / "robot.json").status == 0
        lines.wait(lambda l: json.loads(l)["navigation"] == {"state": "running", "target": "LM2"})
        lines.wait(lambda l: json.loads(l)["station"]["current"] == "LM2")
        states = [json.loads(l) for l in lines.lines]
        assert all(set(s) == set(first) for s in states)
        # One line per change: no two neighbours say the same of the robot.
        assert all(without_time(a) != without_time(b) for a, b in zip(states, states[1:]))
        process.send_signal(signal.SIGINT)
        assert process.wait(timeout=10) == 130
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
    assert process.stderr.read() == ""


def test_watch_ends_with_the_stream(watching, controller):
    service = watching()
    seen(service)
    process = subprocess.Popen([binary("dorvanectl"), "robot", "--watch"],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                               env=ctl_env())
    try:
        Lines(process).wait(lambda l: l.startswith("reachable:  yes"))
        harness.stop_service(service)
        assert process.wait(timeout=20) == 0
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()


# The controller's names are outside text: a station name that steers the terminal.
HOSTILE = "LM\x1b]0;owned\x07\x1b[2J"
TO_HOSTILE = task(block(1, "RobotSingleNavigationBp", "go", station=HOSTILE), root_id=0)


def test_the_controllers_texts_are_printed_with_their_control_characters_visible(
        watching, controller):
    service = watching()
    seen(service)
    task_id = harness.submit_document(service, TO_HOSTILE)
    assert harness.ended_record(service, task_id)["status"] == 0
    harness.wait_for(lambda: robot_of(service)["station"]["current"] == HOSTILE,
                     what="the robot at the station")
    ran = run_ctl("robot")
    assert ran.status == 0, ran
    assert "\x1b" not in ran.out and "\x07" not in ran.out
    assert re.search(r"(?m)^station:    at LM\S+ \(last LM1\)$", ran.out), ran


def test_follow_shows_the_battery_and_station_on_its_live_line(watching, controller):
    service = watching()
    seen(service)
    ran = run_on_terminal("run", EXAMPLES / "robot.json", env={"NO_COLOR": "1"})
    assert ran.status == 0, ran
    # The robot's part ends the redrawn line: the battery (once the controller reports one) and
    # the station it stands at, or the one it left.
    places = re.findall(r"\d+/\d+ blocks  (?:battery \d+ %(?: charging)? · )?(at|left) (\w+)\r",
                        ran.out)
    stations = [name for _, name in places]
    assert "LM1" in stations and ("at", "LM2") in places, ran
    assert stations.index("LM1") < places.index(("at", "LM2"))
