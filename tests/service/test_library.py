"""The task library (/api/library/...) and the examples (/api/examples): names and bodies checked,
documents kept byte for byte and versioned, runs by name recorded with the name and version that
ran, and what a restart, a crash, a full disk, a corrupt database and a database of the schema
before the library do to it. The real launcher does the checks and runs the tasks.
(test_access_control: the token and the browser guard on these routes.)"""
import json
import os
import re
import sqlite3
import subprocess
import urllib.parse

import pytest

from service_harness import (ended_record, fill_disk, kill_service, post, start_service,
                             stop_service)
from testlib import BUILD_BIN, ROOT, binary

VERSIONS_KEPT = 50
MAX_DOCUMENT_BYTES = 16 * 1024 * 1024


def document(message="hello", **extra):
    """A valid task document, printing message: it runs without a robot."""
    return json.dumps({"rootBlock": {
        "id": 0, "name": "root", "blockType": "RootBp", "children": {"default": [
            {"id": 1, "name": "say", "blockType": "PrintBp",
             "inputParams": {"message": {"type": "Simple", "value": message}}}]}}, **extra})


INVALID = json.dumps({"rootBlock": {"id": 0, "name": "root", "blockType": "NoSuchBp"}})


def start(tmp_path, *flags, state=None):
    binary("plorn.sollet.exe")
    return start_service(tmp_path, [BUILD_BIN, "/usr/bin", "/bin"], flags=[
        "--state-dir", str(state or tmp_path / "state"), *flags])


@pytest.fixture
def library(tmp_path):
    running = start(tmp_path)
    yield running
    stop_service(running)


def put(service, name, body):
    reply = service.request(f"/api/library/{name}", body, method="PUT", timeout=60)
    return reply.status, reply.json()


def get(service, path):
    return service.request(path, method="GET")


def entries(service):
    reply = get(service, "/api/library")
    assert reply.status == 200
    return reply.json()["entries"]


@pytest.mark.parametrize("name, status", [
    ("robot", 201),
    ("a" * 64, 201),
    ("A1._-z", 201),
    ("9", 201),
    ("a" * 65, 400),
    ("", 400),
    ("..", 400),
    ("a..b", 400),
    (".hidden", 400),
    ("-x", 400),
    ("_x", 400),
    ("a/b", 400),
    ("a%2Fb", 400),
    ("..%2F..%2Fetc", 400),
    ("a%20b", 400),
    (urllib.parse.quote("robot-é"), 400),
    ("a~b", 400),
    # Long, yet a head the service reads whole.
    ("a" * 20_000, 400),
], ids=lambda value: (repr(value[:70]) + (f"...{len(value)}" if len(value) > 70 else ""))
   if isinstance(value, str) else str(value))
def test_names_are_checked_before_anything_is_stored(library, name, status):
    # The rule the listing gives the web view is the one the service applies.
    rule = get(library, "/api/library").json()["namePattern"]
    assert bool(re.search(rule, urllib.parse.unquote(name))) == (status != 400)
    got, reply = put(library, name, document())
    assert got == status, reply
    if status == 400:
        assert reply["message"] == "invalid library name"
        assert entries(library) == []
        assert get(library, f"/api/library/{name}").status == 400
    else:
        assert [entry["name"] for entry in entries(library)] == [name]


HUGE = '{"a": "' + "x" * MAX_DOCUMENT_BYTES + '"}'


@pytest.mark.parametrize("body, status", [
    ("[]", 400),
    ('"a task"', 400),
    ("7", 400),
    ("not json", 400),
    ("", 400),
    ('{"rootBlock": {}} trailing', 400),
    ('{"a":' * 2000 + "1" + "}" * 2000, 400),
    (HUGE, 413),
], ids=["array", "string", "number", "not JSON", "empty", "trailing text", "too deep", "huge"])
def test_a_body_that_is_no_task_document_is_refused_and_nothing_is_stored(library, body, status):
    got, reply = put(library, "robot", body)
    assert (got, reply["code"]) == (status, status)
    assert entries(library) == []
    assert get(library, "/api/library/robot").status == 404


