"""dorvane's command line: --help, --version, and bad flags refused before anything starts."""
import socket
import subprocess

import pytest

from service_harness import PORT
from testlib import binary


def run_dorvane(*flags):
    return subprocess.run([binary("dorvane"), *flags], capture_output=True, text=True, timeout=10,
                          stdin=subprocess.DEVNULL)


def test_help_lists_the_flags():
    done = run_dorvane("--help")
    assert done.returncode == 0
    for flag in ("--state-dir", "--keep-tasks", "--help", "--version"):
        assert flag in done.stdout


def test_version():
    done = run_dorvane("--version")
    assert done.returncode == 0
    assert done.stdout.startswith("dorvane ")


@pytest.mark.parametrize("flags, named", [
    (["--keep-tasks", "0"], "--keep-tasks"),
    (["--keep-tasks", "-3"], "--keep-tasks"),
    (["--keep-tasks", "many"], "--keep-tasks"),
    (["--keep-tasks"], "--keep-tasks"),
    (["--state-dir"], "--state-dir"),
    (["--state-dir", ""], "--state-dir"),
    (["--no-such-flag"], "--no-such-flag"),
    (["stray"], "stray"),
])
def test_a_bad_flag_is_named_in_one_line_and_nothing_starts(tmp_path, flags, named):
    done = run_dorvane(*flags)
    assert done.returncode == 2
    assert done.stderr.count("\n") == 1 and named in done.stderr
    with pytest.raises(OSError):
        socket.create_connection(("127.0.0.1", PORT), timeout=1).close()
