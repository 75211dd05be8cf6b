"""A dry run: the task run as any task runs, on a virtual clock, against the simulated robot.

    python3 -m <package> --task=FILE --rpc-server= --dry-run=CONFIG [--rc=JSON]

CONFIG is a JSON object with every member present:

    simulator    the directory that holds robot_sim.py (the simulated controller)
    map          the map document (mapId, stations, paths), or null
    start        {"station": NAME}, {"x": X, "y": Y, "theta": T}, or null (the simulator's own)
    battery      percent at start, or null
    failStation  a station whose navigation fails, or null
    until        robot seconds after which the run stops, the task left unfinished
    report       where the report goes

Every sleep of the interpreter's clock ends at once and moves the virtual clock on; the clock
stands still between sleeps, so a run's robot times depend on the task alone, not on the machine.
The simulator reads the same clock, and task expressions see a `time` module that reads it too.
Every request frame is answered in this process by the simulator's own frame code: no socket is
opened. Status lines go to standard output as in any run; standard input may be closed.

At the end (the task ended, or the clock passed `until`) the report is written, to a temp name
renamed into place, so that a run killed before its end leaves none: one JSON object with
"finished", "robotSeconds", "timeline", "requests", "path", "stations" and "battery".
"""
import json
import math
import os
import struct
import sys
import time
import types

from . import zel_rpc
from . import zel_sollet

# Request codes after which the robot may move: a pose is recorded when any request moved it.
_MOVING_CODES = frozenset((zel_rpc.NAVIGATE, zel_rpc.TRANSLATE, zel_rpc.ROTATE,
                           zel_rpc.RESUME_NAVIGATION))
_HEADER_SIZE = 16
_BODY_SKIP = struct.Struct(">H")  # offset 12 of a reply: body bytes before the JSON text
_CONFIG_MEMBERS = ("simulator", "map", "start", "battery", "failStation", "until", "report")


class UntilReached(BaseException):
    """The virtual clock passed `until`. No Exception, so that no task block catches it."""


class VirtualClock:
    """Robot seconds since the start, moved on only by sleeps; stops the run past `until`.

    monotonic() starts at the real monotonic time and time() at the real time of the start, so
    that the values a task sees look like those of a real run.
    """

    def __init__(self, until):
        self.until = until
        self.elapsed = 0.0
        self._monotonic0 = time.monotonic()
        self._time0 = time.time()

    def sleep(self, seconds):
        if not seconds >= 0:  # also NaN
            raise ValueError("sleep length must be non-negative")
        self.elapsed += seconds
        if self.elapsed > self.until:
            self.elapsed = self.until
            raise UntilReached()

    def now(self):
        """Robot seconds since the start, as the report gives them (sums of pacing steps
        rounded to the microsecond)."""
        return round(self.elapsed, 6)

    def monotonic(self):
        return self._monotonic0 + self.elapsed

    def time(self):
        return self._time0 + self.elapsed


def time_module(clock):
    """A `time` module for task expressions whose readings of now come from clock."""
    module = types.ModuleType("time", time.__doc__)
    module.__dict__.update({k: v for k, v in vars(time).items() if not k.startswith("__")})

    def now_or(secs):
        return clock.time() if secs is None else secs
    module.__dict__.update(
        sleep=clock.sleep, time=clock.time, monotonic=clock.monotonic,
        perf_counter=clock.monotonic,
        time_ns=lambda: int(clock.time() * 1e9),
        monotonic_ns=lambda: int(clock.monotonic() * 1e9),
        perf_counter_ns=lambda: int(clock.monotonic() * 1e9),
        localtime=lambda secs=None: time.localtime(now_or(secs)),
        gmtime=lambda secs=None: time.gmtime(now_or(secs)),
        ctime=lambda secs=None: time.ctime(now_or(secs)),
        asctime=lambda t=None: time.asctime(time.localtime(clock.time()) if t is None else t),
        strftime=lambda fmt, t=None: time.strftime(
            fmt, time.localtime(clock.time()) if t is None else t))
    return module


def read_config(path):
    """The dry-run config at path, checked; ValueError says what is wrong."""
    with open(path, encoding="utf-8") as file:
        config = json.load(file)
    if not isinstance(config, dict):
        raise ValueError(f"dry-run config {path!r} is not a JSON object")
    missing = [name for name in _CONFIG_MEMBERS if name not in config]
    if missing:
        raise ValueError(f"dry-run config {path!r} lacks {', '.join(missing)}")
    until = config["until"]
    if isinstance(until, bool) or not isinstance(until, (int, float)) or not until >= 0:
        raise ValueError(f"dry-run config: 'until' must be a number of seconds, not {until!r}")
    return config


def _import_simulator(directory):
    if not os.path.isfile(os.path.join(directory, "robot_sim.py")):
        raise ValueError(f"dry-run config: no robot_sim.py in {directory!r}")
    sys.path.insert(0, directory)
    try:
        import robot_sim
    finally:
        sys.path.remove(directory)
    return robot_sim


