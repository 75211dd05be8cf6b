"""Connections: what a client that does not keep its part costs the service. An upload refused on
its head is never read; a head, a body or an idle kept-alive connection that takes too long is
closed (--header-timeout, --idle-timeout), while the service's own turn (a long handler, an event
stream) never is; beyond --max-connections a new connection is closed at once."""
import http.client
import json
import os
import resource
import select
import socket
import subprocess
import time

import pytest

from event_stream import EventStream
from service_harness import PORT, TOKEN, line, start_guarded, stop_service, wait_for
from testlib import binary, real_python3

AUTHORIZATION = f"Authorization: Bearer {TOKEN}\r\n".encode()
HEADER_TIMEOUT, IDLE_TIMEOUT = 1, 2  # seconds, for the service of the timing tests
STATUS_REQUEST = b"GET /queryStatus HTTP/1.1\r\nHost: x\r\n" + AUTHORIZATION + b"\r\n"
LIMIT_ENTRY = "dorvane [connection limit]"


# Each test has a service of its own: they all listen on the same port.
@pytest.fixture
def guarded(tmp_path):
    """A service with a token and the default time limits."""
    running = start_guarded(tmp_path)
    yield running
    stop_service(running)


@pytest.fixture
def quick(tmp_path):
    """A service with a token and short time limits."""
    running = start_guarded(tmp_path, "--header-timeout", str(HEADER_TIMEOUT),
                              "--idle-timeout", str(IDLE_TIMEOUT))
    yield running
    stop_service(running)


def connect():
    return socket.create_connection(("127.0.0.1", PORT), timeout=10)


def receive(sock):
    """What the socket has, b"" once the service closed it (or reset it)."""
    try:
        return sock.recv(65536)
    except ConnectionResetError:
        return b""


def until_closed(sock, timeout=10):
    """Everything that arrives until the service closes the connection, and when it did; fails
    when it stays open for timeout seconds."""
    received, deadline = b"", time.monotonic() + timeout
    while True:
        ready, _, _ = select.select([sock], [], [], max(deadline - time.monotonic(), 0))
        assert ready, f"still open after {timeout} s; received {received[:200]!r}"
        chunk = receive(sock)
        if not chunk:
            return received, time.monotonic()
        received += chunk


