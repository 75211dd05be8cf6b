"""Stand-in for plorn.sollet.exe in the service tests.

Installed as plorn.sollet.exe first on the service's PATH. It records how the service started it
and every byte it receives on stdin, and plays the script the test prepared. Its files live in
$STANDIN_DIR:

  script.json   the steps to play, read once at start: a list of [action, argument]
                  ["out", text]     text and a line feed on stdout
                  ["raw", text]     text as it is on stdout (code points below 256 as bytes)
                  ["err", text]     text and a line feed on stderr
                  ["wait", name]    until the file <dir>/<name> exists
                  ["read", n]       until n lines have arrived on stdin
                  ["close", None]   closes stdout and stderr
                  ["holder", None]  starts a process that keeps stdout and stderr open for a
                                    minute after the stand-in itself has exited
                  ["outlive", name] starts a process of the task that holds the task lock
                                    (descriptor 3) until the file <dir>/<name> exists, however
                                    the stand-in and the service end
                  ["exit", code]    exits with code
                  ["signal", n]     kills itself with signal n
                after the last step it exits 0
  runs.jsonl    one line per start: pid, argv, process group, open descriptors, and the signals
                blocked and ignored as /proc/self/status gives them (numbers; Python itself
                ignores SIGPIPE and SIGXFSZ before this runs)
  stdin-<pid>   the bytes that arrived on stdin
It exits at once when its stdin ends: the service holds the other end for as long as it lives.
Started for a check or the catalogue (stdin not a pipe), it plays its script to the end.
"""
import json
import os
import signal
import stat
import subprocess
import sys
import threading
import time

DIR = os.environ["STANDIN_DIR"]


def _descriptors():
    found = {}
    for name in os.listdir("/proc/self/fd"):
        try:
            found[name] = os.readlink(f"/proc/self/fd/{name}")
        except OSError:
            pass  # the listing's own descriptor, closed by now
    return found


def _signal_sets():
    with open("/proc/self/status") as status:
        fields = dict(line.split(":\t", 1) for line in status if ":\t" in line)
    return {"blocked": int(fields["SigBlk"], 16), "ignored": int(fields["SigIgn"], 16)}


def _record_start():
    record = {"pid": os.getpid(), "argv": sys.argv, "pgid": os.getpgid(0), "fds": _descriptors(),
              "signals": _signal_sets()}
    with open(os.path.join(DIR, "runs.jsonl"), "a") as runs:
        runs.write(json.dumps(record) + "\n")


# The process "outlive" starts: it waits for its file with the task lock open.
_OUTLIVER = """
import os, sys, time
while not os.path.exists(sys.argv[1]):
    time.sleep(0.01)
"""

_lines = threading.Condition()
_line_count = 0


def _record_stdin():
    global _line_count
    path = os.path.join(DIR, f"stdin-{os.getpid()}")
    open(path, "wb").close()
    while True:
        chunk = os.read(0, 4096)
        if not chunk:
            os._exit(0)
        with open(path, "ab") as out:
            out.write(chunk)
        with _lines:
            _line_count += chunk.count(b"\n")
            _lines.notify_all()


def main():
    _record_start()
    with open(os.path.join(DIR, "script.json")) as script:
        steps = json.load(script)
    if stat.S_ISFIFO(os.fstat(0).st_mode):
        threading.Thread(target=_record_stdin, daemon=True).start()
    for action, argument in steps:
        if action == "out":
            os.write(1, argument.encode() + b"\n")
        elif action == "raw":
            os.write(1, argument.encode("latin-1"))
        elif action == "err":
            os.write(2, argument.encode() + b"\n")
        elif action == "wait":
            while not os.path.exists(os.path.join(DIR, argument)):
                time.sleep(0.01)
        elif action == "read":
            with _lines:
                _lines.wait_for(lambda: _line_count >= argument)
        elif action == "close":
            os.close(1)
            os.close(2)
        elif action == "holder":
            subprocess.Popen(["sleep", "60"], stdin=subprocess.DEVNULL)
        elif action == "outlive":
            subprocess.Popen([sys.executable, "-c", _OUTLIVER, os.path.join(DIR, argument)],
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL, pass_fds=(3,))
        elif action == "exit":
            os._exit(argument)
        elif action == "signal":
            os.kill(os.getpid(), argument)
    os._exit(0)


main()
