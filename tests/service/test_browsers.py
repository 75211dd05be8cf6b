"""Browsers: a request that carries Origin or a Sec-Fetch-* header is served only when it comes
from the service's own page, reached by a name no other site can own (an address, localhost, the
machine's names, --allow-host); any other is answered 403 before anything is read or done, with
one log entry. Requests without those headers are answered as they always were.
(test_access_control: the same with a token; tests/web: the attacks in a real browser.)"""
import json
import re
import socket

import pytest

from service_harness import PORT, install_standin, start_service, stop_service, wait_for

ALLOWED = "robot.example.com"  # the name a TLS front serves the robot by, given as --allow-host
OWN = f"127.0.0.1:{PORT}"
MACHINE = socket.gethostname()
DOCUMENT = json.dumps({"rootBlock": {"id": 0, "blockType": "SequenceBp", "children": []}})

# method, path, body; "{task}" becomes the path of an existing task file.
ROUTES = [
    ("POST", "/runTask", '{"filename": "{task}"}'),
    ("POST", "/runTaskJson", DOCUMENT),
    ("GET", "/queryStatus", None),
    ("POST", "/pause", None),
    ("POST", "/cancelTask-async", None),
    ("GET", "/api/tasks", None),
    ("POST", "/api/tasks", json.dumps({"document": json.loads(DOCUMENT), "validate": False})),
    ("POST", "/api/tasks/1/cancel", None),
    ("GET", "/api/events", None),
    ("GET", "/", None),
]
ROUTE_IDS = [f"{method} {path}" for method, path, _ in ROUTES]

SUCCESS = b'{"status":"success"}\n'
TEXT = "text/plain; charset=utf-8"
JSON = "application/json"


def where(check):
    """A body check: the body read as JSON satisfies check."""
    return lambda body: check(json.loads(body))


# What each route of ROUTES answers a request it serves, no task running and task 1 ended: the
# status, the content type and the body (its exact bytes, or a check of it).
ANSWERS = {
    "POST /runTask": (200, TEXT, SUCCESS),
    "POST /runTaskJson": (200, TEXT, SUCCESS),
    "GET /queryStatus": (200, TEXT, where(lambda status: status["taskInfo"]["status"] != 1)),
    "POST /pause": (200, None, b""),
    "POST /cancelTask-async": (400, TEXT, where(lambda error: error["message"] ==
                                                "No running task")),
    "GET /api/tasks": (200, JSON, where(lambda listing: listing["tasks"][-1]["id"] == 1)),
    "POST /api/tasks": (201, JSON, where(lambda record: record["source"] == "document")),
    "POST /api/tasks/1/cancel": (409, JSON, where(lambda reply: reply["task"]["id"] == 1)),
    "GET /api/events": (200, "text/event-stream", b""),
    "GET /": (200, "text/html; charset=utf-8", lambda body: b"<script" in body),
}

# What a browser sends, by where the page that makes it send it comes from.
BROWSERS = [
    pytest.param({"Host": OWN, "Origin": f"http://{OWN}", "Sec-Fetch-Site": "same-origin"},
                 True, id="own page by address"),
    pytest.param({"Host": f"LocalHost:{PORT}", "Sec-Fetch-Site": "same-origin"}, True,
                 id="own page by localhost, GET without Origin"),
    pytest.param({"Host": ALLOWED, "Origin": f"https://{ALLOWED}", "Sec-Fetch-Site": "same-origin"},
                 True, id="own page through the TLS front"),
    pytest.param({"Host": f"{MACHINE}:{PORT}", "Origin": f"http://{MACHINE}:{PORT}"}, True,
                 id="own page by the machine's name"),
    pytest.param({"Host": f"{MACHINE.split('.')[0]}.local:{PORT}", "Sec-Fetch-Site": "none"},
                 True, id="own page by the machine's name on the LAN"),
    pytest.param({"Host": OWN, "Origin": "http://127.0.0.2:8000", "Sec-Fetch-Site": "cross-site"},
                 False, id="another site"),
    pytest.param({"Host": ALLOWED, "Origin": "https://fleet.example.com",
                  "Sec-Fetch-Site": "same-site"}, False, id="a site of the same domain"),
    pytest.param({"Host": OWN, "Origin": "http://evil.example"}, False,
                 id="another origin, from a browser without Sec-Fetch"),
    pytest.param({"Host": OWN, "Origin": "null", "Sec-Fetch-Site": "cross-site"}, False,
                 id="sandboxed frame"),
    pytest.param({"Host": f"evil.example:{PORT}", "Origin": f"http://evil.example:{PORT}",
                  "Sec-Fetch-Site": "same-origin"}, False, id="rebound DNS name"),
    pytest.param({"Host": OWN, "Sec-Fetch-Site": "cross-site", "Sec-Fetch-Mode": "navigate",
                  "Sec-Fetch-Dest": "iframe"}, False, id="frame of another site"),
]


