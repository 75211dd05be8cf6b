"""The task history and its API under /api/: records, events, documents, errors, restarts, a full
disk, the number of tasks kept."""
import json
import os
import sqlite3

import pytest

from service_harness import (ended_record, fill_disk, install_standin, kill_service, line,
                             start_service, stop_service, wait_for)
from taskdoc import block, print_block, task

ROOT_NAME = "root"
DOCUMENT = task(print_block(1, "hi", name="say hi"),
                block(2, "ExpressionBp", None), root_id=0)


def api(service, path, method="GET"):
    reply = service.request(path, method=method)
    return reply.status, reply.json()


# The reason a task's record is closed with when the task outlived the service that ran it.
INTERRUPTED = "the service stopped while the task ran"

# What /api/tasks/current adds to a running task's record: its live status.
LIVE = ("supervised", "status", "blockNavigation", "blockPath", "log", "statusChangedAt")


def record_part(current):
    """The record in a /api/tasks/current reply, as /api/tasks/{id} gives it while it runs."""
    return {**{k: v for k, v in current.items() if k not in LIVE}, "status": None}


@pytest.fixture
def document_file(tmp_path):
    path = tmp_path / "named.json"
    path.write_text(json.dumps(DOCUMENT))
    return path


def test_a_run_leaves_its_record_document_and_events_in_order(service, document_file):
    run = service.start(document_file, line(1, "0"), line(1, "0.1", "hi"), ["wait", "go"],
                        line(2, "0.1"), ["wait", "go2"], line(0, "0", "done"))
    status, reply = api(service, "/api/tasks/current")
    assert status == 200
    current = record_part(reply)
    assert (current["taskName"], current["source"], current["label"]) == (
        str(document_file), "file", None)
    assert current["endedAt"] is None
    assert api(service, f"/api/tasks/{current['id']}") == (200, current)

    service.wait_status({"blockNavigation": "0.1", "status": 1, "log": "hi"})
    _, running = api(service, "/api/tasks/current")
    assert {k: running[k] for k in LIVE} == {
        "supervised": True, "status": 1, "blockNavigation": "0.1",
        "blockPath": [ROOT_NAME, "say hi"], "log": "hi",
        "statusChangedAt": running["statusChangedAt"]}
    assert running["statusChangedAt"] >= current["startedAt"]
    assert service.request("/pause").status == 200
    service.wait_stdin(run, b'{"Command": "Stop"}\n')
    service.release("go")
    service.wait_status({"blockNavigation": "0.1", "status": 2, "log": "hi"})
    # As /queryStatus shows it: the log carried over from the report before.
    _, paused = api(service, "/api/tasks/current")
    assert (paused["status"], paused["log"]) == (2, "hi")
    assert paused["statusChangedAt"] > running["statusChangedAt"]
    assert service.request("/continue").status == 200
    service.wait_stdin(run, b'{"Command": "Stop"}\n{"Command": "Continue"}\n')
    service.release("go2")

    record = ended_record(service, current["id"])
    assert record == {**current, "endedAt": record["endedAt"], "status": 0, "reason": None}
    assert api(service, "/api/tasks/current")[0] == 404

    status, listing = api(service, f"/api/tasks/{current['id']}/events")
    assert status == 200
    events = listing["events"]
    # Expect: started, status 1 at 0 and 0.1, pause, status 2, continue, status 0, ended.
    assert [(e["kind"], e.get("status")) for e in events] == [
        ("started", None), ("status", 1), ("status", 1), ("pause", None), ("status", 2),
        ("continue", None), ("status", 0), ("ended", 0)]
    assert [e.get("blockPath") for e in events if e["kind"] == "status"] == [
        [ROOT_NAME], [ROOT_NAME, "say hi"], [ROOT_NAME, "say hi"], [ROOT_NAME]]
    # A report's log is its own: the status 2 report had none, though /queryStatus kept "hi".
    assert (events[2]["log"], "log" in events[4]) == ("hi", False)
    assert {e["client"].rsplit(":", 1)[0] for e in events if "client" in e} == {"127.0.0.1"}
    seqs = [e["seq"] for e in events]
    assert seqs == sorted(seqs) and all(e["taskId"] == current["id"] for e in events)

    status, later = api(service, f"/api/tasks/{current['id']}/events?after={seqs[3]}&limit=2")
    assert (status, later["events"]) == (200, events[4:6])

    reply = service.request(f"/api/tasks/{current['id']}/document", method="GET")
    assert (reply.status, reply.body) == (200, document_file.read_bytes())
    assert reply.headers["content-type"] == "application/json"


