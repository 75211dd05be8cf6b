"""Run by every load task in its first block (runpy.run_path, with TASK and JOURNAL given): notes
in the journal when the task's process began, when it reported its end and when it exited.

  [TASK, "launched", launcher pid, start]  the launcher's start, rounded up to the clock tick
  [TASK, "reported", at]                   just before a final status line (0, 3 or 4) goes out
  [TASK, "exited", at]                     at interpreter exit

Times are CLOCK_BOOTTIME seconds, the clock of a process's start time in /proc."""
import atexit
import json
import os
import sys
import time

TASK, JOURNAL = globals()["TASK"], globals()["JOURNAL"]
TICK = 1 / os.sysconf("SC_CLK_TCK")


def note(*entry):
    # One short append: lines of concurrent writers do not mix.
    with open(JOURNAL, "a") as journal:
        journal.write(json.dumps([TASK, *entry]) + "\n")


def now():
    return time.clock_gettime(time.CLOCK_BOOTTIME)


with open(f"/proc/{os.getppid()}/stat") as stat:
    started = int(stat.read().rpartition(")")[2].split()[19]) * TICK
note("launched", os.getppid(), started + TICK)


def final(line):
    try:
        return json.loads(line).get("status") in (0, 3, 4)
    except (ValueError, AttributeError):
        return False


class StatusLines:
    """sys.stdout, noting the time before a final status line is written."""

    def __init__(self, out):
        self.out = out

    def write(self, text):
        if any(final(line) for line in text.splitlines()):
            note("reported", now())
        return self.out.write(text)

    def __getattr__(self, name):
        return getattr(self.out, name)


sys.stdout = StatusLines(sys.stdout)
atexit.register(lambda: note("exited", now()))
