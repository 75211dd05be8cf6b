"""A simulated robot controller that speaks the controller frame protocol.

`RobotSim` serves three TCP ports on one host address, by default

    19204  status: 1100 (whole robot state: pose, velocity, battery, stations, navigation,
           emergency stop, blocked, errors, inputs and outputs)
    19205  digital outputs: 2035 (body [{"key": id, "status": bool}, ...])
    19206  navigation tasks: 3051 (station, free navigation, action, bin, wait for DI, map switch;
           also audio, which starts no task), 3055 (translation), 3056 (rotation);
           task control: 3001 (suspend), 3002 (resume), 3003 (cancel)

and answers each request frame with a reply frame (skip count 0, JSON body). A navigation turns
the robot toward its target, drives there in a straight line and completes (taskStatus 4); its
pose moves at every status request, at `Robot.speed` and `Robot.turn_rate`, or in
`Robot.nav_seconds` of running time whatever the distance when that is set. A navigation to
`Robot.fail_station` fails (5) where the robot stands; while suspended (3) or held (emergency
stop, blocked) its clock and the robot stand still; a canceled task (6) stops where it is. The
battery drains with the distance driven and the time tasks run, and charges while the robot
stands at the station `Robot.charger`. Stations are
placed by a map file (`load_map`), else at made-up positions. Every request is logged in one line
(a status request at DEBUG level) and recorded in `RobotSim.requests` (the newest `RECORDED`).

`Faults` make the controller misbehave the ways a real one can, for tests of its clients.
`answer_frame` answers one request frame of a `Robot` without sockets (the interpreter's dry run).
"""
import collections
import dataclasses
import json
import logging
import math
import re
import socket
import struct
import threading
import time
import zlib
from typing import Any, Dict, FrozenSet, List, NamedTuple, Optional, Tuple

PORTS = (19204, 19205, 19206)
STATUS, IO, TASK = range(3)  # index into the ports: which service a port offers

# Request codes. (The interpreter's zel_rpc names them too, but it reads the interpreter's command
# line when imported, so this program keeps its own names.)
ROBOT_STATUS, SET_DIGITAL_OUTPUTS = 1100, 2035
PAUSE_NAVIGATION, RESUME_NAVIGATION, CANCEL_NAVIGATION = 3001, 3002, 3003
NAVIGATE, TRANSLATE, ROTATE = 3051, 3055, 3056

# Requests and connections kept in RobotSim.requests and .connections: a simulator left running
# (a watching service asks for its status twice a second) forgets the older half beyond it.
RECORDED = 10_000

HEADER = struct.Struct(">BBHIHHHBB")
FRAME_START = b"\x5a\x02"

# navigation.taskStatus values
NONE, RUNNING, SUSPENDED, COMPLETED, FAILED, CANCELED = 0, 2, 3, 4, 5, 6

DEFAULT_SPEED = 1.0           # m/s, of navigations, and of translations that give no speed
DEFAULT_TURN_RATE = 1.0       # rad/s, of turns, and of rotations that give no speed
# The battery, as a part of a full charge (battery_level 0.0 to 1.0).
DEFAULT_BATTERY = 0.9         # at start
DRAIN_PER_METRE = 0.001       # used by the drive: a kilometre on a full battery
DRAIN_PER_TASK_SECOND = 0.00005  # used while a task's clock runs: 5.5 h of work on a full one
CHARGE_PER_SECOND = 0.002     # gained standing at the charger: empty to full in 8 min 20 s

START_STATION = "LM1"         # where the robot stands at start
DEFAULT_MAP = "default"       # current_map without a map file
# The bounds and the station names of the service's map.
MAX_STATIONS, MAX_PATHS = 10_000, 50_000
STATION_NAME = re.compile(r"(?!.*\.\.)[A-Za-z0-9][A-Za-z0-9._-]{0,63}\Z")
ERROR_LEVELS = ("fatal", "error", "warning")

log = logging.getLogger("robot-sim")


def frame(code, text, *, seq_id=0, skip=0):
    """A controller frame: header, then `text` (bytes), whose first `skip` bytes precede the JSON.

    A reply carries the skip count where a request carries its body length a second time.
    """
    return HEADER.pack(0x5A, 0x02, seq_id, len(text), code, 0, skip, 0, 0) + text


class _RequestError(Exception):
    """A request the controller refuses; its text goes into the error reply."""


