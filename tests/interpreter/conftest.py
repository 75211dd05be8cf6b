"""Fixtures of the interpreter suite: run the package as `python3 -m scripts` or on a virtual
clock (virtual_clock.py), or import it."""
import dataclasses
import importlib
import itertools
import json
import os
import pathlib
import queue
import select
import subprocess
import sys
import threading
from typing import List, Optional

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
VIRTUAL_CLOCK = pathlib.Path(__file__).resolve().with_name("virtual_clock.py")


@dataclasses.dataclass
class Run:
    returncode: int
    stdout: str
    stderr: str
    # On the virtual clock: the seconds of every sleep, in order; None on the real clock.
    sleeps: Optional[List[float]] = None

    @property
    def lines(self):
        """The status report lines as written, without their line feeds."""
        assert self.stdout == "" or self.stdout.endswith("\n")
        return self.stdout.split("\n")[:-1]

    @property
    def reports(self):
        """Each status report line as (status, blockNavigation) or (status, blockNavigation, log)."""
        return [tuple(json.loads(line).values()) for line in self.lines]

    @property
    def logs(self):
        return [report[2] for report in self.reports if len(report) == 3]


class RunClock:
    """How a test runs the interpreter: as `python3 -m scripts` on the real clock, or on the
    virtual clock, whose sleeps are written to a log file and may be held (see virtual_clock.py).
    """

    def __init__(self, python3, log_path=None):
        self.python3 = python3
        self.log_path = log_path

    def command(self):
        if self.log_path is None:
            return [self.python3, "-m", "scripts"]
        # Without site (-S): the interpreter needs the standard library only, and a python3
        # whose site-packages import much at start costs several times as much to start.
        return [self.python3, "-S", str(VIRTUAL_CLOCK)]

    def env(self, env=None, **more):
        env = dict(os.environ if env is None else env)
        if self.log_path is not None:
            env["SOLLET_CLOCK_LOG"] = str(self.log_path)
            env.update(more)
        return env

    def sleeps(self):
        if self.log_path is None:
            return None
        if not self.log_path.exists():
            return []
        return [float(line) for line in self.log_path.read_text().splitlines()]


@pytest.fixture
def clock(python3, tmp_path):
    """Makes the RunClock of one run: clock() on the virtual clock, clock(real_time=True)."""
    runs = itertools.count(1)

    def make(real_time=False):
        return RunClock(python3, None if real_time else tmp_path / f"sleeps-{next(runs)}.txt")
    return make


@pytest.fixture
def run_interpreter(script_dir, clock):
    """Runs the package with these arguments, in the directory that holds it: as
    `python3 -m scripts`, or on the virtual clock with real_time=False."""
    def run(*args, env=None, timeout=60, real_time=True):
        how = clock(real_time)
        proc = subprocess.run(how.command() + list(args), cwd=script_dir.parent,
                              env=how.env(env), stdin=subprocess.DEVNULL, capture_output=True,
                              timeout=timeout)
        return Run(proc.returncode, proc.stdout.decode(), proc.stderr.decode(), how.sleeps())
    return run


@pytest.fixture
def run_task(run_interpreter, write_task):
    """Runs one task file with no controller, on the virtual clock unless real_time; extra
    arguments follow --task."""
    def run(task, *args, real_time=False, **kwargs):
        return run_interpreter(f"--task={write_task(task)}", "--rpc-server=", *args,
                               real_time=real_time, **kwargs)
    return run


@pytest.fixture(scope="session")
def zel_sollet():
    """The interpreter's main module imported into this process, for its pure functions.

    Options are read when the package is first imported, so the command line is fixed here.
    """
    argv = sys.argv
    sys.argv = ["scripts", "--task=in-process.json"]
    sys.path.insert(0, str(ROOT))
    try:
        return importlib.import_module("interpreter.zel_sollet")
    finally:
        sys.argv = argv
        sys.path.remove(str(ROOT))


