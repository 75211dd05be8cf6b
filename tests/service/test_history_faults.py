"""Seqs after a fault of the history: a crash in the middle of a burst of status lines, a full
disk, a corrupt or a deleted database. Whatever was lost, every event after the restart lies
above every seq a subscriber saw before it, and a subscriber resuming from the last id it saw
receives them all."""
import signal

import pytest

from event_stream import EventStream
from service_harness import fill_disk, kill_service, line, start_service, stop_service

HISTORY_FILES = ("history.sqlite3", "history.sqlite3-wal", "history.sqlite3-shm")
BURST = 20_000


def burst_then_crash(service, state, task_file):
    """A task's burst of status lines, the service killed while the writer is behind."""
    with EventStream() as stream:
        service.start(task_file, *(line(1, "0", f"line {i}") for i in range(BURST)),
                      ["wait", "never"])
        # A reader that falls behind the burst is cut off and resumes, as a browser does.
        seen = stream.until(lambda m: m.json().get("log") == f"line {BURST - 1}", timeout=120,
                            reconnect=True)
    kill_service(service)
    return seen


def full_disk_then_crash(service, state, task_file):
    """A task streamed while no write reaches the disk; room again before the restart."""
    with EventStream() as stream:
        filler = fill_disk(state)
        service.start(task_file, *(line(1, "0", f"line {i}") for i in range(200)),
                      line(0, "0", "done"))
        seen = stream.until(lambda m: m.event == "ended")
    kill_service(service)
    filler.unlink()
    return seen


def corrupt_after_stop(service, state, task_file):
    seen = deleted_after_stop(service, state, task_file)
    (state / "history.sqlite3").write_bytes(b"\x5a" * 8192)
    return seen


def deleted_after_stop(service, state, task_file):
    seen = run_one(service, task_file)
    stop_service(service)
    for name in HISTORY_FILES:
        (state / name).unlink(missing_ok=True)
    return seen


def run_one(service, task_file):
    with EventStream() as stream:
        service.start(task_file, line(1, "0", "before"), line(0, "0"))
        return stream.until(lambda m: m.event == "ended")


@pytest.mark.parametrize("fault", [burst_then_crash, full_disk_then_crash, corrupt_after_stop,
                                   deleted_after_stop], ids=lambda f: f.__name__)
def test_after_a_fault_a_resuming_subscriber_gets_every_new_event_above_all_it_saw(
        fault, small_state_dir, tmp_path, standin_bin, task_file):
    service = start_service(tmp_path, [standin_bin, "/usr/bin", "/bin"])
    try:
        seen = fault(service, small_state_dir, task_file)
    finally:
        if service.process.poll() is None:
            stop_service(service)
    last_seen = max(int(m.id) for m in seen)
    last_task = max(m.json()["taskId"] for m in seen)

    service = start_service(tmp_path, [standin_bin, "/usr/bin", "/bin"])
    try:
        with EventStream(headers={"Last-Event-ID": str(last_seen)}) as resumed:
            service.start(task_file, line(1, "0", "after"), line(0, "0"))
            new = resumed.until(lambda m: m.event == "ended" and m.json()["taskId"] > last_task)
        task_id = new[-1].json()["taskId"]
        assert task_id > last_task
        new = [m for m in new if m.json()["taskId"] == task_id]
        assert [m.event for m in new] == ["started", "status", "status", "ended"]
        assert all(int(m.id) > last_seen for m in new)
        reply = service.request(f"/api/tasks/{task_id}/events", method="GET")
        assert reply.status == 200, reply.body
        kept = reply.json()["events"]
        assert [m.json() for m in new] == kept
    finally:
        stop_service(service)


def test_a_last_event_id_above_every_seq_gets_the_next_events(service, task_file):
    run_one(service, task_file)
    with EventStream(headers={"Last-Event-ID": str(10 ** 15)}) as stream:
        service.start(task_file, line(0, "0", "next"))
        got = stream.until(lambda m: m.event == "ended")
    assert [m.event for m in got] == ["started", "status", "ended"]


def test_an_orderly_stop_and_start_skip_no_seq(service, tmp_path, standin_bin, task_file):
    seen = run_one(service, task_file)
    service.process.send_signal(signal.SIGTERM)
    assert service.process.wait(timeout=15) == 0
    stop_service(service)
    again = start_service(tmp_path, [standin_bin, "/usr/bin", "/bin"])
    try:
        with EventStream(headers={"Last-Event-ID": seen[-1].id}) as resumed:
            again.start(task_file, line(0, "0"))
            new = resumed.until(lambda m: m.event == "ended")
        assert int(new[0].id) == int(seen[-1].id) + 1
        assert new[0].json()["taskId"] == seen[-1].json()["taskId"] + 1
    finally:
        stop_service(again)