class _BadFrame(Exception):
    """A client sent something that is no request frame; the connection is closed."""


def _number(obj, key, error=None):
    """obj[key] as a float; `error` (a _RequestError by default) unless it is a finite number."""
    value = obj.get(key) if isinstance(obj, dict) else None
    try:
        if isinstance(value, bool) or not math.isfinite(value):
            raise TypeError
    except (TypeError, OverflowError):
        raise (error or _RequestError)(f"{key!r} must be a finite number") from None
    return float(value)


def _station_position(name):
    """A made-up but stable map position for a station name."""
    crc = zlib.crc32(name.encode("utf-8"))
    return (crc % 4000) / 100.0, (crc // 4000 % 4000) / 100.0


# -- the map -------------------------------------------------------------------------------------

class MapError(ValueError):
    """A map the robot cannot use; the text says what is wrong with it."""


@dataclasses.dataclass
class RobotMap:
    """The stations of a map file: name -> (x, y, theta), theta None where the file gives none."""
    map_id: str
    stations: Dict[str, Tuple[float, float, Optional[float]]]


def read_map(text):
    """The RobotMap of a map document (the service's map format: mapId, stations, paths), or
    MapError."""
    try:
        doc = json.loads(text)
    except RecursionError:
        raise MapError("not JSON: nested too deep") from None
    except ValueError as err:
        raise MapError(f"not JSON: {err}") from None
    if not isinstance(doc, dict):
        raise MapError("not a JSON object")
    map_id = doc.get("mapId")
    if map_id is not None and not isinstance(map_id, str):
        raise MapError("'mapId' must be text")
    stations = _bounded_list(doc, "stations", MAX_STATIONS)
    places = {}
    for index, station in enumerate(stations):
        where = f"stations[{index}]"
        if not isinstance(station, dict):
            raise MapError(f"{where} must be an object")
        name = station.get("name")
        if not isinstance(name, str) or not STATION_NAME.match(name):
            raise MapError(f"{where}: 'name' must be 1 to 64 letters, digits, '.', '_' or '-', "
                           f"a letter or digit first, no '..'")
        if name in places:
            raise MapError(f"{where}: station {name!r} is on the map twice")
        x, y = (_number(station, key, lambda text: MapError(f"{where}: {text}"))
                for key in ("x", "y"))
        theta = station.get("theta")
        if theta is not None:
            theta = _number(station, "theta", lambda text: MapError(f"{where}: {text} or null"))
        places[name] = (x, y, theta)
    for index, path in enumerate(_bounded_list(doc, "paths", MAX_PATHS, optional=True)):
        if not (isinstance(path, dict) and all(isinstance(path.get(k), str)
                                               for k in ("from", "to"))):
            raise MapError(f"paths[{index}] must be an object with 'from' and 'to' station names")
    return RobotMap(DEFAULT_MAP if map_id is None else map_id, places)


def load_map(path):
    """read_map of the file at path; MapError also when it cannot be read."""
    try:
        with open(path, "rb") as file:
            text = file.read()
    except OSError as err:
        raise MapError(err.strerror or str(err)) from None
    return read_map(text)


def _bounded_list(doc, key, limit, optional=False):
    items = doc.get(key, [] if optional else None)
    if not isinstance(items, list):
        raise MapError(f"{key!r} must be an array")
    if len(items) > limit:
        raise MapError(f"{key!r} has {len(items)} entries, more than {limit}")
    return items


# -- motion --------------------------------------------------------------------------------------

class Pose(NamedTuple):
    x: float
    y: float
    angle: float     # not wrapped inside a motion: a turn of 2 pi turns once around


STANDING = (0.0, 0.0, 0.0)


@dataclasses.dataclass(frozen=True)
class _Leg:
    """One stretch of a motion, from `start` to `end` in `seconds` at `velocity` (vx, vy, w in
    the robot's frame) throughout."""
    seconds: float
    start: Pose
    end: Pose
    velocity: Tuple[float, float, float] = STANDING

    def at(self, elapsed):
        part = elapsed / self.seconds if self.seconds > 0 else 1.0
        return Pose(*(a + (b - a) * part for a, b in zip(self.start, self.end)))


class _Motion:
    """The legs of a motion, built leg by leg from the pose it starts at."""

    def __init__(self, start):
        self.legs = []
        self.end = start

    def turn(self, angle, rate):
        if angle:
            self._add(abs(angle) / rate, self.end._replace(angle=self.end.angle + angle),
                      (0.0, 0.0, math.copysign(rate, angle)))
        return self

    def turn_to(self, heading, rate):
        return self.turn(math.remainder(heading - self.end.angle, math.tau), rate)

    def drive(self, x, y, speed, direction=0.0):
        """Straight to (x, y), the robot moving `direction` (rad) off its heading."""
        distance = math.hypot(x - self.end.x, y - self.end.y)
        if distance:
            self._add(distance / speed, self.end._replace(x=x, y=y),
                      (speed * math.cos(direction), speed * math.sin(direction), 0.0))
        return self

    def _add(self, seconds, end, velocity):
        self.legs.append(_Leg(seconds, self.end, end, velocity))
        self.end = end


def _position(legs, elapsed):
    """The pose and velocity `elapsed` seconds into the motion (the pose None without legs)."""
    for leg in legs:
        if elapsed < leg.seconds:
            return leg.at(elapsed), leg.velocity
        elapsed -= leg.seconds
    return (legs[-1].end, STANDING) if legs else (None, STANDING)


@dataclasses.dataclass
class _Task:
    code: int
    target: str          # station it ends at ("" when it ends where the robot is)
    finish: Any          # called with the robot when the task completes
    legs: List[_Leg] = dataclasses.field(default_factory=list)   # its motion, in running time
    outcome: int = COMPLETED         # the status it ends with at the end of its legs
    wait_di: Optional[dict] = None   # inputs a wait-for-input task waits for
    timeout: float = 0.0             # of a wait-for-input task, seconds of running time; 0: none
    status: int = RUNNING
    run_time: float = 0.0            # running time before `since`
    since: Optional[float] = None    # when its clock last started; None while it stands still

    @property
    def seconds(self):
        return sum(leg.seconds for leg in self.legs)


def _holding(attribute, doc):
    """A property of the Robot that holds its task while true: Robot._hold sets it."""
    return property(lambda robot: getattr(robot, attribute),
                    lambda robot, value: robot._hold(attribute, bool(value)), doc=doc)


class Robot:
    """The simulated robot: its pose, battery, map, inputs and outputs, and its one task.

    Thread-safe: connections of all ports share it. `nav_seconds`, `fail_station`, `speed`,
    `turn_rate`, `stations` (name -> (x, y, theta or None)), `charger`, `battery_level`,
    `errors`, `inputs`, `clock`, `emergency` and `blocked` may be changed at any time (a task already under way keeps the timing it started
    with); `scripted_status` is a queue of taskStatus values that the next 1100 replies report
    instead of the task's own (for tests of status handling).

    A navigation, translation or rotation moves the pose at `speed` (m/s) and `turn_rate`
    (rad/s), or, when `nav_seconds` is set, in that many seconds whatever its length. While
    `emergency` or `blocked` is set the task holds: its clock and the robot stand still.
    """

    def __init__(self, *, nav_seconds=None, fail_station=None, clock=time.monotonic,
                 speed=DEFAULT_SPEED, turn_rate=DEFAULT_TURN_RATE, battery=DEFAULT_BATTERY,
                 charger=None, robot_map=None, start=START_STATION):
        self.nav_seconds = nav_seconds
        self.fail_station = fail_station
        self.speed = speed
        self.turn_rate = turn_rate
        self.battery_level = battery
        self.charger = charger
        self.errors = []
        self.scripted_status = collections.deque()
        self.stations = robot_map.stations if robot_map else {}
        self.current_map = robot_map.map_id if robot_map else DEFAULT_MAP
        for option, name in (("start", start), ("charger", charger)):
            if robot_map and name is not None and name not in self.stations:
                raise MapError(f"the {option} station {name!r} is not on the map")
        # No start station: the robot stands at the map's origin, at no station.
        self.current_station = start or ""
        self.last_station = ""
        self.x, self.y, theta = self._station_pose(start) if start else (0.0, 0.0, None)
        self.angle = theta or 0.0
        self.velocity = STANDING
        self.inputs = {"DI-000": True, "DI-001": False}
        self.outputs = {}
        self.audio = {"name": "", "loop": False, "playing": False}
        self.task = None
        self._emergency = self._blocked = False
        self._clock = clock
        self._charged_at = clock()
        self._lock = threading.Lock()

    def answer(self, service, port, code, body):
        """The reply object to request `code` with decoded `body` arriving at `port`, which
        offers `service`."""
        handlers = {
            (STATUS, ROBOT_STATUS): Robot._status,
            (IO, SET_DIGITAL_OUTPUTS): Robot._set_outputs,
            (TASK, PAUSE_NAVIGATION): Robot._suspend,
            (TASK, RESUME_NAVIGATION): Robot._resume,
            (TASK, CANCEL_NAVIGATION): Robot._cancel,
            (TASK, NAVIGATE): Robot._navigate,
            (TASK, TRANSLATE): Robot._translate,
            (TASK, ROTATE): Robot._rotate,
        }
        handler = handlers.get((service, code))
        with self._lock:
            self._advance()
            if handler is None:
                return {"ret_code": 40001,
                        "err_msg": f"request {code} is not served on port {port}"}
            try:
                reply = handler(self, body)
            except _RequestError as err:
                return {"ret_code": 40002, "err_msg": str(err)}
            return {"ret_code": 0, **(reply or {})}

    # -- what holds the robot, and its clock; each change takes effect from now ----------------

    emergency = _holding("_emergency", "The emergency stop is pressed.")
    blocked = _holding("_blocked", "Something stands in the robot's way.")

    @property
    def clock(self):
        return self._clock

    @clock.setter
    def clock(self, clock):
        with self._lock:
            self._advance()
            task = self.task
            if task is not None and task.since is not None:
                task.run_time += self._clock() - task.since
                task.since = clock()
            self._clock = clock
            self._charged_at = clock()

    def _hold(self, attribute, value):
        with self._lock:
            self._advance()
            setattr(self, attribute, value)
            if self.task is not None:
                self._reclock(self.task)
            self._advance()

    # -- the task's clock and the robot's motion ---------------------------------------------

    def _running_time(self, task):
        return task.run_time + (self.clock() - task.since if task.since is not None else 0.0)

    def _reclock(self, task):
        """Start or stop the task's clock: it runs while the task runs and nothing holds it."""
        runs = task.status == RUNNING and not (self._emergency or self._blocked)
        if not runs and task.since is not None:
            task.run_time = self._running_time(task)
            task.since = None
        elif runs and task.since is None:
            task.since = self.clock()

    def _advance(self):
        """Bring the task, the pose and the battery up to now."""
        now = self.clock()
        moved = 0.0
        self.velocity = STANDING
        task = self.task
        working = task is not None and task.since is not None  # since the last change
        if task is not None and task.status == RUNNING:
            elapsed = self._running_time(task)
            if task.wait_di is not None:
                if all(self.inputs.get(k) == v for k, v in task.wait_di.items()):
                    self._end(task, COMPLETED)
                elif task.timeout > 0 and elapsed >= task.timeout:
                    self._end(task, FAILED)
            else:
                pose, velocity = _position(task.legs, elapsed)
                if pose is not None:
                    moved = self._move_to(pose)
                if elapsed >= task.seconds:
                    # The battery until the motion ended, then from there at where it ended.
                    standing = all(leg.velocity == STANDING for leg in task.legs)
                    self._charge(now - (elapsed - task.seconds), moved, working,
                                 standing and self._at_charger())
                    moved, working = 0.0, False
                    self._end(task, task.outcome)
                elif task.since is not None:
                    self.velocity = velocity
        self._charge(now, moved, working, self._charging())

    def _move_to(self, pose):
        """Put the robot at pose; the distance it moved. Moving leaves the station it stood at."""
        moved = math.hypot(pose.x - self.x, pose.y - self.y)
        if moved and self.current_station:
            self.last_station, self.current_station = self.current_station, ""
        self.x, self.y = pose.x, pose.y
        self.angle = math.remainder(pose.angle, math.tau)
        return moved

    def _charge(self, until, moved, working, charging):
        """The battery from the last change until `until`, in which the robot moved `moved`
        metres, worked at a task or not, and charged or not. Standing idle it holds its level,
        so that the status of a robot left alone stays the same."""
        seconds = max(0.0, until - self._charged_at)
        self._charged_at = max(until, self._charged_at)
        level = self.battery_level - DRAIN_PER_METRE * moved
        if working:
            level -= DRAIN_PER_TASK_SECOND * seconds
        if charging:
            level += CHARGE_PER_SECOND * seconds
        self.battery_level = min(1.0, max(0.0, level))

    def _at_charger(self):
        return self.charger is not None and self.current_station == self.charger

    def _charging(self):
        return self._at_charger() and self.velocity == STANDING

    def _end(self, task, status):
        task.status = status
        self._reclock(task)
        if status == COMPLETED:
            task.finish(self)

    def _start(self, task):
        if self.task is not None and self.task.status in (RUNNING, SUSPENDED):
            self._end(self.task, CANCELED)
        self.task = task
        self._reclock(task)
        self._advance()

    def _timed(self, motion, fails=False):
        """The legs a task runs: `motion`'s, stretched or squeezed into nav_seconds when that is
        set; standing where the robot is for as long when the task is to fail."""
        legs = motion.legs
        seconds = sum(leg.seconds for leg in legs) if self.nav_seconds is None else self.nav_seconds
        if fails or not legs:
            here = self._pose()
            return [_Leg(seconds, here, here)] if seconds > 0 else []
        if self.nav_seconds is None:
            return legs
        scale = seconds / sum(leg.seconds for leg in legs)
        return [_Leg(leg.seconds * scale, leg.start, leg.end,
                     tuple(v / scale for v in leg.velocity) if scale else STANDING)
                for leg in legs]

    def _pose(self):
        return Pose(self.x, self.y, self.angle)

    def _station_pose(self, name):
        """(x, y, theta) of a station: the map's, else a made-up position and no theta."""
        return self.stations.get(name) or (*_station_position(name), None)

    # -- request handlers, called with the lock held -----------------------------------------

    def _status(self, _body):
        task = self.task
        task_status = task.status if task else NONE
        if self.scripted_status:
            task_status = self.scripted_status.popleft()
        vx, vy, w = self.velocity
        return {
            "current_station": self.current_station,
            "last_station": self.last_station,
            "current_map": self.current_map,
            "x": round(self.x, 3),
            "y": round(self.y, 3),
            "angle": round(self.angle, 4),
            "vx": round(vx, 3),
            "vy": round(vy, 3),
            "w": round(w, 4),
            "battery_level": round(self.battery_level, 5),
            "charging": self._charging(),
            "emergency": self._emergency,
            "blocked": self._blocked,
            "errors": [dict(error) if isinstance(error, dict) else error
                       for error in self.errors],
            "DI": [{"id": k, "status": v} for k, v in self.inputs.items()],
            "DO": [{"id": k, "status": v} for k, v in self.outputs.items()],
            "audio": dict(self.audio),
            "navigation": {
                "taskStatus": task_status,
                "taskType": task.code if task else 0,
                "targetId": task.target if task else "",
                "runTime": round(self._running_time(task), 3) if task else 0.0,
            },
        }

    def _set_outputs(self, body):
        if not isinstance(body, list):
            raise _RequestError("body must be an array of {key, status}")
        for item in body:
            key = item.get("key") if isinstance(item, dict) else None
            if isinstance(key, bool) or not isinstance(key, (int, str)):
                raise _RequestError("every output needs a key, a number or a name")
            self.outputs[key] = item.get("status") is True

    def _suspend(self, _body):
        task = self.task
        if task is not None and task.status == RUNNING:
            task.status = SUSPENDED
            self._reclock(task)

    def _resume(self, _body):
        task = self.task
        if task is not None and task.status == SUSPENDED:
            task.status = RUNNING
            self._reclock(task)

    def _cancel(self, _body):
        if self.task is not None and self.task.status in (RUNNING, SUSPENDED):
            self._end(self.task, CANCELED)

    def _navigate(self, body):
        if not isinstance(body, dict):
            raise _RequestError("body must be an object")
        if "sound" in body:
            sound = body["sound"] if isinstance(body["sound"], dict) else {}
            if sound.get("stop"):
                self.audio["playing"] = False
            else:
                self.audio = {"name": sound.get("name", ""), "loop": bool(sound.get("loop")),
                              "playing": True}
            return None
        if "freeGo" in body:
            goal = body["freeGo"]
            x, y, theta = (_number(goal, k) for k in ("x", "y", "theta"))
            self._start(_Task(NAVIGATE, "", lambda r: r._arrive(""),
                              self._timed(self._route(x, y, theta))))
            return None
        target = body.get("id")
        if not isinstance(target, str) or not target:
            raise _RequestError("'id' must be a station name")
        here = target == "SELF_POSITION"
        if "switchMap" in body:
            self._start(_Task(NAVIGATE, "", self._map_switcher(body["switchMap"]),
                              self._timed(_Motion(self._pose()))))
        elif "waitDI" in body:
            wait = body["waitDI"]
            if not isinstance(wait, dict):
                raise _RequestError("'waitDI' must be an object")
            wanted = {k: v for k, v in wait.items() if k != "timeout"}
            timeout = _number(wait, "timeout") if wait.get("timeout") else 0.0
            self._start(_Task(NAVIGATE, "" if here else target, lambda r: None, wait_di=wanted,
                              timeout=timeout))
        elif here:
            self._start(_Task(NAVIGATE, "", lambda r: None, self._timed(_Motion(self._pose()))))
        else:
            # A controller that finds no way to the failing station stands, then gives up.
            fails = self.fail_station is not None and target == self.fail_station
            self._start(_Task(NAVIGATE, target, lambda r: r._arrive(target),
                              self._timed(self._route(*self._station_pose(target)), fails),
                              FAILED if fails else COMPLETED))
        return None

    def _route(self, x, y, theta):
        """Turn toward (x, y), drive there, then turn to theta (None: as it arrives)."""
        motion = _Motion(self._pose())
        if (x, y) != (self.x, self.y):
            motion.turn_to(math.atan2(y - self.y, x - self.x), self.turn_rate)
            motion.drive(x, y, self.speed)
        if theta is not None:
            motion.turn_to(theta, self.turn_rate)
        return motion

    def _translate(self, body):
        dist, vx, vy = (_number(body, k) for k in ("dist", "vx", "vy"))
        # Moves along (vx, vy) in the robot's frame, backwards for a negative distance.
        direction = math.atan2(vy, vx) + (math.pi if dist < 0 else 0.0)
        heading = self.angle + direction
        motion = _Motion(self._pose()).drive(self.x + abs(dist) * math.cos(heading),
                                             self.y + abs(dist) * math.sin(heading),
                                             math.hypot(vx, vy) or self.speed, direction)
        self._start(_Task(TRANSLATE, "", lambda r: r._arrive(""), self._timed(motion)))

    def _rotate(self, body):
        angle, vw = (_number(body, k) for k in ("angle", "vw"))
        motion = _Motion(self._pose()).turn(angle, abs(vw) or self.turn_rate)
        self._start(_Task(ROTATE, "", lambda r: None, self._timed(motion)))

    # -- effects of completed tasks ----------------------------------------------------------

    def _arrive(self, station):
        if station != self.current_station and self.current_station:
            self.last_station = self.current_station
        self.current_station = station

    def _map_switcher(self, switch):
        """What a map switch does when it completes: load the map and place the robot on it."""
        if not isinstance(switch, dict) or not isinstance(switch.get("map"), str):
            raise _RequestError("'switchMap' must name a 'map'")
        if "switchPoint" in switch:
            point = switch["switchPoint"]
            if not isinstance(point, str):
                raise _RequestError("'switchPoint' must be a station name")
            place = (point, *self._station_pose(point))
        else:
            place = ("", *(_number(switch, k) for k in ("x", "y", "angle")))

        def switch_map(robot):
            robot.current_map = switch["map"]
            station, x, y, angle = place
            robot.x, robot.y = x, y
            robot.angle = robot.angle if angle is None else math.remainder(angle, math.tau)
            robot._arrive(station)
        return switch_map


@dataclasses.dataclass
class Faults:
    """Ways the controller misbehaves; all off by default.

    Listening: `refuse` closes the ports (connections are refused); `stall` keeps them open but
    never accepts (connections time out). Answering, for every request: `silent` reads the
    request and never answers, and so does every port in `silent_ports` (the others answer);
    `garbage` goes out before the reply frame; `skip` filler bytes
    (`filler`, by default 0xFF bytes) come before the JSON text and `skip` is announced at
    offset 12; `text` replaces the JSON text of every reply; `close_after` closes the connection
    after that many bytes of the reply (garbage included); `trailing` follows the reply frame.
    """
    refuse: bool = False
    stall: bool = False
    silent: bool = False
    silent_ports: FrozenSet[int] = frozenset()
    garbage: bytes = b""
    skip: int = 0
    filler: Optional[bytes] = None
    text: Optional[bytes] = None
    close_after: Optional[int] = None
    trailing: bytes = b""

    def __str__(self):
        changed = [f"{f.name}={getattr(self, f.name)!r}" for f in dataclasses.fields(self)
                   if getattr(self, f.name) != f.default]
        return " ".join(changed)

    def reply(self, code, seq_id, text):
        """The bytes sent for a reply to request `code`, `seq_id` whose JSON text is `text`."""
        filler = b"\xff" * self.skip if self.filler is None else self.filler
        data = (self.garbage + frame(code, filler + text, seq_id=seq_id, skip=self.skip)
                + self.trailing)
        return data if self.close_after is None else data[:self.close_after]


@dataclasses.dataclass
class Request:
    """One request frame as received."""
    port: int
    conn: int            # number of the connection it came on, from 1, per simulator
    raw: bytes           # the whole frame: 16-byte header and body
    body: Any            # the body decoded from JSON; None when empty or undecodable

    @property
    def code(self):
        return struct.unpack_from(">H", self.raw, 8)[0]

    @property
    def header(self):
        return self.raw[:HEADER.size]

    @property
    def text(self):
        return self.raw[HEADER.size:]


@dataclasses.dataclass
class Connection:
    """One accepted connection."""
    port: int
    number: int
    closed_by_client: threading.Event = dataclasses.field(default_factory=threading.Event)


class RobotSim:
    """The simulated controller on `host`, serving `ports` (status, digital outputs, tasks).

    Use as a context manager, or `start()` and `close()`. Robot behaviour lives in `robot`
    (a `Robot`); misbehaviour is set with `set_faults(...)`.
    """

    def __init__(self, host="127.0.0.1", ports=PORTS, *, faults=None, **robot_options):
        self.host = host
        self.ports = tuple(ports)
        self.robot = Robot(**robot_options)
        self.faults = faults or Faults()
        self.requests: List[Request] = []
        self.connections: List[Connection] = []
        self._connection_count = 0
        self._lock = threading.Lock()
        self._listeners = []     # listening sockets of the current mode
        self._fillers = []       # connections that keep a stalled listener's queue full
        self._open = set()       # accepted sockets still open
        self._threads = []
        self._mode = None
        self._closed = False

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.close()

    def start(self):
        try:
            self._listen()
        except BaseException:
            self.close()
            raise
        log.info("robot-sim listening on %s ports %s", self.host,
                 " ".join(map(str, self.ports)))

    def close(self):
        self._unlisten()
        with self._lock:
            self._closed = True
            for sock in self._open:
                _shutdown(sock)
            threads = list(self._threads)
        for thread in threads:
            thread.join(timeout=5)

    def set_faults(self, **faults):
        """Replace the faults with `Faults(**faults)`: no arguments make it behave again."""
        self.faults = Faults(**faults)
        if self._wanted_mode() != self._mode:
            self._unlisten()
            self._listen()

    def _wanted_mode(self):
        return "refuse" if self.faults.refuse else "stall" if self.faults.stall else "serve"

    def _listen(self):
        self._mode = self._wanted_mode()
        if self._mode == "refuse":
            return
        for service, port in enumerate(self.ports):
            sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            self._listeners.append(sock)
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            sock.bind((self.host, port))
            if self._mode == "stall":
                # With a backlog of 0 the queue holds one connection; ours fills it, and the
                # system drops every later connection attempt, which then times out.
                sock.listen(0)
                self._fillers.append(socket.create_connection((self.host, port), timeout=5))
            else:
                sock.listen(16)
                self._spawn(self._accept, sock, port, service)

    def _unlisten(self):
        for sock in self._listeners + self._fillers:
            _shutdown(sock)
            sock.close()
        self._listeners, self._fillers = [], []

    def _spawn(self, target, *args):
        thread = threading.Thread(target=target, args=args, daemon=True)
        with self._lock:
            self._threads = [t for t in self._threads if t.is_alive()] + [thread]
        thread.start()

    def _accept(self, listener, port, service):
        while True:
            try:
                sock, _ = listener.accept()
            except OSError:
                return  # the listener was shut down
            with self._lock:
                if self._closed:
                    sock.close()
                    return
                self._connection_count += 1
                conn = Connection(port, self._connection_count)
                _record(self.connections, conn)
                self._open.add(sock)
            self._spawn(self._talk, sock, conn, service)

    def _talk(self, sock, conn, service):
        """Answer request frames on one connection until the client closes it."""
        try:
            while True:
                raw = self._read_frame(sock)
                if raw is None:
                    conn.closed_by_client.set()
                    return
                if not self._answer(sock, conn, service, raw):
                    return
        except _BadFrame as err:
            log.warning("%s:%d #%d %s: closing", self.host, conn.port, conn.number, err)
        except ConnectionResetError:
            # A client that closes with our bytes unread resets the connection.
            conn.closed_by_client.set()
        except OSError:
            pass  # shut down by close()
        finally:
            with self._lock:
                self._open.discard(sock)
            sock.close()

    @staticmethod
    def _read_frame(sock):
        """The next request frame, or None when the client closed the connection."""
        header = _recv_exact(sock, HEADER.size)
        if not header:
            return None
        if len(header) < HEADER.size or header[:2] != FRAME_START:
            raise _BadFrame(f"bad frame header {header!r}")
        (length,) = struct.unpack_from(">I", header, 4)
        body = _recv_exact(sock, length)
        if len(body) < length:
            raise _BadFrame(f"frame cut after {len(body)} of {length} body bytes")
        return header + body

    def _answer(self, sock, conn, service, raw):
        """Record and answer one request; False when the connection is to end."""
        faults = self.faults
        silent = faults.silent or conn.port in faults.silent_ports
        request = Request(conn.port, conn.number, raw, None)
        code = request.code
        reply = self._decode(request)
        _record(self.requests, request)
        if reply is None:
            reply = self.robot.answer(service, conn.port, code, request.body)
        text = json.dumps(reply).encode("ascii") if faults.text is None else faults.text
        # Status requests come twice a second from a watching service: logged when asked for.
        level = logging.DEBUG if code == ROBOT_STATUS else logging.INFO
        log.log(level, "%s:%d #%d %d %s -> %s%s", self.host, conn.port, conn.number, code,
                 request.text.decode("ascii", "backslashreplace") or "-",
                 "(no answer)" if silent else text.decode("utf-8", "backslashreplace"),
                 f" [{faults}]" if str(faults) else "")
        if silent:
            while sock.recv(4096):
                pass
            conn.closed_by_client.set()
            return False
        sock.sendall(faults.reply(code, struct.unpack_from(">H", raw, 2)[0], text))
        return faults.close_after is None

    @staticmethod
    def _decode(request):
        """Decode the request's body into `request.body`; an error reply when it is malformed."""
        length16 = struct.unpack_from(">H", request.raw, 12)[0]
        if length16 != len(request.text) & 0xFFFF:
            return {"ret_code": 40000, "err_msg": f"length fields differ: {len(request.text)} "
                                                  f"and {length16}"}
        if not request.text:
            return None
        try:
            request.body = json.loads(request.text.decode("ascii"))
        except ValueError as err:
            return {"ret_code": 40000, "err_msg": f"body is not ASCII JSON: {err}"}
        return None


def answer_frame(robot, port, raw, ports=PORTS):
    """The reply frame that `robot` sends to the request frame `raw` arriving at `port`, without
    a socket: the bytes a simulator serving `ports` sends with no faults. A port it does not
    serve is ConnectionRefusedError, as a connection to it would be."""
    if port not in ports:
        raise ConnectionRefusedError(f"no controller service on port {port}")
    if len(raw) < HEADER.size or raw[:2] != FRAME_START:
        raise ValueError(f"bad frame header {raw[:HEADER.size]!r}")
    request = Request(port, 0, raw, None)
    # A malformed body is answered with its error reply, as RobotSim._answer does.
    reply = (RobotSim._decode(request)
             or robot.answer(ports.index(port), port, request.code, request.body))
    text = json.dumps(reply).encode("ascii")
    return frame(request.code, text, seq_id=struct.unpack_from(">H", raw, 2)[0])


def _record(items, item):
    items.append(item)
    if len(items) > RECORDED:
        del items[:RECORDED // 2]


def _recv_exact(sock, count):
    data = bytearray()
    while len(data) < count:
        chunk = sock.recv(count - len(data))
        if not chunk:
            break
        data += chunk
    return bytes(data)


def _shutdown(sock):
    try:
        sock.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass
