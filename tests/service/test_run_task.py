"""/runTask: starting the launcher, the run configuration, refusals and failures to start."""
import json
import os
import threading

import pytest

from service_harness import start_service, stop_service, task_lock_path

SUCCESS = b'{"status":"success"}\n'


def error_body(code, message):
    return json.dumps({"code": code, "message": message, "status": "error"},
                      separators=(",", ":")).encode() + b"\n"


def test_starts_the_launcher_with_four_words_in_its_own_group(service, task_file):
    service.play(["wait", "end"])
    reply = service.run_task(task_file)
    assert (reply.status, reply.body) == (200, SUCCESS)
    assert reply.headers["content-type"] == "text/plain; charset=utf-8"

    run = service.wait_run()
    # The stand-in is a script: its argv[0] is where the service found it on PATH.
    assert run["argv"][0] == str(service.dir.parent / "bin" / "plorn.sollet.exe")
    assert run["argv"][1:] == ["--rpc-server=localhost", f"--task={task_file}",
                               "--script-dir=/tmp/vellam/plorn/sollet/scripts",
                               '--rc={"args":{}}']
    assert run["pgid"] == run["pid"]
    fds = run["fds"]
    assert sorted(fds) == ["0", "1", "2", "3"]
    assert all(fds[fd].startswith("pipe:") for fd in "012")
    assert len({fds[fd] for fd in "012"}) == 3
    assert fds["3"] == task_lock_path()  # the task lock, held while the task's processes live
    assert service.status() == {"taskName": str(task_file),
                                "taskInfo": {"blockNavigation": "0", "status": 1}}
    assert service.entries()[1:] == ["plorn.dorvane request:run"]


def test_relative_task_file_is_passed_as_given(service, task_file):
    assert service.run_task("task.json").status == 200  # the service runs in task_file's directory
    assert service.wait_run()["argv"][2] == "--task=task.json"
    assert service.status()["taskName"] == "task.json"


@pytest.mark.parametrize("args, rc", [
    ('null', '{"args":null}'),
    ('{"b": 1, "a": {"d": [true, null], "c": "x"}}', '{"args":{"a":{"c":"x","d":[true,null]},"b":1}}'),
    ('{"html": "<a href=\\"x\\">&amp;</a>", "seps": "\\u2028\\u2029", "é": "\\u00e9"}',
     '{"args":{"html":"\\u003ca href=\\"x\\"\\u003e\\u0026amp;\\u003c/a\\u003e",'
     '"seps":"\\u2028\\u2029","é":"é"}}'),
    ('{"n": [100, 1.0, 1e2, 0.1, 1e21, 1e-7, 0.000001, 9007199254740993, -5]}',
     '{"args":{"n":[100,1,100,0.1,1e+21,1e-7,0.000001,9007199254740993,-5]}}'),
    ('{"big": 123456789012345678901234567890}', '{"args":{"big":123456789012345678901234567890}}'),
    (b'{"latin1": "caf\xe9"}', '{"args":{"latin1":"caf\ufffd"}}'),  # a stray byte reads as U+FFFD
])
def test_run_configuration(service, task_file, args, rc):
    body = f'{{"filename": "{task_file}", "args": '.encode() + (
        args if isinstance(args, bytes) else args.encode()) + b"}"
    reply = service.request("/runTask", body)
    assert reply.status == 200
    assert service.wait_run()["argv"][4] == "--rc=" + rc


@pytest.mark.parametrize("body", [
    '{"FileName": "%s", "ARGS": {"k": 1}} and then anything',
    '{"other": 1, "filename": "elsewhere", "filename": "%s"}',
])
def test_request_keys_in_any_case_and_text_after_it_ignored(service, task_file, body):
    assert service.request("/runTask", body % task_file).status == 200
    assert service.wait_run()["argv"][2] == f"--task={task_file}"


