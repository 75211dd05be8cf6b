"""A user's view: submit tasks over HTTP, follow them, pause, resume and cancel them."""
import json
import os
import pathlib
import uuid

from service_harness import ended
from taskdoc import block, task

EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples"
SUCCESS = b'{"status":"success"}\n'


def delay_task(millis):
    return task(block(1, "DelayBp", "wait", timeMillis=millis), root_id=0)


def test_example_runs_to_completion(system, follow):
    hello = EXAMPLES / "hello.json"
    reply = system.run_task(hello)
    assert (reply.status, reply.body) == (200, SUCCESS)
    # Expect: running 0, 0.1, 0.2, then 0.2.3 three times with logs "hello #1" to "hello #3",
    # then completed 0, which keeps the last log.
    seen = follow(ended)
    assert seen[-1] == {"blockNavigation": "0", "status": 0, "log": "hello #3"}
    assert all(info["status"] == 1 for info in seen[:-1])
    assert system.status()["taskName"] == str(hello)
    assert system.request("/cancelTask-async").status == 400
    assert system.run_task(hello).status == 200


def test_pause_resume_and_cancel(system, tmp_path):
    task = tmp_path / "delay.json"
    task.write_text(json.dumps(delay_task(60000)))
    assert system.run_task(task).status == 200
    system.wait_status({"blockNavigation": "0.1", "status": 1}, timeout=10)

    # Commands are noticed at the Delay block's command check, once a second.
    assert system.request("/pause").status == 200
    system.wait_status({"blockNavigation": "0.1", "status": 2})
    assert system.run_task(task).status == 400  # a paused task is alive

    assert system.request("/continue").status == 200
    system.wait_status({"blockNavigation": "0.1", "status": 1})

    reply = system.request("/cancelTask-async")
    assert (reply.status, reply.body) == (200, SUCCESS)
    system.wait_status({"blockNavigation": "0.1", "status": 3})
    assert system.request("/cancelTask-async").status == 400
    assert system.run_task(task).status == 200


def test_document_submitted_with_a_label(system, follow):
    label = f"/tmp/task-e2e-{uuid.uuid4().hex}.json"
    document = json.loads((EXAMPLES / "hello.json").read_text())
    document["label"] = label
    try:
        reply = system.request("/runTaskJson", json.dumps(document))
        assert (reply.status, reply.body) == (200, SUCCESS)
        assert system.status()["taskName"] == label
        assert follow(ended)[-1] == {"blockNavigation": "0", "status": 0, "log": "hello #3"}
    finally:
        if os.path.lexists(label):
            os.unlink(label)


def test_task_that_fails_to_load_ends_aborted(system, tmp_path, follow):
    task = tmp_path / "broken.json"
    task.write_text("this is no task")
    assert system.run_task(task).status == 200
    last = follow(ended, timeout=15)[-1]
    assert last["status"] == 4
    assert last["log"].startswith("the task process ended without a final status: ")
