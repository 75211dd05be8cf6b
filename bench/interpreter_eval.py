"""Benchmark 5: expression evaluation in the interpreter. A While block with an empty body whose
condition, an assignment expression, counts to 200,000; no block completes inside it, so no
pacing applies.

The interpreter's figure is the CPU time that `python3 -m scripts` spends on that block: read
from /proc during the pause after the block before it, and again at the top block's completed
line (the pause after the While costs no CPU time). The reference is a plain Python loop
evaluating the same compiled expression with the same namespace, timed in a fresh python3 of its
own (run as `python3 interpreter_eval.py SOURCE`). Runs alternate. The figures are the least of
each side's CPU times, not medians: the work is the same every run, and what the other load on
the machine does to it (shared caches and cores) only ever adds time, by up to a third here.
"""
import json
import subprocess
import sys
import time
import types

from benchlib import PACE_SECONDS, Row, at_most, cpu_seconds, expression, simple, task

COUNT = 200_000
RUNS = 9


def condition(count):
    return f"(i := i + 1) <= {count}"


def counting_task(count):
    return task({"id": 2, "name": "start", "blockType": "SetTaskVariableBp",
                 "inputParams": {"varName": simple("i"), "varValue": simple(0)}},
                {"id": 3, "name": "count", "blockType": "WhileBp",
                 "inputParams": {"condition": expression(condition(count))},
                 "children": {"true": []}},
                variables=["i"])


def plain_loop(source):
    """CPU seconds of evaluating source until it is false, as the task namespace would."""
    namespace = {"i": 0, "task": types.SimpleNamespace(), "blocks": types.SimpleNamespace(),
                 "taskInputs": {}, "orz": types.SimpleNamespace()}
    code = compile(source, "<string>", "eval")
    module_globals = globals()
    start = time.process_time()
    while eval(code, module_globals, namespace):
        pass
    return time.process_time() - start


def loop_seconds(argv, **popen):
    """CPU seconds the interpreter spends from its pause after block 2 to its completed line."""
    with subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL, **popen) as process:
        start = None
        for line in process.stdout:
            report = json.loads(line)
            if report["blockNavigation"] == "1.2":
                time.sleep(PACE_SECONDS / 3)  # block 2 is done and pausing by then
                start = cpu_seconds(process.pid)
            elif report["status"] != 1:
                seconds = cpu_seconds(process.pid) - start
                process.stdin.close()
                process.wait(timeout=10)
                return seconds
    raise RuntimeError(f"{argv} ended without completing")


def run(bench):
    top = bench.script_package().parent
    counting = ["python3", "-m", "scripts",
                f"--task={bench.write_task('count.json', counting_task(COUNT))}"]
    reference = [bench.python, __file__, condition(COUNT)]
    loops, plains = [], []
    for _ in range(RUNS):
        loops.append(loop_seconds(counting, cwd=top, env=bench.env()))
        plains.append(float(subprocess.run(reference, check=True, capture_output=True,
                                           text=True).stdout))
    yield Row(5, f"While counting to {COUNT:,}: CPU vs plain eval loop (least)", "ms",
              min(loops) * 1000, min(plains) * 1000, at_most(1.3))


if __name__ == "__main__":
    print(plain_loop(sys.argv[1]))
