"""Pages of other sites, in a real browser. A page served from another origin (127.0.0.2) makes
the browser send every request a page may send without asking the service first, at the routes
that start, pause and cancel tasks: none does anything. The service's own page works by every
name it may be reached by; a page at a name it does not know (what a rebound DNS name looks like)
commands nothing."""
import collections
import http.server
import json
import re
import socket
import threading

import pytest

import service_harness as harness
from test_page import ROBOT, URL, Page

MACHINE = socket.gethostname()
ALLOWED = "robot.example.com"  # a DNS name of the robot, given to the service as --allow-host
REBOUND = "rebound.example"  # a name of another site's, made to point at the robot
DOCUMENT = ROBOT.read_text()

# how, method, path, body: what the page of the other site sends to the service.
STARTS = [(how, method, path, body)
          for path, body in [("/runTaskJson", DOCUMENT),
                             ("/runTask", json.dumps({"filename": str(ROBOT)})),
                             ("/api/tasks", json.dumps({"document": json.loads(DOCUMENT),
                                                        "validate": False}))]
          for how, method in [("fetch", "POST"), ("beacon", "POST"), ("form", "POST"),
                              ("image", "GET")]]
STARTS.append(("read", "GET", "/api/tasks", None))  # a CORS fetch that would read the reply
STOPS = [(how, method, path, "{}")
         for path in ["/pause", "/cancelTask-async"]
         for how, method in [("fetch", "POST"), ("beacon", "POST"), ("form", "POST"),
                             ("image", "GET"), ("frame", "GET")]]
STOPS.append(("frame", "GET", "/", None))  # the page itself in a frame, to trick clicks on it

# Fires the attacks named by the query string ("?start" or "?stop"), then says so in its title.
OTHER_PAGE = """<!doctype html><meta charset="utf-8"><title>elsewhere</title><body><script>
const service = %s;
const attacks = %s[location.search.slice(1)];
attacks.forEach(([how, method, path, body], n) => {
  const url = service + path;
  if (how === 'fetch') {
    fetch(url, {method, body, mode: 'no-cors', headers: {'Content-Type': 'text/plain'}})
      .catch(() => {});
  } else if (how === 'read') {
    fetch(url).then(r => r.text()).catch(() => {});
  } else if (how === 'beacon') {
    navigator.sendBeacon(url, body);
  } else if (how === 'image') {
    new Image().src = url;
  } else if (how === 'frame') {
    const frame = document.createElement('iframe');
    frame.src = url;
    document.body.append(frame);
  } else if (how === 'form') {
    // text/plain sends name=value: a name that opens the JSON and a value that closes it.
    const frame = document.createElement('iframe');
    frame.name = 'target' + n;
    document.body.append(frame);
    const form = document.createElement('form');
    Object.assign(form, {method, action: url, enctype: 'text/plain', target: frame.name});
    const field = document.createElement('input');
    Object.assign(field, {type: 'hidden', value: '"}',
                         name: body.slice(0, -1) + (body.length > 2 ? ',' : '') + '"x":"'});
    form.append(field);
    document.body.append(form);
    form.submit();
  }
});
document.title = 'fired';
</script>"""

REFUSED = re.compile(r"dorvane \[browser request refused\] \S+ (\S+) (\S+): ")


@pytest.fixture
def other_site():
    """The other site: an HTTP server on 127.0.0.2 that serves OTHER_PAGE; gives its URL."""
    page = (OTHER_PAGE % (json.dumps(URL.rstrip("/")), json.dumps({"start": STARTS,
                                                                   "stop": STOPS}))).encode()

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            self.send_response(200)
            self.send_header("Content-Type", "text/html; charset=utf-8")
            self.send_header("Content-Length", str(len(page)))
            self.end_headers()
            self.wfile.write(page)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.2", 0), Handler)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        yield f"http://127.0.0.2:{server.server_port}/"
    finally:
        server.shutdown()
        server.server_close()