@pytest.mark.parametrize("body, message", [
    ("", "Invalid input"),
    ("not json", "Invalid input"),
    ("[]", "Invalid input"),
    ('{"filename": "%(file)s", "args": []}', "Invalid input"),
    ('{"filename": 5}', "Invalid input"),
    ('{"filename": "%(dir)s"}', "File does not exist"),
    ('{"filename": "%(dir)s/missing.json"}', "File does not exist"),
    ('{"filename": ""}', "File does not exist"),
    ('{"args": {}}', "File does not exist"),
    ('{"filename": "%(file)s\\u0000x"}', "File does not exist"),
    # Neither would ever end: a FIFO nobody writes to, a device that reads for ever.
    ('{"filename": "%(fifo)s"}', "File does not exist"),
    ('{"filename": "/dev/zero"}', "File does not exist"),
])
def test_refusals_change_nothing(service, task_file, body, message):
    fifo = task_file.parent / "fifo.json"
    os.mkfifo(fifo)
    reply = service.request(
        "/runTask", body % {"file": task_file, "dir": task_file.parent, "fifo": fifo})
    assert (reply.status, reply.body) == (400, error_body(400, message))
    # The route's JSON goes out as all of its replies do, typed by no handler.
    assert reply.headers["content-type"] == "text/plain; charset=utf-8"
    assert service.status() == {"taskInfo": {"blockNavigation": "0", "status": 1}}
    assert service.runs() == []


def test_only_one_of_concurrent_requests_starts_a_task(service, task_file):
    service.play(["wait", "end"])
    replies = []
    threads = [threading.Thread(target=lambda: replies.append(service.run_task(task_file)))
               for _ in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert sorted(reply.status for reply in replies) == [200] + [400] * 7
    assert {reply.body for reply in replies if reply.status == 400} == {
        error_body(400, "Another task is running")}
    service.wait_run()
    assert len(service.runs()) == 1


def test_launcher_missing_from_path(tmp_path, task_file):
    service = start_service(tmp_path, [tmp_path / "empty"])
    try:
        message = "plorn.sollet.exe: executable file not found in $PATH"
        for _ in range(2):  # the failed Runner is not alive: the next request is accepted again
            reply = service.run_task(task_file)
            assert (reply.status, reply.body) == (500, error_body(500, message))
        assert service.entries().count(f"dorvane [plorn.sollet.exe NOT FOUND] {message}") == 2
        assert service.status() == {"taskName": str(task_file),
                                    "taskInfo": {"blockNavigation": "0", "status": 1}}
        assert service.request("/cancelTask-async").status == 400
    finally:
        stop_service(service)


def test_launcher_that_cannot_start(tmp_path, task_file):
    bad = tmp_path / "bad"
    bad.mkdir()
    (bad / "plorn.sollet.exe").write_bytes(b"\x7fELF not really\n")
    (bad / "plorn.sollet.exe").chmod(0o755)
    service = start_service(tmp_path, [bad])
    try:
        reply = service.run_task(task_file)
        assert (reply.status, reply.body) == (
            500, error_body(500, "start plorn.sollet.exe: Exec format error"))
        assert service.entries()[-1] == "dorvane [plorn.sollet.exe START FAILED]"
        assert service.status()["taskInfo"] == {"blockNavigation": "0", "status": 1}
        assert service.request("/cancelTask-async").status == 400
        assert service.run_task(task_file).status == 500
    finally:
        stop_service(service)


def test_launcher_lookup_skips_directories_and_files_without_exec_bit(tmp_path, task_file,
                                                                      standin_bin):
    shadows = [tmp_path / "dir", tmp_path / "plain"]
    (shadows[0] / "plorn.sollet.exe").mkdir(parents=True)
    shadows[1].mkdir()
    (shadows[1] / "plorn.sollet.exe").write_text("#!/bin/sh\n")
    os.chmod(shadows[1] / "plorn.sollet.exe", 0o644)
    service = start_service(tmp_path, shadows + [standin_bin])
    try:
        service.play(["wait", "end"])
        assert service.run_task(task_file).status == 200
        assert service.wait_run()["argv"][0] == str(standin_bin / "plorn.sollet.exe")
    finally:
        stop_service(service)