def raw(method, path, body=None, headers=(), address=("127.0.0.1", PORT)):
    """Sends one request with exactly the header lines given (pairs of bytes or text, in order)
    and gives (status, headers, body, the reply's bytes). A reply without a length (a stream)
    gives its head alone."""
    if isinstance(body, str):
        body = body.encode()
    lines = [f"{method} {path} HTTP/1.1".encode()]
    for name, value in headers:
        lines.append((name if isinstance(name, bytes) else name.encode()) + b": " +
                     (value if isinstance(value, bytes) else value.encode()))
    if body is not None:
        lines.append(b"Content-Length: %d" % len(body))
    lines.append(b"Connection: close")
    with socket.create_connection(address, timeout=10) as sock:
        sock.sendall(b"\r\n".join(lines) + b"\r\n\r\n" + (body or b""))
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = sock.recv(65536)
            assert chunk, f"connection closed before a reply head: {data!r}"
            data += chunk
        head, _, rest = data.partition(b"\r\n\r\n")
        status_line, *fields = head.decode("latin-1").split("\r\n")
        reply_headers = {}
        for field in fields:
            name, _, value = field.partition(":")
            reply_headers[name.lower()] = value.strip()
        if method == "HEAD":
            pass
        elif "content-length" in reply_headers:
            while len(rest) < int(reply_headers["content-length"]):
                chunk = sock.recv(65536)
                assert chunk, "connection closed inside the body"
                rest += chunk
        elif reply_headers.get("content-type") != "text/event-stream":
            while chunk := sock.recv(65536):
                rest += chunk
    return int(status_line.split()[1]), reply_headers, rest, head + b"\r\n\r\n" + rest


def fill_in(service, body):
    return None if body is None else body.replace("{task}", str(service.dir.parent / "task.json"))


@pytest.fixture(scope="module")
def browsed(tmp_path_factory):
    """A service with the stand-in launcher and --allow-host ALLOWED, shared by the module."""
    base = tmp_path_factory.mktemp("browsed")
    running = start_service(base, [install_standin(base / "bin"), "/usr/bin", "/bin"],
                            flags=["--state-dir", str(base / "state"), "--allow-host", ALLOWED])
    running.play()
    (base / "task.json").write_text("{}")
    # Task 1, ended, for the routes that name it.
    assert running.run_task(base / "task.json").status == 200
    settled(running)
    yield running
    stop_service(running)


def settled(service):
    """Waits until every task started has ended and is recorded so: then what_was_done changes
    only by what a later request does."""
    def done():
        tasks = service.request("/api/tasks", method="GET").json()["tasks"]
        return (len(service.runs()) == len(tasks) and all(task["endedAt"] for task in tasks)
                and service.status()["taskInfo"]["status"] not in (1, 2) if tasks else True)
    wait_for(done, timeout=10, what="the tasks started to end")


def what_was_done(service):
    """The service's log, its status, the stand-in's starts and the recorded tasks."""
    return (service.entries(), service.status(), service.runs(),
            service.request("/api/tasks", method="GET").json())


def assert_refused(service, reply, before, method, path):
    """reply is the guard's 403, one log entry says why, and nothing else was done."""
    status, headers, body, _ = reply
    assert status == 403, body
    assert headers["content-type"] == "application/json"
    assert headers["connection"] == "close"
    error = json.loads(body)
    assert set(error) == {"code", "message", "status"}
    assert (error["code"], error["status"]) == (403, "error") and error["message"]
    entries, *state = what_was_done(service)
    # One entry, and no handler ran: none dumped the request or started anything.
    assert entries[:-1] == before[0]
    assert re.fullmatch(rf"dorvane \[browser request refused\] 127\.0\.0\.1:\d+ {method} "
                        rf"{re.escape(path)}: .+", entries[-1]), entries[-1]
    assert error["message"] in entries[-1]
    assert state == list(before[1:])


