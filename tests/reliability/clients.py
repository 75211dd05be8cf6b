"""HTTP clients of the service for load and bad input: many keep-alive connections in one event
loop, and raw bytes on a connection of their own."""
import asyncio
import re
import socket
import threading
import time

from service_harness import PORT

_LENGTH = re.compile(rb"\r\ncontent-length: *(\d+)\r\n", re.I)


class Reply:
    def __init__(self, status, body, sent):
        self.status = status
        self.body = body
        self.sent = sent  # time.monotonic() when the request was sent
        self.seconds = time.monotonic() - sent  # from then to the end of the reply


class KeepAlive:
    """One keep-alive HTTP/1.1 connection, for use in an asyncio event loop."""

    def __init__(self, timeout=10.0):
        self.timeout = timeout
        self.reader = self.writer = None

    async def open(self):
        self.reader, self.writer = await asyncio.wait_for(
            asyncio.open_connection("127.0.0.1", PORT), self.timeout)
        return self

    async def request(self, path, body=b"", method="POST"):
        """Sends one request; its reply, or asyncio.TimeoutError past the time limit."""
        started = time.monotonic()
        self.writer.write(b"%s %s HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: %d\r\n\r\n"
                          % (method.encode(), path.encode(), len(body)) + body)
        return await asyncio.wait_for(self._reply(started), self.timeout)

    async def _reply(self, started):
        head = await self.reader.readuntil(b"\r\n\r\n")
        status = int(head.split(b" ", 2)[1])
        length = _LENGTH.search(head)
        body = await self.reader.readexactly(int(length.group(1))) if length else b""
        return Reply(status, body, started)

    async def close(self):
        if self.writer is not None:
            self.writer.close()
            try:
                await self.writer.wait_closed()
            except OSError:
                pass


def exchange(raw, half_close=True, timeout=10):
    """Sends raw bytes on a new connection while reading what comes back, until the service
    closes it; returns what came back.

    Like an HTTP client, it reads while it sends, so that a reply the service sends before it
    stops reading (a request too large) arrives. With half_close, the sending half is shut down
    after the bytes, as a client does that has nothing more to say."""
    with socket.create_connection(("127.0.0.1", PORT), timeout=timeout) as connection:
        received = []

        def read():
            data = b""
            try:
                while chunk := connection.recv(65536):
                    data += chunk
            except ConnectionResetError:
                pass
            received.append(data)
        reader = threading.Thread(target=read)
        reader.start()
        try:
            connection.sendall(raw)
            if half_close:
                connection.shutdown(socket.SHUT_WR)
        except OSError:
            pass  # the service stopped reading and closed the connection
        reader.join()
        return received[0]


def status_line(reply):
    """The status line of a raw reply, without its line end."""
    return reply.split(b"\r\n", 1)[0]


def query(connection):
    """One keep-alive GET /queryStatus on an open blocking connection; the reply's body."""
    connection.sendall(b"GET /queryStatus HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
    data = b""
    while b"\r\n\r\n" not in data:
        data += connection.recv(65536)
    head, _, body = data.partition(b"\r\n\r\n")
    length = int(_LENGTH.search(head + b"\r\n").group(1))
    while len(body) < length:
        body += connection.recv(65536)
    return body
