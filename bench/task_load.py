"""Benchmark 6: loading a large task. `python3 -m scripts` on a generated task file of 20,000
blocks (nested loops and ifs with expressions), from its start until its first status line, which
comes once the whole block tree is built; the task is then ended. The reference is `json.load` of
the same file in a fresh python3, from start to end. Runs alternate; the figures are medians.
"""
import itertools
import json
import os
import subprocess
import time

from benchlib import Row, at_most, expression, median, simple, wall

BLOCKS = 20_000
RUNS = 5


def generated_task(blocks):
    """A task of exactly `blocks` blocks: the top block over a sequence of groups, each a loop
    holding an if/else whose branches set, compute and print, nested two levels deep."""
    ids = itertools.count(2)
    made = 1  # the top block

    def block(kind, name, params, children=None):
        nonlocal made
        made += 1
        number = next(ids)
        made_block = {"id": number, "name": f"{name}{number}", "blockType": kind,
                      "inputParams": params}
        if children is not None:
            made_block["children"] = children
        return made_block

    def leaves():
        return [block("SetTaskVariableBp", "set", {"varName": simple("total"),
                                                   "varValue": expression("total + blocks.i")}),
                block("ExpressionBp", "calc",
                      {"expression": expression("(count := count + 1) * math.pi")}),
                block("PrintBp", "say", {"message": expression("'total %d' % total")})]

    def group(depth):
        if depth == 0:
            inner = leaves()
        else:
            inner = [group(depth - 1), *leaves()]
        branch = block("IfElseBp", "check", {"condition": expression("count % 3 == 0")},
                       {"true": inner, "false": leaves()})
        loop_kind = ("RepeatNumBp", "num", simple(3)) if depth % 2 else \
            ("WhileBp", "condition", expression("count < 1000"))
        return block(loop_kind[0], "loop", {loop_kind[1]: loop_kind[2]},
                     {"true": [branch, block("BreakBp", "stop",
                                             {"condition": expression("total > 10 ** 6")})]})

    top = []
    while made < blocks:
        top.append(group(2))
    # Trim the last group's surplus by dropping its trailing blocks one at a time.
    document = {"taskVariables": [{"name": "total"}, {"name": "count"}],
                "rootBlock": {"id": 1, "name": "root", "blockType": "RootBp",
                              "children": {"default": top}}}
    while made > blocks:
        made -= _drop_last_leaf(top)
    return document


def _drop_last_leaf(blocks):
    """Removes the last block that has no children from the tree under blocks; returns 1."""
    last = blocks[-1]
    for label in reversed(list(last.get("children", {}))):
        if last["children"][label]:
            return _drop_last_leaf(last["children"][label])
    blocks.pop()
    return 1


def count_blocks(blocks):
    return sum(1 + sum(count_blocks(c) for c in b.get("children", {}).values()) for b in blocks)


def first_line_seconds(argv, **popen):
    """Seconds from the start of argv until it writes its first line; it is then killed."""
    start = time.perf_counter()
    process = subprocess.Popen(argv, stdout=subprocess.PIPE, **popen)
    try:
        line = process.stdout.readline()
        elapsed = time.perf_counter() - start
    finally:
        process.kill()
        process.wait()
        process.stdout.close()
    if not line:
        raise RuntimeError(f"{argv} ended without a status line")
    return elapsed


def run(bench):
    document = generated_task(BLOCKS)
    assert count_blocks([document["rootBlock"]]) == BLOCKS
    task_file = bench.write_task("large.json", document)
    top = bench.script_package().parent
    size = os.path.getsize(task_file)
    loads, references = [], []
    with open(bench.tmp / "large.log", "wb") as log:
        for _ in range(RUNS):
            loads.append(first_line_seconds(["python3", "-m", "scripts", f"--task={task_file}"],
                                            stderr=log, stdin=subprocess.PIPE, cwd=top,
                                            env=bench.env()))
            references.append(wall([bench.python, "-c",
                                    "import json, sys; json.load(open(sys.argv[1]))",
                                    str(task_file)]))
    yield Row(6, f"load {BLOCKS:,} blocks ({size / 2**20:.1f} MiB) vs json.load", "ms",
              median(loads) * 1000, median(references) * 1000, at_most(5))


if __name__ == "__main__":
    print(json.dumps(generated_task(BLOCKS), indent=1))
