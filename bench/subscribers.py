"""Subscribers of dorvane's GET /api/events for the benchmarks, built so that they are never the
bottleneck: the connections are spread over a few worker processes, each of which waits on its
share with epoll (selectors). While events come, a worker only reads: it keeps every chunk it
reads with the CLOCK_MONOTONIC time of the read, and looks for nothing but the ended event. The
chunks are scanned once the task has ended.

Each worker then checks that every one of its subscribers got the events in seq order, one after
another, and takes the delivery latency of every status event whose log starts with "t=<ns>" (the
CLOCK_MONOTONIC time it was written at, as bench/standin/paced.py writes it): the time of the read
that completed the event, less that. A worker ends when each of its subscribers has had an ended
event, or when told to.
"""
import array
import bisect
import dataclasses
import multiprocessing
import re
import selectors
import socket
import struct
import time

from benchlib import SERVICE_PORT

# The stream is close-delimited (no chunk framing): frames follow each other, with keep-alive
# comments between them.
FRAME = re.compile(rb"id: (\d+)\nevent: (\w+)\ndata: ([^\n]*)\n\n")
WRITTEN = re.compile(rb'"log":"t=(\d+)')
ENDED = b"\nevent: ended\n"
REQUEST = b"GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"


@dataclasses.dataclass
class Subscriber:
    """What one subscriber got: whether the events came one after another from a started event,
    how many carried a time, and whether an ended event came."""
    first_kind: bytes = b""
    in_order: bool = True
    timed: int = 0
    ended: bool = False

    def complete(self, lines):
        """Whether it got every event of one task: started, lines timed status events, ended."""
        return self.first_kind == b"started" and self.in_order and self.ended and \
            self.timed == lines


@dataclasses.dataclass
class Delivery:
    subscribers: list       # a Subscriber for each connection
    latencies_ns: array.array
    cpu_seconds: float      # the workers' CPU time while reading: from attached to the task's
                            # end, the scan afterwards not counted


def _attach(count):
    """count connections with the reply head read; each with what came after the head."""
    connections = []
    for _ in range(count):
        sock = socket.create_connection(("127.0.0.1", SERVICE_PORT), timeout=10)
        sock.sendall(REQUEST)
        connections.append(sock)
    tails = []
    for sock in connections:
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = sock.recv(65536)
            if not chunk:
                raise ConnectionError("the service closed an event stream at once")
            head += chunk
        if not head.startswith(b"HTTP/1.1 200"):
            status = head.split(b"\r\n")[0]
            raise ConnectionError(f"GET /api/events: {status!r}")
        tails.append(head[head.index(b"\r\n\r\n") + 4:])
    return connections, tails


def _read(connections, tails, control):
    """Every connection's chunks, and for each the times of its reads and the stream offset at
    which each read ended, until each connection has had an ended event or control is readable."""
    selector = selectors.DefaultSelector()
    for index, sock in enumerate(connections):
        sock.setblocking(False)
        selector.register(sock, selectors.EVENT_READ, index)
    selector.register(control, selectors.EVENT_READ, None)
    attached = time.monotonic_ns()
    chunks = [[tail] for tail in tails]
    ends = [[len(tail)] for tail in tails]
    times = [[attached] for _ in tails]
    waiting = len(connections)
    while waiting:
        for key, _ in selector.select():
            index = key.data
            if index is None:
                return chunks, ends, times  # told to end
            chunk = connections[index].recv(1 << 18)
            times[index].append(time.monotonic_ns())
            last = chunks[index][-1]
            chunks[index].append(chunk)
            ends[index].append(ends[index][-1] + len(chunk))
            # The ended event may straddle two reads.
            if not chunk or (last[-len(ENDED):] + chunk[:len(ENDED)]).find(ENDED) >= 0 or \
                    chunk.find(ENDED) >= 0:
                selector.unregister(connections[index])
                waiting -= 1
    return chunks, ends, times


def _tally(chunks, ends, times, latencies):
    """What one connection got; the latencies of its timed events go to latencies."""
    found = Subscriber()
    expected = None
    for frame in FRAME.finditer(b"".join(chunks)):
        seq, kind, data = frame.groups()
        seq = int(seq)
        if expected is None:
            found.first_kind = kind
        elif seq != expected:
            found.in_order = False
        expected = seq + 1
        written = WRITTEN.search(data)
        if written:
            # The read that brought the frame's last byte.
            read = bisect.bisect_left(ends, frame.end())
            latencies.append(times[read] - int(written[1]))
            found.timed += 1
        elif kind == b"ended":
            found.ended = True
    return found


def _worker(count, control):
    try:
        connections, tails = _attach(count)
        control.send("attached")
        cpu = time.process_time()
        received = _read(connections, tails, control)
        cpu = time.process_time() - cpu
        latencies = array.array("q")
        found = [_tally(*each, latencies) for each in zip(*received)]
        control.send((found, latencies.tobytes(), cpu))
        for sock in connections:
            # A reset rather than an end: the service's next write to it fails at once.
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            sock.close()
    except Exception as error:  # the parent raises it
        control.send(("error", repr(error)))


class Subscribers:
    """count subscribers in processes worker processes, all attached when this returns."""

    def __init__(self, count, processes):
        context = multiprocessing.get_context("fork")
        self.workers = []
        try:
            for share in range(processes):
                parent, child = context.Pipe()
                worker = context.Process(target=_worker, daemon=True,
                                         args=(count // processes + (share < count % processes),
                                               child))
                worker.start()
                self.workers.append((worker, parent))
            for _, parent in self.workers:
                self._receive(parent, 60)
        except BaseException:
            self.close()
            raise

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    @staticmethod
    def _receive(parent, timeout):
        if not parent.poll(timeout):
            raise TimeoutError("an event stream worker did not answer")
        message = parent.recv()
        if isinstance(message, tuple) and message[0] == "error":
            raise RuntimeError(f"event stream worker: {message[1]}")
        return message

    def finish(self, timeout):
        """What the subscribers got, once each has had an ended event or timeout has passed."""
        deadline = time.monotonic() + timeout
        found, latencies, cpu = [], array.array("q"), 0.0
        for _, parent in self.workers:
            if not parent.poll(max(0.0, deadline - time.monotonic())):
                parent.send("end")
            subscribers, times, seconds = self._receive(parent, 30)
            found += subscribers
            latencies.frombytes(times)
            cpu += seconds
        return Delivery(found, latencies, cpu)

    def close(self):
        for worker, parent in self.workers:
            worker.join(timeout=5)
            if worker.is_alive():
                worker.kill()
                worker.join()
            parent.close()