def read_reply(sock):
    """One whole reply with a Content-Length: its status and body."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = receive(sock)
        assert chunk, f"closed before a reply: {data!r}"
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    fields = dict(field.split(b":", 1) for field in head.split(b"\r\n")[1:])
    length = int({name.lower(): value for name, value in fields.items()}[b"content-length"])
    while len(body) < length:
        body += receive(sock)
    assert len(body) == length, "more than one reply"
    return int(head.split()[1]), body


def send_slowly(sock, pieces, pause):
    """Sends the pieces pause seconds apart until the service closes the connection: the time it
    was seen closed, or None when every piece went."""
    for i, piece in enumerate(pieces):
        if i and select.select([sock], [], [], pause)[0]:
            chunk = receive(sock)
            assert not chunk, f"a reply while sending: {chunk[:200]!r}"
            return time.monotonic()
        try:
            sock.sendall(piece)
        except (BrokenPipeError, ConnectionResetError):
            return time.monotonic()
    return None


def served():
    """Whether a new connection is served (not closed at once)."""
    with connect() as sock:
        sock.sendall(STATUS_REQUEST)
        ready, _, _ = select.select([sock], [], [], 5)
        if ready and (chunk := receive(sock)):
            assert chunk.startswith(b"HTTP/1.1 200 OK\r\n")
            return True
        return False


def hold_if_served(held):
    """Opens a connection and keeps it in held when it is served; whether it was."""
    sock = connect()
    sock.sendall(STATUS_REQUEST)
    try:
        assert read_reply(sock)[0] == 200
    except AssertionError:  # closed unserved
        sock.close()
        return False
    held.append(sock)
    return True


def thread_count(pid):
    return len(os.listdir(f"/proc/{pid}/task"))


def idle_thread_count(pid):
    """The thread count once it has stayed the same for half a second (a connection of an earlier
    test may still be closing)."""
    counts = []
    while len(counts) < 10 or len(set(counts[-10:])) > 1:
        counts.append(thread_count(pid))
        time.sleep(0.05)
    return counts[-1]


# -- An upload refused on its head ----------------------------------------------------------------

UPLOADS = {
    "length": b"Content-Length: 67108864\r\n",
    "chunked": b"Transfer-Encoding: chunked\r\n",
    "length, 100-continue": b"Content-Length: 67108864\r\nExpect: 100-continue\r\n",
    "chunked, 100-continue": b"Transfer-Encoding: chunked\r\nExpect: 100-continue\r\n",
}


@pytest.mark.parametrize("path", ["/runTaskJson", "/api/tasks"])
@pytest.mark.parametrize("framing", UPLOADS.values(), ids=UPLOADS.keys())
def test_an_upload_without_the_token_is_refused_on_its_head(guarded, framing, path):
    log = guarded.entries()
    with connect() as sock:
        sock.sendall(b"POST %s HTTP/1.1\r\nHost: x\r\n%s\r\n" % (path.encode(), framing))
        # Only the head went: the refusal comes at once (no 100 Continue before it), and the
        # service closes the connection after it.
        received, _ = until_closed(sock)
    head, _, body = received.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 401 Unauthorized\r\n")
    assert b"\r\nConnection: close" in head
    assert json.loads(body)["code"] == 401
    assert guarded.entries() == log


def test_with_the_token_100_continue_comes_before_the_body(guarded):
    with connect() as sock:
        sock.sendall(b"POST /queryStatus HTTP/1.1\r\nHost: x\r\n" + AUTHORIZATION +
                     b"Expect: 100-continue\r\nContent-Length: 2\r\n\r\n")
        assert sock.recv(100) == b"HTTP/1.1 100 Continue\r\n\r\n"
        sock.sendall(b"{}")
        assert read_reply(sock)[0] == 200


@pytest.mark.parametrize("chunked", [False, True], ids=["length", "chunked"])
def test_an_upload_sent_whole_before_reading_still_gets_its_refusal(guarded, chunked):
    # The client writes its whole body, more than the socket buffers hold, before it reads. The
    # service closes after its refusal, but reads and drops what still comes for a moment first:
    # closing on unread bytes would reset the connection, and the client would see a broken pipe
    # instead of the 401. (The moment is 2 s: 16 MiB keep well inside it on a busy machine.)
    body = b"x" * (16 << 20)
    connection = http.client.HTTPConnection("127.0.0.1", PORT, timeout=30)
    try:
        if chunked:
            pieces = (body[i:i + (1 << 20)] for i in range(0, len(body), 1 << 20))
            connection.request("POST", "/runTaskJson", body=pieces, encode_chunked=True)
        else:
            connection.request("POST", "/runTaskJson", body=body)
        reply = connection.getresponse()
        assert reply.status == 401 and json.loads(reply.read())["code"] == 401
    finally:
        connection.close()


# -- Time limits ----------------------------------------------------------------------------------

HEAD = b"GET /queryStatus HTTP/1.1\r\nHost: x\r\n" + AUTHORIZATION + b"X-Slow: " + b"." * 100
HEADS = {
    # What comes before the head on the connection, and the head, sent a byte every 0.1 s.
    "new connection, nothing sent": (b"", b""),
    "new connection, a dribbled head": (b"", HEAD),
    "kept alive, a dribbled head": (STATUS_REQUEST, HEAD),
}


@pytest.mark.parametrize("before, head", HEADS.values(), ids=HEADS.keys())
def test_a_head_not_complete_in_time_is_closed(quick, before, head):
    started = time.monotonic()
    with connect() as sock:
        if before:
            sock.sendall(before)
            assert read_reply(sock)[0] == 200
            started = time.monotonic()
        # The whole head would take 14 s: it is closed long before.
        closed = send_slowly(sock, [bytes([byte]) for byte in head], pause=0.1)
        if head:
            assert closed is not None, "the whole dribbled head was read"
        else:
            received, closed = until_closed(sock)
            assert received == b""
    # From the connection's start, or on a kept-alive one from the head's first byte; never
    # before (the service's clock starts after this test's).
    assert closed - started >= HEADER_TIMEOUT
    assert quick.request("/queryStatus").status == 200


def body_request(length):
    return (b"POST /queryStatus HTTP/1.1\r\nHost: x\r\n" + AUTHORIZATION +
            b"Content-Length: %d\r\n\r\n" % length)


BODIES = {
    # Content-Length, the pieces sent with a pause of 0.1 s after each, and what becomes of it.
    "stalls halfway": (64 << 10, [b"x" * (32 << 10)], "closed when silent"),
    "trickles at 10 KiB/s": (1 << 20, [b"x" * 1024] * 200, "closed while sending"),
    "steady at 640 KiB/s": (1 << 20, [b"x" * (64 << 10)] * 16, "answered"),
}


@pytest.mark.parametrize("length, pieces, outcome", BODIES.values(), ids=BODIES.keys())
def test_a_body_must_keep_coming(quick, length, pieces, outcome):
    # With a header time of 1 s: a body silent for 1 s is closed, and one slower than 16 KiB/s on
    # average once that second is over; one that keeps up is read however long it takes.
    started = time.monotonic()
    with connect() as sock:
        sock.sendall(body_request(length))
        closed = send_slowly(sock, pieces, pause=0.1)
        if outcome == "answered":
            assert closed is None
            assert time.monotonic() - started > HEADER_TIMEOUT
            assert read_reply(sock)[0] == 200
            return
        if outcome == "closed while sending":
            assert closed is not None, "the whole trickle was read"
        else:
            assert closed is None
            received, closed = until_closed(sock)
            assert received == b""
        assert closed - started >= HEADER_TIMEOUT


def test_an_idle_connection_is_closed_while_a_poller_is_not(quick):
    with connect() as idle, connect() as poller:
        sent = time.monotonic()
        idle.sendall(STATUS_REQUEST)
        assert read_reply(idle)[0] == 200
        # The poller asks every 0.3 s on its one connection, until the idle one has been closed
        # and a second longer; every question is answered.
        closed = None
        while closed is None or time.monotonic() < closed + 1:
            assert time.monotonic() - sent < 10, "the idle connection was never closed"
            poller.sendall(STATUS_REQUEST)
            assert read_reply(poller)[0] == 200
            if closed is not None:
                time.sleep(0.3)
            elif select.select([idle], [], [], 0.3)[0]:
                assert receive(idle) == b""
                closed = time.monotonic()
        assert closed - sent >= IDLE_TIMEOUT


def test_an_event_stream_outlives_every_time_limit(quick):
    with EventStream(headers={"Authorization": f"Bearer {TOKEN}"}) as stream:
        assert stream.status == 200
        time.sleep(IDLE_TIMEOUT + HEADER_TIMEOUT + 0.5)
        # Still open: the next task's events arrive on it.
        quick.play(line(0, "0", "done"))
        assert quick.run_task(quick.dir.parent / "task.json").status == 200
        stream.until(lambda message: message.event == "ended", timeout=10)


def test_a_handler_that_takes_long_is_never_cut(tmp_path):
    # A check whose launcher takes longer than every time limit, then ends without a report.
    slow = tmp_path / "slow"
    slow.mkdir()
    (slow / "plorn.sollet.exe").write_text(
        f"#!{real_python3()}\nimport time\ntime.sleep({IDLE_TIMEOUT + HEADER_TIMEOUT + 0.5})\n")
    (slow / "plorn.sollet.exe").chmod(0o755)
    service = start_guarded(tmp_path, "--header-timeout", str(HEADER_TIMEOUT),
                              "--idle-timeout", str(IDLE_TIMEOUT), launcher_dir=slow)
    try:
        started = time.monotonic()
        with connect() as sock:
            document = b'{"rootBlock": {"id": 0, "blockType": "SequenceBp", "children": []}}'
            sock.sendall(b"POST /api/validate HTTP/1.1\r\nHost: x\r\n" + AUTHORIZATION +
                         b"Content-Length: %d\r\n\r\n" % len(document) + document)
            status, body = read_reply(sock)
        assert time.monotonic() - started > IDLE_TIMEOUT + HEADER_TIMEOUT
        assert status == 500 and b"report" in body
    finally:
        stop_service(service)


# -- What a head may hold -------------------------------------------------------------------------

# The largest request head the service reads (my_server::kMaxHeader): a head is held whole before
# the token is checked, so this is what a stranger holds per connection.
MAX_HEAD = 32 << 10
TOO_LARGE = b"HTTP/1.1 431 Request Header Fields Too Large\r\n"


def head_of(size, token=False):
    """A request head of size bytes, complete (ending in an empty line) when token."""
    start = b"GET /queryStatus HTTP/1.1\r\nHost: x\r\n" + (AUTHORIZATION if token else b"")
    end = b"\r\n\r\n" if token else b""
    return start + b"X-Filler: " + b"a" * (size - len(start) - 10 - len(end)) + end


def peak_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        return int(next(line for line in status if line.startswith("VmHWM:")).split()[1])


# (The request line is read before the fields, so the limit holds for each: a kilobyte either side.)
@pytest.mark.parametrize("size, status", [(MAX_HEAD - 1024, 200), (MAX_HEAD + 1024, 431)])
def test_a_head_is_read_up_to_its_limit(guarded, size, status):
    with connect() as sock:
        sock.sendall(head_of(size, token=True))
        assert read_reply(sock)[0] == status


def test_unfinished_heads_of_strangers_hold_little(guarded, many_descriptors):
    """Strangers each sending most of a megabyte of a head that never ends (what a head could
    hold before its limit was cut to 32 KiB) are answered 431 at the limit and closed, and what
    they make the service hold stays near the limit each."""
    pid, count = guarded.process.pid, 200
    # Resident memory's peak is measured from here (the service's start is not counted).
    with open(f"/proc/{pid}/clear_refs", "w") as clear:
        clear.write("5")
    before = peak_kib(pid)
    strangers = []
    try:
        for _ in range(count):
            sock = connect()
            try:
                sock.sendall(head_of(1_000_000))
            except (BrokenPipeError, ConnectionResetError):
                pass  # refused and closed before the rest went out
            strangers.append(sock)
        grown = peak_kib(pid) - before
        print(f"\n{count} unfinished heads of 1,000,000 bytes: the peak grew {grown} KiB, "
              f"{grown / count:.0f} KiB a connection")
        # The head's buffer, its thread's stack and what closing it drops: not the megabyte.
        # (A sanitizer's shadow of each thread is about that much by itself.)
        if not any(os.environ.get(name) for name in ("ASAN_OPTIONS", "TSAN_OPTIONS")):
            assert grown < count * 4 * MAX_HEAD // 1024
        for sock in strangers:
            assert until_closed(sock)[0].startswith(TOO_LARGE)
    finally:
        for sock in strangers:
            sock.close()
    assert guarded.request("/queryStatus", method="GET").status == 200


# -- Many connections -----------------------------------------------------------------------------

@pytest.fixture
def many_descriptors():
    """This process may open as many descriptors as its hard limit allows."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    yield hard
    resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


