"""Benchmark 9: status polling with idle event stream subscribers. wrk polls /queryStatus of an
idle dorvane (no task running) at 64 connections with 100 subscribers of /api/events attached,
which get nothing but a keep-alive comment now and then, against the same service with none.

Runs with and without subscribers alternate, `rounds` times each; the figures are medians. A run
without waits until the last run's subscribers are gone from the service.
"""
from benchlib import SERVICE_PORT, Row, Service, at_least, median, threads, wait_for
from status_polling import wrk
from subscribers import Subscribers

CONNECTIONS = 64
SUBSCRIBERS = 100


def run(bench):
    results = {True: [], False: []}
    with Service(bench) as service:
        idle_threads = threads(service.pid)
        for index in range(bench.rounds):
            for attached in (True, False) if index % 2 == 0 else (False, True):
                if not attached:
                    # Subscribers that have gone keep their threads until the service next writes
                    # to them: the keep-alive comment, at most 15 s later.
                    wait_for(lambda: threads(service.pid) <= idle_threads, timeout=40,
                             what="the subscribers' threads to end", pause=0.1)
                    results[attached].append(wrk(bench, SERVICE_PORT, CONNECTIONS))
                    continue
                with Subscribers(SUBSCRIBERS, processes=1) as subscribers:
                    results[attached].append(wrk(bench, SERVICE_PORT, CONNECTIONS))
                    subscribers.finish(0)

    def figure(attached, index):
        return median(run[index] for run in results[attached])
    errors = sum(run[2] for runs in results.values() for run in runs)
    note = f", {errors} errors" if errors else ""
    yield Row(9, f"polling c={CONNECTIONS}: req/s, {SUBSCRIBERS} idle subscribers vs none{note}",
              "req/s", figure(True, 0), figure(False, 0), at_least(0.9))
    yield Row(9, f"polling c={CONNECTIONS}: p99, {SUBSCRIBERS} idle subscribers vs none", "ms",
              figure(True, 1), figure(False, 1))
