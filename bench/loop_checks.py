"""Cost of the command checks on loop passes: a While with an empty body, the tightest loop a task
can make, timed per pass with its pass checks and with a reference loop that makes none.

    /usr/bin/python3 bench/loop_checks.py

Prints nanoseconds of processor time per pass for both and their ratio, which should stay within
a few percent of 1. The best of many rounds is taken; a busy machine still blurs the ratio.
"""
import pathlib
import sys
import time
import timeit

ROOT = pathlib.Path(__file__).resolve().parent.parent
PASSES = 300_000
ROUNDS = 20

sys.path.insert(0, str(ROOT))
sys.argv = ["scripts", "--task=bench.json"]  # the package reads its options at import
import logging  # noqa: E402

logging.disable(logging.CRITICAL)
from interpreter import zel_sollet  # noqa: E402


def _reference_run_loop(self, passes):
    """Block._run_loop without its pass checks."""
    result = None
    for blocks in passes:
        try:
            for block in blocks:
                block.execute()
                result = block.my_result
        except zel_sollet.Continue:
            continue
        except zel_sollet.Break:
            break
    return result


def main():
    doc = {"taskVariables": [{"name": "n"}],
           "rootBlock": {"id": 1, "blockType": "RootBp", "children": {"default": [
               {"id": 2, "blockType": "WhileBp", "children": {"true": []},
                "inputParams": {"condition": {"type": "Expression",
                                              "value": f"(n := n + 1) <= {PASSES}"}}}]}}}
    task = zel_sollet.Task(doc)
    loop = task.rootBlock.children["default"][0]

    def run():
        task.task_vars["n"] = 0
        loop._execute()
    checked_loop = zel_sollet.Block._run_loop
    best = {"checked": float("inf"), "reference": float("inf")}
    for _ in range(ROUNDS):
        for name, run_loop in (("checked", checked_loop), ("reference", _reference_run_loop)):
            zel_sollet.Block._run_loop = run_loop
            best[name] = min(best[name], timeit.Timer(run, timer=time.process_time).timeit(1))
    zel_sollet.Block._run_loop = checked_loop
    for name, seconds in best.items():
        print(f"{name:>9}: {seconds / PASSES * 1e9:6.1f} ns per pass")
    print(f"    ratio: {best['checked'] / best['reference']:.3f}")


if __name__ == "__main__":
    main()
