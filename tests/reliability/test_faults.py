"""Faults: a misbehaving controller, a task process that dies or cannot start, a task file that
goes away, a /tmp that takes no more files, and a service restarted under a running task. Each has
a clear outcome, and no task is lost or doubled."""
import fcntl
import json
import os
import pathlib
import shutil
import signal
import subprocess
import tempfile
import threading
import time

import pytest

import service_harness as harness
import watch
from taskdoc import block, expression, print_block, task
from testlib import binary

ENDED = "the task process ended without a final status: "
SUCCESS = b'{"status":"success"}\n'
WHERE = "controller localhost:19204"

# A task that asks the controller for its navigation state, as the waiting robot blocks do.
ASKS_CONTROLLER = task(print_block(1, "asking"), expression(2, "zel_rpc.robot_navigation_status()"),
                       root_id=0)


@pytest.mark.parametrize("faults, log, limit", [
    ({"refuse": True}, "[Errno 111] Connection refused", 0),
    ({"stall": True}, f"{WHERE} did not accept the connection within 5 s", 5),
    ({"silent": True}, f"{WHERE} did not answer within 30 s", 30),
    ({"garbage": b"\x00junk", "close_after": 5}, f"{WHERE} closed the connection before a "
                                                 "reply frame", 0),
    ({"text": b"<html>busy</html>"}, "Expecting value: line 1 column 1 (char 0)", 0),
    ({"close_after": 10}, f"{WHERE} closed the connection after 10 of 16 reply header bytes", 0),
    ({"close_after": 20}, f"{WHERE} closed the connection after 4 of ", 0),
], ids=["refuses", "never accepts", "never answers", "garbage", "reply not JSON",
        "closes in the header", "closes in the body"])
def test_controller_fault_aborts_the_task_saying_what_happened(system, controller, write_task,
                                                                final_status, faults, log, limit):
    controller.set_faults(**faults)
    started = time.monotonic()
    assert system.run_task(write_task(ASKS_CONTROLLER)).status == 200
    final = final_status(system, timeout=limit + 15)
    seconds = time.monotonic() - started
    assert (final["blockNavigation"], final["status"]) == ("0.2", 4)
    assert final["log"].startswith(log)
    assert limit <= seconds < limit + 10
    print(f"\n{faults}: aborted after {seconds:.1f} s with {final['log']!r}")


def launcher_of(service):
    """The pid of the launcher the service started, once it runs."""
    return harness.wait_for(lambda: next(iter(watch.children(service.process.pid)), None),
                            what="the launcher")


@pytest.mark.parametrize("victim, reason", [
    ("group", ENDED + "killed by signal 9 (Killed); last error output: "),
    # The launcher waits for the interpreter and then ends as if all had gone well.
    ("interpreter", ENDED + "exit status 0; last error output: "),
])
def test_task_process_killed_mid_task(system, write_task, final_status, victim, reason):
    assert system.run_task(write_task(task(print_block(1, "started"),
                                           expression(2, "time.sleep(60)"),
                                           root_id=0))).status == 200
    system.wait_status({"blockNavigation": "0.2", "status": 1, "log": "started"}, timeout=10)
    # The expression block's log line comes on the other stream: the kill waits until the
    # service has read it, so that it is the last error output the reason quotes.
    harness.wait_for(lambda: "执行 self.blockType='ExpressionBp'" in system.log(),
                     what="the expression block's log line")
    launcher = launcher_of(system)
    if victim == "group":
        os.killpg(launcher, signal.SIGKILL)
    else:
        (interpreter,) = watch.children(launcher)
        os.kill(interpreter, signal.SIGKILL)
    final = final_status(system)
    assert (final["blockNavigation"], final["status"]) == ("0.2", 4)
    assert final["log"].startswith(reason) and "ExpressionBp" in final["log"]  # its last log line
    harness.wait_for(lambda: not watch.group_alive(launcher), what="the task's processes to end")
    assert system.run_task(write_task(task(root_id=0))).status == 200


def test_python3_missing(tmp_path, write_task, final_status):
    tools = tmp_path / "tools"
    tools.mkdir()
    (tools / "tar").symlink_to(shutil.which("tar"))  # the launcher's other helper is there
    service = harness.start_service(tmp_path, [binary("plorn.sollet.exe").parent, tools])
    try:
        assert service.run_task(write_task(task(print_block(1, "never"), root_id=0))).status == 200
        assert final_status(service) == {
            "blockNavigation": "0", "status": 4,
            "log": ENDED + "exit status 0; last error output: posix_spawnp python3: "
                           "No such file or directory"}
    finally:
        harness.stop_service(service)


