"""The service behind the TLS front of packaging/nginx: Debian's nginx with that very site file
(only its certificate paths changed) on ports 443 and 80, dorvane on 127.0.0.1:56790 with a
token, and clients that reach it only through the front."""
import http.client
import json
import os
import re
import signal
import socket
import ssl
import subprocess
import time

import pytest

import service_harness as harness
from event_stream import Message
from taskdoc import block, print_block, task
from testlib import ROOT

SITE = ROOT / "packaging" / "nginx" / "dorvane-tls.conf"
NGINX = "/usr/sbin/nginx"
TOKEN = "front-Token_of.the~robot"
AUTHORIZATION = {"Authorization": f"Bearer {TOKEN}"}
# What the web view's fetch calls carry in a browser, the page served by the front itself.
SAME_ORIGIN = {"Sec-Fetch-Site": "same-origin", "Sec-Fetch-Mode": "cors", "Sec-Fetch-Dest": "empty"}
SUCCESS = b'{"status":"success"}\n'

# The main context of an nginx.conf of the test's own around the site file; everything nginx
# writes stays in the test's directory. Its workers run as root: the directory is root's alone.
MAIN_CONF = """\
daemon off;
user root root;
worker_processes 1;
pid {top}/nginx.pid;
error_log {top}/error.log info;
events {{ worker_connections 64; }}
http {{
    access_log {top}/access.log;
    client_body_temp_path {top}/body;
    proxy_temp_path {top}/proxy;
    fastcgi_temp_path {top}/fastcgi;
    uwsgi_temp_path {top}/uwsgi;
    scgi_temp_path {top}/scgi;
    # Compression as an administrator may have it for the whole server: the site must keep it
    # off its event stream.
    gzip on;
    gzip_min_length 1;
    gzip_types text/event-stream application/json;
    include {top}/site.conf;
}}
"""


class Front:
    """The running nginx: its directory and a TLS context that trusts its certificate."""

    def __init__(self, top, certificate, process):
        self.top, self.certificate, self.process = top, certificate, process
        self.context = ssl.create_default_context(cafile=str(certificate))

    def error_log(self):
        return (self.top / "error.log").read_text(errors="replace")

    def request(self, path, body=None, method="GET", headers=None, timeout=10):
        """The reply to one HTTPS request through the front (a service_harness.Reply)."""
        connection = http.client.HTTPSConnection("localhost", 443, context=self.context,
                                                 timeout=timeout)
        try:
            connection.request(method, path, body=body, headers=headers or {})
            return harness.Reply(connection.getresponse())
        finally:
            connection.close()


def site_config(top, certificate, key):
    """The site file with the certificate and key of the test in place of the ones to fill in."""
    text, changes = re.subn(r"^(\s*ssl_certificate) \S+;$", rf"\1 {certificate};",
                            SITE.read_text(), flags=re.M)
    text, key_changes = re.subn(r"^(\s*ssl_certificate_key) \S+;$", rf"\1 {key};", text,
                                flags=re.M)
    assert (changes, key_changes) == (1, 1), "the site file names one certificate and one key"
    return text


@pytest.fixture
def front(tmp_path):
    """Debian's nginx serving the site file, with a self-signed certificate for localhost."""
    if not os.access(NGINX, os.X_OK):
        pytest.skip("nginx is not installed (./dev test installs it)")
    top = tmp_path / "nginx"
    top.mkdir()
    certificate, key = top / "robot.pem", top / "robot.key"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2",
                    "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost",
                    "-keyout", key, "-out", certificate], check=True, capture_output=True)
    (top / "site.conf").write_text(site_config(top, certificate, key))
    (top / "nginx.conf").write_text(MAIN_CONF.format(top=top))
    with open(top / "nginx.out", "wb") as out:
        process = subprocess.Popen([NGINX, "-p", f"{top}/", "-c", str(top / "nginx.conf"),
                                    "-e", str(top / "error.log")],
                                   stdin=subprocess.DEVNULL, stdout=out, stderr=out)
    running = Front(top, certificate, process)

    def listening():
        if process.poll() is not None:
            raise AssertionError(f"nginx exited with {process.returncode}: {running.error_log()}")
        try:
            for port in (443, 80):
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            return False
    try:
        harness.wait_for(listening, what="nginx to listen")
        yield running
    finally:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