def test_get_gives_the_bytes_that_were_put_and_an_invalid_document_is_kept_marked(library):
    # Members of no block, an order no writer would choose, white space and escapes: all kept.
    text = ('{ "zeta" : [1, 2.50, 1e3],\n\t"rootBlock": ' + json.dumps(json.loads(document())[
        "rootBlock"], indent=3) + ',\n  "alpha": "caf\\u00e9 \\u003c" , "unknown": {"x": null} }\n')
    status, saved = put(library, "robot", text)
    assert status == 201
    assert (saved["name"], saved["version"], saved["size"], saved["valid"]) == (
        "robot", 1, len(text.encode()), True)
    assert saved["report"]["valid"] is True
    for path in ("/api/library/robot", "/api/library/robot/versions/1"):
        reply = get(library, path)
        assert (reply.status, reply.body) == (200, text.encode())
        assert reply.headers["content-type"] == "application/json"
        assert reply.headers["x-library-version"] == "1"

    status, saved = put(library, "robot", INVALID)
    assert (status, saved["version"], saved["valid"], saved["report"]["valid"]) == (
        200, 2, False, False)
    assert saved["report"]["problems"]
    assert get(library, "/api/library/robot").body == INVALID.encode()
    listed = entries(library)
    assert listed == [{"name": "robot", "version": 2, "savedAt": saved["savedAt"],
                       "size": len(INVALID), "valid": False}]
    assert get(library, "/api/library/robot/versions/1").body == text.encode()


def test_versions_count_up_and_only_the_newest_are_kept(library):
    total = VERSIONS_KEPT + 2
    for version in range(1, total + 1):
        status, saved = put(library, "robot", document(f"v{version}"))
        assert (status, saved["version"]) == (201 if version == 1 else 200, version)
        # Another name's versions are its own.
        if version <= 2:
            assert put(library, "other", document())[1]["version"] == version
    versions = get(library, "/api/library/robot/versions").json()
    assert versions["name"] == "robot"
    assert [v["version"] for v in versions["versions"]] == list(range(total, 2, -1))
    assert all(v["valid"] and v["size"] == len(document(f"v{v['version']}"))
               for v in versions["versions"])
    assert get(library, "/api/library/robot/versions/2").status == 404
    assert get(library, "/api/library/robot/versions/3").body == document("v3").encode()
    assert [(e["name"], e["version"]) for e in entries(library)] == [("other", 2),
                                                                     ("robot", total)]


@pytest.mark.parametrize("path, status", [
    ("/api/library/robot/versions/0", 400),
    ("/api/library/robot/versions/-1", 400),
    ("/api/library/robot/versions/x", 400),
    ("/api/library/robot/versions/1.0", 400),
    ("/api/library/robot/versions/" + "9" * 30, 400),
    ("/api/library/robot/versions/2", 404),
    ("/api/library/nobody/versions/1", 404),
    ("/api/library/nobody/versions", 404),
    ("/api/library/nobody", 404),
])
def test_unknown_names_and_versions_and_malformed_versions(library, path, status):
    put(library, "robot", document())
    reply = get(library, path)
    assert (reply.status, reply.json()["code"]) == (status, status)


def test_delete_removes_every_version_and_a_new_save_of_the_name_goes_on_counting(library):
    for _ in range(3):
        put(library, "robot", document())
    put(library, "kept", document())
    reply = library.request("/api/library/robot", method="DELETE")
    assert (reply.status, reply.json()) == (200, {"name": "robot", "deleted": 3})
    for path in ("/api/library/robot", "/api/library/robot/versions"):
        assert get(library, path).status == 404
    assert library.request("/api/library/robot", method="DELETE").status == 404
    assert [entry["name"] for entry in entries(library)] == ["kept"]
    # A new text under the name never takes a version a run's record may name.
    assert put(library, "robot", document())[0] == 201
    assert get(library, "/api/library/robot").headers["x-library-version"] == "4"


def run_by_name(service, **body):
    status, record, _ = post(service, "/api/tasks", body)
    return status, record