def test_1500_idle_connections_leave_an_authorised_client_served(guarded, many_descriptors):
    pid = guarded.process.pid
    before = idle_thread_count(pid)
    idle = []
    try:
        for _ in range(1500):
            idle.append(connect())
        # Each has a thread of the service waiting for its head.
        wait_for(lambda: thread_count(pid) >= before + 1500, timeout=30,
                 what="1500 connection threads")
        with open(f"/proc/{pid}/status") as status:
            rss = next(line for line in status if line.startswith("VmRSS:")).split()[1]
        started = time.monotonic()
        assert guarded.request("/queryStatus", method="GET", timeout=5).status == 200
        print(f"\n1500 idle connections: {thread_count(pid)} threads, RSS {rss} KiB; an "
              f"authorised request answered in {(time.monotonic() - started) * 1000:.0f} ms")
    finally:
        for sock in idle:
            sock.close()
    wait_for(lambda: thread_count(pid) <= before, timeout=30, what="the threads to end")


def test_a_connection_over_the_cap_is_closed_at_once(tmp_path):
    service = start_guarded(tmp_path, "--max-connections", "5")
    held = []
    try:
        # The start's own probe of the port holds a place until its thread has seen it close.
        wait_for(lambda: hold_if_served(held) and len(held) == 5, what="five connections served")
        for _ in range(2):
            for _ in range(20):
                with connect() as over:
                    over.sendall(STATUS_REQUEST)
                    assert until_closed(over, timeout=5)[0] == b""
            # The five are still served.
            for sock in held:
                sock.sendall(STATUS_REQUEST)
                assert read_reply(sock)[0] == 200
            # Once some close, new ones are served again.
            for sock in held[:2]:
                sock.close()
            del held[:2]
            # (A closed connection's place is free once its thread has seen the end.)
            wait_for(lambda: hold_if_served(held) and len(held) == 5,
                     what="new connections to be served")
        # One entry for the first burst of refusals; the second, within a minute of it, none.
        entries = [entry for entry in service.entries() if entry.startswith(LIMIT_ENTRY)]
        assert entries == [f"{LIMIT_ENTRY} 5 connections open: new ones are closed unserved "
                           "until some end"]
    finally:
        for sock in held:
            sock.close()
        stop_service(service)