def make_robot(robot_sim, config, clock):
    """The simulated robot of config, on clock."""
    robot_map = None if config["map"] is None else robot_sim.read_map(json.dumps(config["map"]))
    start = config["start"]
    options = {"clock": clock.monotonic, "fail_station": config["failStation"],
               "robot_map": robot_map}
    if config["battery"] is not None:
        options["battery"] = float(config["battery"]) / 100.0
    if isinstance(start, dict) and "station" in start:
        options["start"] = start["station"]
    elif start is not None or (robot_map and robot_sim.START_STATION not in robot_map.stations):
        options["start"] = None
    robot = robot_sim.Robot(**options)
    if isinstance(start, dict) and "station" not in start:
        robot.x, robot.y = float(start["x"]), float(start["y"])
        robot.angle = math.remainder(float(start.get("theta") or 0.0), math.tau)
    return robot


def _body(text):
    """A request body as sent: its JSON (NaN and infinities as their names), or None."""
    return json.loads(text, parse_constant=str) if text else None


class DryRun:
    """Records what one dry run does: status lines, requests, poses, arrivals."""

    def __init__(self, config, robot_sim, robot, clock):
        self.config = config
        self.robot_sim = robot_sim
        self.robot = robot
        self.clock = clock
        self.timeline, self.requests, self.path, self.stations = [], [], [], []
        self.battery_start = self._battery()
        self._arrived = None  # the last completed navigation task counted in stations
        self._point()

    def _battery(self):
        return round(self.robot.battery_level * 100.0, 6)

    def _point(self, end=False):
        """Records the pose when it changed since the last point, and always at the end."""
        point = {"t": self.clock.now(), "x": self.robot.x, "y": self.robot.y,
                 "theta": self.robot.angle}
        if (end or not self.path
                or any(self.path[-1][k] != point[k] for k in ("x", "y", "theta"))):
            self.path.append(point)

    def exchange(self, port, frame):
        """zel_rpc.in_process: the simulator's reply frame to frame, recorded."""
        code = struct.unpack_from(">H", frame, 8)[0]
        self.requests.append({"t": self.clock.now(), "port": port, "code": code,
                              "body": _body(frame[_HEADER_SIZE:].decode("ascii"))})
        before = (self.robot.x, self.robot.y, self.robot.angle)
        reply = self.robot_sim.answer_frame(self.robot, port, frame,
                                            (zel_rpc.STATUS_PORT, zel_rpc.IO_PORT,
                                             zel_rpc.NAVIGATION_PORT))
        if code in _MOVING_CODES or before != (self.robot.x, self.robot.y, self.robot.angle):
            self._point()
        task = self.robot.task
        if (task is not None and task is not self._arrived and task.target
                and task.status == self.robot_sim.COMPLETED):
            self._arrived = task
            self.stations.append(task.target)
        return reply

    def status_line(self, code, navigation, log=None):
        """zel_sollet.status_line, and the line recorded with its robot time."""
        line = _STATUS_LINE(code, navigation, log)
        shown = json.loads(line)
        self.timeline.append({"t": self.clock.now(), "status": shown["status"],
                              "blockNavigation": shown["blockNavigation"],
                              "log": shown.get("log")})
        return line

    def write_report(self, finished):
        self._point(end=True)
        report = {"finished": finished, "robotSeconds": self.clock.now(),
                  "timeline": self.timeline, "requests": self.requests, "path": self.path,
                  "stations": self.stations,
                  "battery": {"start": self.battery_start, "end": self._battery()}}
        path = self.config["report"]
        temp = f"{path}.{os.getpid()}.tmp"
        try:
            with open(temp, "w", encoding="utf-8") as file:
                json.dump(report, file)
            os.replace(temp, path)
        except BaseException:
            # A full disk: no report, and no part of one left behind.
            if os.path.exists(temp):
                os.unlink(temp)
            raise


_STATUS_LINE = zel_sollet.status_line


def main(config_path, task_path):
    """Runs the task at task_path as the dry run of the config at config_path."""
    config = read_config(config_path)
    clock = VirtualClock(float(config["until"]))
    robot_sim = _import_simulator(config["simulator"])
    run = DryRun(config, robot_sim, make_robot(robot_sim, config, clock), clock)
    zel_sollet.clock = clock
    zel_sollet.status_line = run.status_line
    zel_sollet.EXPRESSION_GLOBALS["time"] = time_module(clock)
    zel_rpc.in_process = run.exchange
    # No runner watches a dry run: standard input at its end (a closed one, /dev/null) only
    # means that no command will come, in every check; commands on a pipe are obeyed as ever.
    zel_sollet._ROBOT_CHECK.end_is_error = zel_sollet._DELAY_CHECK.end_is_error = False

    zel_sollet.cancel_on_sigterm()
    sollet = zel_sollet.Sollet()
    sollet.tasks[task_path] = zel_sollet.load_task(task_path)
    try:
        sollet.run_task(task_path)
    except UntilReached:
        run.write_report(finished=False)
        return
    except SystemExit:  # an Abort block or a cancel ends the task, and the process
        run.write_report(finished=True)
        raise
    run.write_report(finished=True)