def test_task_file_vanishing_after_submission(tmp_path, system_path, write_task, final_status):
    path = write_task(task(print_block(1, "never"), root_id=0))
    # The launcher unpacks the interpreter with tar before it starts it. Here tar waits until the
    # task file is gone, which it is only after /runTask has accepted it: the interpreter, started
    # after tar, cannot open it first.
    gate = tmp_path / "gate"
    gate.mkdir()
    (gate / "tar").write_text(f'#!/bin/sh\nwhile [ -e "{path}" ]; do sleep 0.01; done\n'
                              f'exec {shutil.which("tar")} "$@"\n')
    (gate / "tar").chmod(0o755)
    service = harness.start_service(tmp_path, [gate, *system_path])
    try:
        assert service.run_task(path).status == 200
        path.unlink()
        assert final_status(service) == {
            "blockNavigation": "0", "status": 4,
            "log": ENDED + f"exit status 0; last error output: FileNotFoundError: [Errno 2] "
                           f"No such file or directory: '{path}'"}
    finally:
        if path.exists():
            path.unlink()  # lets a waiting tar go on
        harness.stop_service(service)


def sanitizer_files_kept(fd):
    """Redirections and the environment that keep the files a sanitized service's options name
    (where reports go, the suppressions) reachable when a mount hides them (a checkout under
    /tmp): the redirections open them, from descriptor fd downwards, before the mount, and the
    options name them through /proc/self/fd."""
    redirections, env = "", {}
    for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"):
        options = os.environ.get(name, "").split(":")
        for i, option in enumerate(options):
            key, _, path = option.partition("=")
            if key == "log_path":  # a prefix: the reports are files beside it
                opened, rest = os.path.dirname(path), "/" + os.path.basename(path)
            elif key == "suppressions":
                opened, rest = path, ""
            else:
                continue
            redirections += f' {fd}<"{opened}"'
            options[i] = f"{key}=/proc/self/fd/{fd}{rest}"
            env[name] = ":".join(options)
            fd -= 1
    return redirections, env


@pytest.mark.parametrize("mount", [
    # A /tmp of 16 KiB, filled up.
    "mount -t tmpfs -o size=16k tmpfs /tmp && { cat /dev/zero > /tmp/fill; true; } 2>/dev/null",
    "mount -t tmpfs -o ro tmpfs /tmp",
], ids=["full", "read-only"])
def test_tmp_that_takes_no_task_file(tmp_path, mount):
    # The service in a mount namespace of its own, where /tmp is that tmpfs, which hides tmp_path.
    # Its working directory is tmp_path all the same, and its launcher, found there through a
    # relative PATH entry, is /bin/true: only the service matters here.
    (tmp_path / "bin").mkdir()
    (tmp_path / "bin" / "plorn.sollet.exe").symlink_to("/bin/true")
    kept, env = sanitizer_files_kept(8)
    service = harness.start_service(
        tmp_path, ["bin", "/usr/bin", "/bin"], extra_env=env,
        # The binary is opened before the mount, which may hide it too (a checkout under /tmp).
        wrapper=["unshare", "-m", "sh", "-c",
                 'exec 9<"$0"' + kept + " && " + mount + " && exec /proc/self/fd/9"])
    try:
        reply = service.request("/runTaskJson", b'{"rootBlock": {}}')
        assert (reply.status, reply.body) == (500, b"write error\n")
        assert reply.headers["content-type"] == "text/plain; charset=utf-8"
        # The service goes on: it answers, and runs task files from elsewhere.
        (tmp_path / "task.json").write_text("{}")
        assert service.status() == {"taskInfo": {"blockNavigation": "0", "status": 1}}
        assert service.run_task("task.json").body == SUCCESS
        if "fill" in mount:  # and once there is room again, takes documents again
            os.unlink(os.path.join(f"/proc/{service.process.pid}", "root", "tmp", "fill"))
            harness.wait_for(lambda: service.request("/runTaskJson", b"{}").body == SUCCESS,
                             what="a stored document")
    finally:
        harness.stop_service(service)


class GroupWatch(threading.Thread):
    """Looks at a process group until none of its processes is left; last_alive is the latest
    time.monotonic() at which one of them was still there (taken before the look that found it)."""

    def __init__(self, pgid):
        super().__init__(daemon=True)
        self.pgid = pgid
        self.last_alive = time.monotonic()

    def run(self):
        while True:
            now = time.monotonic()
            if not watch.group_alive(self.pgid):
                return
            self.last_alive = now
            time.sleep(0.01)


DELAY = block(2, "DelayBp", timeMillis=600000)
STARTED = {"blockNavigation": "0.2", "status": 1, "log": "started"}


