"""Pause, continue and cancel: the command lines written, and when a task counts as alive."""
import json
import os

import pytest

from service_harness import BUSY_REPLY, wait_for

STOP = b'{"Command": "Stop"}\n'
CONTINUE = b'{"Command": "Continue"}\n'
CANCEL = b'{"Command": "Cancel"}\n'
SUCCESS = b'{"status":"success"}\n'
NO_RUNNING_TASK = b'{"code":400,"message":"No running task","status":"error"}\n'


def line(status, navigation):
    return json.dumps({"status": status, "blockNavigation": navigation})


@pytest.mark.parametrize("status", [1, 2])
def test_alive_task_gets_each_command_line_whole(service, task_file, status):
    run = service.start(task_file, ["out", line(status, "1")], ["read", 4], ["wait", "end"])
    service.wait_status({"blockNavigation": "1", "status": status})
    for path in ["/pause", "/pause", "/continue"]:
        reply = service.request(path)
        assert (reply.status, reply.body) == (200, b"")
    reply = service.request("/cancelTask-async")
    assert (reply.status, reply.body) == (200, SUCCESS)
    service.wait_stdin(run, STOP + STOP + CONTINUE + CANCEL)
    assert service.entries()[-2:] == ["plorn.dorvane request get cancel async",
                                      "plorn.dorvane cancelling..."]
    # Commands do not change the status: only the task's own report does.
    assert service.run_task(task_file).body == BUSY_REPLY


@pytest.mark.parametrize("status", [0, 3, 4])
def test_task_that_reported_its_end_gets_nothing(service, task_file, status):
    # The process is still there, but its last status says the task is over.
    run = service.start(task_file, ["out", line(status, "1")], ["wait", "end"])
    service.wait_status({"blockNavigation": "1", "status": status})
    assert service.request("/pause").status == 200
    assert service.request("/continue").status == 200
    reply = service.request("/cancelTask-async")
    assert (reply.status, reply.body) == (400, NO_RUNNING_TASK)
    assert service.entries()[-2:] == ["plorn.dorvane request get cancel async",
                                      "plorn.dorvane cancel error: no running task"]
    assert service.run_task(task_file).status == 200
    service.wait_run(2)
    assert service.stdin(run) == b""


def test_a_task_ending_before_an_older_one_has_exited_leaves_the_next_start_free(
        service, task_file, tmp_path):
    # The first task has reported its end but its process lingers; the second ends and exits
    # while the first still runs on. Neither may keep the third from starting.
    service.start(task_file, ["out", line(0, "1")], ["wait", "end"])
    service.wait_status({"blockNavigation": "1", "status": 0})
    second = service.start(task_file, ["out", line(3, "2")])
    service.wait_status({"blockNavigation": "2", "status": 3})
    wait_for(lambda: not os.path.exists(f"/proc/{second['pid']}"), what="the second to be reaped")
    assert service.run_task(task_file).body == SUCCESS


def test_new_task_replaces_the_current_one(service, task_file, tmp_path):
    first = service.start(task_file, ["out", line(0, "1")], ["read", 1], ["wait", "end"])
    service.wait_status({"blockNavigation": "1", "status": 0})
    other = tmp_path / "other.json"
    other.write_text("{}")
    second = service.start(other, ["out", line(1, "4")], ["read", 1], ["wait", "end"])
    service.wait_status({"blockNavigation": "4", "status": 1})
    assert service.status()["taskName"] == str(other)
    service.request("/pause")
    service.wait_stdin(second, STOP)
    assert service.stdin(first) == b""