@pytest.fixture
def backend(tmp_path, system_path, front):
    """dorvane on loopback only, with a token, starting the real launcher."""
    token_file = tmp_path / "token"
    token_file.write_text(TOKEN + "\n")
    token_file.chmod(0o600)
    running = harness.start_service(
        tmp_path, system_path, token=TOKEN,
        flags=["--state-dir", str(tmp_path / "state"), "--listen", f"127.0.0.1:{harness.PORT}",
               "--token-file", str(token_file)])
    yield running
    harness.stop_service(running)


# -- Reading the event stream through the front --------------------------------------------------

class EventStream:
    """GET /api/events through the front with Python's TLS, read as its bytes arrive (nginx
    sends the body chunked). The service ends every line with a line feed."""

    def __init__(self, front, headers):
        self.connection = http.client.HTTPSConnection("localhost", 443, context=front.context,
                                                      timeout=10)
        self.connection.request("GET", "/api/events", headers=headers)
        self.response = self.connection.getresponse()
        self.headers = {name.lower(): value for name, value in self.response.getheaders()}
        self._pending = b""

    def close(self):
        self.connection.close()

    def _line(self, deadline):
        while b"\n" not in self._pending:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise AssertionError("the stream was silent until the deadline")
            self.connection.sock.settimeout(remaining)
            chunk = self.response.read1(65536)
            if not chunk:
                raise AssertionError("the stream ended")
            self._pending += chunk
        line, self._pending = self._pending.split(b"\n", 1)
        return line.decode()

    def until(self, done, timeout=30):
        """Messages up to and including the first for which done(message) holds."""
        deadline = time.monotonic() + timeout
        found, fields = [], {"id": "", "event": "", "data": []}
        while True:
            line = self._line(deadline)
            if line.startswith(":"):
                continue
            if line:
                name, _, value = line.partition(": ")
                if name == "data":
                    fields["data"].append(value)
                else:
                    fields[name] = value
            elif fields["data"]:
                found.append(Message(fields["id"], fields["event"] or "message",
                                     "\n".join(fields["data"])))
                fields = {"id": fields["id"], "event": "", "data": []}
                if done(found[-1]):
                    return found

    def take(self, count, timeout=30):
        """The next count messages."""
        found = []
        return self.until(lambda m: found.append(m) or len(found) == count, timeout)


def navigation_task():
    """A Print, a navigation that waits for the simulated robot (nav_seconds), a Print."""
    return task(print_block(2, "leaving", name="hello"),
                block(3, "RobotSingleNavigationBp", "goToStation", station="LM2"),
                print_block(4, "arrived", name="bye"))


def test_a_task_started_through_the_front_streams_live_and_resumes(front, backend):
    stream = EventStream(front, {**AUTHORIZATION, **SAME_ORIGIN, "Accept": "text/event-stream",
                                 "Accept-Encoding": "gzip"})
    try:
        assert stream.response.status == 200
        assert stream.headers["content-type"] == "text/event-stream"
        assert "content-encoding" not in stream.headers
        # Started as the web view starts it, its page served by the front.
        started = front.request(
            "/api/tasks", json.dumps({"document": navigation_task()}), "POST",
            {**AUTHORIZATION, **SAME_ORIGIN, "Origin": "https://localhost",
             "Content-Type": "application/json"})
        assert started.status == 201, started.body
        task_id = started.json()["id"]
        # The navigation waits for the simulated robot: its report arrives while the task runs,
        # which it could not if the front held the reply back.
        going = stream.until(lambda m: m.json().get("blockPath") == ["root", "goToStation"])
        status = front.request("/queryStatus", headers=AUTHORIZATION)
        assert status.json()["taskInfo"]["status"] == 1
        messages = going + stream.until(lambda m: m.event == "ended")
    finally:
        stream.close()
    assert {m.json()["taskId"] for m in messages} == {task_id}
    kept = front.request(f"/api/tasks/{task_id}/events", headers=AUTHORIZATION).json()["events"]
    assert [m.json() for m in messages] == kept
    assert messages[-1].json()["status"] == 0

    # Reconnecting with the last id seen gives exactly what came after it.
    resumed = EventStream(front, {**AUTHORIZATION, "Last-Event-ID": going[-1].id})
    try:
        after = resumed.take(len(messages) - len(going))
    finally:
        resumed.close()
    assert after == messages[len(going):]


