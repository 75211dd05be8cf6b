"""How the interpreter suite runs the package: a finished run (Run), the clock it runs on
(RunClock), and a run that is still going (LiveRun)."""
import dataclasses
import json
import os
import pathlib
import queue
import select
import threading
from typing import List, Optional

VIRTUAL_CLOCK = pathlib.Path(__file__).resolve().with_name("virtual_clock.py")
# The members of each problem of a --check report, in their order.
PROBLEM_KEYS = ["severity", "blockNavigation", "blockId", "blockName", "blockType", "param",
                "message", "line", "column", "disabled"]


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


class LiveRun:
    """A running interpreter whose standard input stays open, as the service keeps it.

    Status lines can be read as they come (`next_report`, `wait_for_report`) and runner command lines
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

    def wait_for_report(self, report, timeout=30):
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
