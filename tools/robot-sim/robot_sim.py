"""A simulated robot controller that speaks the controller frame protocol.

`RobotSim` serves three TCP ports on one host address, by default

    19204  status: 1100 (whole robot state, with navigation.taskStatus)
    19205  digital outputs: 2035 (body [{"key": id, "status": bool}, ...])
    19206  navigation tasks: 3051 (station, free navigation, action, bin, wait for DI, map switch;
           also audio, which starts no task), 3055 (translation), 3056 (rotation);
           task control: 3001 (suspend), 3002 (resume), 3003 (cancel)

and answers each request frame with a reply frame (skip count 0, JSON body). A navigation task
runs for `Robot.nav_seconds` of running time and then completes (taskStatus 4), or fails (5)
when its target is `Robot.fail_station`; while suspended (3) its clock stands still; a canceled
task reports 6. Every request is logged in one line and recorded in `RobotSim.requests`.

`Faults` make the controller misbehave the ways a real one can, for tests of its clients.
"""
import collections
import dataclasses
import json
import logging
import math
import socket
import struct
import threading
import time
import zlib
from typing import Any, List, Optional

PORTS = (19204, 19205, 19206)
STATUS, IO, TASK = range(3)  # index into the ports: which service a port offers

# Request codes. (The interpreter's zel_rpc names them too, but it reads the interpreter's command
# line when imported, so this program keeps its own names.)
ROBOT_STATUS, SET_DIGITAL_OUTPUTS = 1100, 2035
PAUSE_NAVIGATION, RESUME_NAVIGATION, CANCEL_NAVIGATION = 3001, 3002, 3003
NAVIGATE, TRANSLATE, ROTATE = 3051, 3055, 3056

HEADER = struct.Struct(">BBHIHHHBB")
FRAME_START = b"\x5a\x02"

# navigation.taskStatus values
NONE, RUNNING, SUSPENDED, COMPLETED, FAILED, CANCELED = 0, 2, 3, 4, 5, 6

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


def _number(obj, key):
    value = obj.get(key) if isinstance(obj, dict) else None
    if isinstance(value, bool) or not isinstance(value, (int, float)) or not math.isfinite(value):
        raise _RequestError(f"{key!r} must be a finite number")
    return float(value)


