"""Fixtures of the interpreter suite: run the package as `python3 -m scripts`, or import it."""
import dataclasses
import importlib
import json
import pathlib
import queue
import subprocess
import sys
import threading

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]


@dataclasses.dataclass
class Run:
    returncode: int
    stdout: str
    stderr: str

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


@pytest.fixture
def run_interpreter(script_dir, python3):
    """Runs the package with these arguments, in the directory that holds it."""
    def run(*args, env=None, timeout=60):
        proc = subprocess.run([python3, "-m", "scripts", *args], cwd=script_dir.parent, env=env,
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout)
        return Run(proc.returncode, proc.stdout.decode(), proc.stderr.decode())
    return run


@pytest.fixture
def run_task(run_interpreter, write_task):
    """Runs one task file with no controller; extra arguments follow --task."""
    def run(task, *args, **kwargs):
        return run_interpreter(f"--task={write_task(task)}", "--rpc-server=", *args, **kwargs)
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
    written (`send`, `write`); `finish` waits for the end and gives the whole run.
    """

    def __init__(self, proc, stderr_path):
        self.proc = proc
        self._stderr_path = stderr_path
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
        return Run(self.proc.returncode, "".join(self._read),
                   self._stderr_path.read_text(encoding="utf-8"))


@pytest.fixture
def start_task(script_dir, python3, write_task, tmp_path):
    """Starts the package on a task (a document, or the path of a task file) with standard
    input a pipe; gives a LiveRun.

    rpc_server is the --rpc-server value (empty: no controller); further arguments follow it.
    """
    started = []

    def start(task, *args, rpc_server=""):
        stderr_path = tmp_path / f"stderr-{len(started)}.txt"
        path = task if isinstance(task, pathlib.Path) else write_task(task)
        with open(stderr_path, "wb") as stderr:
            proc = subprocess.Popen(
                [python3, "-m", "scripts", f"--task={path}",
                 f"--rpc-server={rpc_server}", *args],
                cwd=script_dir.parent, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                stderr=stderr)
        started.append(proc)
        return LiveRun(proc, stderr_path)
    yield start
    for proc in started:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        proc.stdin.close()