def test_a_run_by_name_records_the_name_and_version_and_keeps_the_entrys_bytes(library):
    first = document("first") + "\n\n"
    put(library, "greeter", first)
    put(library, "greeter", document("second"))

    status, record = run_by_name(library, library="greeter")
    assert status == 201, record
    assert (record["name"], record["library"], record["source"]) == (
        "greeter", {"name": "greeter", "version": 2}, "document")
    ended = ended_record(library, record["id"])
    assert (ended["status"], ended["name"], ended["library"]) == (
        0, "greeter", {"name": "greeter", "version": 2})
    kept = get(library, f"/api/tasks/{record['id']}/document")
    assert kept.body == document("second").encode()

    status, record = run_by_name(library, library="greeter", version=1, name="Morning round")
    assert status == 201, record
    assert (record["name"], record["library"]) == (
        "Morning round", {"name": "greeter", "version": 1})
    ended_record(library, record["id"])
    assert get(library, f"/api/tasks/{record['id']}/document").body == first.encode()
    listed = get(library, "/api/tasks").json()["tasks"]
    assert [(t["name"], t["library"]["version"]) for t in listed] == [("Morning round", 1),
                                                                      ("greeter", 2)]


def test_a_run_of_a_document_or_file_keeps_the_name_given_or_none(library, tmp_path):
    status, record = run_by_name(library, document=json.loads(document()), name="ad hoc")
    assert (status, record["name"], record["library"]) == (201, "ad hoc", None)
    ended_record(library, record["id"])
    task_file = tmp_path / "t.json"
    task_file.write_text(document())
    status, record = run_by_name(library, filename=str(task_file))
    assert (status, record["name"], record["library"]) == (201, None, None)
    ended_record(library, record["id"])


def test_an_invalid_entry_is_refused_with_its_report_and_nothing_starts(library):
    put(library, "broken", INVALID)
    status, report = run_by_name(library, library="broken")
    assert (status, report["valid"]) == (422, False) and report["problems"]
    assert get(library, "/api/tasks").json()["tasks"] == []


@pytest.mark.parametrize("body, status, message", [
    ({"library": "nobody"}, 404, "no library entry nobody"),
    ({"library": "greeter", "version": 9}, 404, "no version 9 of library entry greeter"),
    ({"library": "a/b"}, 400, "invalid library name"),
    ({"library": ".."}, 400, "invalid library name"),
    ({"library": 7}, 400, "library: not a string"),
    ({"library": "greeter", "version": 0}, 400, "version: not a positive integer"),
    ({"library": "greeter", "version": "1"}, 400, "version: not a positive integer"),
    ({"library": "greeter", "version": -1}, 400, "version: not a positive integer"),
    ({"document": {}, "version": 1}, 400, "version: only with library"),
    ({"library": "greeter", "document": {}}, 400, "give one of document, filename or library"),
    ({"library": "greeter", "filename": "/x"}, 400, "give one of document, filename or library"),
    ({"library": "greeter", "name": ""}, 400, "name: 1 to 200 characters"),
    ({"library": "greeter", "name": "n" * 201}, 400, "name: 1 to 200 characters"),
    ({"library": "greeter", "name": "two\nlines"}, 400, "name: holds a control character"),
    ({"library": "greeter", "name": "bell\u0007"}, 400, "name: holds a control character"),
    ({"library": "greeter", "name": "del\u007f"}, 400, "name: holds a control character"),
    ({"library": "greeter", "name": "c1\u0085"}, 400, "name: holds a control character"),
    ({"library": "greeter", "name": "txt.\u202egpj"}, 400,
     "name: holds a bidirectional control character"),
    ({"library": "greeter", "name": 5}, 400, "name: not a string"),
])
def test_a_bad_run_by_name_is_refused_and_starts_nothing(library, body, status, message):
    put(library, "greeter", document())
    got, reply = run_by_name(library, **body)
    assert (got, reply["code"]) == (status, status)
    assert message in reply["message"]
    assert get(library, "/api/tasks").json()["tasks"] == []