@pytest.mark.parametrize("headers, served", BROWSERS)
@pytest.mark.parametrize("method, path, body", ROUTES, ids=ROUTE_IDS)
def test_a_browser_is_served_from_the_services_own_page_alone(browsed, method, path, body,
                                                             headers, served):
    before = what_was_done(browsed)
    if path == "/runTaskJson":  # a task file the harness removes afterwards
        browsed.submitted.add(body.encode())
    reply = raw(method, path, fill_in(browsed, body), headers.items())
    settled(browsed)
    if served:
        # The route's own answer, not just anything but a refusal: a guard that let the request
        # through yet lost or replaced its answer fails here.
        status, content_type, expected = ANSWERS[f"{method} {path}"]
        assert (reply[0], reply[1].get("content-type")) == (status, content_type), reply[2]
        assert reply[2] == expected if isinstance(expected, bytes) else expected(reply[2])
    else:
        assert_refused(browsed, reply, before, method, path)


def test_a_rebound_name_is_told_how_to_allow_it(browsed):
    _, _, body, _ = raw("GET", "/queryStatus", headers=[("Host", "Robot.LAN."),
                                                        ("Sec-Fetch-Site", "same-origin")])
    assert "add --allow-host robot.lan" in json.loads(body)["message"]


def test_a_link_from_another_site_opens_the_page_but_nothing_else(browsed):
    link = [("Host", OWN), ("Sec-Fetch-Site", "cross-site"), ("Sec-Fetch-Mode", "navigate"),
            ("Sec-Fetch-Dest", "document")]
    for path in ("/", "/index.html", "/app.js"):
        status, _, body, _ = raw("GET", path, headers=link)
        assert status == 200 and body
    for method, path in [("GET", "/cancelTask-async"), ("GET", "/runTaskJson"),
                         ("POST", "/"), ("GET", "/api/tasks")]:
        before = what_was_done(browsed)
        assert_refused(browsed, raw(method, path, headers=link), before, method, path)
    # Still only by a name of the service.
    rebound = [("Host", f"evil.example:{PORT}"), *link[1:]]
    before = what_was_done(browsed)
    assert_refused(browsed, raw("GET", "/", headers=rebound), before, "GET", "/")


HUGE = b"http://" + b"a" * 20000  # within the 32 KiB a head may have


@pytest.mark.parametrize("headers", [
    [("Host", OWN), ("Origin", f"http://{OWN}"), ("Origin", f"http://{OWN}")],
    [("Host", OWN), ("Origin", HUGE)],
    [("Host", OWN), ("Origin", b"http://\xc3\xa9vil.example")],
    [("Host", OWN), ("Origin", b"http://127.0.0.1:56790\xff")],
    [("Host", OWN), ("Origin", "")],
    [("Host", OWN), ("Origin", "127.0.0.1:56790")],
    [("Host", OWN), ("Origin", "http://127.0.0.1:56790 http://127.0.0.1:56790")],
    [("Origin", f"http://{OWN}")],
    [("Host", OWN), ("Host", OWN), ("Sec-Fetch-Site", "same-origin")],
    [("Host", "[::1"), ("Sec-Fetch-Site", "same-origin")],
    [("Host", b"r\xc3\xb6bot:56790"), ("Sec-Fetch-Site", "same-origin")],
    [("Host", b"1" * 20000), ("Sec-Fetch-Site", "same-origin")],
    [("Host", OWN), ("Sec-Fetch-Site", "same-origin"), ("Sec-Fetch-Site", "same-origin")],
    [("Host", OWN), ("Sec-Fetch-Site", "\tcross-site\t")],
], ids=["two Origins", "Origin of 20 KB", "non-ASCII Origin", "stray byte after the port",
        "empty Origin", "Origin without scheme", "two origins in one", "no Host", "two Hosts",
        "Host unclosed IPv6", "non-ASCII Host", "Host of 20 KB", "two Sec-Fetch-Site",
        "Sec-Fetch-Site in tabs"])
