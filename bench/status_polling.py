"""Benchmarks 1 and 2: status polling under load, and the service's memory.

wrk polls /queryStatus of dorvane while a task runs, at each connection count, and the same
bytes from two references on other ports: a minimal Go net/http server (bench/go-status-server,
built by ./dev bench into the build tree) and nginx serving them as a static file. The three are
run in turn, `rounds` times per connection count, in a rotated order; the figures are medians.
dorvane's resident memory is read idle and at its peak during the 256-connection runs, beside
the Go server's.
"""
import json
import os
import pathlib
import signal
import subprocess
import time

from benchlib import (Row, Service, at_least, at_most, below, children, expression, listening,
                      median, memory_kib, reset_peak_memory, simple, stop, task, wait_for)

CONNECTIONS = (1, 16, 64, 256)
GO_PORT = 56791
NGINX_PORT = 56792
PEAK_LIMIT_MIB = 16

WRK_REPORT = pathlib.Path(__file__).resolve().parent / "wrk-report.lua"

NGINX_CONF = """\
daemon off;
worker_processes auto;
user root;
pid {dir}/nginx.pid;
error_log {dir}/error.log warn;
events {{ worker_connections 1024; }}
http {{
    access_log off;
    server_tokens off;
    etag off;
    keepalive_requests 1000000;
    client_body_temp_path {dir}/body;
    proxy_temp_path {dir}/proxy;
    types {{ }}
    default_type text/plain;
    charset utf-8;
    server {{
        listen 127.0.0.1:{port};
        root {dir}/root;
    }}
}}
"""


def polled_task():
    """A task that keeps reporting until taskInputs['until'] (seconds since the epoch)."""
    return task({"id": 2, "name": "poll", "blockType": "WhileBp",
                 "inputParams": {"condition": expression("time.time() < taskInputs['until']")},
                 "children": {"true": [
                     {"id": 3, "name": "tick", "blockType": "PrintBp",
                      "inputParams": {"message": simple("polled while running")}}]}})


def wrk(bench, port, connections):
    """requests/s, p99 latency in ms and the error count of one wrk run."""
    argv = ["wrk", f"-t{min(2, connections)}", f"-c{connections}", f"-d{bench.seconds:g}s",
            "--timeout", "2s", "-s", str(WRK_REPORT), f"http://127.0.0.1:{port}/queryStatus"]
    out = subprocess.run(argv, check=True, capture_output=True, text=True,
                         timeout=bench.seconds + 30).stdout
    report = json.loads(out[out.index("{"):])
    return (report["requests"] / report["duration_us"] * 1e6, report["p99_us"] / 1000,
            report["errors"])


class GoServer:
    def __init__(self, bench, body_file):
        self.process = subprocess.Popen(
            [str(bench.build / "bench" / "go-status-server"), "-addr", f"127.0.0.1:{GO_PORT}",
             "-body", str(body_file)], stdin=subprocess.DEVNULL)
        self.pid = self.process.pid
        wait_for(lambda: listening(GO_PORT), what="the Go server to listen")

    def close(self):
        stop(self.process)


class Nginx:
    def __init__(self, bench, body):
        top = bench.tmp / "nginx"
        (top / "root").mkdir(parents=True)
        (top / "root" / "queryStatus").write_bytes(body)
        conf = top / "nginx.conf"
        conf.write_text(NGINX_CONF.format(dir=top, port=NGINX_PORT))
        self.process = subprocess.Popen(["nginx", "-p", str(top), "-e", str(top / "error.log"),
                                         "-c", str(conf)], stdin=subprocess.DEVNULL)
        wait_for(lambda: self.process.poll() is not None or listening(NGINX_PORT),
                 what="nginx to listen")
        if self.process.poll() is not None:
            raise RuntimeError(f"nginx exited: {(top / 'error.log').read_text()}")

    def close(self):
        # SIGTERM: the master ends its workers before it leaves (a killed master would not).
        workers = children(self.process.pid)
        self.process.terminate()
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            for pid in workers:
                os.kill(pid, signal.SIGKILL)
            stop(self.process)


def run(bench):
    load_seconds = len(CONNECTIONS) * bench.rounds * 3 * (bench.seconds + 1)
    with Service(bench) as service:
        service.run_task(bench.write_task("polled.json", polled_task()),
                         {"until": time.time() + load_seconds + 60})
        wait_for(lambda: service.status()["taskInfo"].get("log"), what="the task to report")
        body = service.request("GET", "/queryStatus")[1]
        body_file = bench.tmp / "status-body.json"
        body_file.write_bytes(body)
        idle_kib = memory_kib(service.pid, "VmRSS")

        go = GoServer(bench, body_file)
        nginx = Nginx(bench, body)
        try:
            go_idle_kib = memory_kib(go.pid, "VmRSS")
            targets = [("dorvane", 56790), ("Go", GO_PORT), ("nginx", NGINX_PORT)]
            results = {}
            for connections in CONNECTIONS:
                if connections == CONNECTIONS[-1]:
                    reset_peak_memory(service.pid)
                    reset_peak_memory(go.pid)
                for index in range(bench.rounds):
                    turn = index % len(targets)
                    for name, port in targets[turn:] + targets[:turn]:
                        results.setdefault((name, connections), []).append(
                            wrk(bench, port, connections))
            peak_kib = memory_kib(service.pid, "VmHWM")
            go_peak_kib = memory_kib(go.pid, "VmHWM")
        finally:
            go.close()
            nginx.close()

    for connections in CONNECTIONS:
        def figure(name, index):
            return median(run[index] for run in results[(name, connections)])
        errors = sum(run[2] for name, _ in targets for run in results[(name, connections)])
        note = f", {errors} errors" if errors else ""
        yield Row(1, f"polling c={connections}: req/s vs Go{note}", "req/s",
                  figure("dorvane", 0), figure("Go", 0), at_least(1.0))
        yield Row(1, f"polling c={connections}: p99 vs Go", "ms",
                  figure("dorvane", 1), figure("Go", 1), at_most(1.0))
        yield Row(1, f"polling c={connections}: req/s vs nginx", "req/s",
                  figure("dorvane", 0), figure("nginx", 0), at_least(0.7))
    mib = 1 / 1024
    yield Row(2, "memory idle vs Go idle", "MiB", idle_kib * mib, go_idle_kib * mib)
    yield Row(2, "memory peak at c=256 vs limit", "MiB", peak_kib * mib, PEAK_LIMIT_MIB,
              below(PEAK_LIMIT_MIB, "MiB"))
    yield Row(2, "memory peak at c=256 vs Go peak", "MiB", peak_kib * mib, go_peak_kib * mib,
              at_most(1.0))