def test_the_service_sees_the_clients_host_and_where_it_came_from(front, backend):
    host = "robot-7.local:443"
    front.request("/pause", method="POST", headers={**AUTHORIZATION, "Host": host})
    # The service writes its request dump before it answers.
    head = backend.log().split("POST /pause ", 1)[1].split("\r\n\r\n", 1)[0] + "\r\n"
    assert head.startswith("HTTP/1.1\r\n")
    for field in (f"Host: {host}", "X-Forwarded-For: 127.0.0.1", "X-Forwarded-Proto: https",
                  "Authorization: [redacted]"):
        assert f"\r\n{field}\r\n" in head
    assert TOKEN not in backend.log()


def test_a_client_offering_http2_sees_the_event_stream_open_at_once(front, backend):
    # Browsers offer HTTP/2. Over it nginx holds a streamed reply's head back until the first
    # bytes of its body, here the first event or the keep-alive 15 s later, so that the web view
    # would not know its stream open until then.
    done = subprocess.run(
        ["curl", "--http2", "-sS", "-o", "/dev/null", "-w", "%{response_code}", "--max-time", "5",
         "--cacert", front.certificate, "-H", f"Authorization: Bearer {TOKEN}",
         "https://localhost/api/events"], capture_output=True, text=True, timeout=30)
    assert (done.returncode, done.stdout) == (28, "200"), done.stderr  # 28: still open at 5 s


@pytest.mark.parametrize("method, path, headers, body, expected", [
    ("GET", "/queryStatus", {}, None, 401),
    ("GET", "/api/events", {}, None, 401),
    ("POST", "/runTaskJson", {}, json.dumps(navigation_task()), 401),
    ("GET", "/queryStatus", {"Authorization": "Bearer not-the-token"}, None, 401),
    ("GET", "/", {}, None, 200),  # the web view's page, which then asks for the token
], ids=["status", "events", "task", "wrong token", "web view"])
def test_without_the_token_only_the_web_view_is_served(front, backend, method, path, headers,
                                                      body, expected):
    reply = front.request(path, body, method, headers)
    assert reply.status == expected, reply.body
    if expected == 401:
        assert reply.json()["code"] == 401
    else:
        assert reply.headers["content-type"].startswith("text/html")


@pytest.mark.parametrize("port, reply_start, says", [
    (443, b"HTTP/1.1 400 ", b"The plain HTTP request was sent to HTTPS port"),
    (80, b"HTTP/1.1 301 ", b"\r\nLocation: https://localhost/pause\r\n"),
], ids=["tls port", "port 80"])
def test_plain_http_never_reaches_the_service(front, backend, port, reply_start, says):
    request = (f"POST /pause HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer {TOKEN}\r\n"
               "Content-Length: 0\r\nConnection: close\r\n\r\n").encode()
    with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
        sock.sendall(request)
        reply = b""
        while chunk := sock.recv(65536):
            reply += chunk
    assert reply.startswith(reply_start) and says in reply, reply
    assert "log_http_request" not in backend.log()


def test_the_front_takes_the_bodies_the_service_takes(front, backend):
    # A task document of 2 MiB: over nginx's own default limit, well inside the service's.
    document = task(print_block(2, "x" * (2 << 20), name="big"))
    reply = front.request("/runTaskJson", json.dumps(document), "POST", AUTHORIZATION)
    assert (reply.status, reply.body) == (200, SUCCESS)
    def final():
        info = backend.status()["taskInfo"]
        return harness.ended(info) and info
    info = harness.wait_for(final, 30, "the big task to end")
    assert info["status"] == 0, info

    # One byte over the service's 64 MiB: refused on its head, before any of the body is sent.
    with socket.create_connection(("127.0.0.1", 443), timeout=10) as raw:
        with front.context.wrap_socket(raw, server_hostname="localhost") as sock:
            sock.sendall((f"POST /runTaskJson HTTP/1.1\r\nHost: localhost\r\n"
                          f"Authorization: Bearer {TOKEN}\r\n"
                          f"Content-Length: {(64 << 20) + 1}\r\n\r\n").encode())
            assert sock.recv(65536).startswith(b"HTTP/1.1 413 ")
    assert backend.log().count("POST /runTaskJson ") == 1
