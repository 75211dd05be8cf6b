"""Runs the interpreter package the way `python3 -m scripts` does, on a virtual clock.

    cd <directory holding scripts/> && python3 virtual_clock.py <interpreter arguments>

The package's own clock (zel_sollet.clock) is replaced before the entry runs: a sleep ends at
once and moves the clock on by the seconds asked for, so that pacing, Delay seconds and robot
waits cost no real time. monotonic() is the real monotonic time plus every second slept, so work
between sleeps still takes time. The environment asks for more:

    SOLLET_CLOCK_LOG    a file that gets one line per sleep: the seconds asked for
    SOLLET_CLOCK_HOLD   "N,M,...": sleeps (counted from 1) that wait for the test, which then
                        writes input before the task goes on
    SOLLET_CLOCK_FDS    "W,R": a held sleep writes the line "N SECONDS" to fd W and ends when a
                        line comes from fd R
"""
import os
import runpy
import sys
import time

PACKAGE = "scripts"
# Real time that every sleep takes all the same, so that a loop of sleeps (the paused loop) does
# not take a whole core while it waits for input.
BREATH = 0.001


class VirtualClock:
    def __init__(self, log_path, holds, fds):
        self.offset = 0.0
        self.count = 0
        self.log = open(log_path, "a", buffering=1) if log_path else None
        self.holds = holds
        self.notify, self.release = fds

    def monotonic(self):
        return time.monotonic() + self.offset

    def time(self):
        return time.time() + self.offset

    def sleep(self, seconds):
        time.sleep(min(seconds, BREATH))  # also refuses what time.sleep() refuses
        self.count += 1
        self.offset += seconds
        if self.log:
            self.log.write(f"{seconds!r}\n")
        if self.count in self.holds:
            os.write(self.notify, f"{self.count} {seconds!r}\n".encode())
            while os.read(self.release, 1) not in (b"\n", b""):
                pass


def main():
    holds = {int(n) for n in os.environ.get("SOLLET_CLOCK_HOLD", "").split(",") if n}
    fds = [int(fd) for fd in os.environ.get("SOLLET_CLOCK_FDS", "-1,-1").split(",")]
    # As `python3 -m` does: the package is found in the working directory (and nothing is
    # found beside this file).
    sys.path[0] = os.getcwd()
    # Importing the package reads the command line, as the entry would.
    zel_sollet = __import__(f"{PACKAGE}.zel_sollet", fromlist=["clock"])
    zel_sollet.clock = VirtualClock(os.environ.get("SOLLET_CLOCK_LOG"), holds, fds)
    runpy.run_module(PACKAGE, run_name="__main__", alter_sys=True)


if __name__ == "__main__":
    main()
