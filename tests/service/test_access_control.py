"""--token-file: every route but the web view's files asks for the token, and nothing is done
without it; the token never reaches the log. (test_token_file: the file itself.)"""
import json

import pytest

from event_stream import EventStream
from service_harness import TOKEN, ended_record, line, start_guarded, stop_service, wait_for
from testlib import ROOT

DOCUMENT = json.dumps({"rootBlock": {"id": 0, "blockType": "SequenceBp", "children": []}})

# Every route: method, path, body. The task file's path is filled in by the test.
ROUTES = [
    ("POST", "/runTask", '{"filename": "{task}"}'),
    ("POST", "/runTaskJson", DOCUMENT),
    ("GET", "/queryStatus", None),
    ("GET", "/queryTaskStatus", None),
    ("POST", "/pause", None),
    ("POST", "/continue", None),
    ("POST", "/cancelTask-async", None),
    ("GET", "/api/tasks", None),
    ("POST", "/api/tasks", json.dumps({"document": json.loads(DOCUMENT), "validate": False})),
    ("GET", "/api/tasks/current", None),
    ("GET", "/api/tasks/1", None),
    ("GET", "/api/tasks/1/document", None),
    ("GET", "/api/tasks/1/events", None),
    ("POST", "/api/tasks/1/pause", None),
    ("POST", "/api/tasks/1/continue", None),
    ("POST", "/api/tasks/1/cancel", None),
    ("GET", "/api/events", None),
    ("POST", "/api/validate", DOCUMENT),
    ("GET", "/api/blockTypes", None),
    ("GET", "/api/library", None),
    ("GET", "/api/library/kept", None),
    ("PUT", "/api/library/kept", DOCUMENT),
    ("DELETE", "/api/library/nothing", None),
    ("GET", "/api/library/kept/versions", None),
    ("GET", "/api/library/kept/versions/1", None),
    ("GET", "/api/examples", None),
    ("GET", "/api/examples/hello.json", None),
    ("GET", "/api/tasks/1/trail", None),
    ("GET", "/api/map", None),
    ("PUT", "/api/map", json.dumps({"mapId": "m", "stations": [{"name": "A", "x": 1, "y": 2}]})),
    ("DELETE", "/api/map", None),
    ("POST", "/api/dry-runs", json.dumps({"document": json.loads(DOCUMENT), "validate": False})),
    ("GET", "/api/dry-runs", None),
    ("GET", "/api/dry-runs/none", None),
    ("GET", "/no/such/route", None),
]
ROUTE_IDS = [f"{method} {path}" for method, path, _ in ROUTES]

# The web view's own files hold no secret: the page asks for the token itself.
OPEN_PATHS = ["/", "/index.html", "/app.js", "/app.css"]


@pytest.fixture(scope="module")
def guarded(tmp_path_factory):
    """A service with a token and the stand-in launcher, shared by the module's tests."""
    base = tmp_path_factory.mktemp("guarded")
    running = start_guarded(base, "--examples-dir", str(ROOT / "examples"))
    # Task 1, ended, for the routes that show a task; the library entry "kept", version 1.
    running.start(base / "task.json", line(0, "0"))
    ended_record(running, 1)
    running.play(["out", REPORT])
    assert running.request("/api/library/kept", DOCUMENT, method="PUT").status == 201
    yield running
    stop_service(running)


def send(service, method, path, body, authorization):
    """The reply to a request with authorization (None: no such header)."""
    if body is not None:
        body = body.replace("{task}", str(service.dir.parent / "task.json"))
    if path == "/api/events":  # a stream when let through: its head is enough
        stream = EventStream(path, headers={} if authorization is None else
                             {"Authorization": authorization})
        try:
            return stream.status, stream.headers, stream.body() if stream.status != 200 else b""
        finally:
            stream.sock.close()
    # Without one, the harness would send the right token.
    reply = service.request(path, body, method=method, headers={"Authorization": authorization})
    return reply.status, reply.headers, reply.body


@pytest.mark.parametrize("authorization", [
    None, "", "Bearer", "Bearer ", "Bearer wrong", f"Bearer {TOKEN}x", f"Bearer {TOKEN[:-1]}",
    f"Basic {TOKEN}", TOKEN, f"Bearer  {TOKEN} extra",
], ids=["none", "empty", "scheme alone", "scheme and space", "wrong", "longer", "shorter",
        "other scheme", "no scheme", "trailing word"])
@pytest.mark.parametrize("method, path, body", ROUTES, ids=ROUTE_IDS)
def test_without_the_token_nothing_is_done(guarded, method, path, body, authorization):
    log_before, runs_before = guarded.entries(), guarded.runs()
    tasks_before = guarded.request("/api/tasks", method="GET").json()
    status, headers, reply_body = send(guarded, method, path, body, authorization)
    assert status == 401
    assert headers["www-authenticate"] == "Bearer"
    assert headers["content-type"] == "application/json"
    error = json.loads(reply_body)
    assert set(error) == {"code", "message", "status"}
    assert (error["code"], error["status"]) == (401, "error") and error["message"]
    assert TOKEN not in reply_body.decode()
    # No handler ran: none logged the request, started a launcher or recorded a task.
    assert guarded.entries() == log_before
    assert guarded.runs() == runs_before
    assert guarded.request("/api/tasks", method="GET").json() == tasks_before


