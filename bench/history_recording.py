"""Benchmark 8: recording a task must not slow it. A task's launcher (the stand-in,
bench/standin) writes 100,000 status lines as fast as the service reads them, then a final status-0
line; the figure is lines per second from the POST of /runTask until /queryStatus shows that final
status, with the task history on, against the same service run without one (its state directory a
plain file).

/queryStatus changes when the service's status reader has taken the line, so this times the
reader, with the history's work on each line in its way (the event, its block path, the live
feed, the queue) and the history's writer thread committing beside it. A service is started for
each run; runs with and without the history alternate, and the figures are medians.
"""
import time

from benchlib import STANDIN, Row, Service, at_least, median, task, wait_for

LINES = 100_000
RUNS = 5
LINE = '{"blockNavigation":"0.1","status":1,"log":"line %d of the benchmark task"}\n'
FINAL = '{"blockNavigation":"0.1","status":0,"log":"done"}\n'


def lines_per_second(bench, history, task_file, lines_file):
    with Service(bench, history=history, launcher_dir=STANDIN,
                 env={"STANDIN_LINES": str(lines_file)}) as service:
        start = time.perf_counter()
        service.run_task(task_file)
        wait_for(lambda: service.status()["taskInfo"]["status"] == 0, timeout=120,
                 what="the final status", pause=0.001)
        return (LINES + 1) / (time.perf_counter() - start)


def run(bench):
    task_file = bench.write_task("one-block.json", task(
        {"id": 2, "name": "say", "blockType": "PrintBp",
         "inputParams": {"message": {"type": "Simple", "value": "hello"}}}))
    lines_file = bench.tmp / "status-lines.jsonl"
    lines_file.write_text("".join(LINE % number for number in range(LINES)) + FINAL)
    results = {True: [], False: []}
    for index in range(RUNS):
        for history in (True, False) if index % 2 == 0 else (False, True):
            results[history].append(lines_per_second(bench, history, task_file, lines_file))
    yield Row(8, "100,000 status lines: history on vs off", "lines/s", median(results[True]),
              median(results[False]), at_least(0.9))
