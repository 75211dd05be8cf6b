"""The HTTP layer: routes, reply bytes, methods, connections and limits."""
import http.client
import socket
import subprocess

import pytest

from service_harness import ENTRY_START, OPEN_WARNING, PORT
from testlib import binary

STATUS_BEFORE_ANY_TASK = b'{"taskInfo":{"blockNavigation":"0","status":1}}\n'
TEXT = "text/plain; charset=utf-8"


@pytest.mark.parametrize("path, status, body", [
    ("/queryStatus", 200, STATUS_BEFORE_ANY_TASK),
    ("/queryTaskStatus", 200, STATUS_BEFORE_ANY_TASK),
    ("/cancelTask-async", 400, b'{"code":400,"message":"No running task","status":"error"}\n'),
    ("/pause", 200, b""),
    ("/continue", 200, b""),
])
def test_replies_before_any_task(service, path, status, body):
    reply = service.request(path)
    assert (reply.status, reply.body) == (status, body)
    assert reply.headers.get("content-type") == (TEXT if body else None)
    assert reply.headers["content-length"] == str(len(body))


# "/" is the web view's page (tests/web).
@pytest.mark.parametrize("path", ["/runTask/", "/RUNTASK", "/runtask", "/queryStatus/x",
                                  "/nope", "//runTask", "/runTask%20", "/index.htm", "/app.js/"])
def test_other_paths_are_not_found(service, path):
    reply = service.request(path)
    assert (reply.status, reply.body) == (404, b"404 page not found\n")
    assert reply.headers["content-type"] == TEXT
    assert reply.headers["x-content-type-options"] == "nosniff"
    assert service.log() == ""


@pytest.mark.parametrize("method", ["GET", "POST", "PUT", "DELETE", "PATCH", "OPTIONS", "BREW"])
def test_any_method_is_served_and_the_query_string_ignored(service, method):
    reply = service.request("/queryStatus?x=1&taskName=y", method=method)
    assert (reply.status, reply.body) == (200, STATUS_BEFORE_ANY_TASK)


def test_head_gets_the_headers_without_the_body(service):
    reply = service.request("/queryStatus", method="HEAD")
    assert (reply.status, reply.body) == (200, b"")
    assert reply.headers["content-length"] == str(len(STATUS_BEFORE_ANY_TASK))


def test_status_queries_log_nothing(service):
    for _ in range(3):
        service.request("/queryStatus")
        service.request("/queryTaskStatus")
    assert service.log() == ""


def test_one_connection_serves_many_requests(service):
    connection = http.client.HTTPConnection("127.0.0.1", PORT, timeout=5)
    for path, body in [("/queryStatus", STATUS_BEFORE_ANY_TASK), ("/pause", b""),
                       ("/queryTaskStatus", STATUS_BEFORE_ANY_TASK), ("/nope", None)]:
        connection.request("POST", path, body=b"{}")
        response = connection.getresponse()
        assert response.read() == (body if body is not None else b"404 page not found\n")
    connection.close()


def exchange(raw, shutdown=False):
    """Sends raw bytes on a new connection and reads until the service closes it."""
    with socket.create_connection(("127.0.0.1", PORT), timeout=5) as connection:
        connection.sendall(raw)
        if shutdown:
            connection.shutdown(socket.SHUT_WR)
        received = b""
        while chunk := connection.recv(65536):
            received += chunk
        return received


def test_http_1_0_request_is_answered_and_closed(service):
    received = exchange(b"GET /queryStatus HTTP/1.0\r\n\r\n")
    head, _, body = received.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.0 200 OK\r\n")
    assert body == STATUS_BEFORE_ANY_TASK


def test_expect_100_continue_gets_the_go_ahead(service):
    with socket.create_connection(("127.0.0.1", PORT), timeout=5) as connection:
        connection.sendall(b"POST /queryStatus HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
                           b"Content-Length: 2\r\nConnection: close\r\n\r\n")
        assert connection.recv(100) == b"HTTP/1.1 100 Continue\r\n\r\n"
        connection.sendall(b"{}")
        received = b""
        while chunk := connection.recv(65536):
            received += chunk
    assert received.startswith(b"HTTP/1.1 200 OK\r\n")
    assert received.endswith(STATUS_BEFORE_ANY_TASK)


def test_malformed_request_gets_400_and_the_service_goes_on(service):
    assert exchange(b"GET /queryStatus HTTP/9\r\n\r\n").startswith(b"HTTP/1.1 400 Bad Request\r\n")
    assert service.request("/queryStatus").status == 200


def test_body_of_64_mib_is_accepted(service):
    reply = service.request("/queryStatus", body=b"x" * (64 << 20))
    assert (reply.status, reply.body) == (200, STATUS_BEFORE_ANY_TASK)


def test_larger_body_gets_413_and_the_service_goes_on(service):
    received = exchange(b"POST /pause HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n"
                        % ((64 << 20) + 1), shutdown=True)
    assert received.startswith(b"HTTP/1.1 413 Payload Too Large\r\n")
    assert service.log() == ""
    assert service.request("/queryStatus").status == 200


def test_port_in_use_ends_the_service_with_status_1(tmp_path):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as holder:
        holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)  # past earlier tests' TIME_WAIT
        holder.bind(("0.0.0.0", PORT))
        holder.listen()
        result = subprocess.run([binary("dorvane")], capture_output=True, text=True,
                                timeout=10)
    assert result.returncode == 1
    assert result.stdout == ""
    # Before it tries to listen, the service warns that it would be open to the network.
    stderr = OPEN_WARNING.sub("", result.stderr, count=1)
    assert ENTRY_START.match(stderr)
    assert stderr[20:] == f"listen tcp :{PORT}: bind: Address already in use\n"
