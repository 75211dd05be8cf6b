"""Benchmark 3: task start, from the POST of /runTask to the first status line visible in
/queryStatus (its blockNavigation leaves the "0" of a new task), for a task of one block.

The floor it is held against is what any start has to do: extract the payload archive with
`tar -xf`, and start python3 importing the standard library modules the interpreter imports.
Product starts and floor runs alternate; the figures are medians.
"""
import ast
import subprocess
import time

from benchlib import ROOT, Row, Service, at_most, median, task, wait_for, wall

STARTS = 20


def interpreter_imports():
    """The standard library modules the interpreter's modules import, sorted."""
    names = set()
    for module in (ROOT / "interpreter").glob("*.py"):
        for node in ast.walk(ast.parse(module.read_text())):
            if isinstance(node, ast.Import):
                names.update(alias.name for alias in node.names)
            elif isinstance(node, ast.ImportFrom) and node.level == 0:
                names.add(node.module)
    return sorted(names)


def payload(bench):
    """The interpreter package as a GNU tar archive, as the launcher carries it."""
    archive = bench.tmp / "payload.tar"
    modules = sorted(p.name for p in (ROOT / "interpreter").glob("*.py"))
    subprocess.run(["tar", "--format=gnu", "-cf", str(archive), "-C", str(ROOT / "interpreter"),
                    *modules], check=True)
    return archive


def start_seconds(service, task_file):
    """Seconds from the POST of /runTask until /queryStatus shows the task's first status line.
    Waits first until the previous task's launcher has ended."""
    wait_for(lambda: not service.launchers(), what="the previous task to end")
    start = time.perf_counter()
    service.run_task(task_file)
    wait_for(lambda: service.status()["taskInfo"]["blockNavigation"] != "0",
             what="the first status line", pause=0.001)
    return time.perf_counter() - start


def run(bench):
    task_file = bench.write_task("one-block.json", task())
    archive = payload(bench)
    extract_dir = bench.tmp / "floor"
    extract_dir.mkdir()
    imports = ["python3", "-c", "import " + ", ".join(interpreter_imports())]
    starts, floors = [], []
    with Service(bench) as service:
        for _ in range(STARTS):
            starts.append(start_seconds(service, task_file))
            floors.append(wall(["tar", "-xf", str(archive)], cwd=extract_dir) +
                          wall(imports, env=bench.env()))
    yield Row(3, "task start vs tar -xf + python3 imports", "ms", median(starts) * 1000,
              median(floors) * 1000, at_most(1.5))
