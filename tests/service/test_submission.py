"""POST /api/tasks without the check: starting a task under the run rules and learning its id."""
import json
import os
import threading
import time

import pytest

from service_harness import children, ended_record, line, post

# How long after a refusal the service's children are watched for a launcher started late.
WATCH_SECONDS = 0.5


def test_a_named_file_starts_and_the_reply_gives_its_record(service, task_file):
    service.play(line(1, "0"), ["wait", "go"], line(0, "0"))
    status, record, headers = post(service, "/api/tasks", {
        "filename": str(task_file), "args": {"n": 1}, "validate": False})
    assert status == 201
    assert headers["location"] == f"/api/tasks/{record['id']}"
    assert (record["taskName"], record["source"], record["args"], record["endedAt"]) == (
        str(task_file), "file", {"n": 1}, None)
    run = service.wait_run()
    assert f"--task={task_file}" in run["argv"]
    service.release("go")
    assert ended_record(service, record["id"])["status"] == 0


@pytest.mark.parametrize("label", [None, "/tmp/task-api-labelled.json"])
def test_a_document_is_stored_as_run_task_json_stores_it(service, label):
    document = {"rootBlock": {"id": 0, "name": "root", "blockType": "RootBp"}}
    body = {"document": document, "validate": False}
    if label:
        body["label"] = label
    service.play(line(0, "0"))
    status, record, _ = post(service, "/api/tasks", body)
    assert status == 201
    assert (record["source"], record["label"]) == ("document", label)
    task_file = record["taskName"]
    assert task_file == label if label else task_file.startswith("/tmp/task-")
    assert json.loads(open(task_file).read()) == document
    kept = service.request(f"/api/tasks/{record['id']}/document", method="GET")
    assert json.loads(kept.body) == document
    stored = os.path.realpath(task_file)
    assert stored.startswith("/tmp/task-")
    for path in {task_file, stored}:
        os.unlink(path)


@pytest.mark.parametrize("body, why", [
    ("not json", "invalid task submission"),
    ([], "invalid task submission"),
    ({}, "give one of document, filename or library"),
    ({"filename": "a.json", "document": {}}, "give one of document, filename or library"),
    ({"filename": 7}, "filename: not a string"),
    ({"document": []}, "document: not an object"),
    ({"document": {}, "args": [1]}, "args: not an object"),
    ({"document": {}, "validate": "no"}, "validate: not true or false"),
    ({"document": {}, "label": "/etc/passwd"}, "label must match /tmp/task-*.json"),
    ({"filename": "/nowhere/task.json", "validate": False}, "File does not exist"),
])
def test_a_malformed_submission_is_400_and_starts_nothing(service, body, why):
    status, reply, _ = post(service, "/api/tasks", body)
    assert (status, reply["code"], reply["status"]) == (400, 400, "error")
    assert why in reply["message"]
    # Nothing starts, at once or a moment after the reply: neither a task nor a check.
    spawned = set()
    deadline = time.monotonic() + WATCH_SECONDS
    while time.monotonic() < deadline:
        spawned |= children(service.process.pid)
        time.sleep(0.01)
    assert spawned == set()
    assert service.runs() == []


def test_concurrent_submissions_start_one_task_and_the_others_are_409(service, task_file):
    service.play(line(1, "0"), ["wait", "go"], line(0, "0"))
    replies = []

    def one():
        body = {"filename": str(task_file), "validate": False}
        replies.append(post(service, "/api/tasks", body)[:2])
    threads = [threading.Thread(target=one) for _ in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert sorted(status for status, _ in replies) == [201] + [409] * 7
    assert {r["message"] for s, r in replies if s == 409} == {"Another task is running"}
    service.wait_run()
    assert len(service.runs()) == 1
    # The specified route sees the same one task.
    assert service.run_task(task_file).status == 400
    service.release("go")