@pytest.mark.parametrize("steps, reason", [
    ([line(1, "0.1"), line(4, "0.1", "division by zero")], "division by zero"),
    ([line(1, "0.1"), line(4, "0.1")], None),
    ([line(3, "0")], None),
    ([line(1, "0.1"), ["err", "it broke"], ["exit", 3]],
     "the task process ended without a final status: exit status 3; last error output: it broke"),
])
def test_how_a_task_ended_is_its_status_and_reason(service, document_file, steps, reason):
    service.start(document_file, *steps)
    _, current = api(service, "/api/tasks?limit=1")
    record = ended_record(service, current["tasks"][0]["id"])
    final = 3 if steps[-1] == line(3, "0") else 4
    assert (record["status"], record["reason"]) == (final, reason)
    _, listing = api(service, f"/api/tasks/{record['id']}/events")
    assert listing["events"][-1]["kind"] == "ended"
    assert (listing["events"][-1]["status"], listing["events"][-1].get("reason")) == (final, reason)


@pytest.mark.parametrize("labelled", [False, True])
def test_a_submitted_document_is_recorded_as_such(service, tmp_path, labelled):
    document = dict(DOCUMENT)
    label = f"/tmp/task-api-{tmp_path.name}.json"
    if labelled:
        document["label"] = label
    service.play(line(0, "0"))
    try:
        reply = service.request("/runTaskJson", json.dumps(document))
        assert reply.status == 200
        _, listing = api(service, "/api/tasks")
        record = ended_record(service, listing["tasks"][0]["id"])
        assert record["source"] == "document"
        assert record["taskName"] == service.status()["taskName"]
        assert record["label"] == (label if labelled else None)
        body = service.request(f"/api/tasks/{record['id']}/document", method="GET").body
        assert json.loads(body) == document
        assert record["submittedAt"] <= record["startedAt"]
        # The same file named by a client is a task file run: the submission came with
        # /runTaskJson's own request alone.
        service.play(line(0, "0"))
        assert service.run_task(record["taskName"]).status == 200
        _, listing = api(service, "/api/tasks?limit=1")
        again = ended_record(service, listing["tasks"][0]["id"])
        assert (again["id"], again["source"], again["label"]) == (record["id"] + 1, "file", None)
    finally:
        if os.path.lexists(label):
            os.unlink(label)


def test_tasks_are_listed_newest_first_a_page_at_a_time(service, task_file):
    ids = []
    for n in range(3):
        service.play(line(0, "0"))
        assert service.run_task(task_file, args={"n": n}).status == 200
        _, listing = api(service, "/api/tasks?limit=1")
        ids.append(ended_record(service, listing["tasks"][0]["id"])["id"])
    assert len(set(ids)) == 3
    _, first = api(service, "/api/tasks?limit=2")
    assert [(t["id"], t["args"]) for t in first["tasks"]] == [(ids[2], {"n": 2}),
                                                               (ids[1], {"n": 1})]
    _, rest = api(service, f"/api/tasks?limit=2&before={ids[1]}")
    assert [t["id"] for t in rest["tasks"]] == ids[:1]


