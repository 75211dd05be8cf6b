"""Entry of the interpreter: python3 -m <package> --task=FILE [--rc=JSON] [--rpc-server=HOST].

Runs one task file and ends. A task that runs ends with status 0 however it ends (completed,
aborted, canceled); a task file or run configuration that cannot be loaded ends with status 1
and its traceback on standard error, before any status report line. A SIGTERM cancels a running
task at its next command check (zel_sollet.cancel_on_sigterm).

With --check the task file is checked instead: one JSON report on standard output, status 0
when it has no error, 1 when it has. --describe prints the catalogue of block types. With
--dry-run=CONFIG the task runs on a virtual clock against the simulated robot
(zel_sollet.dry_run_main).
"""
import gc
import logging
import os
import sys

# Logging comes first: everything after it may log. Records read "INFO:root:<message>".
logging.basicConfig(level=logging.DEBUG, format="%(levelname)s:%(name)s:%(message)s",
                    stream=sys.stderr)
# Records carry only what that format shows: finding the caller, thread and process of every
# record would cost more than the rest of it, and loading a task logs one record per block.
logging._srcfile = None
logging.logThreads = logging.logProcesses = logging.logMultiprocessing = False

# Task files and expressions hold integers of any size (newer Pythons cap their decimal digits).
if hasattr(sys, "set_int_max_str_digits"):
    sys.set_int_max_str_digits(0)

from .zel_sollet_options import options  # noqa: E402  (parses the command line)
from . import zel_sollet  # noqa: E402

if __name__ == "__main__" and options.describe:
    sys.exit(zel_sollet.describe_main())

if __name__ == "__main__" and options.check:
    # A check is one pass over the decoded file and one load, in a process that ends right
    # after: the cyclic collector would only walk the decoded document over and over as the
    # check and the load allocate beside it (a third of the check of a large file).
    gc.disable()
    check = zel_sollet.TaskCheck(options.rc, load=False)
    check.check_file(options.task)
    if check.document is not None:
        # The load a run makes, made from where a run makes it: the check fails a file too deep
        # to load exactly when a run does.
        try:
            zel_sollet.load_task(options.task)
        except Exception as err:  # noqa: BLE001  (any load failure is a problem of the file)
            check.load_failed(err)
    status = zel_sollet.print_check_report(check.report())
    # The report is out and flushed, every log record with it: end here rather than free the
    # decoded file and the built tree object by object (a sixth of the check of a large file).
    sys.stderr.flush()
    os._exit(status)

if __name__ == "__main__" and options.dry_run:
    zel_sollet.dry_run_main(options.dry_run, options.task)
    sys.exit(0)

if __name__ == "__main__":
    # Before loading: a SIGTERM that comes while the task loads cancels it at its first block.
    zel_sollet.cancel_on_sigterm()
    sollet = zel_sollet.Sollet()
    sollet.tasks[options.task] = zel_sollet.load_task(options.task)
    sollet.run_task(options.task)
