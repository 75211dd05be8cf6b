"""What the benchmarks share: the run's settings, the table row each figure becomes, timing and
medians, task documents, and the programs under test (dorvane, the interpreter package, the
robot simulator) started the way a user starts them.

Every benchmark module has `run(bench)` that yields `Row`s; bench/run.py prints them as one table.
"""
import dataclasses
import http.client
import json
import os
import pathlib
import shutil
import signal
import socket
import statistics
import subprocess
import tempfile
import time
from typing import Callable, Optional

ROOT = pathlib.Path(__file__).resolve().parent.parent
STANDIN = ROOT / "bench" / "standin"  # the stand-in launcher's directory, for launcher_dir
SERVICE_PORT = 56790
PACE_SECONDS = 0.3  # the interpreter's pause after every completed block


@dataclasses.dataclass
class Goal:
    """A goal on a figure measured against its reference: `text` for the table, `met` to judge."""
    text: str
    met: Callable[[float, float], bool]


def at_least(ratio):
    return Goal(f"ratio >= {ratio:g}", lambda figure, reference: figure >= ratio * reference)


def at_most(ratio):
    return Goal(f"ratio <= {ratio:g}", lambda figure, reference: figure <= ratio * reference)


def at_most_more(amount, unit):
    return Goal(f"<= ref + {amount:g} {unit}",
                lambda figure, reference: figure - reference <= amount)


def below(limit, unit):
    return Goal(f"< {limit:g} {unit}", lambda figure, reference: figure < limit)


def at_most_value(limit, unit):
    return Goal(f"<= {limit:g} {unit}", lambda figure, reference: figure <= limit)


@dataclasses.dataclass
class Row:
    """One line of the table: a figure, its reference measured in the same run, and the goal."""
    number: int             # the benchmark's number in bench/README.md
    what: str
    unit: str
    figure: float
    reference: float
    goal: Optional[Goal] = None

    @property
    def ratio(self):
        return self.figure / self.reference if self.reference else float("nan")

    @property
    def met(self):
        return None if self.goal is None else self.goal.met(self.figure, self.reference)


@dataclasses.dataclass
class Bench:
    """The settings of one run of the benchmarks."""
    build: pathlib.Path     # the release build tree: bin/ and bench/
    tmp: pathlib.Path       # scratch directory of this run, removed afterwards
    python: str             # the python3 every benchmark runs, product and references alike
    rounds: int             # how many times each wrk load run is repeated (medians are taken)
    seconds: float          # length of one load run

    @property
    def bin(self):
        return self.build / "bin"

    def path_env(self):
        """PATH for the product: our python3 first, then the release build's programs."""
        link_dir = self.tmp / "python-bin"
        if not link_dir.exists():
            link_dir.mkdir()
            (link_dir / "python3").symlink_to(self.python)
        return os.pathsep.join([str(link_dir), str(self.bin), "/usr/local/bin", "/usr/bin",
                                "/bin"])

    def env(self, **extra):
        return dict(os.environ, PATH=self.path_env(), **extra)

    def script_package(self):
        """A copy of the interpreter package as <tmp>/scripts (import it with <tmp> on the
        module path, or run it with `python3 -m scripts` from <tmp>)."""
        target = self.tmp / "scripts"
        if not target.exists():
            shutil.copytree(ROOT / "interpreter", target,
                            ignore=shutil.ignore_patterns("__pycache__"))
        return target

    def write_task(self, name, document):
        path = self.tmp / name
        path.write_text(json.dumps(document))
        return path


def median(values):
    return statistics.median(values)


def wall(argv, **popen):
    """Seconds from the start of argv to its end; a failing program is an error."""
    start = time.perf_counter()
    subprocess.run(argv, check=True, timeout=120, **popen)
    return time.perf_counter() - start


def cpu_seconds(pid):
    """CPU time that process pid has run so far, to the nanosecond (/proc/<pid>/schedstat)."""
    return int(pathlib.Path(f"/proc/{pid}/schedstat").read_text().split()[0]) / 1e9


def process_cpu_seconds(pid):
    """CPU time that all threads of process pid have run so far, user and system, in clock ticks
    (/proc/<pid>/stat); /proc/<pid>/schedstat counts its first thread only."""
    text = pathlib.Path(f"/proc/{pid}/stat").read_text()
    fields = text[text.rindex(")") + 2:].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def wait_for(condition, timeout=10.0, what="condition", pause=0.01):
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise TimeoutError(f"timed out waiting for {what}")
        time.sleep(pause)


def listening(port, host="127.0.0.1"):
    try:
        socket.create_connection((host, port), timeout=1).close()
        return True
    except OSError:
        return False


def memory_kib(pid, field):
    """A memory figure of /proc/<pid>/status in KiB: VmRSS now, VmHWM the peak."""
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1])
    raise KeyError(field)