@pytest.mark.parametrize("method, path, code", [
    ("GET", "/api/tasks?limit=x", 400),
    ("GET", "/api/tasks?limit=0", 400),
    ("GET", "/api/tasks?limit=-1", 400),
    ("GET", "/api/tasks?before=1.5", 400),
    ("GET", "/api/tasks/abc", 400),
    ("GET", "/api/tasks/-1/events", 400),
    ("GET", "/api/tasks/99999999999999999999", 400),
    ("GET", "/api/tasks/1/events?after=x", 400),
    ("GET", "/api/tasks/1/events?limit=", 400),
    ("GET", "/api/events?after=x", 400),
    ("GET", "/api/events?after=-1", 400),
    ("GET", "/api/tasks/424242", 404),
    ("GET", "/api/tasks/424242/document", 404),
    ("GET", "/api/tasks/424242/events", 404),
    ("GET", "/api/tasks/current", 404),
    ("GET", "/api/tasks/", 404),
    ("GET", "/api/nope", 404),
    ("GET", "/api/events/1", 404),
    ("GET", "/api/", 404),
    ("PUT", "/api/tasks", 405),
    ("GET", "/api/validate", 405),
    ("POST", "/api/blockTypes", 405),
    ("DELETE", "/api/tasks/1", 405),
    ("HEAD", "/api/tasks/current", 405),
    ("POST", "/api/events", 405),
    ("GET", "/api/tasks/1/pause", 405),
    ("PUT", "/api/tasks/1/cancel", 405),
    ("POST", "/api/tasks/1/stop", 404),
    ("POST", "/api/tasks//cancel", 404),
    ("POST", "/api/tasks/current/cancel", 400),
    ("POST", "/api/tasks/424242/continue", 404),
    ("POST", "/api/tasks/" + "9" * 100 + "/cancel", 400),
])
def test_errors_are_json(service, method, path, code):
    reply = service.request(path, method=method)
    assert_json_error(reply, code, with_body=method != "HEAD")
    if code == 405:
        assert reply.headers["allow"] == {
            "/api/tasks": "GET, POST", "/api/validate": "POST", "/api/tasks/1/pause": "POST",
            "/api/tasks/1/cancel": "POST"}.get(path, "GET")


# The errors of the units below the routes: submissions, the library, the examples.
@pytest.mark.parametrize("method, path, body, code", [
    ("POST", "/api/tasks", "{", 400),
    ("POST", "/api/tasks", '{"filename": "/nonexistent/task.json"}', 400),
    ("GET", "/api/library/nothing", None, 404),
    ("GET", "/api/library/x/versions/0", None, 400),
    ("PUT", "/api/library/x", "[1]", 400),
    ("GET", "/api/examples/nothing.json", None, 404),
])
def test_errors_of_every_unit_are_json(service, method, path, body, code):
    assert_json_error(service.request(path, body, method=method), code)


def assert_json_error(reply, code, with_body=True):
    """reply is the JSON error of code, typed as JSON (its body left unread without_body)."""
    assert reply.status == code
    assert reply.headers["content-type"] == "application/json"
    if with_body:
        body = reply.json()
        assert set(body) == {"code", "message", "status"}
        assert (body["code"], body["status"]) == (code, "error") and body["message"]


# More tasks than a page may hold (1000), all kept.
MANY_TASKS = 1005


@pytest.fixture
def long_history(tmp_path):
    """A service whose history holds tasks 1 to MANY_TASKS: one run, then copies of its record
    written into the history file while the service was stopped."""
    path = [install_standin(tmp_path / "bin"), "/usr/bin", "/bin"]
    flags = ["--state-dir", str(tmp_path / "state"), "--keep-tasks", str(2 * MANY_TASKS)]
    (tmp_path / "task.json").write_text("{}")
    first = start_service(tmp_path, path, flags=flags)
    try:
        first.start(tmp_path / "task.json", line(0, "0"))
        ended_record(first, 1)
    finally:
        stop_service(first)
    database = sqlite3.connect(tmp_path / "state" / "history.sqlite3")
    try:
        columns = ", ".join(row[1] for row in database.execute("PRAGMA table_info(tasks)")
                            if row[1] != "id")
        with database:
            database.execute(
                f"WITH RECURSIVE n(id) AS (SELECT 2 UNION ALL SELECT id + 1 FROM n WHERE id < ?) "
                f"INSERT INTO tasks (id, {columns}) SELECT n.id, {columns} FROM n, tasks "
                f"WHERE tasks.id = 1", (MANY_TASKS,))
    finally:
        database.close()
    running = start_service(tmp_path, path, flags=flags)
    yield running
    stop_service(running)


