"""Watching a process from outside through /proc: its threads, descriptors, memory and children."""
import os
import time

from service_harness import children, group_alive  # noqa: F401  (re-exported)


def threads(pid):
    """How many threads the process has."""
    return len(os.listdir(f"/proc/{pid}/task"))


def idle_threads(pid):
    """The process's thread count once it has stayed the same for half a second: what an idle
    service has (one, its main thread; a sanitizer may add its own)."""
    counts = []
    while len(counts) < 10 or len(set(counts[-10:])) > 1:
        counts.append(threads(pid))
        time.sleep(0.05)
    return counts[-1]


def descriptors(pid):
    """How many descriptors the process has open."""
    return len(os.listdir(f"/proc/{pid}/fd"))


def rss_kib(pid):
    """The process's resident memory in KiB."""
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError(f"no VmRSS for process {pid}")


def state(pid):
    """The process's state letter (R, S, Z, ...), or None when it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rpartition(")")[2].split()[0]
    except OSError:
        return None
