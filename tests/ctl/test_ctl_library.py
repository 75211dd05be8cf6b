"""dorvanectl and the robot's task library: run --library NAME [--version N], --name TEXT, and
the display name in tasks, show, status and follow; against the real service and launcher."""
import json
import re

import pytest

import service_harness as harness
from ctl_runs import EXAMPLES, run_ctl
from taskdoc import block, print_block, task
from testlib import binary

GREETER_1 = json.dumps(task(print_block(2, "first")), indent=1)
GREETER_2 = json.dumps(task(print_block(2, "second")))
# Long enough to be seen running: twenty paced blocks.
SLOW = json.dumps(task(block(2, "RepeatNumBp", "loop", {"true": [print_block(3, "tick")]},
                             num=20)))
BROKEN = json.dumps(task(block(2, "NoSuchBp", "nothing")))


@pytest.fixture(scope="module")
def service(tmp_path_factory):
    """A service whose library holds greeter (versions 1 and 2), slow and broken."""
    directory = tmp_path_factory.mktemp("service")
    path = [binary("plorn.sollet.exe").parent, "/usr/bin", "/bin"]
    running = harness.start_service(directory, path)
    try:
        for name, text in [("greeter", GREETER_1), ("greeter", GREETER_2), ("slow", SLOW),
                           ("broken", BROKEN)]:
            assert running.request(f"/api/library/{name}", text, method="PUT",
                                   timeout=60).status in (200, 201)
        yield running
    finally:
        harness.stop_service(running)


def record(service, task_id):
    return harness.ended_record(service, task_id)


def started_id(ran):
    found = re.fullmatch(r"task (\d+) started\n", ran.out)
    assert ran.status == 0 and found, ran
    return int(found[1])


def test_a_library_entry_runs_and_follows_under_its_name(service):
    ran = run_ctl("run", "--library", "greeter")
    assert ran.status == 0, ran
    assert ran.out == "second\n"
    found = re.search(r"dorvanectl: task (\d+) \(greeter\) completed after 0:0\d\n$", ran.err)
    assert found, ran
    done = record(service, int(found[1]))
    assert (done["name"], done["library"]) == ("greeter", {"name": "greeter", "version": 2})


def test_a_version_and_a_display_name_show_in_show_and_tasks(service):
    task_id = started_id(run_ctl("run", "--no-follow", "--library", "greeter", "--version", "1",
                                 "--name", "Morning round"))
    done = record(service, task_id)
    assert (done["name"], done["library"]) == ("Morning round", {"name": "greeter", "version": 1})
    assert service.request(f"/api/tasks/{task_id}/document",
                           method="GET").body == GREETER_1.encode()
    shown = run_ctl("show", task_id)
    assert shown.status == 0
    assert re.search(r"name: +Morning round\nfile: +/tmp/task-\S+\.json\nlibrary: +greeter "
                     r"version 1\n", shown.out), shown
    listed = run_ctl("tasks")
    assert re.search(rf"(?m)^{task_id} +completed .* Morning round$", listed.out), listed


def test_a_file_run_is_shown_by_the_file_name_or_the_name_given(service, tmp_path):
    named = started_id(run_ctl("run", "--no-follow", EXAMPLES / "hello.json", "--name", "Hello"))
    record(service, named)
    plain = started_id(run_ctl("run", "--no-follow", EXAMPLES / "hello.json"))
    assert record(service, plain)["name"] == "hello.json"
    # A file name too long to be a display name: the run shows the copy's path.
    long_name = tmp_path / ("h" * 201 + ".json")
    long_name.write_text((EXAMPLES / "hello.json").read_text())
    unnamed = started_id(run_ctl("run", "--no-follow", long_name))
    assert record(service, unnamed)["name"] is None
    listed = run_ctl("tasks").out
    assert re.search(rf"(?m)^{named} +completed .* Hello$", listed), listed
    assert re.search(rf"(?m)^{plain} +completed .* hello\.json$", listed), listed
    assert re.search(rf"(?m)^{unnamed} +completed .* /tmp/task-\S+\.json$", listed), listed


def test_status_shows_the_display_name_of_the_running_task(service):
    task_id = started_id(run_ctl("run", "--no-follow", "--library", "slow", "--name", "Slow one"))
    try:
        status = run_ctl("status")
        assert re.match(rf"task {task_id} running for \d:\d\d: Slow one\n", status.out), status
    finally:
        run_ctl("cancel", task_id)
        record(service, task_id)


@pytest.mark.parametrize("args, status, err", [
    (["--library", "broken"], 2,
     r"^broken:1:\d+: error: unknown block type (.|\n)*dorvanectl: broken is not a valid task; nothing was started\n$"),
    (["--library", "nobody"], 1,
     r"^dorvanectl: no library entry nobody; nothing was started\n$"),
    (["--library", "greeter", "--version", "7"], 1,
     r"^dorvanectl: no version 7 of library entry greeter; nothing was started\n$"),
    (["--library", "a/b"], 1, r"invalid library name"),
    (["--library", "greeter", "--name", "x" * 201], 1, r"name: 1 to 200 characters"),
    ([], 1, r"^dorvanectl: give a task FILE or --library NAME"),
    ([EXAMPLES / "hello.json", "--library", "greeter"], 1,
     r"^dorvanectl: give a task FILE or --library NAME"),
    ([EXAMPLES / "hello.json", "--version", "2"], 1, r"^dorvanectl: --version needs --library\n"),
    (["--library", "greeter", "--version", "0"], 1, r"not a positive whole number: 0"),
    (["--library", "greeter", "--remote"], 1, r"^dorvanectl: --remote needs a FILE\n"),
], ids=["invalid entry", "unknown name", "unknown version", "bad name", "long display name",
        "neither", "both", "version without library", "version 0", "remote"])
def test_a_run_by_name_that_cannot_start_says_why_and_starts_nothing(service, args, status, err):
    before = service.request("/api/tasks", method="GET").json()["tasks"]
    ran = run_ctl("run", *args)
    assert (ran.status, ran.out) == (status, ""), ran
    assert re.search(err, ran.err), ran
    assert service.request("/api/tasks", method="GET").json()["tasks"] == before