class LiveRun:
    """A running interpreter whose standard input stays open, as the service keeps it.

    Status lines can be read as they come (`next_report`, `wait_for`) and runner command lines
    written (`send`, `write`); `finish` waits for the end and gives the whole run. On the virtual
    clock, a held sleep is waited for with `held` and ended with `release`.
    """

    def __init__(self, proc, stderr_path, clock, hold_fds=None):
        self.proc = proc
        self._stderr_path = stderr_path
        self._clock = clock
        self._held, self._release = hold_fds or (None, None)
        self._lines = queue.Queue()
        self._read = []
        threading.Thread(target=self._pump, daemon=True).start()

    def _pump(self):
        with self.proc.stdout:
            for raw in self.proc.stdout:
                self._lines.put(raw.decode())
        self._lines.put(None)

    def next_report(self, timeout=30):
        """The next status line as Run.reports gives it; None once standard output has ended."""
        line = self._lines.get(timeout=timeout)
        if line is None:
            self._lines.put(None)
            return None
        self._read.append(line)
        return tuple(json.loads(line).values())

    def wait_for(self, report, timeout=30):
        """Reads status lines up to and including the first one equal to report."""
        while True:
            got = self.next_report(timeout)
            assert got is not None, f"the interpreter ended before writing {report}"
            if got == report:
                return

    def send(self, command):
        """Writes the line the service writes for a command: {"Command": "Stop"} and so on."""
        self.write(json.dumps({"Command": command}) + "\n")

    def write(self, text):
        self.proc.stdin.write(text.encode())
        self.proc.stdin.flush()

    def close_input(self):
        self.proc.stdin.close()

    def held(self, timeout=30):
        """Waits until the interpreter sleeps a sleep that it was told to hold; gives its seconds.
        """
        line = b""
        while not line.endswith(b"\n"):
            assert select.select([self._held], [], [], timeout)[0], "no held sleep in time"
            byte = os.read(self._held, 1)
            assert byte, "the interpreter ended before a held sleep"
            line += byte
        return float(line.split()[1])

    def release(self):
        """Ends the held sleep."""
        os.write(self._release, b"\n")

    def close_hold(self):
        for fd in (self._held, self._release):
            if fd is not None:
                os.close(fd)
        self._held = self._release = None

    def finish(self, timeout=60):
        """Waits for the interpreter to end, standard input still open, and gives the run."""
        try:
            self.proc.wait(timeout)
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait()
            if not self.proc.stdin.closed:
                self.proc.stdin.close()
        while self.next_report(timeout) is not None:
            pass
        self.close_hold()
        return Run(self.proc.returncode, "".join(self._read),
                   self._stderr_path.read_text(encoding="utf-8"), self._clock.sleeps())


@pytest.fixture
def start_task(script_dir, clock, write_task, tmp_path):
    """Starts the package on a task (a document, or the path of a task file) with standard
    input a pipe; gives a LiveRun.

    rpc_server is the --rpc-server value (empty: no controller); further arguments follow it.
    The run is on the virtual clock unless real_time; hold lists the sleeps (counted from 1)
    that wait for LiveRun.release.
    """
    started = []

    def start(task, *args, rpc_server="", real_time=False, hold=()):
        how = clock(real_time)
        stderr_path = tmp_path / f"stderr-{len(started)}.txt"
        path = task if isinstance(task, pathlib.Path) else write_task(task)
        hold_env, hold_fds, child_fds = {}, None, ()
        if hold:
            assert not real_time, "only sleeps of the virtual clock can be held"
            held_r, held_w = os.pipe()
            release_r, release_w = os.pipe()
            hold_env = {"SOLLET_CLOCK_HOLD": ",".join(map(str, hold)),
                        "SOLLET_CLOCK_FDS": f"{held_w},{release_r}"}
            hold_fds, child_fds = (held_r, release_w), (held_w, release_r)
        try:
            with open(stderr_path, "wb") as stderr:
                proc = subprocess.Popen(
                    how.command() + [f"--task={path}", f"--rpc-server={rpc_server}", *args],
                    cwd=script_dir.parent, env=how.env(**hold_env), pass_fds=child_fds,
                    stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=stderr)
        finally:
            for fd in child_fds:
                os.close(fd)
        started.append(LiveRun(proc, stderr_path, how, hold_fds))
        return started[-1]
    yield start
    for live in started:
        if live.proc.poll() is None:
            live.proc.kill()
            live.proc.wait()
        live.proc.stdin.close()
        live.close_hold()