def newest(count, below=MANY_TASKS + 1):
    """The ids of the newest count tasks below id below, newest first."""
    return list(range(below - 1, max(below - 1 - count, 0), -1))


@pytest.mark.parametrize("query, ids", [
    ("", newest(50)),
    ("?limit=3", newest(3)),
    ("?limit=1000", newest(1000)),
    ("?limit=100000", newest(1000)),
    ("?before=6", newest(50, below=6)),
    ("?limit=2&before=6", newest(2, below=6)),
    ("?before=1003&limit=100000", newest(1000, below=1003)),
    ("?before=1", []),
])
def test_a_page_holds_the_limit_and_no_more_than_the_most(long_history, query, ids):
    status, listing = api(long_history, f"/api/tasks{query}")
    assert (status, [t["id"] for t in listing["tasks"]]) == (200, ids)


@pytest.mark.parametrize("query", ["?limit=0", "?limit=x", "?limit=", "?before=x",
                                   "?limit=2&before=-1"])
def test_a_bad_limit_or_before_is_refused_even_with_tasks_to_show(long_history, query):
    status, error = api(long_history, f"/api/tasks{query}")
    assert (status, error["code"], error["status"]) == (400, 400, "error")


def test_restart_keeps_the_history_and_closes_an_interrupted_task(
        service, tmp_path, task_file, standin_bin):
    service.start(task_file, line(0, "0"))
    _, listing = api(service, "/api/tasks")
    done = ended_record(service, listing["tasks"][0]["id"])
    service.start(task_file, line(1, "0.1"), ["wait", "never"])
    cut = record_part(api(service, "/api/tasks/current")[1])
    kill_service(service)

    again = start_service(tmp_path, [standin_bin, "/usr/bin", "/bin"])
    try:
        assert api(again, f"/api/tasks/{done['id']}") == (200, done)
        record = api(again, f"/api/tasks/{cut['id']}")[1]
        assert (record["status"], record["reason"]) == (4, INTERRUPTED)
        assert api(again, f"/api/tasks/{cut['id']}/events")[1]["events"][-1]["kind"] == "ended"
        assert [t["id"] for t in api(again, "/api/tasks")[1]["tasks"]] == [cut["id"], done["id"]]
    finally:
        stop_service(again)


@pytest.mark.parametrize("next_start", ["after the close", "at once"])
def test_a_task_that_outlives_a_restart_is_current_until_its_last_process_ends(
        service, tmp_path, task_file, standin_bin, next_start):
    """A process of the task holds the task lock beyond a kill -9 of the service: the restarted
    service shows the task, unsupervised, and closes its record within seconds of that process's
    end, once; a start tried again and again meanwhile takes over exactly then."""
    service.start(task_file, line(1, "0.1"), ["outlive", "end"], line(1, "0.2"), ["wait", "never"])
    service.wait_status({"blockNavigation": "0.2", "status": 1})
    cut = record_part(api(service, "/api/tasks/current")[1])
    service.process.kill()
    service.process.wait()

    again = start_service(tmp_path, [standin_bin, "/usr/bin", "/bin"])
    try:
        status, shown = api(again, "/api/tasks/current")
        assert status == 200 and record_part(shown) == cut
        assert {k: shown[k] for k in LIVE} == {"supervised": False, **dict.fromkeys(LIVE[1:])}
        assert again.run_task(task_file).status == 400
        assert api(again, f"/api/tasks/{cut['id']}")[1]["endedAt"] is None
        # Nothing of this service can reach it: its commands are refused.
        for command in ("pause", "continue", "cancel"):
            status, refused = api(again, f"/api/tasks/{cut['id']}/{command}", method="POST")
            assert (status, refused["code"], refused["task"]) == (409, 409, cut)

        again.release("end")
        if next_start == "at once":
            again.play(line(0, "0"))
            wait_for(lambda: again.run_task(task_file).status == 200, timeout=5,
                     what="the next task to start")
        else:
            wait_for(lambda: api(again, "/api/tasks/current")[0] == 404, timeout=5,
                     what="the outliving task to be closed")
            again.start(task_file, line(0, "0"))
        record = ended_record(again, cut["id"])
        assert (record["status"], record["reason"]) == (4, INTERRUPTED)
        events = api(again, f"/api/tasks/{cut['id']}/events")[1]["events"]
        assert [e["kind"] for e in events].count("ended") == 1
        assert not [e for e in again.entries() if e.startswith("dorvane [history]")]
        again.wait_status({"blockNavigation": "0", "status": 0})
    finally:
        stop_service(again)


