"""POST /api/tasks/{id}/pause, /continue and /cancel: carried out for the running task alone, and
recorded as /pause, /continue and /cancelTask-async record theirs; any other id is refused with
its task's record, and a command for one task never reaches the next."""
import re
import threading

import pytest

from service_harness import ended_record, line, wait_for

# Each command and the line it writes to the task, as /pause, /continue and /cancelTask-async do.
LINES = {"pause": b'{"Command": "Stop"}\n', "continue": b'{"Command": "Continue"}\n',
         "cancel": b'{"Command": "Cancel"}\n'}
LIVE = ("supervised", "status", "blockNavigation", "blockPath", "log", "statusChangedAt")
CLIENT = re.compile(r"127\.0\.0\.1:\d+")


def get(service, path):
    reply = service.request(path, method="GET")
    assert reply.status == 200, reply.body
    return reply.json()


def running_record(service):
    current = get(service, "/api/tasks/current")
    return {**{k: v for k, v in current.items() if k not in LIVE}, "status": None}


def commands_of(service, task_id):
    """The command events of a task."""
    return [e for e in get(service, f"/api/tasks/{task_id}/events")["events"]
            if e["kind"] in LINES]


@pytest.mark.parametrize("command", list(LINES))
@pytest.mark.parametrize("target, code", [
    ("running", 200),
    ("ended", 409),
    ("ended while another runs", 409),
    ("unknown", 404),
    ("abc", 400),
    ("-1", 400),
    ("99999999999999999999", 400),
])
def test_a_command_is_carried_out_for_the_running_task_alone(service, task_file, command, target,
                                                             code):
    service.start(task_file, line(0, "0"))
    ended = ended_record(service, get(service, "/api/tasks?limit=1")["tasks"][0]["id"])
    run = running = None
    if target != "ended":
        run = service.start(task_file, line(1, "0.1"), ["wait", "never"])
        service.wait_status({"blockNavigation": "0.1", "status": 1})
        running = running_record(service)
    task_id = {"running": running and running["id"], "ended": ended["id"],
               "ended while another runs": ended["id"], "unknown": 424242}.get(target, target)

    reply = service.request(f"/api/tasks/{task_id}/{command}")
    assert reply.status == code
    body = reply.json()
    if code == 200:
        assert body == running
        service.wait_stdin(run, LINES[command])
        [event] = commands_of(service, running["id"])
        assert set(event) == {"client", "kind", "seq", "taskId", "time"}
        assert event["kind"] == command and CLIENT.fullmatch(event["client"])
        return
    assert {k: body.pop(k) for k in ("code", "status")} == {"code": code, "status": "error"}
    assert body.pop("message")
    assert body == ({"task": ended} if code == 409 else {})
    assert commands_of(service, ended["id"]) == []
    if run:
        assert service.stdin(run) == b""
        assert commands_of(service, running["id"]) == []


def test_commands_follow_the_task_through_pause_continue_and_cancel(service, task_file):
    """The story the specified routes tell, told through the id routes: each command answered by
    the report it brings, in order, the cancel ending the task."""
    run = service.start(task_file, line(1, "0.1"), ["read", 1], line(2, "0.1"), ["read", 2],
                        line(1, "0.1"), ["read", 3], line(3, "0.1"))
    task_id = running_record(service)["id"]
    # The task's first report read before the first command, so that the events' order is the
    # story's, not the race between the two.
    service.wait_status({"blockNavigation": "0.1", "status": 1})
    for command, info in [("pause", {"blockNavigation": "0.1", "status": 2}),
                          ("continue", {"blockNavigation": "0.1", "status": 1}),
                          ("cancel", {"blockNavigation": "0.1", "status": 3})]:
        assert service.request(f"/api/tasks/{task_id}/{command}").status == 200
        service.wait_status(info)
    assert service.stdin(run) == b"".join(LINES.values())
    record = ended_record(service, task_id)
    assert record["status"] == 3
    reply = service.request(f"/api/tasks/{task_id}/pause")
    assert (reply.status, reply.json()["task"]) == (409, record)
    events = get(service, f"/api/tasks/{task_id}/events")["events"]
    assert [(e["kind"], e.get("status")) for e in events] == [
        ("started", None), ("status", 1), ("pause", None), ("status", 2), ("continue", None),
        ("status", 1), ("cancel", None), ("status", 3), ("ended", 3)]


def test_a_cancel_for_an_old_task_never_reaches_the_next(service, task_file):
    """A client cancels a task again and again while it ends and the next one starts: the
    cancels that found it running reached it, every later one is refused, and the next task gets
    none."""
    for round_ in range(5):
        service.start(task_file, line(1, "0"), ["wait", f"end-{round_}"], line(0, "0"))
        old = running_record(service)["id"]
        replies = []
        done = threading.Event()

        def hammer():
            while not done.is_set():
                replies.append(service.request(f"/api/tasks/{old}/cancel").status)
        thread = threading.Thread(target=hammer)
        thread.start()
        try:
            started = len(service.runs())
            service.release(f"end-{round_}")
            service.play(["read", 1], line(3, "0"))
            wait_for(lambda: service.run_task(task_file).status == 200, what="the next task")
            new_run = service.wait_run(started + 1)
            seen = len(replies)
            wait_for(lambda: len(replies) > seen + 10, what="cancels after the start")
        finally:
            done.set()
            thread.join()
        new = running_record(service)["id"]
        assert new > old
        assert set(replies) <= {200, 409} and replies[-1] == 409
        # Once refused, never again carried out: the old task had ended for good.
        assert 200 not in replies[replies.index(409):]
        assert service.stdin(new_run) == b""
        assert commands_of(service, new) == []
        assert service.request(f"/api/tasks/{new}/cancel").status == 200
        assert ended_record(service, new)["status"] == 3
        assert [e["kind"] for e in commands_of(service, new)] == ["cancel"]
