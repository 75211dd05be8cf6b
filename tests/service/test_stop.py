"""A stop (SIGTERM, SIGINT) ends the service in order: its task canceled as a client cancels it,
given its time, killed after it, and recorded; a second signal ends everything at once."""
import signal
import time

import pytest

from service_harness import (ended_record, group_alive, line, start_service, stop_service,
                             wait_for)

CANCEL_LINE = b'{"Command": "Cancel"}\n'


@pytest.fixture
def stoppable(tmp_path, standin_bin):
    """start(stop_timeout, **popen): a service with the stand-in launcher."""
    started = []

    def start(stop_timeout=0, **popen):
        service = start_service(tmp_path, [standin_bin, "/usr/bin", "/bin"],
                                stop_timeout=stop_timeout, **popen)
        started.append(service)
        return service
    yield start
    for service in started:
        stop_service(service)


def start_task(service, task_file, *steps):
    service.play(line(1, "0"), *steps)
    assert service.run_task(task_file).status == 200
    run = service.wait_run()
    wait_for(lambda: service.status()["taskInfo"]["status"] == 1 and service.stdin(run) == b"",
             what="the task to run")
    return run


def record_after_restart(stoppable):
    (record,) = stoppable().request("/api/tasks", method="GET").json()["tasks"]
    return record


@pytest.mark.parametrize("stop", [signal.SIGTERM, signal.SIGINT])
def test_an_idle_service_stops_at_once(stoppable, stop):
    service = stoppable()
    began = time.monotonic()
    service.process.send_signal(stop)
    assert service.process.wait(timeout=5) == 0
    assert time.monotonic() - began < 1
    assert service.entries()[-2:] == [f"dorvane [stopping] on {stop.name}", "dorvane [stopped]"]


STOP_TIMEOUT = 2
KILLED = (f"dorvane [stop] the task did not end within {STOP_TIMEOUT} s of its cancel: its "
          "processes are killed")


# The task's part after the cancel, its recorded end, and whether the stop had to kill it.
@pytest.mark.parametrize("steps, status, reason, killed", [
    # The task obeys the cancel: its own canceled report ends it.
    ([["read", 1], line(3, "0")], 3, "the service stopped", False),
    # It ignores it: killed when the stop timeout is over, not before.
    ([["wait", "never"]], 3, "the service stopped", True),
    # It completes all the same (its last block had no command check left): its end is its own.
    ([["read", 1], line(0, "0")], 0, None, False),
], ids=["obeys", "ignores", "completes"])
def test_a_stop_cancels_the_task_waits_for_it_and_records_its_end(
        stoppable, task_file, steps, status, reason, killed):
    service = stoppable(stop_timeout=STOP_TIMEOUT)
    run = start_task(service, task_file, *steps)
    began = time.monotonic()
    service.process.send_signal(signal.SIGTERM)
    assert service.process.wait(timeout=10) == 0
    took = time.monotonic() - began
    assert not group_alive(run["pid"])
    assert service.stdin(run) == CANCEL_LINE, "canceled as /cancelTask-async cancels"
    # Given its time: killed only once the stop timeout was over, and said so; else not waited for.
    assert (KILLED in service.entries()) == killed
    assert (took >= STOP_TIMEOUT) == killed, took
    record = record_after_restart(stoppable)
    assert (record["status"], record["reason"]) == (status, reason)


def test_a_second_signal_ends_the_service_and_its_task_at_once(stoppable, task_file):
    service = stoppable(stop_timeout=60)
    run = start_task(service, task_file, ["wait", "never"])
    service.process.send_signal(signal.SIGTERM)
    service.wait_entry("dorvane [stopping] on SIGTERM")
    wait_for(lambda: service.stdin(run) == CANCEL_LINE, what="the cancel")
    service.process.send_signal(signal.SIGINT)
    assert service.process.wait(timeout=5) == 1
    wait_for(lambda: not group_alive(run["pid"]), what="the task's processes to end")



def test_a_stop_leaves_a_task_that_outlived_a_restart_open(stoppable, task_file):
    """The watcher of a task that outlived a restart ends with the stop, and the task's record
    stays open while a process of it lives: the next service shows it, and closes it."""
    first = stoppable()
    start_task(first, task_file, ["outlive", "end"], line(1, "0.2"), ["wait", "never"])
    first.wait_status({"blockNavigation": "0.2", "status": 1})
    cut = first.request("/api/tasks/current", method="GET").json()["id"]
    first.process.kill()
    first.process.wait()

    stopped = stoppable()
    assert stopped.request("/api/tasks/current", method="GET").json()["supervised"] is False
    stopped.process.send_signal(signal.SIGTERM)
    assert stopped.process.wait(timeout=5) == 0

    again = stoppable()
    shown = again.request("/api/tasks/current", method="GET").json()
    assert (shown["id"], shown["supervised"], shown["endedAt"]) == (cut, False, None)
    again.release("end")
    record = ended_record(again, cut)
    assert (record["status"], record["reason"]) == (4, "the service stopped while the task ran")


def ignore(*numbers):
    """What a starter that ignores signals does before the service's exec (a shell's `trap ''
    INT`, a background job's SIGINT): an ignored signal stays ignored across exec."""
    def ignore_them():
        for number in numbers:
            signal.signal(number, signal.SIG_IGN)
    return ignore_them


@pytest.mark.parametrize("ignored", [(), (signal.SIGTERM, signal.SIGINT)],
                         ids=["default", "ignored by its starter"])
def test_the_launcher_starts_with_the_stop_signals_unblocked_and_by_default(
        stoppable, task_file, ignored):
    """The service keeps its stop signals blocked in every thread; the launcher, which cancels
    its task on SIGTERM, gets them as it would from a shell."""
    service = stoppable(preexec_fn=ignore(*ignored))
    run = service.start(task_file, line(0, "0"))
    stop_signals = (1 << signal.SIGTERM - 1) | (1 << signal.SIGINT - 1)
    assert run["signals"]["blocked"] == 0
    assert run["signals"]["ignored"] & stop_signals == 0
