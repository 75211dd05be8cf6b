"""Benchmark 16: what watching the robot costs the service. wrk polls /queryStatus at 64
connections while benchmark 1's task runs, with the service watching tools/robot-sim
(--watch-robot, every 500 ms) against the same service without the watcher; and the CPU time of
an idle service watching the simulator over 30 s, against the same service without the watcher.

The runs with and without alternate, `rounds` times each for wrk, twice each for the CPU time; a
service is started for every run. The figures are medians.
"""
import pathlib
import time

from benchlib import (SERVICE_PORT, RobotSim, Row, Service, at_least, at_most_value, median,
                      wait_for)
from status_polling import polled_task, wrk

CONNECTIONS = 64
INTERVAL_MS = 500
CPU_SECONDS = 30
CPU_LIMIT_PERCENT = 0.5
WATCH = ["--watch-robot", "--watch-interval", str(INTERVAL_MS)]


def threads_cpu_seconds(pid):
    """The CPU time of every thread of process pid, to the nanosecond (schedstat of each)."""
    total = 0
    for stat in pathlib.Path(f"/proc/{pid}/task").glob("*/schedstat"):
        try:
            total += int(stat.read_text().split()[0])
        except OSError:
            pass  # the thread ended meanwhile
    return total / 1e9


def polling(bench, watching):
    with Service(bench, flags=WATCH if watching else ()) as service:
        if watching:
            wait_for(lambda: b'"reachable":true' in service.request("GET", "/api/robot")[1],
                     what="the watcher to reach the simulator")
        load_seconds = bench.seconds + 60
        service.run_task(bench.write_task("polled.json", polled_task()),
                         {"until": time.time() + load_seconds})
        wait_for(lambda: service.status()["taskInfo"].get("log"), what="the task to report")
        return wrk(bench, SERVICE_PORT, CONNECTIONS)


def idle_cpu_percent(bench, watching):
    with Service(bench, flags=WATCH if watching else ()) as service:
        time.sleep(1)  # past the start
        before, started = threads_cpu_seconds(service.pid), time.monotonic()
        time.sleep(CPU_SECONDS)
        spent = threads_cpu_seconds(service.pid) - before
        return 100 * spent / (time.monotonic() - started)


def run(bench):
    results = {True: [], False: []}
    cpu = {True: [], False: []}
    with RobotSim(bench):
        for index in range(bench.rounds):
            for watching in (True, False) if index % 2 == 0 else (False, True):
                results[watching].append(polling(bench, watching))
        for index in range(2):
            for watching in (True, False) if index % 2 == 0 else (False, True):
                cpu[watching].append(idle_cpu_percent(bench, watching))

    def figure(watching, index):
        return median(run[index] for run in results[watching])
    errors = sum(run[2] for runs in results.values() for run in runs)
    note = f", {errors} errors" if errors else ""
    yield Row(16, f"polling c={CONNECTIONS}: req/s, watching the robot vs not{note}", "req/s",
              figure(True, 0), figure(False, 0), at_least(0.97))
    yield Row(16, f"polling c={CONNECTIONS}: p99, watching the robot vs not", "ms",
              figure(True, 1), figure(False, 1))
    yield Row(16, f"idle service's CPU, watching every {INTERVAL_MS} ms vs not", "% of a core",
              median(cpu[True]), median(cpu[False]),
              at_most_value(CPU_LIMIT_PERCENT, "% of a core"))