def test_the_state_it_makes_is_for_its_own_user_alone(tmp_path, standin_bin, task_file):
    """Task documents, their arguments and the clients' addresses are read by no other user,
    whatever the service's umask; an existing history file is tightened too."""
    existing = tmp_path / "existing"
    existing.mkdir(mode=0o755)
    sqlite3.connect(existing / "history.sqlite3").close()
    os.chmod(existing / "history.sqlite3", 0o644)
    for state, made in ((tmp_path / "made" / "state", tmp_path / "made"), (existing, None)):
        service = start_service(tmp_path, [standin_bin, "/usr/bin", "/bin"],
                                flags=["--state-dir", str(state)],
                                wrapper=["sh", "-c", 'umask 0 && exec "$@"', "sh"])
        try:
            service.play(line(0, "0"))
            assert service.run_task(task_file).status == 200
            assert api(service, "/api/tasks")[0] == 200
            modes = {path.name: path.stat().st_mode & 0o777 for path in state.iterdir()}
        finally:
            stop_service(service)
        assert modes["history.sqlite3"] == 0o600
        assert all(mode == 0o600 for name, mode in modes.items() if name.startswith("history"))
        if made:
            assert (made.stat().st_mode & 0o777, state.stat().st_mode & 0o777) == (0o700, 0o700)
        else:
            assert state.stat().st_mode & 0o777 == 0o755, "a directory it did not make keeps its mode"


def test_a_corrupt_database_is_moved_aside(tmp_path, standin_bin):
    state = tmp_path / "state"
    state.mkdir()
    (state / "history.sqlite3").write_bytes(b"this is no database" * 100)
    service = start_service(tmp_path, [standin_bin, "/usr/bin", "/bin"])
    try:
        assert api(service, "/api/tasks") == (200, {"tasks": []})
        aside = list(state.glob("history.sqlite3.corrupt-*"))
        assert len(aside) == 1 and aside[0].read_bytes() == b"this is no database" * 100
    finally:
        stop_service(service)


def test_an_unusable_state_dir_leaves_the_api_unavailable_and_the_service_working(
        tmp_path, standin_bin, task_file):
    not_a_dir = tmp_path / "plain-file"
    not_a_dir.write_text("")
    service = start_service(tmp_path, [standin_bin, "/usr/bin", "/bin"],
                            flags=["--state-dir", str(not_a_dir)])
    try:
        entries = service.entries()
        assert len(entries) == 1 and entries[0].startswith("dorvane [history unavailable] ")
        for path in ("/api/tasks", "/api/tasks/current", "/api/tasks/1/events", "/api/events"):
            status, body = api(service, path)
            assert (status, body["code"], body["status"]) == (503, 503, "error")
        service.start(task_file, line(0, "0"))
        service.wait_status({"blockNavigation": "0", "status": 0})
    finally:
        stop_service(service)


