"""Where the task lock lives: any local user can create and lock a file in /tmp first, which
would keep every task from starting, so a service running as root keeps its lock in a directory
only root may write in, unless --lock-file names another place."""
import fcntl
import os
import subprocess
import sys

import pytest

from service_harness import line, start_service, stop_service, task_lock_path

TMP_LOCK = "/tmp/dorvane-task.lock"
NOBODY = 65534

# Run as uid 65534: creates the lock file in /tmp, locks it and holds it until stdin ends.
SQUATTER = """
import fcntl, os, sys
os.setgroups([])
os.setgid(65534)
os.setuid(65534)
with open(sys.argv[1], "a") as lock:
    fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
    print("held", flush=True)
    sys.stdin.read()
"""


@pytest.fixture
def squatter():
    """Another local user holding a lock on /tmp/dorvane-task.lock, made by that user."""
    if os.geteuid() != 0:
        pytest.skip("needs root, to be another user and to run the service as root")
    if os.path.lexists(TMP_LOCK):
        os.unlink(TMP_LOCK)
    process = subprocess.Popen([sys.executable, "-c", SQUATTER, TMP_LOCK],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    assert process.stdout.readline() == "held\n"
    assert os.stat(TMP_LOCK).st_uid == NOBODY
    yield
    process.stdin.close()
    process.wait()
    os.unlink(TMP_LOCK)


@pytest.mark.parametrize("flags, blocked", [
    ([], False),
    (["--lock-file", TMP_LOCK], True),
], ids=["root's own place", "told to keep it in /tmp"])
def test_another_user_holding_the_lock_in_tmp(tmp_path, standin_bin, task_file, squatter,
                                              flags, blocked):
    service = start_service(tmp_path, [standin_bin, "/usr/bin", "/bin"],
                            flags=["--state-dir", str(tmp_path / "state"), *flags])
    try:
        service.play(line(0, "0", "done"))
        reply = service.run_task(task_file)
        if blocked:
            assert (reply.status, reply.body) == (
                400, b'{"code":400,"message":"Another task is running","status":"error"}\n')
            assert service.runs() == []
        else:
            assert (reply.status, reply.body) == (200, b'{"status":"success"}\n')
            assert service.wait_run()["fds"]["3"] == task_lock_path()
    finally:
        stop_service(service)


def test_roots_lock_is_in_a_directory_only_root_may_write_in(tmp_path, standin_bin, task_file):
    if os.geteuid() != 0:
        pytest.skip("the service runs as root here only")
    service = start_service(tmp_path, [standin_bin, "/usr/bin", "/bin"])
    try:
        service.start(task_file, ["wait", "never"])
        lock = task_lock_path()
        directory = os.stat(os.path.dirname(lock))
        assert (directory.st_uid, directory.st_mode & 0o022) == (0, 0)
        with open(lock) as held:  # held by the service from its first task on
            with pytest.raises(BlockingIOError):
                fcntl.flock(held, fcntl.LOCK_EX | fcntl.LOCK_NB)
        assert not os.path.lexists(TMP_LOCK)
    finally:
        stop_service(service)


def test_the_lock_file_flag_names_the_lock(tmp_path, standin_bin, task_file):
    lock = tmp_path / "elsewhere.lock"
    service = start_service(tmp_path, [standin_bin, "/usr/bin", "/bin"],
                            flags=["--state-dir", str(tmp_path / "state"), "--lock-file",
                                   str(lock)])
    try:
        run = service.start(task_file, ["wait", "never"])
        assert run["fds"]["3"] == str(lock)
        with open(lock) as held:
            with pytest.raises(BlockingIOError):
                fcntl.flock(held, fcntl.LOCK_EX | fcntl.LOCK_NB)
    finally:
        stop_service(service)


def test_root_without_its_runtime_directory_keeps_the_lock_in_tmp(tmp_path, standin_bin,
                                                                   task_file):
    """/run is read-only in the service's own mount namespace: it says why, and keeps its lock
    where it always did."""
    if os.geteuid() != 0:
        pytest.skip("the service runs as root here only")
    read_only_run = ["unshare", "-m", "sh", "-c", 'mount -t tmpfs -o ro tmpfs /run && exec "$@"',
                     "sh"]
    service = start_service(tmp_path, [standin_bin, "/usr/bin", "/bin"], wrapper=read_only_run)
    try:
        assert service.entries()[0] == (
            "dorvane [task lock] mkdir /run/dorvane: Read-only file system; it is kept in "
            f"{TMP_LOCK} instead")
        run = service.start(task_file, ["wait", "never"])
        assert run["fds"]["3"] == TMP_LOCK
    finally:
        stop_service(service)
        if os.path.lexists(TMP_LOCK):
            os.unlink(TMP_LOCK)
