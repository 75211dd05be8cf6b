"""Benchmark 4: what the launcher adds. `plorn.sollet.exe --task=T --script-dir=D` against
`python3 -m scripts --task=T` run directly on the package the launcher left unpacked in D, for
the same task of one block, each from start to end. Runs alternate; the figures are medians.
"""
import subprocess

from benchlib import Row, at_most_more, median, task, wall

RUNS = 15


def run(bench):
    task_file = bench.write_task("one-block.json", task())
    top = bench.tmp / "launcher"
    top.mkdir(mode=0o755)
    script_dir = top / "scripts"
    quiet = dict(stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=bench.env())
    launcher = [str(bench.bin / "plorn.sollet.exe"), f"--task={task_file}",
                f"--script-dir={script_dir}"]
    direct = ["python3", "-m", "scripts", f"--task={task_file}"]
    wall(launcher, **quiet)  # unpacks the package for the direct runs
    launched, direct_runs = [], []
    for _ in range(RUNS):
        launched.append(wall(launcher, **quiet))
        direct_runs.append(wall(direct, cwd=top, **quiet))
    yield Row(4, "launcher run vs python3 -m scripts", "ms", median(launched) * 1000,
              median(direct_runs) * 1000, at_most_more(10, "ms"))