def test_a_display_name_of_200_characters_of_any_script_is_kept(library):
    put(library, "greeter", document())
    name = "ロボット" * 50
    status, record = run_by_name(library, library="greeter", name=name)
    assert (status, record["name"]) == (201, name)
    ended_record(library, record["id"])


@pytest.mark.parametrize("end", [stop_service, kill_service], ids=["SIGTERM", "kill -9"])
def test_the_library_outlives_a_stop_and_a_crash(tmp_path, end):
    service = start(tmp_path)
    try:
        put(service, "robot", document("one"))
        # The reply comes after the commit: a crash right after it loses nothing.
        put(service, "robot", document("two"))
    finally:
        end(service)
    service = start(tmp_path)
    try:
        assert [(e["name"], e["version"]) for e in entries(service)] == [("robot", 2)]
        assert get(service, "/api/library/robot").body == document("two").encode()
        assert get(service, "/api/library/robot/versions/1").body == document("one").encode()
    finally:
        stop_service(service)


def test_a_full_disk_fails_the_save_and_stores_nothing(tmp_path, small_state_dir):
    service = start(tmp_path, state=small_state_dir)
    try:
        put(service, "robot", document("one"))
        filler = fill_disk(small_state_dir)
        try:
            status, reply = put(service, "robot", document("x" * 200_000))
            assert (status, reply["code"]) == (500, 500)
            assert "full" in reply["message"]
        finally:
            filler.unlink()
        assert [(e["name"], e["version"]) for e in entries(service)] == [("robot", 1)]
        status, saved = put(service, "robot", document("two"))
        assert (status, saved["version"]) == (200, 2)
    finally:
        stop_service(service)


def test_a_corrupt_database_is_moved_aside_with_its_library(tmp_path):
    service = start(tmp_path)
    put(service, "robot", document())
    stop_service(service)
    state = tmp_path / "state"
    for side in ("-wal", "-shm"):
        (state / f"history.sqlite3{side}").unlink(missing_ok=True)
    (state / "history.sqlite3").write_bytes(b"\x5a" * 8192)
    service = start(tmp_path)
    try:
        assert entries(service) == []
        assert any(entry.startswith("dorvane [history file corrupt]")
                   for entry in service.entries())
        assert len(list(state.glob("history.sqlite3.corrupt-*"))) == 1
        assert put(service, "robot", document())[0] == 201
    finally:
        stop_service(service)


# The schema of the history before the library: a database the service wrote then.
OLD_SCHEMA = """
CREATE TABLE tasks (
  id INTEGER PRIMARY KEY,
  task_name TEXT NOT NULL,
  label TEXT,
  source TEXT NOT NULL,
  args TEXT NOT NULL,
  submitted_at TEXT NOT NULL,
  started_at TEXT NOT NULL,
  ended_at TEXT,
  status INTEGER,
  reason TEXT
);
CREATE INDEX tasks_running ON tasks (id) WHERE ended_at IS NULL;
CREATE TABLE documents (task_id INTEGER PRIMARY KEY, text TEXT, error TEXT);
CREATE TABLE events (
  seq INTEGER PRIMARY KEY,
  task_id INTEGER NOT NULL,
  time TEXT NOT NULL,
  kind TEXT NOT NULL,
  status INTEGER,
  block_navigation TEXT,
  log TEXT,
  block_path TEXT,
  reason TEXT,
  client TEXT
);
CREATE INDEX events_by_task ON events (task_id, seq);
CREATE TABLE counters (name TEXT PRIMARY KEY, value INTEGER NOT NULL);
PRAGMA user_version = 1;
"""


