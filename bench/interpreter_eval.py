"""Benchmark 5: expression evaluation in the interpreter. A While block with an empty body whose
condition, an assignment expression, counts to 200,000; no block completes inside it, so no
pacing applies.

The interpreter's figure is the CPU time of `python3 -m scripts` on that task less that of the
same task counting to 0 (start, load and the blocks around the loop cancel out). The reference is
a plain Python loop evaluating the same compiled expression with the same namespace, timed in its
own process (run as `python3 interpreter_eval.py SOURCE`). Runs alternate; the figures are
medians.
"""
import subprocess
import sys
import time
import types

from benchlib import Row, at_most, cpu, expression, median, simple, task

COUNT = 200_000
RUNS = 7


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
    start = time.process_time()
    while eval(code, globals(), namespace):
        pass
    return time.process_time() - start


def run(bench):
    top = bench.script_package().parent
    quiet = dict(stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, stdin=subprocess.PIPE,
                 cwd=top, env=bench.env())
    counting = ["python3", "-m", "scripts",
                f"--task={bench.write_task('count.json', counting_task(COUNT))}"]
    empty = ["python3", "-m", "scripts",
             f"--task={bench.write_task('count-none.json', counting_task(0))}"]
    reference = [bench.python, __file__, condition(COUNT)]
    loops, plains = [], []
    for _ in range(RUNS):
        loops.append(cpu(counting, **quiet) - cpu(empty, **quiet))
        plains.append(float(subprocess.run(reference, check=True, capture_output=True,
                                           text=True).stdout))
    yield Row(5, f"While counting to {COUNT:,}: CPU vs plain eval loop", "ms",
              median(loops) * 1000, median(plains) * 1000, at_most(1.5))


if __name__ == "__main__":
    print(plain_loop(sys.argv[1]))
