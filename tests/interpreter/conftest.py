"""Fixtures of the interpreter suite: run the package as `python3 -m scripts` or on a virtual
clock (virtual_clock.py), or import it."""
import importlib
import itertools
import json
import os
import pathlib
import subprocess
import sys

import pytest

from interpreter_runs import PROBLEM_KEYS, LiveRun, Run, RunClock

ROOT = pathlib.Path(__file__).resolve().parents[2]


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


@pytest.fixture
def check(run_interpreter, write_task):
    """Checks a task (a document, or the text or bytes of a file) with the real package; gives
    the report, after making sure that it is alone on standard output and that the exit status
    says whether it found an error."""
    def run(task_file, *args):
        result = run_interpreter(f"--task={write_task(task_file)}", "--check", *args)
        assert result.stdout.endswith("\n") and result.stdout.count("\n") == 1, result.stderr
        report = json.loads(result.stdout)
        assert list(report) == ["valid", "problems"]
        for problem in report["problems"]:
            assert list(problem) == PROBLEM_KEYS
        assert result.returncode == (0 if report["valid"] else 1)
        return report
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
