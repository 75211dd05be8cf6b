"""Fixtures of the interpreter suite: run the package as `python3 -m scripts`, or import it."""
import dataclasses
import importlib
import json
import pathlib
import subprocess
import sys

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
def task_file(tmp_path):
    """Writes a task file (a document, or its exact text or bytes) and gives its path."""
    def write(task, name="task.json"):
        path = tmp_path / name
        if isinstance(task, bytes):
            path.write_bytes(task)
        else:
            path.write_text(task if isinstance(task, str) else json.dumps(task), encoding="utf-8")
        return path
    return write


@pytest.fixture
def run_task(run_interpreter, task_file):
    """Runs one task file with no controller; extra arguments follow --task."""
    def run(task, *args, **kwargs):
        return run_interpreter(f"--task={task_file(task)}", "--rpc-server=", *args, **kwargs)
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
