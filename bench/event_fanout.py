"""Benchmark 10: fan-out of the live events. 200 subscribers of /api/events are attached while a
task's launcher (the stand-in's paced.py) writes 1,000 status lines a second for 5 s, each with the
CLOCK_MONOTONIC time of its writing in its log. Every subscriber must get every event of the task
in seq order; the delivery latency of a status event is from its line being written to a
subscriber's read that completes it, over all subscribers. The reference is the same with a single
subscriber. The service's resident memory and threads are read with the 200 attached, at the end
of the task, beside its own before any subscriber came.

The subscribers are subscribers.py's: four worker processes of 50 connections (one for a single
subscriber). Runs with 200 and with one alternate, three times each; the figures are medians.
"""
import time

from benchlib import (STANDIN, Row, Service, at_least, at_most_value, median, memory_kib,
                      process_cpu_seconds, task, threads, wait_for)
from subscribers import Subscribers

SUBSCRIBERS = 200
PROCESSES = 4
RATE = 1000
LINES = 5000
ROUNDS = 3
P99_LIMIT_MS = 50
MAX_SUBSCRIBERS = 256  # the service's limit


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))]


def fan_out(service, task_file, count):
    """(subscribers that got it all, p50 and p99 latency in ms, resident KiB, threads, and the
    subscribers' and the service's CPU time in % of a core) of one task with count subscribers."""
    with Subscribers(count, processes=min(PROCESSES, count)) as subscribers:
        start = time.monotonic()
        service_cpu = process_cpu_seconds(service.pid)
        service.run_task(task_file)
        wait_for(lambda: service.status()["taskInfo"]["status"] == 0, timeout=LINES / RATE + 60,
                 what="the final status", pause=0.05)
        resident, running = memory_kib(service.pid, "VmRSS"), threads(service.pid)
        delivery = subscribers.finish(10)
        service_cpu = process_cpu_seconds(service.pid) - service_cpu
        seconds = time.monotonic() - start
    complete = sum(subscriber.complete(LINES) for subscriber in delivery.subscribers)
    latencies = delivery.latencies_ns
    return (complete, percentile(latencies, 0.5) / 1e6, percentile(latencies, 0.99) / 1e6,
            resident, running, delivery.cpu_seconds / seconds * 100, service_cpu / seconds * 100)


def run(bench):
    task_file = bench.write_task("one-block.json", task(
        {"id": 2, "name": "say", "blockType": "PrintBp",
         "inputParams": {"message": {"type": "Simple", "value": "hello"}}}))
    env = {"STANDIN_RATE": str(RATE), "STANDIN_COUNT": str(LINES)}
    results = {SUBSCRIBERS: [], 1: []}
    with Service(bench, launcher_dir=STANDIN, env=env) as service:
        idle_kib, idle_threads = memory_kib(service.pid, "VmRSS"), threads(service.pid)
        for index in range(ROUNDS):
            for count in (SUBSCRIBERS, 1) if index % 2 == 0 else (1, SUBSCRIBERS):
                # A subscriber that has gone keeps its place (and thread) until the service next
                # writes to it: an event, or the keep-alive comment every 15 s.
                wait_for(lambda: threads(service.pid) - idle_threads + count <= MAX_SUBSCRIBERS,
                         timeout=40, what="room for the subscribers", pause=0.1)
                results[count].append(fan_out(service, task_file, count))

    def figure(count, index):
        return median(result[index] for result in results[count])
    yield Row(10, f"fan-out: subscribers that got every event in order (worst of {ROUNDS})",
              "subscribers",
              min(result[0] for result in results[SUBSCRIBERS]), SUBSCRIBERS, at_least(1))
    yield Row(10, f"fan-out p50 latency, {SUBSCRIBERS} subscribers vs 1", "ms",
              figure(SUBSCRIBERS, 1), figure(1, 1))
    yield Row(10, f"fan-out p99 latency, {SUBSCRIBERS} subscribers vs 1", "ms",
              figure(SUBSCRIBERS, 2), figure(1, 2), at_most_value(P99_LIMIT_MS, "ms"))
    yield Row(10, f"memory with {SUBSCRIBERS} subscribers vs none", "MiB",
              figure(SUBSCRIBERS, 3) / 1024, idle_kib / 1024)
    yield Row(10, f"threads with {SUBSCRIBERS} subscribers vs none", "threads",
              figure(SUBSCRIBERS, 4), idle_threads)
    yield Row(10, f"fan-out CPU: {SUBSCRIBERS} subscribers' processes vs dorvane", "% of a core",
              figure(SUBSCRIBERS, 5), figure(SUBSCRIBERS, 6))
