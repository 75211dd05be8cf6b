"""Benchmark 8: recording a task must not slow it. A task's launcher (the stand-in,
bench/standin) writes 100,000 status lines as fast as the service reads them, then a final status-0
line; the figure is lines per second from the POST of /runTask until /queryStatus shows that final
status, with the task history on, against the same service run without one (its state directory a
plain file).

/queryStatus changes when the service's status reader has taken the line, so this times the
reader, with the history's work on each line in its way (the event, its block path, the live
feed, the queue) and the history's writer thread committing beside it. The service's CPU time per
line (all its threads, from just before the POST to the final status) is a second row. A service
is started for each run; runs with and without the history alternate, and the figures are medians.
"""
import time

from benchlib import (STANDIN, Row, Service, at_least, median, process_cpu_seconds, task,
                      wait_for)

LINES = 100_000
RUNS = 5
LINE = '{"blockNavigation":"0.1","status":1,"log":"line %d of the benchmark task"}\n'
FINAL = '{"blockNavigation":"0.1","status":0,"log":"done"}\n'


def reading(bench, history, task_file, lines_file):
    """Lines per second, and the service's CPU time per line in microseconds, of one task."""
    with Service(bench, history=history, launcher_dir=STANDIN,
                 env={"STANDIN_LINES": str(lines_file)}) as service:
        cpu = process_cpu_seconds(service.pid)
        start = time.perf_counter()
        service.run_task(task_file)
        wait_for(lambda: service.status()["taskInfo"]["status"] == 0, timeout=120,
                 what="the final status", pause=0.001)
        seconds = time.perf_counter() - start
        cpu = process_cpu_seconds(service.pid) - cpu
        return (LINES + 1) / seconds, cpu / (LINES + 1) * 1e6


def run(bench):
    task_file = bench.write_task("one-block.json", task(
        {"id": 2, "name": "say", "blockType": "PrintBp",
         "inputParams": {"message": {"type": "Simple", "value": "hello"}}}))
    lines_file = bench.tmp / "status-lines.jsonl"
    lines_file.write_text("".join(LINE % number for number in range(LINES)) + FINAL)
    results = {True: [], False: []}
    for index in range(RUNS):
        for history in (True, False) if index % 2 == 0 else (False, True):
            results[history].append(reading(bench, history, task_file, lines_file))

    def figure(history, index):
        return median(result[index] for result in results[history])
    yield Row(8, "100,000 status lines: history on vs off", "lines/s", figure(True, 0),
              figure(False, 0), at_least(0.9))
    yield Row(8, "dorvane's CPU time per status line: history on vs off", "us", figure(True, 1),
              figure(False, 1))