def test_malformed_browser_headers_are_refused_cleanly(browsed, headers):
    before = what_was_done(browsed)
    assert_refused(browsed, raw("POST", "/runTask", fill_in(browsed, ROUTES[0][2]), headers),
                   before, "POST", "/runTask")
    entry = browsed.entries()[-1]
    assert len(entry) < 1000 and entry.isascii() and entry.isprintable()


def without_date(reply_bytes):
    return re.sub(rb"\r\nDate: [^\r]*", b"", reply_bytes)


# Replies that a second request gets alike: no task runs, none can start.
STEADY = [
    ("GET", "/queryStatus", None),
    ("POST", "/queryTaskStatus", None),
    ("POST", "/runTask", '{"filename": "/nonexistent/task.json"}'),
    ("POST", "/runTask", "not json"),
    ("POST", "/pause", None),
    ("POST", "/cancelTask-async", None),
    ("GET", "/api/tasks", None),
    ("GET", "/api/tasks/999", None),
    ("POST", "/api/tasks/999/pause", None),
    ("GET", "/", None),
    ("HEAD", "/app.js", None),
    ("GET", "/no/such/route", None),
]


@pytest.mark.parametrize("method, path, body", STEADY,
                         ids=[f"{method} {path} {body}" for method, path, body in STEADY])
def test_without_browser_headers_every_reply_is_as_it_was(browsed, method, path, body):
    """Programs name the service however they like: a Host of no allowed name, none at all, or
    one that is no name, and Sec- headers that are not fetch metadata change no reply byte."""
    logged = len(browsed.log())
    plain = without_date(raw(method, path, body, [("Host", OWN)])[3])
    assert plain.startswith(b"HTTP/1.1 ")
    for headers in ([("Host", f"evil.example:{PORT}")], [], [("Host", b"a b\xff")],
                    [("Host", "x"), ("Sec-WebSocket-Version", "13"), ("Referer", "http://e/")]):
        assert without_date(raw(method, path, body, headers)[3]) == plain, headers
    assert "browser request refused" not in browsed.log()[logged:]


def start_elsewhere(tmp_path, **options):
    """A service of its own under --listen on a free port of 127.0.0.1, beside the module's."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    return start_service(tmp_path, [install_standin(tmp_path / "bin"), "/usr/bin", "/bin"],
                         flags=["--state-dir", str(tmp_path / "state"), "--listen",
                                f"127.0.0.1:{port}"], address=("127.0.0.1", port), **options)


def test_the_refusal_names_the_page_where_the_browser_reached_the_service(tmp_path):
    """Under --listen, the page a browser is sent to is on the port listened on, not the default."""
    service = start_elsewhere(tmp_path)
    address = service.address
    port = address[1]
    try:
        # An address typed into the address bar, over plain HTTP: no fetch metadata, no mark.
        status, _, body, _ = raw("GET", "/queryStatus", headers=[
            ("Host", f"127.0.0.1:{port}"), ("User-Agent", "Mozilla/5.0 (X11; Linux x86_64)")],
            address=address)
        message = json.loads(body)["message"]
        assert status == 403
        assert f"own page (http://127.0.0.1:{port}/)" in message
        assert str(PORT) not in message
    finally:
        stop_service(service)


def test_a_machine_name_that_is_no_host_name_is_logged_and_the_rest_still_serves(tmp_path):
    # The service in a UTS namespace of its own, whose host name has a character DNS has not.
    rename = ["unshare", "--uts", "sh", "-c",
              'echo robot_1 >/proc/sys/kernel/hostname && exec "$@"', "sh"]
    service = start_elsewhere(tmp_path, wrapper=rename)
    own = f"127.0.0.1:{service.address[1]}"
    try:
        assert ('dorvane [browser guard] the machine\'s name: "robot_1" is no host name: '
                "letters, digits, hyphens and dots only; a browser may call the service by its "
                "addresses, localhost and --allow-host") in service.entries()
        page = [("Host", own), ("Origin", f"http://{own}"), ("Sec-Fetch-Site", "same-origin")]
        assert raw("GET", "/queryStatus", headers=page, address=service.address)[0] == 200
    finally:
        stop_service(service)