def test_a_database_of_the_schema_before_the_library_takes_it_on_and_keeps_its_tasks(tmp_path):
    state = tmp_path / "state"
    state.mkdir(mode=0o700)
    with sqlite3.connect(state / "history.sqlite3") as db:
        db.executescript(OLD_SCHEMA)
        db.execute("INSERT INTO tasks VALUES (7, '/data/old.json', NULL, 'file', '{}', "
                   "'2026-12-16T07:40:01.100Z', '2026-12-16T07:40:01.123Z', "
                   "'2026-12-16T07:41:00.000Z', 0, NULL)")
        db.execute("INSERT INTO documents VALUES (7, '{}', NULL)")
        db.execute("INSERT INTO events VALUES (3, 7, '2026-12-16T07:40:01.123Z', 'started', "
                   "NULL, NULL, NULL, NULL, NULL, NULL)")
    db.close()
    service = start(tmp_path)
    try:
        old = get(service, "/api/tasks/7").json()
        assert (old["taskName"], old["status"], old["name"], old["library"]) == (
            "/data/old.json", 0, None, None)
        assert get(service, "/api/tasks/7/document").body == b"{}"
        assert put(service, "robot", document())[0] == 201
        status, record = run_by_name(service, library="robot")
        assert (status, record["id"] > 7, record["library"]) == (
            201, True, {"name": "robot", "version": 1})
        ended_record(service, record["id"])
    finally:
        stop_service(service)
    with sqlite3.connect(state / "history.sqlite3") as db:
        assert db.execute("PRAGMA user_version").fetchone()[0] == 3
        assert db.execute("SELECT count(*) FROM tasks").fetchone()[0] == 2
    db.close()


@pytest.fixture
def examples_dir(tmp_path):
    examples = tmp_path / "examples"
    examples.mkdir()
    (examples / "b.json").write_text(document("b"))
    (examples / "a.json").write_text('{"x": 1}\n')
    (examples / "notes.txt").write_text("not an example")
    (examples / "folder.json").mkdir()
    (tmp_path / "secret.json").write_text('{"secret": true}')
    return examples


@pytest.mark.parametrize("flag, listed", [
    ("examples", [("a.json", 9), ("b.json", len(document("b")))]),
    ("missing", []),
])
def test_the_examples_are_the_json_files_of_the_directory(tmp_path, examples_dir, flag, listed):
    service = start(tmp_path, "--examples-dir", str(tmp_path / flag))
    try:
        reply = get(service, "/api/examples")
        assert reply.status == 200
        assert [(e["name"], e["size"]) for e in reply.json()["examples"]] == listed
        for name, _ in listed:
            one = get(service, f"/api/examples/{name}")
            assert (one.status, one.body) == (200, (examples_dir / name).read_bytes())
            assert one.headers["content-type"] == "application/json"
        for name in ("notes.txt", "folder.json", "..%2Fsecret.json", "%2e%2e", "c.json"):
            assert get(service, f"/api/examples/{name}").status == 404, name
        assert get(service, "/api/examples/../secret.json").status == 404
    finally:
        stop_service(service)


def test_the_examples_of_the_checkout_are_served(tmp_path):
    service = start(tmp_path, "--examples-dir", str(ROOT / "examples"))
    try:
        names = [e["name"] for e in get(service, "/api/examples").json()["examples"]]
        assert names == sorted(p.name for p in (ROOT / "examples").glob("*.json"))
    finally:
        stop_service(service)


def grown_past_the_bound(examples, outside):
    """Listed at its first size, then grown one byte past what a task document may have."""
    (examples / "x.json").write_text("{}")
    yield [("x.json", 2)]
    with open(examples / "x.json", "r+b") as grown:
        grown.truncate(MAX_DOCUMENT_BYTES + 1)


def bound_on_proc(examples, outside):
    """A file of /proc in the directory (a bind mount, as root in the suite's own mount namespace):
    it says it holds 0 bytes and gives its whole text when read."""
    (examples / "x.json").write_text("")
    if subprocess.run(["mount", "--bind", "/proc/cpuinfo", str(examples / "x.json")],
                      capture_output=True).returncode != 0:
        pytest.skip("bind mounts need root in a mount namespace of the test's own")
    try:
        yield [("x.json", 0)]
        yield  # left as it is until the test ends
    finally:
        subprocess.run(["umount", str(examples / "x.json")], check=True)


