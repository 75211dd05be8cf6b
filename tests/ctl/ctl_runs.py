"""dorvanectl run as a program, in a pipe or on a pseudo-terminal, against the real service."""
import os
import pty
import select
import signal
import subprocess
import time

import service_harness as harness
from testlib import ROOT, binary

EXAMPLES = ROOT / "examples"


class Run:
    """What one dorvanectl run gave."""

    def __init__(self, status, out, err):
        self.status, self.out, self.err = status, out, err

    def __repr__(self):
        return f"Run(status={self.status}, out={self.out!r}, err={self.err!r})"


def ctl_env(extra=None):
    """The environment of a dorvanectl run: none of the user's settings of it."""
    env = {k: v for k, v in os.environ.items()
           if k not in ("DORVANE_URL", "DORVANE_TOKEN", "NO_COLOR")}
    env.update(extra or {})
    return env


def run_ctl(*args, env=None, timeout=60, cwd=ROOT):
    """dorvanectl with args, its output in pipes."""
    done = subprocess.run([binary("dorvanectl"), *map(str, args)], capture_output=True,
                          text=True, env=ctl_env(env), timeout=timeout, cwd=cwd)
    return Run(done.returncode, done.stdout, done.stderr)


def run_on_terminal(*args, env=None, timeout=90, on_output=None):
    """dorvanectl with args on a pseudo-terminal (its stdout and stderr both); gives a Run whose
    out is everything written to the terminal. on_output(text so far, process) is called as
    output arrives."""
    main, secondary = pty.openpty()
    process = subprocess.Popen([binary("dorvanectl"), *map(str, args)], stdin=secondary,
                               stdout=secondary, stderr=secondary, env=ctl_env(env), cwd=ROOT,
                               start_new_session=True)
    os.close(secondary)
    output = b""
    deadline = time.monotonic() + timeout
    try:
        while True:
            assert time.monotonic() < deadline, f"dorvanectl still runs; wrote {output!r}"
            ready, _, _ = select.select([main], [], [], 0.2)
            if ready:
                try:
                    chunk = os.read(main, 65536)
                except OSError:  # EIO: every writer has closed the terminal
                    chunk = b""
                if not chunk:
                    break
                output += chunk
                if on_output:
                    on_output(output.decode(errors="replace"), process)
            elif process.poll() is not None:
                break
        status = process.wait(timeout=10)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
        os.close(main)
    return Run(status, output.decode(errors="replace"), "")


def wait_ended(system, task_id):
    return harness.ended_record(system, task_id)


def interrupt(process):
    process.send_signal(signal.SIGINT)