@pytest.mark.parametrize("middle, pause", [
    (expression(2, "time.sleep(3)"), False),
    (DELAY, False),
    (DELAY, True),
], ids=["an expression", "a Delay", "paused in a Delay"])
def test_restart_while_a_task_runs(tmp_path, system_path, write_task, final_status, middle, pause):
    """The old task runs on, unseen by the new service: an expression until its next status report
    finds no reader, a Delay or a pause until its next command check finds standard input at its
    end. Meanwhile the task lock keeps the new service from starting another."""
    journal = tmp_path / "journal.jsonl"
    old_task = write_task(task(print_block(1, "started"), middle,
                               expression(3, f"orz.append_as_json('old', {str(journal)!r})"),
                               root_id=0),
                          "old.json")
    first = harness.start_service(tmp_path, system_path)
    assert first.run_task(old_task).status == 200
    first.wait_status(STARTED, timeout=10)
    if pause:
        assert first.request("/pause").status == 200
        first.wait_status({**STARTED, "status": 2}, timeout=10)
    launcher = launcher_of(first)
    old = GroupWatch(launcher)
    old.start()
    first.process.kill()
    first.process.wait()

    second = harness.start_service(tmp_path, system_path)
    try:
        # The new task notes when its first block runs.
        new_task = write_task(task(expression(1, f"orz.append_as_json(['new', time.monotonic()], "
                                                 f"{str(journal)!r})"), print_block(2, "new"),
                                   root_id=0),
                              "new.json")
        assert second.status() == {"taskInfo": {"blockNavigation": "0", "status": 1}}
        assert second.request("/cancelTask-async").status == 400
        refusals = 0
        deadline = time.monotonic() + 30
        while (reply := second.run_task(new_task)).body != SUCCESS:
            assert (reply.status, reply.body) == (400, harness.BUSY_REPLY)
            assert time.monotonic() < deadline, "the old task's processes never ended"
            refusals += 1
            time.sleep(0.2)
        assert final_status(second) == {"blockNavigation": "0", "status": 0, "log": "new"}
        # The start was accepted only once every process of the old task was gone: the new task's
        # first block ran after the last time any of them was seen.
        old.join(timeout=30)
        assert not old.is_alive()
        (_, new_started), = [json.loads(line) for line in journal.read_text().splitlines()]
        assert new_started > old.last_alive, (new_started, old.last_alive)
        # The old task never got past its second block (the journal holds the new task's line
        # alone), and ended long before its Delay would have.
        print(f"\nrestart: /runTask refused {refusals} times while the old task ran on")
    finally:
        harness.stop_service(second)
        try:
            os.killpg(launcher, signal.SIGKILL)
        except OSError:
            pass


# The lock's place in /tmp: a service not running as root keeps it there, and one running as root
# when told so (--lock-file). Any local user may plant a file or link there first.
TASK_LOCK = "/tmp/dorvane-task.lock"
UNAVAILABLE = "dorvane [task lock unavailable] " + TASK_LOCK + ": "


def start_with_lock_in_tmp(tmp_path, path_dirs, **options):
    """A service that keeps its task lock at TASK_LOCK, whoever runs it."""
    flags = ["--state-dir", str(tmp_path / "state"), "--lock-file", TASK_LOCK]
    return harness.start_service(tmp_path, path_dirs, flags=flags, **options)


@pytest.fixture
def lock_path():
    """The task lock's path, free of whatever earlier tests left there, and freed again after."""
    def clear():
        if os.path.isdir(TASK_LOCK) and not os.path.islink(TASK_LOCK):
            os.rmdir(TASK_LOCK)
        elif os.path.lexists(TASK_LOCK):
            os.unlink(TASK_LOCK)
    clear()
    yield TASK_LOCK
    clear()


def kill_group(pgid):
    try:
        os.killpg(pgid, signal.SIGKILL)
    except OSError:
        pass
    harness.wait_for(lambda: not watch.group_alive(pgid), what=f"the processes of task {pgid}")