def placed(make):
    """What make puts into the directory, there before anything is listed."""
    def one_step(examples, outside):
        make(examples, outside)
        yield []
    return one_step


# How each thing in the examples directory is listed and served; served: its name is listed
# with its size and its text served, else the fetch is a 404 and lists_it says whether the listing
# (which judges by a look at the directory, not by reading) still names it.
@pytest.mark.parametrize("make, served, lists_it", [
    (placed(lambda d, o: (d / "x.json").write_text('{"x": 1}')), True, True),
    (placed(lambda d, o: os.symlink(o / "secret.json", d / "x.json")), False, False),
    (placed(lambda d, o: os.symlink("/proc/self/environ", d / "x.json")), False, False),
    (placed(lambda d, o: os.mkfifo(d / "x.json")), False, False),
    (placed(lambda d, o: (d / "x.json").mkdir()), False, False),
    (grown_past_the_bound, False, False),
    (bound_on_proc, False, True),
], ids=["regular file", "link out of the directory", "link to /proc/self/environ",
        "FIFO nobody writes to", "directory", "grown past the bound after listing",
        "file of /proc that says it is empty"])
def test_only_a_regular_file_of_the_directory_is_served_and_no_more_than_its_size(
        tmp_path, make, served, lists_it):
    examples, outside = tmp_path / "examples", tmp_path / "outside"
    examples.mkdir()
    outside.mkdir()
    (outside / "secret.json").write_text('{"secret": true}')
    service = start(tmp_path, "--examples-dir", str(examples))
    steps = make(examples, outside)
    try:
        # What was listed before the file changed under it.
        listed = next(steps)
        if listed:
            assert [(e["name"], e["size"])
                    for e in get(service, "/api/examples").json()["examples"]] == listed
        next(steps, None)
        one = get(service, "/api/examples/x.json")
        if served:
            assert (one.status, one.body) == (200, b'{"x": 1}')
        else:
            assert (one.status, one.json()["code"]) == (404, 404), one.body
            assert one.json()["message"].startswith("no example x.json")
            assert b"secret" not in one.body and b"processor" not in one.body
        names = [e["name"] for e in get(service, "/api/examples").json()["examples"]]
        assert names == (["x.json"] if lists_it else [])
        service.status()  # the service still answers
    finally:
        steps.close()
        stop_service(service)


# Names that travel in a path only percent-escaped: a space, a "%", a "?", a "#", UTF-8.
ODD_NAMES = ["my task.json", "100%.json", "why?.json", "#1.json", "tâche.json", "a+b.json"]


def test_every_example_listed_is_served_by_its_escaped_name(tmp_path):
    examples = tmp_path / "examples"
    examples.mkdir()
    for i, name in enumerate(ODD_NAMES):
        (examples / name).write_text(json.dumps({"n": i}))
    service = start(tmp_path, "--examples-dir", str(examples))
    try:
        listed = [e["name"] for e in get(service, "/api/examples").json()["examples"]]
        assert listed == sorted(ODD_NAMES)
        for name in listed:
            one = get(service, "/api/examples/" + urllib.parse.quote(name, safe=""))
            assert (one.status, one.body) == (200, (examples / name).read_bytes()), name
        # Unescaped characters that need no escape reach the same file.
        assert get(service, "/api/examples/a+b.json").status == 200
        for path in ("/api/examples/100%.json", "/api/examples/a%2", "/api/examples/%zz.json"):
            bad = get(service, path)
            assert (bad.status, bad.json()["message"]) == (400, "bad percent-escape in the path")
    finally:
        stop_service(service)


def test_a_library_name_is_reached_escaped_or_not(library):
    assert put(library, "robot-1", document())[0] == 201
    for path in ("robot-1", "r%6Fbot%2D1", "%72obot-1"):
        one = get(library, f"/api/library/{path}")
        assert (one.status, one.body) == (200, document().encode()), path
        assert get(library, f"/api/library/{path}/versions").json()["name"] == "robot-1"
    # An escaped slash stays inside the name: no other route is reached through it.
    assert get(library, "/api/library/robot-1%2Fversions").status == 400
