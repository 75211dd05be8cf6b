"""A stop (SIGTERM, SIGINT) ends the service in order: its task canceled as a client cancels it,
given its time, killed after it, and recorded; a second signal ends everything at once."""
import signal
import time

import pytest

from service_harness import group_alive, line, start_service, stop_service, wait_for
from testlib import built_with

# Under ThreadSanitizer a service with a task running did not act on SIGTERM within these tests'
# bounds (the runtime delivers signals to a thread only at its next intercepted call); the plain
# and the AddressSanitizer builds run them (TSAN_OPTIONS would not tell: ./dev sets it for both).
pytestmark = pytest.mark.skipif(built_with("ENABLE_TSAN"),
                                reason="signal delivery under ThreadSanitizer")

CANCEL_LINE = b'{"Command": "Cancel"}\n'


@pytest.fixture
def stoppable(tmp_path, standin_bin):
    """start(*flags): a service with the stand-in launcher and a short stop timeout by default."""
    started = []

    def start(*flags):
        service = start_service(tmp_path, [standin_bin, "/usr/bin", "/bin"],
                                flags=["--state-dir", str(tmp_path / "state"), *flags])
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


@pytest.mark.parametrize("steps, status, reason", [
    # The task obeys the cancel: its own canceled report ends it.
    ([["read", 1], line(3, "0")], 3, "the service stopped"),
    # It ignores it: killed when the stop timeout is over.
    ([["wait", "never"]], 3, "the service stopped"),
    # It completes all the same (its last block had no command check left): its end is its own.
    ([["read", 1], line(0, "0")], 0, None),
], ids=["obeys", "ignores", "completes"])
def test_a_stop_cancels_the_task_waits_for_it_and_records_its_end(
        stoppable, task_file, steps, status, reason):
    service = stoppable("--stop-timeout", "1")
    run = start_task(service, task_file, *steps)
    service.process.send_signal(signal.SIGTERM)
    assert service.process.wait(timeout=10) == 0
    assert not group_alive(run["pid"])
    assert service.stdin(run) == CANCEL_LINE, "canceled as /cancelTask-async cancels"
    record = record_after_restart(stoppable)
    assert (record["status"], record["reason"]) == (status, reason)


def test_a_second_signal_ends_the_service_and_its_task_at_once(stoppable, task_file):
    service = stoppable("--stop-timeout", "60")
    run = start_task(service, task_file, ["wait", "never"])
    service.process.send_signal(signal.SIGTERM)
    service.wait_entry("dorvane [stopping] on SIGTERM")
    wait_for(lambda: service.stdin(run) == CANCEL_LINE, what="the cancel")
    service.process.send_signal(signal.SIGINT)
    assert service.process.wait(timeout=5) == 1
    wait_for(lambda: not group_alive(run["pid"]), what="the task's processes to end")

