"""/runTaskJson: the temporary task file, the label link and the relayed /runTask reply."""
import json
import os
import pathlib
import re
import time
import uuid

import pytest

SUCCESS = b'{"status":"success"}\n'
TEMP_FILE = re.compile(r"/tmp/task-\d+\.json")


@pytest.fixture
def label():
    """A label path of its own, removed afterwards."""
    path = f"/tmp/task-pytest-{uuid.uuid4().hex}.json"
    yield path
    if os.path.lexists(path):
        os.unlink(path)


def document(**members):
    """A task document unique to this test (the stand-in never reads it)."""
    return json.dumps({"rootBlock": {"id": 0}, "mark": uuid.uuid4().hex, **members}).encode()


def check_plain_text(reply, status, message):
    assert (reply.status, reply.body) == (status, message.encode() + b"\n")
    assert reply.headers["content-type"] == "text/plain; charset=utf-8"
    assert reply.headers["x-content-type-options"] == "nosniff"


def test_document_is_stored_and_run(service):
    body = document()
    before = int(time.time() * 1000)
    reply = service.request("/runTaskJson", body)
    assert (reply.status, reply.body) == (200, SUCCESS)
    assert reply.headers["content-type"] == "text/plain; charset=utf-8"

    task_name = service.status()["taskName"]
    assert TEMP_FILE.fullmatch(task_name)
    assert int(task_name[len("/tmp/task-"):-len(".json")]) >= before
    with open(task_name, "rb") as stored:
        assert stored.read() == body
    umask = os.umask(0)
    os.umask(umask)
    assert os.stat(task_name).st_mode & 0o777 == 0o644 & ~umask
    run = service.wait_run()
    assert run["argv"][2:] == [f"--task={task_name}",
                               "--script-dir=/tmp/vellam/plorn/sollet/scripts",
                               '--rc={"args":{}}']

    # The log: this request's dump, then the dump of the request to /runTask and its entries.
    entries = service.entries()
    assert entries[0].startswith("dorvane log_http_request  ----=>--=>--=>----\nClient ")
    assert entries[0].endswith("\r\n\r\n" + body.decode() + "\n----<=--<=--<=----")
    assert re.fullmatch(
        r"dorvane log_http_request  ----=>--=>--=>----\nClient 127\.0\.0\.1:\d+\n\n"
        r"POST /runTask HTTP/1\.1\r\nHost: localhost:56790\r\n(.*\r\n)*"
        r"Content-Type: application/json\r\n(.*\r\n)*\r\n"
        + re.escape(json.dumps({"filename": task_name}, separators=(",", ":")))
        + r"\n----<=--<=--<=----", entries[1])
    assert entries[2] == "plorn.dorvane request:run"


def test_label_links_to_the_stored_document(service, label):
    reply = service.request("/runTaskJson", document(label=label))
    assert (reply.status, reply.body) == (200, SUCCESS)
    assert service.status()["taskName"] == label
    target = os.readlink(label)
    assert TEMP_FILE.fullmatch(target)
    assert service.wait_run()["argv"][2] == f"--task={label}"

    # The same label again: the link exists already.
    service.wait_status({"blockNavigation": "0", "status": 4,
                         "log": "the task process ended without a final status: exit status 0"})
    again = document(label=label)
    check_plain_text(service.request("/runTaskJson", again), 500, "symlink error")
    assert os.readlink(label) == target
    assert len(service.runs()) == 1
    stored = [path for path in pathlib.Path("/tmp").glob("task-*.json")
              if not path.is_symlink() and path.read_bytes() == again]
    assert len(stored) == 1  # a new temporary file is left behind


@pytest.mark.parametrize("bad_label", ["/tmp/mytask.json", "/tmp/task-a/b.json",
                                       "tmp/task-x.json", "/tmp/task-x.json.bak"])
def test_label_outside_the_pattern_is_refused(service, bad_label):
    check_plain_text(service.request("/runTaskJson", document(label=bad_label)), 400,
                     "label must match /tmp/task-*.json")
    assert not os.path.lexists(bad_label)
    assert service.runs() == []


def test_empty_star_matches(service):
    label = "/tmp/task-.json"
    if os.path.lexists(label):
        pytest.skip(f"{label} exists already")
    try:
        assert service.request("/runTaskJson", document(label=label)).status == 200
        assert service.status()["taskName"] == label
    finally:
        if os.path.lexists(label):
            os.unlink(label)


@pytest.mark.parametrize("body", [
    document(label=5),
    document(label=None),
    b"not JSON at all \xff",
    b'["/tmp/task-x.json"]',
    b'{"label": "/tmp/mytask.json"',  # not a whole JSON object: its label does not count
    b'{"label": "/tmp/mytask.json"} trailing',
])
def test_without_usable_label_the_temporary_file_runs(service, body):
    reply = service.request("/runTaskJson", body)
    assert (reply.status, reply.body) == (200, SUCCESS)
    task_name = service.status()["taskName"]
    assert TEMP_FILE.fullmatch(task_name)
    with open(task_name, "rb") as stored:
        assert stored.read() == body


def test_submission_while_a_task_is_alive_is_stored_and_refused(service, task_file, label):
    service.start(task_file, ["wait", "end"])
    reply = service.request("/runTaskJson", document(label=label))
    assert (reply.status, reply.body) == (
        400, b'{"code":400,"message":"Another task is running","status":"error"}\n')
    assert reply.headers["content-type"] == "text/plain; charset=utf-8"
    assert "x-content-type-options" not in reply.headers
    assert TEMP_FILE.fullmatch(os.readlink(label))
    assert service.status()["taskName"] == str(task_file)


# The service names its file after the time of the request in milliseconds, or the next value
# whose name is free. Names planted for that many milliseconds from before the request on, longer
# than a request may take (the client gives up after 10 s), leave it no free name to begin with,
# however late it gets to it.
PLANTED_MS = 20000


def test_existing_names_are_never_overwritten_or_followed(service, tmp_path):
    decoy = tmp_path / "decoy"
    decoy.write_bytes(b"decoy")
    first = int(time.time() * 1000)
    taken = [f"/tmp/task-{ms}.json" for ms in range(first, first + PLANTED_MS)]
    planted = []
    try:
        for i, path in enumerate(taken):
            if i % 2:
                os.symlink(decoy, path)
            else:
                with open(path, "xb") as existing:
                    existing.write(b"earlier")
            planted.append(path)
        body = document()
        assert service.request("/runTaskJson", body).status == 200
        assert time.time() * 1000 < first + PLANTED_MS  # so every name it tried was taken
        task_name = service.status()["taskName"]
        assert task_name == f"/tmp/task-{first + PLANTED_MS}.json"
        with open(task_name, "rb") as stored:
            assert stored.read() == body
        assert decoy.read_bytes() == b"decoy"
        assert all(open(path, "rb").read() == b"earlier" for path in taken[::2])
        assert all(os.readlink(path) == str(decoy) for path in taken[1::2])
    finally:
        for path in planted:
            os.unlink(path)
