"""The request dump logged by every handler that may change something."""
import socket

import pytest

from service_harness import PORT

OPEN, CLOSE = "----=>--=>--=>----", "----<=--<=--<=----"


def send(raw):
    """Sends one request on a new connection; returns the client's address and the reply."""
    with socket.create_connection(("127.0.0.1", PORT), timeout=5) as connection:
        client = "%s:%d" % connection.getsockname()
        connection.sendall(raw)
        received = b""
        while chunk := connection.recv(65536):
            received += chunk
    return client, received


def dump_entry(client, wire):
    return f"dorvane log_http_request  {OPEN}\nClient {client}\n\n{wire}\n{CLOSE}"


def test_dump_shows_the_request_as_received(service):
    client, reply = send(b"POST /pause?now=1 HTTP/1.1\r\nzeta: 1\r\nHost: example:7\r\n"
                         b"alpha-Beta: 2\r\nContent-Length: 11\r\nConnection: close\r\n\r\n"
                         b"body\n<&>\xc3\xa9!")
    assert reply.startswith(b"HTTP/1.1 200 OK\r\n")
    assert service.entries() == [dump_entry(
        client, "POST /pause?now=1 HTTP/1.1\r\nHost: example:7\r\nAlpha-Beta: 2\r\n"
                "Connection: close\r\nContent-Length: 11\r\nZeta: 1\r\n\r\nbody\n<&>é!")]


def test_dump_shows_what_the_client_wrote_with_its_controls_made_visible(service):
    body = b'{"label": "\x1b]52;c;aGk=\x07"}\r\n\x9b2J'
    client, reply = send(b"POST /pause HTTP/1.1\r\nHost: h\r\nContent-Length: %d\r\n"
                         b"Connection: close\r\n\r\n%s" % (len(body), body))
    assert reply.startswith(b"HTTP/1.1 200 OK\r\n")
    assert service.entries() == [dump_entry(
        client, "POST /pause HTTP/1.1\r\nHost: h\r\nConnection: close\r\nContent-Length: %d\r\n"
                "\r\n{\"label\": \"\\x1b]52;c;aGk=\\x07\"}\r\n\\x9b2J" % len(body))]


def test_chunked_body_is_dumped_and_still_read_by_the_handler(service, task_file):
    body = f'{{"filename": "{task_file}"}}'.encode()
    service.play(["wait", "end"])
    client, reply = send(b"POST /runTask HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n"
                         b"Connection: close\r\n\r\n%x\r\n%s\r\n0\r\n\r\n" % (len(body), body))
    assert reply.endswith(b'\r\n\r\n{"status":"success"}\n')
    assert service.entries()[:2] == [
        dump_entry(client, "POST /runTask HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n"
                           "Connection: close\r\n\r\n%x\r\n%s\r\n0\r\n\r\n"
                           % (len(body), body.decode())),
        "plorn.dorvane request:run"]
    assert service.status()["taskName"] == str(task_file)
    service.wait_run()


@pytest.mark.parametrize("path, dumped", [
    ("/runTask", True), ("/pause", True), ("/continue", True), ("/cancelTask-async", True),
    ("/runTaskJson", True), ("/queryStatus", False), ("/queryTaskStatus", False),
    ("/unknown", False),
])
def test_which_routes_dump(service, path, dumped):
    # "[]" is no run request: /runTask refuses it, the other routes ignore it.
    service.request(path, body="[]", headers={"X-Mark": "m"})
    entries = service.entries()
    dumps = [entry for entry in entries if entry.startswith("dorvane log_http_request  " + OPEN)]
    if not dumped:
        assert entries == []
    else:
        assert dumps and f"POST {path} HTTP/1.1\r\n" in dumps[0] and "\r\nX-Mark: m\r\n" in dumps[0]
