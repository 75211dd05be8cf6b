"""Benchmark 12: checking tasks before they run.

- `python3 -m scripts --check` on the generated task of 20,000 blocks of benchmark 6, start to
  end, against the interpreter's load of the same file as benchmark 6 times it (start to its first
  status line).
- POST /api/validate of examples/robot.json, from the POST to the reply, against the launcher's
  check mode run directly on the same file, and against the start of a task of one PrintBp by
  POST /runTaskJson (from the POST until its first status line is visible in /queryStatus).
- POST /api/tasks of that one-block document, which checks it and then starts it, from the POST
  until its first status line is visible, against POST /runTaskJson of the same document; and
  POST /api/tasks with "validate": false, to tell the check's share from the rest.

Every kind of run takes its turn in each round; the figures are medians.
"""
import json
import pathlib
import re
import shutil
import subprocess
import tempfile
import time

from benchlib import ROOT, Row, Service, at_most, expression, median, task, wait_for, wall
from task_load import BLOCKS, count_blocks, first_line_seconds, generated_task

RUNS = 5      # checks and loads of the large task
ROUNDS = 10   # requests of each kind to the service

ONE_BLOCK = task({"id": 2, "name": "say", "blockType": "PrintBp",
                  "inputParams": {"message": expression("'hello'")}})

STORED_DOCUMENT = re.compile(r"/tmp/task-[0-9]+\.json")


def check_report(argv, **popen):
    """The report a check run prints."""
    done = subprocess.run(argv, stdout=subprocess.PIPE, timeout=120, **popen)
    return json.loads(done.stdout)


def large_task(bench):
    """Rows of the check against the load of the generated task of benchmark 6."""
    document = generated_task(BLOCKS)
    assert count_blocks([document["rootBlock"]]) == BLOCKS
    task_file = bench.write_task("large-check.json", document)
    top = bench.script_package().parent
    check = ["python3", "-m", "scripts", "--check", f"--task={task_file}"]
    checks, loads = [], []
    with open(bench.tmp / "large-check.log", "wb") as log:
        # A check that found an error could stop early: make sure this one has nothing to find.
        report = check_report(check, stderr=log, stdin=subprocess.DEVNULL, cwd=top,
                              env=bench.env())
        if not report["valid"]:
            raise RuntimeError(f"the generated task does not pass the check: {report}")
        for _ in range(RUNS):
            checks.append(wall(check, stdout=subprocess.DEVNULL, stderr=log,
                               stdin=subprocess.DEVNULL, cwd=top, env=bench.env()))
            loads.append(first_line_seconds(["python3", "-m", "scripts", f"--task={task_file}"],
                                            stderr=log, stdin=subprocess.PIPE, cwd=top,
                                            env=bench.env()))
    yield Row(12, f"check {BLOCKS:,} blocks vs load them", "ms", median(checks) * 1000,
              median(loads) * 1000, at_most(2))


def idle(service):
    wait_for(lambda: not service.launchers(), what="the previous task to end")


def start_seconds(service, path, body, expected):
    """Seconds from a POST that starts a task until /queryStatus shows its first status line.
    Waits first until the previous task's launcher has ended."""
    idle(service)
    start = time.perf_counter()
    status, reply = service.request("POST", path, body)
    if status != expected:
        raise RuntimeError(f"{path} answered {status} {reply!r}")
    wait_for(lambda: service.status()["taskInfo"]["blockNavigation"] != "0",
             what="the first status line", pause=0.001)
    return time.perf_counter() - start


def validate_seconds(service, body):
    """Seconds from the POST of /api/validate to its report, which must say valid."""
    idle(service)
    start = time.perf_counter()
    status, reply = service.request("POST", "/api/validate", body)
    elapsed = time.perf_counter() - start
    if status != 200 or not json.loads(reply)["valid"]:
        raise RuntimeError(f"/api/validate answered {status} {reply!r}")
    return elapsed


def launcher_check_seconds(bench, task_file):
    """Seconds of the launcher's check mode run directly, start to end, unpacking into a new
    directory as the service does for every check."""
    scratch = pathlib.Path(tempfile.mkdtemp(prefix="check-", dir=bench.tmp))
    try:
        return wall(["plorn.sollet.exe", "--check", f"--task={task_file}",
                     f"--script-dir={scratch / 'scripts'}"], stdout=subprocess.DEVNULL,
                    stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL, cwd=scratch,
                    env=bench.env())
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def remove_stored_documents(service):
    """Removes the task files the service stored for the documents it was sent (it keeps them
    in /tmp, which is the machine's own under ./dev bench)."""
    status, reply = service.request("GET", "/api/tasks?limit=1000")
    if status != 200:
        return
    for record in json.loads(reply)["tasks"]:
        name = record.get("taskName", "")
        if record.get("source") == "document" and STORED_DOCUMENT.fullmatch(name):
            pathlib.Path(name).unlink(missing_ok=True)


def service_requests(bench):
    """Rows of /api/validate and of the checked start by /api/tasks."""
    robot = ROOT / "examples" / "robot.json"
    robot_text = robot.read_bytes()
    one_block = json.dumps(ONE_BLOCK)
    checked = json.dumps({"document": ONE_BLOCK})
    unchecked = json.dumps({"document": ONE_BLOCK, "validate": False})
    validates, launcher_checks = [], []
    plain, with_check, without_check = [], [], []
    with Service(bench) as service:
        try:
            for _ in range(ROUNDS):
                plain.append(start_seconds(service, "/runTaskJson", one_block, 200))
                with_check.append(start_seconds(service, "/api/tasks", checked, 201))
                without_check.append(start_seconds(service, "/api/tasks", unchecked, 201))
                validates.append(validate_seconds(service, robot_text))
                launcher_checks.append(launcher_check_seconds(bench, robot))
            idle(service)
        finally:
            remove_stored_documents(service)
    yield Row(12, "/api/validate robot.json vs plorn.sollet.exe --check", "ms",
              median(validates) * 1000, median(launcher_checks) * 1000)
    yield Row(12, "/api/validate robot.json vs /runTaskJson start of one PrintBp", "ms",
              median(validates) * 1000, median(plain) * 1000)
    yield Row(12, "/api/tasks start, checked, vs /runTaskJson start (one PrintBp)", "ms",
              median(with_check) * 1000, median(plain) * 1000)
    yield Row(12, "/api/tasks start, \"validate\": false, vs /runTaskJson start", "ms",
              median(without_check) * 1000, median(plain) * 1000)


def run(bench):
    yield from large_task(bench)
    yield from service_requests(bench)
