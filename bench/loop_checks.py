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


def _reference_loop(self, code):
    """WhileBlock._test_until_false without its pass checks."""
    task_vars, block_id = self.task_vars, self.id
    evaluate, names = eval, zel_sollet.EXPRESSION_GLOBALS
    while True:
        task_vars["task"].id = block_id
        if not evaluate(code, names, task_vars):
            return None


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
    while_block = zel_sollet.WhileBlock
    checked_loop = while_block._test_until_false
    best = {"checked": float("inf"), "reference": float("inf")}
    for _ in range(ROUNDS):
        for name, loop_of in (("checked", checked_loop), ("reference", _reference_loop)):
            while_block._test_until_false = loop_of
            best[name] = min(best[name], timeit.Timer(run, timer=time.process_time).timeit(1))
    while_block._test_until_false = checked_loop
    for name, seconds in best.items():
        print(f"{name:>9}: {seconds / PASSES * 1e9:6.1f} ns per pass")
    print(f"    ratio: {best['checked'] / best['reference']:.3f}")


if __name__ == "__main__":
    main()