SUCCESS = b'{"status":"success"}\n'
TEXT = "text/plain; charset=utf-8"
JSON = "application/json"
# What the stand-in prints when asked for a check or for the catalogue.
REPORT = '{"valid": true, "problems": []}'
CATALOGUE = '{"blockTypes": [{"name": "SequenceBp"}]}'


def running_status(service):
    task_name = json.dumps(str(service.dir.parent / "task.json")).encode()
    return (b'{"taskName":' + task_name + b',"taskInfo":{"blockNavigation":"0","status":1}}\n')


def where(check):
    """A body check: the body read as JSON satisfies check."""
    return lambda service, body: check(json.loads(body))


# What each route of ROUTES answers with the token: whether a task of the stand-in runs meanwhile,
# the status, the content type, the body (its exact bytes, or a check of service and body) and the
# command line the task then reads (None: nothing is written to it).
ANSWERS = {
    "POST /runTask": (False, 200, TEXT, SUCCESS, None),
    "POST /runTaskJson": (False, 200, TEXT, SUCCESS, None),
    "GET /queryStatus": (True, 200, TEXT, lambda service, body: body == running_status(service),
                         None),
    "GET /queryTaskStatus": (True, 200, TEXT,
                             lambda service, body: body == running_status(service), None),
    "POST /pause": (True, 200, None, b"", b'{"Command": "Stop"}\n'),
    "POST /continue": (True, 200, None, b"", b'{"Command": "Continue"}\n'),
    "POST /cancelTask-async": (True, 200, TEXT, SUCCESS, b'{"Command": "Cancel"}\n'),
    "GET /api/tasks": (False, 200, JSON, where(lambda listing: listing["tasks"][-1]["id"] == 1),
                       None),
    "POST /api/tasks": (False, 201, JSON,
                        where(lambda record: record["source"] == "document" and record["id"] > 1),
                        None),
    "GET /api/tasks/current": (True, 200, JSON,
                               where(lambda record: record["id"] > 1 and not record["endedAt"]),
                               None),
    "GET /api/tasks/1": (False, 200, JSON,
                         where(lambda record: (record["id"], record["status"]) == (1, 0)), None),
    "GET /api/tasks/1/document": (False, 200, JSON, b"{}", None),
    "GET /api/tasks/1/events": (False, 200, JSON,
                                where(lambda listing: [e["kind"] for e in listing["events"]] ==
                                      ["started", "status", "ended"]), None),
    "GET /api/events": (False, 200, "text/event-stream", b"", None),
    "POST /api/validate": (False, 200, JSON, where(lambda report: report == json.loads(REPORT)),
                           None),
    "GET /api/blockTypes": (False, 200, JSON,
                            where(lambda catalogue: catalogue == json.loads(CATALOGUE)), None),
    "GET /api/library": (False, 200, JSON,
                         where(lambda listing: listing["entries"][0]["name"] == "kept"), None),
    "GET /api/library/kept": (False, 200, JSON, DOCUMENT.encode(), None),
    "PUT /api/library/kept": (False, 200, JSON,
                              where(lambda saved: (saved["name"], saved["report"]) ==
                                    ("kept", json.loads(REPORT))), None),
    "DELETE /api/library/nothing": (False, 404, JSON,
                                    where(lambda error: error["message"] ==
                                          "no library entry nothing"), None),
    "GET /api/library/kept/versions": (False, 200, JSON,
                                       where(lambda listing: listing["versions"][-1]["version"] ==
                                             1), None),
    "GET /api/library/kept/versions/1": (False, 200, JSON, DOCUMENT.encode(), None),
    "GET /api/examples": (False, 200, JSON,
                          where(lambda listing: {"name": "hello.json", "size": len(
                              (ROOT / "examples/hello.json").read_bytes())} in listing["examples"]),
                          None),
    "GET /api/examples/hello.json": (False, 200, JSON, (ROOT / "examples/hello.json").read_bytes(),
                                     None),
    "GET /api/tasks/1/trail": (False, 200, JSON, b'{"points":[]}\n', None),
    "GET /api/map": (False, 200, JSON,
                     where(lambda map_: set(map_) == {"mapId", "set", "stations", "paths"}), None),
    "PUT /api/map": (False, 200, JSON,
                     where(lambda map_: map_["set"] and map_["stations"][0]["name"] == "A"), None),
    "DELETE /api/map": (False, 200, JSON,
                        where(lambda map_: map_ == {"mapId": None, "paths": [], "set": False,
                                                   "stations": []}), None),
    # The stand-in launcher writes no report: the dry run is answered as one that ended without.
    "POST /api/dry-runs": (False, 201, JSON,
                           where(lambda answer: not answer["finished"] and
                                 answer["outcome"]["reason"].startswith("ended without a report")),
                           None),
    "GET /api/dry-runs": (False, 200, JSON, where(lambda listing: isinstance(listing, list)), None),
    "GET /api/dry-runs/none": (False, 404, JSON, where(lambda error: error["code"] == 404), None),
    "GET /no/such/route": (False, 404, TEXT, b"404 page not found\n", None),
    # Task 1 has ended: a command for it is refused with its record, and reaches no task.
    **{f"POST /api/tasks/1/{command}": (
        False, 409, JSON, where(lambda reply: (reply["code"], reply["task"]["id"]) == (409, 1)),
        None) for command in ("pause", "continue", "cancel")},
}


