"""For the benchmarks' stand-in launcher (see plorn.sollet.exe beside it): writes
$STANDIN_COUNT status lines at $STANDIN_RATE lines a second, then a final status-0 line.

Each line's log is "t=<ns> n=<number>": the CLOCK_MONOTONIC time just before the line was
written, in nanoseconds (the clock is the same in every process of the machine), and the line's
number from 0. A line that falls behind its time is written at once, so the rate holds on average.
"""
import os
import time


def main():
    rate = float(os.environ["STANDIN_RATE"])
    count = int(os.environ["STANDIN_COUNT"])
    start = time.monotonic_ns()
    for number in range(count):
        wait = start + number * 1e9 / rate - time.monotonic_ns()
        if wait > 0:
            time.sleep(wait / 1e9)
        os.write(1, b'{"blockNavigation":"0.1","status":1,"log":"t=%d n=%d"}\n'
                 % (time.monotonic_ns(), number))
    os.write(1, b'{"blockNavigation":"0.1","status":0,"log":"done"}\n')


if __name__ == "__main__":
    main()