def test_the_cap_leaves_room_for_the_services_own_descriptors(tmp_path, many_descriptors):
    # With 256 descriptors, 64 stay the service's own: 192 connections at once.
    service = start_guarded(tmp_path, wrapper=["prlimit", "--nofile=256:256", "--"])
    held = []
    try:
        assert f"{LIMIT_ENTRY} the open-file limit, 256, leaves room for 192 connections at " \
               "once, not 4096" in service.entries()
        for _ in range(192):
            held.append(connect())
            held[-1].sendall(STATUS_REQUEST)
            assert read_reply(held[-1])[0] == 200
        with connect() as over:
            assert until_closed(over, timeout=5)[0] == b""
        held.pop().close()
        wait_for(served, what="a new connection to be served")
    finally:
        for sock in held:
            sock.close()
        stop_service(service)


# -- The flags ------------------------------------------------------------------------------------

@pytest.mark.parametrize("flags", [
    ["--header-timeout"], ["--header-timeout", "0"], ["--header-timeout", "-1"],
    ["--header-timeout", "1.5"], ["--header-timeout", "3601"], ["--header-timeout", "soon"],
    ["--idle-timeout", "0"], ["--idle-timeout", "86401"], ["--idle-timeout", ""],
    ["--max-connections", "0"], ["--max-connections", "1000001"],
    ["--max-connections", "many"], ["--max-connections", "9" * 30],
], ids=" ".join)
def test_a_bad_limit_is_named_and_nothing_starts(flags):
    done = subprocess.run([binary("dorvane"), *flags], capture_output=True, text=True, timeout=10,
                          stdin=subprocess.DEVNULL)
    assert done.returncode == 2
    assert done.stderr.count("\n") == 1 and flags[0] in done.stderr
    with pytest.raises(OSError):
        socket.create_connection(("127.0.0.1", PORT), timeout=1).close()


def test_help_names_the_limits():
    done = subprocess.run([binary("dorvane"), "--help"], capture_output=True, text=True,
                          timeout=10)
    for flag in ("--header-timeout SECONDS", "--idle-timeout SECONDS", "--max-connections N"):
        assert flag in done.stdout