@pytest.mark.parametrize("plant, error", [
    (lambda path, target: os.symlink(target, path), "Too many levels of symbolic links"),
    (lambda path, target: (target.write_bytes(b"kept"), os.symlink(target, path)),
     "Too many levels of symbolic links"),
    (lambda path, target: os.mkdir(path), "Is a directory"),
], ids=["dangling link", "link to a file", "directory"])
def test_task_lock_that_cannot_be_opened_guards_nothing(tmp_path, system_path, write_task,
                                                         lock_path, plant, error):
    """The service logs why, runs tasks all the same, and never follows the link; but nothing
    keeps a restarted service from starting a task beside one that still runs."""
    target = tmp_path / "target"
    plant(lock_path, target)
    long_task = write_task(task(print_block(1, "started"), expression(2, "time.sleep(60)"),
                                root_id=0))
    services, launchers = [], []
    try:
        for _ in range(2):  # a service, and the one that replaces it while its task runs
            services.append(start_with_lock_in_tmp(tmp_path, system_path))
            assert services[-1].run_task(long_task).body == SUCCESS
            services[-1].wait_status(STARTED, timeout=10)
            launchers.append(launcher_of(services[-1]))
            assert services[-1].entries().count(UNAVAILABLE + error) == 1
            services[-1].process.kill()
            services[-1].process.wait()
        assert all(watch.group_alive(launcher) for launcher in launchers)  # two tasks at once
        # The link was not followed: its target was neither made nor locked.
        if target.exists():
            assert target.read_bytes() == b"kept"
            with open(target) as kept:
                fcntl.flock(kept, fcntl.LOCK_EX | fcntl.LOCK_NB)
        assert os.path.islink(lock_path) or os.path.isdir(lock_path)
    finally:
        for service in services:
            service.process.kill()
            service.process.wait()
        for pgid in launchers:
            kill_group(pgid)


def test_task_lock_file_of_another_user(tmp_path, system_path, write_task, lock_path):
    """A service running as root takes the lock on a file another user made as it would on its
    own."""
    with open(lock_path, "x"):
        pass
    os.chown(lock_path, NOBODY, NOBODY)
    os.chmod(lock_path, 0o600)
    service = start_with_lock_in_tmp(tmp_path, system_path)
    try:
        assert service.run_task(write_task(task(print_block(1, "done"), root_id=0))).body == SUCCESS
        service.wait_status({"blockNavigation": "0", "status": 0, "log": "done"}, timeout=15)
        with open(lock_path) as held:  # the service holds it from its first task on
            with pytest.raises(BlockingIOError):
                fcntl.flock(held, fcntl.LOCK_EX | fcntl.LOCK_NB)
        assert not [e for e in service.entries() if e.startswith(UNAVAILABLE)]
    finally:
        harness.stop_service(service)


NOBODY = 65534
AS_NOBODY = ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups", "--"]


def nobody_reaches(*checks):
    """Whether uid 65534 passes every check, a (test flag, path) pair such as ("-x", program)."""
    script = " && ".join(f'test {flag} "{path}"' for flag, path in checks)
    return subprocess.run([*AS_NOBODY, "sh", "-c", script]).returncode == 0


def test_task_lock_file_a_service_of_another_user_cannot_open(tmp_path, lock_path):
    """A service not running as root cannot open root's lock file: it logs why and starts the
    task with no lock."""
    checks = [("-x", binary("dorvane"))]
    for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"):
        for option in os.environ.get(name, "").split(":"):
            key, _, path = option.partition("=")
            if key == "suppressions":
                checks.append(("-r", path))
            elif key == "log_path":
                checks.append(("-w", os.path.dirname(path)))
    if not nobody_reaches(*checks):
        pytest.skip(f"uid {NOBODY} cannot reach the service or its sanitizer's files: {checks}")
    with open(lock_path, "x"):
        pass
    os.chmod(lock_path, 0o600)
    # Only the start matters here: the task file is an empty file beside the launcher,
    # /bin/true, which leaves nothing behind in /tmp, in a directory that user can reach.
    stand_in = pathlib.Path(tempfile.mkdtemp(prefix="dorvane-test-"))
    stand_in.chmod(0o755)
    (stand_in / "plorn.sollet.exe").symlink_to("/bin/true")
    (stand_in / "task.json").write_text("")
    (stand_in / "task.json").chmod(0o644)
    service = start_with_lock_in_tmp(tmp_path, [stand_in, "/usr/bin", "/bin"], wrapper=AS_NOBODY)
    try:
        assert service.run_task(str(stand_in / "task.json")).body == SUCCESS
        assert service.entries().count(UNAVAILABLE + "Permission denied") == 1
    finally:
        harness.stop_service(service)
        shutil.rmtree(stand_in)


def test_task_lock_held_by_another_process(tmp_path, system_path, write_task, lock_path):
    """Whoever holds the lock, a first start is refused until it lets go."""
    service = start_with_lock_in_tmp(tmp_path, system_path)
    try:
        with open(lock_path, "w") as held:
            fcntl.flock(held, fcntl.LOCK_SH)
            for _ in range(2):
                reply = service.run_task(write_task(task(print_block(1, "done"), root_id=0)))
                assert (reply.status, reply.body) == (400, harness.BUSY_REPLY)
        assert service.run_task(write_task(task(print_block(1, "done"), root_id=0))).body == SUCCESS
        service.wait_status({"blockNavigation": "0", "status": 0, "log": "done"}, timeout=15)
    finally:
        harness.stop_service(service)