def threads(pid):
    """How many threads process pid has (/proc/<pid>/status)."""
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("Threads:"):
            return int(line.split()[1])
    raise KeyError("Threads")


def reset_peak_memory(pid):
    """Starts VmHWM of pid afresh from its current resident size."""
    pathlib.Path(f"/proc/{pid}/clear_refs").write_text("5")


def children(pid):
    """Process ids whose parent is pid."""
    found = []
    for stat in pathlib.Path("/proc").glob("[0-9]*/stat"):
        try:
            text = stat.read_text()
        except OSError:
            continue
        # The command name is in parentheses and may hold anything: read after its end.
        if int(text[text.rindex(")") + 2:].split()[1]) == pid:
            found.append(int(stat.parent.name))
    return found


def stop(process):
    """Kills a process this run started, and waits for it."""
    if process.poll() is None:
        process.kill()
    process.wait()


# -- Task documents ------------------------------------------------------------------------------

def simple(value):
    return {"type": "Simple", "value": value}


def expression(text):
    return {"type": "Expression", "value": text}


def task(*blocks, variables=()):
    """A task document whose top block (id 1) runs blocks."""
    return {"taskVariables": [{"name": name} for name in variables],
            "rootBlock": {"id": 1, "name": "root", "blockType": "RootBp",
                          "children": {"default": list(blocks)}}}


# -- The task service ----------------------------------------------------------------------------

class Service:
    """dorvane from the release build, with the real launcher on its PATH.

    Its task history lives in a directory of its own under the run's scratch directory, removed
    by `close`; or in state_dir, which outlives it; with history=False it runs without one (its
    state directory is a plain file). launcher_dir, when given, goes first on its PATH (a
    stand-in launcher), env holds more variables for it and its launchers, and flags more of its
    flags.

    Every launcher it starts is a child of it in a process group of its own; `close` ends
    those groups and the service.
    """

    def __init__(self, bench, history=True, state_dir=None, launcher_dir=None, env=None,
                 flags=()):
        self.own_state_dir = None
        if not history:
            state_dir = bench.tmp / "no-history"
            state_dir.touch()
        elif state_dir is None:
            state_dir = self.own_state_dir = pathlib.Path(
                tempfile.mkdtemp(prefix="state-", dir=bench.tmp))
        self.state_dir = state_dir
        service_env = bench.env(**(env or {}))
        if launcher_dir is not None:
            service_env["PATH"] = os.pathsep.join([str(launcher_dir), service_env["PATH"]])
        self.log = open(bench.tmp / "dorvane.log", "ab")
        self.process = subprocess.Popen([str(bench.bin / "dorvane"), f"--state-dir={state_dir}",
                                         *flags],
                                        stdin=subprocess.DEVNULL, stdout=self.log,
                                        stderr=self.log, env=service_env, cwd=bench.tmp)
        self.pid = self.process.pid
        self.connection = None
        try:
            wait_for(lambda: self.process.poll() is not None or listening(SERVICE_PORT),
                     what="dorvane to listen")
            if self.process.poll() is not None:
                raise RuntimeError(f"dorvane exited with {self.process.returncode}")
        except BaseException:
            self.close()
            raise

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def request(self, method, path, body=None):
        """(status, body) of one request over the kept-alive connection."""
        if self.connection is None:
            self.connection = http.client.HTTPConnection("127.0.0.1", SERVICE_PORT, timeout=10)
        self.connection.request(method, path, body=body)
        reply = self.connection.getresponse()
        return reply.status, reply.read()

    def run_task(self, path, args=None):
        body = {"filename": str(path)}
        if args is not None:
            body["args"] = args
        status, reply = self.request("POST", "/runTask", json.dumps(body))
        if status != 200:
            raise RuntimeError(f"/runTask answered {status} {reply!r}")

    def status(self):
        return json.loads(self.request("GET", "/queryStatus")[1])

    def launchers(self):
        return children(self.pid)

    def close(self):
        if self.connection is not None:
            self.connection.close()
        for pid in self.launchers():
            try:
                os.killpg(pid, signal.SIGKILL)
            except OSError:
                pass
        stop(self.process)
        self.log.close()
        if self.own_state_dir is not None:
            shutil.rmtree(self.own_state_dir, ignore_errors=True)


class RobotSim:
    """tools/robot-sim on host with the demo map of ./dev run, its request log discarded."""

    def __init__(self, bench, host="127.0.0.1"):
        self.host = host
        sim = ROOT / "tools" / "robot-sim"
        self.process = subprocess.Popen(
            [bench.python, str(sim), "--host", host, "--map", str(sim / "demo-map.json")],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            wait_for(lambda: self.process.poll() is not None or listening(19206, host),
                     what="robot-sim to listen")
        except BaseException:
            stop(self.process)
            raise

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        stop(self.process)
