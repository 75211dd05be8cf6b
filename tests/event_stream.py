"""A client of the service's event stream that reads it as a browser's EventSource does.

The parsing follows the Server-Sent Events rules: lines end at CR LF, LF or CR; a line beginning
with ":" is a comment; "field: value" loses one space after the colon; "data" lines join with line
feeds; "id" sets the last event id (unless it holds NUL); unknown fields are ignored; a blank line
dispatches the event, and an event without data is not dispatched.
"""
import codecs
import json
import socket
import time
from dataclasses import dataclass

PORT = 56790


@dataclass
class Message:
    id: str
    event: str
    data: str

    def json(self):
        return json.loads(self.data)


class StreamClosed(Exception):
    """The service ended the stream."""


class EventStream:
    """One GET /api/events connection. With receive_buffer, the socket's receive buffer is made
    that small before connecting, so that a client that stops reading soon holds the server up."""

    def __init__(self, path="/api/events", headers=None, receive_buffer=None, timeout=10):
        self.path, self.receive_buffer, self.timeout = path, receive_buffer, timeout
        self.last_event_id = ""
        self.comments = []
        self._connect(headers or {})

    def _connect(self, headers):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if self.receive_buffer:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, self.receive_buffer)
        self.sock.settimeout(self.timeout)
        self.sock.connect(("127.0.0.1", PORT))
        lines = [f"GET {self.path} HTTP/1.1", "Host: localhost", "Accept: text/event-stream"]
        lines += [f"{name}: {value}" for name, value in headers.items()]
        self.sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
        self.buffer = b""
        self.status, self.headers = self._read_head()
        self._data, self._event, self._id = [], "", None
        self._pending, self._start = "", 0  # decoded text, and where its unread lines begin
        self._decoder = codecs.getincrementaldecoder("utf-8")()
        self._closed = False

    def reconnect(self):
        """Connects again with the last event id seen, as EventSource does when the stream ends."""
        self.sock.close()
        self._connect({"Last-Event-ID": self.last_event_id} if self.last_event_id else {})
        self.reconnects = getattr(self, "reconnects", 0) + 1

    def _read_head(self):
        while b"\r\n\r\n" not in self.buffer:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise StreamClosed("closed before the head")
            self.buffer += chunk
        head, self.buffer = self.buffer.split(b"\r\n\r\n", 1)
        status_line, *fields = head.decode("latin-1").split("\r\n")
        headers = {}
        for field in fields:
            name, _, value = field.partition(":")
            headers[name.strip().lower()] = value.strip()
        return int(status_line.split()[1]), headers

    def body(self):
        """The whole body of a reply that is not a stream (an error)."""
        length = int(self.headers.get("content-length", "0"))
        while len(self.buffer) < length:
            self.buffer += self.sock.recv(65536)
        return self.buffer[:length]

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def _lines(self):
        """The next complete line from what has arrived; reads more when there is none."""
        while True:
            text, start = self._pending, self._start
            ends = [i for i in (text.find("\r", start), text.find("\n", start)) if i >= 0]
            index = min(ends, default=-1)
            # A CR at the very end may be the first half of CR LF: wait for the next byte.
            if index >= 0 and not (text[index] == "\r" and index == len(text) - 1):
                self._start = index + (2 if text.startswith("\r\n", index) else 1)
                return text[start:index]
            if self._closed:
                raise StreamClosed("the service ended the stream")
            chunk = self.buffer or self.sock.recv(65536)
            self.buffer = b""
            if not chunk:
                self._closed = True
                continue
            self._pending = text[start:] + self._decoder.decode(chunk)
            self._start = 0

    def next(self, deadline=None):
        """The next dispatched message; past deadline (time.monotonic()), a comment that comes
        instead raises TimeoutError, so that keep-alive comments cannot hold a wait for ever."""
        while True:
            line = self._lines()
            if line == "":
                data, self._data = self._data, []
                event, self._event = self._event, ""
                if self._id is not None:
                    self.last_event_id, self._id = self._id, None
                if data:
                    return Message(self.last_event_id, event or "message", "\n".join(data))
                continue
            if line.startswith(":"):
                self.comments.append(line[1:])
                if deadline is not None and time.monotonic() > deadline:
                    raise TimeoutError("only comments came until the deadline")
                continue
            name, colon, value = line.partition(":")
            if colon and value.startswith(" "):
                value = value[1:]
            if name == "data":
                self._data.append(value)
            elif name == "event":
                self._event = value
            elif name == "id" and "\0" not in value:
                self._id = value

    def until(self, done, timeout=30, reconnect=False):
        """Messages up to and including the first for which done(message) holds; with
        reconnect, connecting again whenever the service ends the stream."""
        deadline = time.monotonic() + timeout
        found = []
        while True:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise AssertionError(f"no message ended the wait; last {found[-1:]}")
            self.sock.settimeout(remaining)
            try:
                found.append(self.next(deadline))
            except TimeoutError:
                raise AssertionError(f"no message ended the wait; last {found[-1:]}") from None
            except StreamClosed:
                if not reconnect:
                    raise
                self.reconnect()
                continue
            if done(found[-1]):
                return found

    def take(self, count):
        """The next count messages."""
        return [self.next() for _ in range(count)]


def admitted(streams, path="/api/events"):
    """Opens a stream of path and keeps it in streams when the service takes it (status 200);
    whether it did. A refused one is closed."""
    stream = EventStream(path)
    if stream.status == 200:
        streams.append(stream)
        return True
    stream.close()
    return False