def _station_position(name):
    """A made-up but stable map position for a station name."""
    crc = zlib.crc32(name.encode("utf-8"))
    return (crc % 4000) / 100.0, (crc // 4000 % 4000) / 100.0


@dataclasses.dataclass
class _Task:
    code: int
    target: str          # station it ends at ("" when it ends where the robot is)
    finish: Any          # called with the robot when the task completes
    wait_di: Optional[dict] = None   # inputs a wait-for-input task waits for
    timeout: float = 0.0             # of a wait-for-input task, seconds of running time; 0: none
    status: int = RUNNING
    run_time: float = 0.0            # running time before `resumed_at`
    resumed_at: Optional[float] = None


class Robot:
    """The simulated robot: its position, map, inputs and outputs, and its one navigation task.

    Thread-safe: connections of all ports share it. `nav_seconds`, `fail_station`, `clock` and
    `inputs` may be changed at any time; `scripted_status` is a queue of taskStatus values that
    the next 1100 replies report instead of the task's own (for tests of status handling).
    """

    def __init__(self, *, nav_seconds=3.0, fail_station=None, clock=time.monotonic):
        self.nav_seconds = nav_seconds
        self.fail_station = fail_station
        self.clock = clock
        self.scripted_status = collections.deque()
        self.current_station = "LM1"
        self.last_station = ""
        self.current_map = "default"
        self.x, self.y = _station_position(self.current_station)
        self.angle = 0.0
        self.inputs = {"DI-000": True, "DI-001": False}
        self.outputs = {}
        self.audio = {"name": "", "loop": False, "playing": False}
        self.task = None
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

    # -- the navigation task's clock ---------------------------------------------------------

    def _running_time(self, task):
        now = self.clock()
        return task.run_time + (now - task.resumed_at if task.resumed_at is not None else 0.0)

    def _advance(self):
        task = self.task
        if task is None or task.status != RUNNING:
            return
        elapsed = self._running_time(task)
        if task.wait_di is not None:
            if all(self.inputs.get(k) == v for k, v in task.wait_di.items()):
                self._end(task, COMPLETED)
            elif task.timeout > 0 and elapsed >= task.timeout:
                self._end(task, FAILED)
        elif elapsed >= self.nav_seconds:
            failed = self.fail_station is not None and task.target == self.fail_station
            self._end(task, FAILED if failed else COMPLETED)

    def _end(self, task, status):
        task.run_time = self._running_time(task)
        task.resumed_at = None
        task.status = status
        if status == COMPLETED:
            task.finish(self)

    def _start(self, task):
        if self.task is not None and self.task.status in (RUNNING, SUSPENDED):
            self._end(self.task, CANCELED)
        task.resumed_at = self.clock()
        self.task = task
        self._advance()

    # -- request handlers, called with the lock held -----------------------------------------

    def _status(self, _body):
        task = self.task
        task_status = task.status if task else NONE
        if self.scripted_status:
            task_status = self.scripted_status.popleft()
        return {
            "current_station": self.current_station,
            "last_station": self.last_station,
            "current_map": self.current_map,
            "x": round(self.x, 3),
            "y": round(self.y, 3),
            "angle": round(self.angle, 4),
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
            task.run_time = self._running_time(task)
            task.resumed_at = None
            task.status = SUSPENDED

    def _resume(self, _body):
        task = self.task
        if task is not None and task.status == SUSPENDED:
            task.resumed_at = self.clock()
            task.status = RUNNING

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
            self._start(_Task(NAVIGATE, "", lambda r: r._arrive("", x, y, theta)))
            return None
        target = body.get("id")
        if not isinstance(target, str) or not target:
            raise _RequestError("'id' must be a station name")
        here = target == "SELF_POSITION"
        if "switchMap" in body:
            self._start(_Task(NAVIGATE, "", self._map_switcher(body["switchMap"])))
        elif "waitDI" in body:
            wait = body["waitDI"]
            if not isinstance(wait, dict):
                raise _RequestError("'waitDI' must be an object")
            wanted = {k: v for k, v in wait.items() if k != "timeout"}
            timeout = _number(wait, "timeout") if wait.get("timeout") else 0.0
            self._start(_Task(NAVIGATE, "" if here else target, lambda r: None, wait_di=wanted,
                              timeout=timeout))
        elif here:
            self._start(_Task(NAVIGATE, "", lambda r: None))
        else:
            self._start(_Task(NAVIGATE, target, lambda r: r._arrive(
                target, *_station_position(target), r.angle)))
        return None

    def _translate(self, body):
        dist, vx, vy = (_number(body, k) for k in ("dist", "vx", "vy"))
        heading = self.angle + math.atan2(vy, vx)
        self._start(_Task(TRANSLATE, "", lambda r: r._arrive("", r.x + dist * math.cos(heading),
                                                             r.y + dist * math.sin(heading),
                                                             r.angle)))

    def _rotate(self, body):
        angle = _number(body, "angle")
        _number(body, "vw")
        self._start(_Task(ROTATE, "", lambda r: r._arrive(
            r.current_station, r.x, r.y, math.remainder(r.angle + angle, math.tau))))

    # -- effects of completed tasks ----------------------------------------------------------

    def _arrive(self, station, x, y, angle):
        if station != self.current_station and self.current_station:
            self.last_station = self.current_station
        self.current_station = station
        self.x, self.y, self.angle = x, y, angle

    @staticmethod
    def _map_switcher(switch):
        """What a map switch does when it completes: load the map and place the robot on it."""
        if not isinstance(switch, dict) or not isinstance(switch.get("map"), str):
            raise _RequestError("'switchMap' must name a 'map'")
        if "switchPoint" in switch:
            point = switch["switchPoint"]
            if not isinstance(point, str):
                raise _RequestError("'switchPoint' must be a station name")
            place = (point, *_station_position(point), None)
        else:
            place = ("", *(_number(switch, k) for k in ("x", "y", "angle")))

        def switch_map(robot):
            robot.current_map = switch["map"]
            station, x, y, angle = place
            robot._arrive(station, x, y, robot.angle if angle is None else angle)
        return switch_map


@dataclasses.dataclass
class Faults:
    """Ways the controller misbehaves; all off by default.

    Listening: `refuse` closes the ports (connections are refused); `stall` keeps them open but
    never accepts (connections time out). Answering, for every request: `silent` reads the
    request and never answers; `garbage` goes out before the reply frame; `skip` filler bytes
    (`filler`, by default 0xFF bytes) come before the JSON text and `skip` is announced at
    offset 12; `text` replaces the JSON text of every reply; `close_after` closes the connection
    after that many bytes of the reply (garbage included); `trailing` follows the reply frame.
    """
    refuse: bool = False
    stall: bool = False
    silent: bool = False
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
                conn = Connection(port, len(self.connections) + 1)
                self.connections.append(conn)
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
        request = Request(conn.port, conn.number, raw, None)
        code = request.code
        reply = self._decode(request)
        self.requests.append(request)
        if reply is None:
            reply = self.robot.answer(service, conn.port, code, request.body)
        text = json.dumps(reply).encode("ascii") if faults.text is None else faults.text
        log.info("%s:%d #%d %d %s -> %s%s", self.host, conn.port, conn.number, code,
                 request.text.decode("ascii", "backslashreplace") or "-",
                 "(no answer)" if faults.silent else text.decode("utf-8", "backslashreplace"),
                 f" [{faults}]" if str(faults) else "")
        if faults.silent:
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