def no_task_runs(service):
    wait_for(lambda: service.request("/api/tasks/current", method="GET").status == 404,
             what="no task to run")


@pytest.mark.parametrize("method, path, body", ROUTES, ids=ROUTE_IDS)
def test_with_the_token_every_route_gives_its_own_answer(guarded, method, path, body):
    """Each route's own reply, not just anything but 401: a guard that let a request through
    yet lost or replaced its answer fails here."""
    assert f"{method} {path}" in ANSWERS, "every route says what it answers"
    running, status, content_type, expected, written = ANSWERS[f"{method} {path}"]
    no_task_runs(guarded)
    go = path.strip("/").replace("/", "-")  # the file that lets the running task end
    if running:
        run = guarded.start(guarded.dir.parent / "task.json", line(1, "0"), ["wait", go])
        guarded.wait_status({"blockNavigation": "0", "status": 1})
    else:
        printed = {"/api/blockTypes": CATALOGUE, "/api/validate": REPORT,
                   "/api/library/kept": REPORT if method == "PUT" else None}.get(path)
        guarded.play(["out", printed] if printed else line(0, "0"))
    try:
        reply_status, headers, reply_body = send(guarded, method, path, body, f"Bearer {TOKEN}")
        assert (reply_status, headers.get("content-type")) == (status, content_type), reply_body
        assert "www-authenticate" not in headers
        if isinstance(expected, bytes):
            assert reply_body == expected
        else:
            assert expected(guarded, reply_body), reply_body
        if written is not None:
            guarded.wait_stdin(run, written)
    finally:
        if running:
            guarded.release(go)


def test_a_task_runs_with_the_token(guarded):
    started = len(guarded.runs())
    guarded.play(line(0, "0", "done"))
    reply = guarded.request("/runTask", json.dumps({"filename": str(guarded.dir.parent /
                                                                    "task.json")}))
    assert (reply.status, reply.body) == (200, b'{"status":"success"}\n')
    guarded.wait_run(started + 1)


@pytest.mark.parametrize("path", OPEN_PATHS)
@pytest.mark.parametrize("authorization", [None, "Bearer wrong"])
def test_the_web_views_files_need_no_token(guarded, path, authorization):
    status, headers, body = send(guarded, "GET", path, None, authorization)
    assert status == 200 and "www-authenticate" not in headers and body


def test_the_log_never_shows_the_token(guarded):
    assert guarded.request("/pause").status != 401
    log = guarded.log()
    assert "Authorization: [redacted]\r\n" in log
    assert TOKEN not in log


@pytest.mark.parametrize("method, path, body", ROUTES, ids=ROUTE_IDS)
def test_a_page_of_another_site_is_refused_even_with_the_token(guarded, method, path, body):
    """The browser guard asks first: a page elsewhere that holds the token gets nowhere."""
    log_before, runs_before = guarded.entries(), guarded.runs()
    tasks_before = guarded.request("/api/tasks", method="GET").json()
    if body is not None:
        body = body.replace("{task}", str(guarded.dir.parent / "task.json"))
    reply = guarded.request(path, body, method=method, headers={
        "Origin": "http://127.0.0.2:8000", "Sec-Fetch-Site": "cross-site"})
    assert reply.status == 403 and "www-authenticate" not in reply.headers
    assert reply.json()["code"] == 403
    entries = guarded.entries()
    assert entries[:-1] == log_before
    assert entries[-1].startswith("dorvane [browser request refused] ")
    assert TOKEN not in entries[-1]
    assert guarded.runs() == runs_before
    assert guarded.request("/api/tasks", method="GET").json() == tasks_before


@pytest.mark.parametrize("authorization, status", [(None, 401), (f"Bearer {TOKEN}", 200)])
def test_the_services_own_page_still_needs_the_token(guarded, authorization, status):
    reply = guarded.request("/api/tasks", method="GET", headers={
        "Authorization": authorization, "Origin": "http://127.0.0.1:56790",
        "Sec-Fetch-Site": "same-origin"})
    assert reply.status == status