WRITE_FAILED = "dorvane [history write failed] retrying; records wait in memory: "
WRITES_RESUMED = "dorvane [history writes resumed]"


def entries_starting(service, prefix):
    return [entry for entry in service.entries() if entry.startswith(prefix)]


def story(events):
    """(kind, status, log) of each event: what a task's events tell."""
    return [(e["kind"], e.get("status"), e.get("log")) for e in events]


def test_a_full_disk_holds_the_history_back_until_there_is_room_again(
        small_state_dir, tmp_path, standin_bin, task_file):
    service = start_service(tmp_path, [standin_bin, "/usr/bin", "/bin"])
    try:
        steps = [line(1, "0.1", f"step {n}") for n in range(20)]
        service.start(task_file, line(1, "0", "begin"), ["wait", "full"], *steps,
                      ["wait", "paused"], line(2, "0.1"), ["wait", "resumed"],
                      line(1, "0.1"), line(0, "0", "done"))
        _, first = api(service, "/api/tasks/current")
        # The task's start is on disk before the disk fills.
        assert api(service, f"/api/tasks/{first['id']}")[1]["endedAt"] is None
        filler = fill_disk(small_state_dir)

        service.release("full")
        wait_for(lambda: entries_starting(service, WRITE_FAILED), what="the failed write")
        # The task and its commands go on as ever.
        service.wait_status({"blockNavigation": "0.1", "status": 1, "log": "step 19"})
        assert service.request("/pause").status == 200
        service.release("paused")
        service.wait_status({"blockNavigation": "0.1", "status": 2, "log": "step 19"})
        assert service.request("/continue").status == 200
        service.release("resumed")
        service.wait_status({"blockNavigation": "0", "status": 0, "log": "done"})
        # So does the next task, and the API answers with what was written before.
        service.start(task_file, line(0, "0", "second"))
        service.wait_status({"blockNavigation": "0", "status": 0, "log": "second"})
        status, listing = api(service, "/api/tasks")
        assert status == 200 and first["id"] in [t["id"] for t in listing["tasks"]]
        assert entries_starting(service, WRITES_RESUMED) == []

        filler.unlink()
        wait_for(lambda: entries_starting(service, WRITES_RESUMED), timeout=15,
                 what="the writes to resume")
        # One entry for the failure however often the writer tried meanwhile, one for its end,
        # and nothing dropped.
        assert len(entries_starting(service, WRITE_FAILED)) == 1
        assert len(entries_starting(service, WRITES_RESUMED)) == 1
        assert entries_starting(service, "dorvane [history queue full]") == []

        _, listing = api(service, "/api/tasks")
        tasks = listing["tasks"]
        assert [t["id"] for t in tasks] == [first["id"] + 1, first["id"]]
        assert [(t["status"], t["reason"]) for t in tasks] == [(0, None), (0, None)]
        assert all(t["endedAt"] for t in tasks)
        events = [api(service, f"/api/tasks/{t['id']}/events")[1]["events"]
                  for t in reversed(tasks)]
        assert story(events[0]) == [
            ("started", None, None), ("status", 1, "begin"),
            *[("status", 1, f"step {n}") for n in range(20)],
            ("pause", None, None), ("status", 2, None), ("continue", None, None),
            ("status", 1, None), ("status", 0, "done"), ("ended", 0, None)]
        assert story(events[1]) == [
            ("started", None, None), ("status", 0, "second"), ("ended", 0, None)]
        # Not one event is missing between them.
        seqs = [e["seq"] for e in events[0] + events[1]]
        assert seqs == list(range(seqs[0], seqs[0] + len(seqs)))
    finally:
        stop_service(service)

def run_to_end(service, task_file):
    """Runs one short task; its id once it has ended in the history."""
    service.start(task_file, line(1, "0"), line(0, "0"))
    _, listing = api(service, "/api/tasks?limit=1")
    return ended_record(service, listing["tasks"][0]["id"])["id"]


