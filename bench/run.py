"""Runs the benchmarks and prints one table: each figure, its reference measured in the same run,
their ratio and the goal. Started by ./dev bench inside a private network namespace (the service
and the controller have fixed ports) with a private /tmp/vellam (the service's fixed script
directory), after a release build:

    python3 bench/run.py --build build-release [--rounds N] [--seconds S] [NAME...]

NAME picks benchmarks by module name (status_polling, task_start, ...); none runs them all.
Nothing here fails: a missed goal shows as "no" in the table.
"""
import argparse
import datetime
import importlib
import os
import pathlib
import platform
import subprocess
import sys
import tempfile
import time

from benchlib import Bench

# Benchmark modules in the order of bench/README.md (status_polling gives benchmarks 1 and 2).
MODULES = ("status_polling", "task_start", "launcher_overhead", "interpreter_eval", "task_load",
           "controller_rpc", "history_recording", "idle_subscribers", "event_fanout",
           "history_size", "task_check", "web_view", "fleet", "editor", "robot_watch")


def machine():
    cpu = "unknown CPU"
    for line in pathlib.Path("/proc/cpuinfo").read_text().splitlines():
        if line.startswith("model name"):
            cpu = line.split(":", 1)[1].strip()
            break
    return f"{cpu}, {os.cpu_count()} cores, Linux {platform.release()}"


def number(value):
    if value != value:
        return "-"
    if abs(value) >= 100:
        return f"{value:,.0f}"
    return f"{value:.3g}" if abs(value) >= 1 else f"{value:.3f}"


def table(rows):
    lines = ["| # | benchmark | figure | reference | ratio | goal | met |",
             "|---|---|---:|---:|---:|---|---|"]
    for row in rows:
        met = {None: "", True: "yes", False: "**no**"}[row.met]
        lines.append(f"| {row.number} | {row.what} | {number(row.figure)} {row.unit} "
                     f"| {number(row.reference)} {row.unit} | {row.ratio:.2f} "
                     f"| {row.goal.text if row.goal else ''} | {met} |")
    return "\n".join(lines)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", required=True, type=pathlib.Path,
                        help="release build tree (bin/ and bench/)")
    parser.add_argument("--rounds", type=int, default=2,
                        help="runs of each wrk load per server and connection count "
                        "(default: %(default)s, which keeps ./dev bench under 10 minutes)")
    parser.add_argument("--seconds", type=float, default=10,
                        help="length of one wrk run (default: %(default)s)")
    parser.add_argument("--python", default=sys.executable,
                        help="the python3 that runs the product and the references "
                        "(default: the one running this, %(default)s)")
    parser.add_argument("names", nargs="*", choices=[[]] + list(MODULES), metavar="NAME")
    args = parser.parse_args(argv)

    python = args.python
    version = subprocess.run([python, "--version"], capture_output=True, text=True).stdout
    started = time.monotonic()
    load = os.getloadavg()[0]
    rows = []
    with tempfile.TemporaryDirectory(prefix="bench-") as tmp:
        bench = Bench(build=args.build.resolve(), tmp=pathlib.Path(tmp), python=python,
                      rounds=args.rounds, seconds=args.seconds)
        for name in args.names or MODULES:
            print(f"bench: {name} ...", file=sys.stderr, flush=True)
            for row in importlib.import_module(name).run(bench):
                rows.append(row)
                print(f"bench:   {row.what}: {number(row.figure)} {row.unit} vs "
                      f"{number(row.reference)} {row.unit}", file=sys.stderr, flush=True)

    print(f"Run of {datetime.date.today()} on {machine()}, load average {load:.2f} at the "
          f"start; {version.strip()} ({python}); {args.rounds} rounds, wrk runs of "
          f"{args.seconds:g} s; {time.monotonic() - started:.0f} s in all.\n")
    print(table(rows))
    met = [row.met for row in rows if row.met is not None]
    print(f"\n{sum(met)} of {len(met)} goals met.")


if __name__ == "__main__":
    main()
