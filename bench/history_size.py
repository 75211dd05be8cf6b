"""Benchmark 11: the task history's size and its task list with 1,000 tasks kept.

examples/robot.json runs once for real (the launcher, the interpreter, tools/robot-sim), and its
status lines are taken back from the history (GET /api/tasks/{id}/events). The stand-in launcher
then replays those lines for 1,000 tasks of the same file, so that each task keeps robot.json as
its document and the events of a real run. The figures: the size of history.sqlite3 holding the
1,000 tasks, checkpointed (the write-ahead log folded in, then gone), against the bytes of what it
keeps (1,000 times the document and the status lines); and the latency of GET /api/tasks (its
default 50 tasks, and limit=1000) over one kept-alive connection, against the same requests to a
history of one such task. Services on the two histories take turns; the latencies of all turns
are pooled.
"""
import json
import shutil
import sqlite3
import time

from benchlib import ROOT, STANDIN, RobotSim, Row, Service, median, wait_for

TASKS = 1000
ROUNDS = 3
REQUESTS = {"/api/tasks": 600, "/api/tasks?limit=1000": 150}
WARM_UP = 10


def get_json(service, path):
    status, body = service.request("GET", path)
    if status != 200:
        raise RuntimeError(f"GET {path} answered {status} {body!r}")
    return json.loads(body)


def ended(service, status):
    """Waits for the task just started to show a final status; fails unless it is status."""
    def final():
        info = service.status()["taskInfo"]
        return info if info["status"] not in (1, 2) else None
    final = wait_for(final, timeout=120, what="the task to end", pause=0.001)
    if final["status"] != status:
        raise RuntimeError(f"the task ended with {final}")


def committed(service, tasks):
    """Waits until the history has committed the end of its task number tasks."""
    def last_ended():
        found = get_json(service, "/api/tasks?limit=1")["tasks"]
        return found and found[0]["id"] == tasks and found[0]["endedAt"] is not None
    wait_for(last_ended, timeout=60, what="the history to commit")


def status_line(event):
    """A status event as the interpreter writes its line: status, blockNavigation and the log
    when there is one (an empty log is not kept apart from none)."""
    report = {"status": event["status"], "blockNavigation": event["blockNavigation"]}
    if "log" in event:
        report["log"] = event["log"]
    return json.dumps(report) + "\n"


def real_status_lines(bench, document):
    """The status lines of one real run of document against robot-sim."""
    with RobotSim(bench), Service(bench) as service:
        service.run_task(document)
        ended(service, 0)
        committed(service, 1)
        events = get_json(service, "/api/tasks/1/events")["events"]
    return "".join(status_line(event) for event in events if event["kind"] == "status")


def fill(bench, state_dir, document, lines_file, tasks):
    """A history of tasks runs of document, each replaying lines_file."""
    state_dir.mkdir()
    with Service(bench, state_dir=state_dir, launcher_dir=STANDIN,
                 env={"STANDIN_LINES": str(lines_file)}) as service:
        for _ in range(tasks):
            service.run_task(document)
            ended(service, 0)
        committed(service, tasks)


def checkpointed_size(state_dir):
    """Bytes of the history's database once its write-ahead log is folded in."""
    database = state_dir / "history.sqlite3"
    connection = sqlite3.connect(database)
    connection.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    connection.close()
    return database.stat().st_size


def request_seconds(service, path, count):
    for _ in range(WARM_UP):
        get_json(service, path)
    times = []
    for _ in range(count):
        start = time.perf_counter()
        status, _ = service.request("GET", path)
        times.append(time.perf_counter() - start)
        if status != 200:
            raise RuntimeError(f"GET {path} answered {status}")
    return times


def p99(values):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(0.99 * len(ordered)))]


def run(bench):
    document = bench.tmp / "robot.json"
    shutil.copyfile(ROOT / "examples" / "robot.json", document)
    lines = real_status_lines(bench, document)
    lines_file = bench.tmp / "robot-status-lines.jsonl"
    lines_file.write_text(lines)
    histories = {1: bench.tmp / "history-1", TASKS: bench.tmp / f"history-{TASKS}"}
    for tasks, state_dir in histories.items():
        fill(bench, state_dir, document, lines_file, tasks)
    size = checkpointed_size(histories[TASKS])
    kept = TASKS * (document.stat().st_size + len(lines.encode()))

    times = {}
    for index in range(ROUNDS):
        for tasks in (TASKS, 1) if index % 2 == 0 else (1, TASKS):
            with Service(bench, state_dir=histories[tasks]) as service:
                for path, count in REQUESTS.items():
                    times.setdefault((tasks, path), []).extend(
                        request_seconds(service, path, count))

    mib = 1 / (1024 * 1024)
    yield Row(11, f"history of {TASKS:,} robot.json tasks vs the documents and status lines",
              "MiB", size * mib, kept * mib)
    for path in REQUESTS:
        for name, figure in (("median", median), ("p99", p99)):
            yield Row(11, f"GET {path}: {name}, {TASKS:,} tasks kept vs 1", "ms",
                      figure(times[(TASKS, path)]) * 1000, figure(times[(1, path)]) * 1000)