def rows_of(state_dir, task_ids):
    """The rows the history file still holds of these tasks, per table."""
    marks = ",".join("?" * len(task_ids))
    database = sqlite3.connect(f"file:{state_dir / 'history.sqlite3'}?mode=ro", uri=True)
    try:
        return {table: database.execute(
                    f"SELECT count(*) FROM {table} WHERE {column} IN ({marks})",
                    task_ids).fetchone()[0]
                for table, column in (("tasks", "id"), ("events", "task_id"),
                                      ("documents", "task_id"))}
    finally:
        database.close()


def test_only_the_newest_tasks_are_kept_and_ids_go_on_rising(tmp_path, standin_bin, task_file):
    state = tmp_path / "state"
    flags = ["--state-dir", str(state), "--keep-tasks", "3"]
    service = start_service(tmp_path, [standin_bin, "/usr/bin", "/bin"], flags=flags)
    try:
        ids = [run_to_end(service, task_file) for _ in range(5)]
        assert ids == sorted(ids) and len(set(ids)) == 5
        wait_for(lambda: [t["id"] for t in api(service, "/api/tasks")[1]["tasks"]] == ids[:1:-1],
                 what="the oldest two tasks to be deleted")
        for old in ids[:2]:
            for path in (f"/api/tasks/{old}", f"/api/tasks/{old}/events",
                         f"/api/tasks/{old}/document"):
                assert api(service, path)[0] == 404
        assert rows_of(state, ids[:2]) == {"tasks": 0, "events": 0, "documents": 0}
        # The kept tasks keep all of theirs: started, two status events, ended.
        assert rows_of(state, ids[2:]) == {"tasks": 3, "events": 3 * 4, "documents": 3}
        ids.append(run_to_end(service, task_file))
        assert ids[-1] > ids[-2]
    finally:
        stop_service(service)

    again = start_service(tmp_path, [standin_bin, "/usr/bin", "/bin"], flags=flags)
    try:
        ids.append(run_to_end(again, task_file))
        assert ids[-1] > ids[-2]
        wait_for(lambda: [t["id"] for t in api(again, "/api/tasks")[1]["tasks"]] == ids[:3:-1],
                 what="only the newest three tasks to be listed")
    finally:
        stop_service(again)


def test_a_command_is_recorded_before_the_report_that_answers_it(
        tmp_path, standin_bin, task_file):
    # The stand-in answers each command the moment it reads it, and shares one core with the
    # service, which it may take over as soon as the command is written: every round is a race
    # between the service recording the command and reading the answer.
    service = start_service(tmp_path, [standin_bin, "/usr/bin", "/bin"],
                            wrapper=["taskset", "-c", "0"])
    try:
        rounds = 25
        steps = [line(1, "0.1")]
        for n in range(rounds):
            steps += [["read", 2 * n + 1], line(2, "0.1"), ["read", 2 * n + 2], line(1, "0.1")]
        service.start(task_file, *steps, ["read", 2 * rounds + 1], line(3, "0.1"))
        _, current = api(service, "/api/tasks/current")
        service.wait_status({"blockNavigation": "0.1", "status": 1})
        for _ in range(rounds):
            assert service.request("/pause").status == 200
            service.wait_status({"blockNavigation": "0.1", "status": 2})
            assert service.request("/continue").status == 200
            service.wait_status({"blockNavigation": "0.1", "status": 1})
        assert service.request("/cancelTask-async").status == 200
        record = ended_record(service, current["id"])
        assert record["status"] == 3
        events = api(service, f"/api/tasks/{current['id']}/events")[1]["events"]
        assert story(events) == [
            ("started", None, None), ("status", 1, None),
            *[(kind, status, None) for _ in range(rounds) for kind, status in
              (("pause", None), ("status", 2), ("continue", None), ("status", 1))],
            ("cancel", None, None), ("status", 3, None), ("ended", 3, None)]
    finally:
        stop_service(service)