def attack(system, browser, url, attacks, harmed):
    """Opens the other site's page at url, and waits until the service has refused every one of
    attacks, or harmed() says one got through; gives the log entries written meanwhile."""
    before = len(system.entries())
    browser.get(url)
    expected = collections.Counter(f"{method} {path}" for _, method, path, _ in attacks)

    def all_refused():
        seen = collections.Counter(" ".join(m.groups()) for entry in system.entries()[before:]
                                   if (m := REFUSED.match(entry)))
        return not expected - seen
    harness.wait_for(lambda: all_refused() or harmed(), 30,
                     f"the service to refuse {sorted(expected)}")
    return system.entries()[before:]


def task_ids(system):
    return [task["id"] for task in system.request("/api/tasks", method="GET").json()["tasks"]]


@pytest.mark.parametrize("nav_seconds", [600.0])  # a navigation that outlasts the test
def test_a_page_of_another_site_starts_pauses_and_cancels_nothing(system, controller, browser,
                                                                  other_site):
    # Starts, with no task running (one running would turn any start away by itself).
    entries = attack(system, browser, other_site + "?start", STARTS, lambda: task_ids(system))
    assert task_ids(system) == []
    assert system.status()["taskInfo"] == {"blockNavigation": "0", "status": 1}
    assert not [e for e in entries if e.startswith("dorvane log_http_request")]

    # Pauses and cancels of a running task.
    assert system.run_task(ROBOT).status == 200
    current = system.request("/api/tasks/current", method="GET").json()["id"]
    entries = attack(system, browser, other_site + "?stop", STOPS,
                     lambda: system.status()["taskInfo"]["status"] != 1)
    assert not [e for e in entries if e.startswith("dorvane log_http_request")]
    status = system.status()
    assert (status["taskName"], status["taskInfo"]["status"]) == (str(ROBOT), 1)
    assert task_ids(system) == [current]


@pytest.fixture
def browser_arguments():
    """The browser finds the robot by the names the test calls it by."""
    names = [ALLOWED, REBOUND, MACHINE]
    return ["--host-resolver-rules=" + ",".join(f"MAP {name} 127.0.0.1" for name in names)]


@pytest.fixture
def named(tmp_path, system_path):
    """The real service, told that it is also reached as ALLOWED."""
    running = harness.start_service(tmp_path, system_path, flags=[
        "--state-dir", str(tmp_path / "state"), "--allow-host", ALLOWED])
    yield running
    harness.stop_service(running)


@pytest.mark.parametrize("nav_seconds", [600.0])
def test_the_page_works_by_each_name_of_the_robot_and_commands_by_no_other(named, controller,
                                                                          browser):
    assert named.run_task(ROBOT).status == 200
    page = Page(browser)
    for name in ["localhost", MACHINE, ALLOWED]:
        browser.get(f"http://{name}:{harness.PORT}/")
        page.wait_badge("running")
        for button, badge, status in [("pause", "paused", 2), ("continue", "running", 1)]:
            page.press(button)
            page.wait_badge(badge)
            assert named.status()["taskInfo"]["status"] == status, name

    # A page at a name the robot does not know, as a rebound DNS name brings it there: what it
    # sends with Origin (every command it could make) is refused. (Its plain GETs carry no
    # browser header over HTTP: the README says what keeps them out.)
    browser.get(f"http://{REBOUND}:{harness.PORT}/")
    before = len(named.entries())
    for path in ["/pause", "/cancelTask-async", "/runTaskJson", "/api/tasks"]:
        status = browser.execute_async_script(
            "const done = arguments[arguments.length - 1];"
            "fetch(arguments[0], {method: 'POST', body: arguments[1]})"
            "  .then(reply => done(reply.status), error => done(String(error)));",
            path, DOCUMENT)
        assert status == 403, path
    assert [entry for entry in named.entries()[before:]
            if f"Host {REBOUND}:{harness.PORT}" in entry or f"Host {REBOUND} " in entry]
    assert named.status()["taskInfo"]["status"] == 1
    assert len(task_ids(named)) == 1

    browser.get(f"http://{ALLOWED}:{harness.PORT}/")
    page.wait_badge("running")
    page.press("cancel")
    page.wait_badge("canceled")
    assert named.status()["taskInfo"]["status"] == 3
