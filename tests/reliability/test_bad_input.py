"""Bad input: malformed HTTP, slow and stuck clients, bodies that are not JSON or not UTF-8, deep
nesting, huge arrays, odd ids and names, and command lines that are not JSON. Each gets a clear
answer, and the service keeps serving everyone else."""
import json
import socket
import subprocess
import threading
import time

import pytest

import service_harness as harness
import watch
from clients import exchange, status_line
from service_harness import PORT
from taskdoc import block, print_block, task
from testlib import binary

SUCCESS = b'{"status":"success"}\n'
IDLE_STATUS = b'{"taskInfo":{"blockNavigation":"0","status":1}}\n'
ENDED = "the task process ended without a final status: "


def error_body(message):
    return b'{"code":400,"message":"%s","status":"error"}\n' % message.encode()


def bad_request(what):
    return b"HTTP/1.1 400 Bad Request", b"bad request: " + what + b"\n"


QUERY = b"GET /queryStatus HTTP/1.1\r\nHost: x\r\n"


@pytest.mark.parametrize("raw, line, body", [
    (b"\x00\xff\xfe\x16\x03\x01 garbage\r\n\r\n", *bad_request(b"bad method")),
    (bytes.fromhex("16030100a5010000a10303") + bytes(40), *bad_request(b"bad method")),  # TLS
    (b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", *bad_request(b"bad version")),
    (b"GET /queryStatus\r\n\r\n", *bad_request(b"bad target")),
    (b"GET /queryStatus HTTP/1.1 extra\r\n\r\n", *bad_request(b"bad version")),
    (b"GET /queryStatus HTTP/1.1\nHost: x\n\n", *bad_request(b"bad version")),
    (b"GET /query\x00Status HTTP/1.1\r\n\r\n", *bad_request(b"bad target")),
    (QUERY + b"No colon\r\n\r\n", *bad_request(b"bad field")),
    (QUERY + b"Space : before colon\r\n\r\n", *bad_request(b"bad field")),
    (QUERY + b"X: a\x01b\r\n\r\n", *bad_request(b"bad value")),
    (QUERY + b"Content-Length: -1\r\n\r\n", *bad_request(b"bad Content-Length")),
    (QUERY + b"Content-Length: 1\r\nContent-Length: 2\r\n\r\nab",
     *bad_request(b"bad Content-Length")),
    (QUERY + b"Content-Length: 99999999999999999999999\r\n\r\n",
     *bad_request(b"bad Content-Length")),
    (QUERY + b"Transfer-Encoding: chunked\r\n\r\nzz\r\n", *bad_request(b"bad chunk")),
    (QUERY + b"Transfer-Encoding: chunked\r\n\r\nFFFFFFFFFFFFFFFFFF\r\n",
     *bad_request(b"bad chunk")),
    # A chunk bigger than the 64 MiB a body may hold.
    (QUERY + b"Transfer-Encoding: chunked\r\n\r\n4000001\r\n",
     b"HTTP/1.1 413 Payload Too Large", b"request body too large\n"),
    (QUERY + b"X: " + b"a" * (2 << 20) + b"\r\n\r\n",
     b"HTTP/1.1 431 Request Header Fields Too Large", b"request header fields too large\n"),
    (b"GET /" + b"a" * (2 << 20) + b" HTTP/1.1\r\n\r\n",
     b"HTTP/1.1 431 Request Header Fields Too Large", b"request header fields too large\n"),
    # Within the limits: many fields, bytes that are no UTF-8, a folded line.
    (QUERY + b"".join(b"X-%d: v\r\n" % i for i in range(3000)) + b"\r\n",
     b"HTTP/1.1 200 OK", IDLE_STATUS),
    # Many fields are held as one head, whose limit they reach.
    (QUERY + b"".join(b"X-%d: v\r\n" % i for i in range(5000)) + b"\r\n",
     b"HTTP/1.1 431 Request Header Fields Too Large", b"request header fields too large\n"),
    (QUERY + b"X: \xff\xfe\r\nY: a\r\n b\r\n\r\n", b"HTTP/1.1 200 OK", IDLE_STATUS),
    # A client that goes away, before a request or inside one, gets nothing; one that is done
    # after its request gets its one reply.
    (b"", b"", b""),
    (QUERY + b"Ho", b"", b""),
    (QUERY + b"\r\n", b"HTTP/1.1 200 OK", IDLE_STATUS),
], ids=["binary", "TLS hello", "HTTP/2 preface", "no version", "extra word", "bare line feeds",
        "NUL in target", "field without colon", "blank before colon", "control byte in value",
        "negative length", "two lengths", "length overflow", "bad chunk size",
        "chunk size overflow", "chunk over the body limit", "2 MiB field", "2 MiB target",
        "3000 fields", "5000 fields", "no UTF-8 and folding", "nothing", "cut short", "one request"])
def test_malformed_http(system, raw, line, body):
    reply = exchange(raw)
    assert status_line(reply) == line
    assert reply.endswith(b"\r\n\r\n" + body) if body else reply == b""
    assert reply.count(b"HTTP/1.1 ") == (1 if line else 0)
    assert system.request("/queryStatus").body == IDLE_STATUS


def dribble(data, per_byte, connection):
    for i in range(len(data)):
        connection.sendall(data[i:i + 1])
        time.sleep(per_byte)


def test_slow_and_stuck_clients_never_hold_up_others(system, write_task, final_status):
    """While clients send one byte a second, stop halfway through their request, never read
    their replies or keep a task request unfinished, others are served at once and a task runs."""
    pid = system.process.pid
    idle_threads = watch.idle_threads(pid)
    stuck = [socket.create_connection(("127.0.0.1", PORT)) for _ in range(4)]
    stuck[0].sendall(b"POST /queryStatus HTTP/1.1\r\nHo")
    stuck[1].sendall(b"POST /runTask HTTP/1.1\r\nContent-Length: 100\r\n\r\n{\"filename\"")
    stuck[2].sendall(b"POST /runTaskJson HTTP/1.1\r\nContent-Length: 1000000\r\n\r\n" + b"[" * 1000)
    # Requests pipelined without ever reading a reply, until neither side takes any more.
    stuck[3].setblocking(False)
    pipelined = 0
    try:
        while True:
            pipelined += stuck[3].send(b"GET /queryStatus HTTP/1.1\r\n\r\n" * 1000)
    except BlockingIOError:
        pass
    slow = socket.create_connection(("127.0.0.1", PORT), timeout=30)
    request = b"GET /queryStatus HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
    dribbler = threading.Thread(target=dribble, args=(request[:3], 1.0, slow))
    dribbler.start()
    try:
        slowest = 0.0
        while dribbler.is_alive():
            started = time.monotonic()
            assert system.request("/queryStatus").body == IDLE_STATUS
            slowest = max(slowest, time.monotonic() - started)
            time.sleep(0.05)
        assert slowest < 1.0
        through = write_task(task(print_block(1, "through"), root_id=0))
        assert system.run_task(through).body == SUCCESS
        assert final_status(system) == {"blockNavigation": "0", "status": 0, "log": "through"}
        slow.sendall(request[3:])
        reply = b""
        while chunk := slow.recv(65536):
            reply += chunk
        assert reply.startswith(b"HTTP/1.1 200 OK\r\n")
        print(f"\nslow and stuck clients: others answered within {slowest * 1000:.0f} ms, "
              f"{pipelined} pipelined bytes unread, {watch.threads(pid)} threads")
    finally:
        dribbler.join()
        for connection in stuck + [slow]:
            connection.close()
    harness.wait_for(lambda: watch.threads(pid) == idle_threads, what="their threads to end")


BODIES = {
    "not JSON": b"{not json",
    "no UTF-8": b"\xff\xfe\x00{}",
    "no UTF-8 in a string": b'{"filename": "\xff.json", "args": {"k": "\xc3"}}',
    "empty": b"",
    "nested 20000 deep": b'{"filename": "x", "args": {"a": ' + b"[" * 20000 + b"]" * 20000 + b"}}",
}

# How the request dump shows the bodies that are not text as they are.
SHOWN_IN_DUMP = {
    BODIES["no UTF-8"]: b"\\xff\\xfe\\x00{}",
    BODIES["no UTF-8 in a string"]: b'{"filename": "\\xff.json", "args": {"k": "\\xc3"}}',
}


@pytest.mark.parametrize("body", BODIES.values(), ids=BODIES.keys())
def test_bad_body_on_every_route_that_starts_no_task(system, body):
    expected = {
        "/queryStatus": (200, IDLE_STATUS),
        "/queryTaskStatus": (200, IDLE_STATUS),
        "/pause": (200, b""),
        "/continue": (200, b""),
        "/cancelTask-async": (400, error_body("No running task")),
        # A stray byte inside a string reads as U+FFFD: that file does not exist.
        "/runTask": (400, error_body("File does not exist" if b'"\xff.json"' in body
                                     else "Invalid input")),
    }
    spawned = []  # the service's children, looked at after every request
    for path, (status, reply_body) in expected.items():
        reply = system.request(path, body)
        assert (path, reply.status, reply.body) == (path, status, reply_body)
        spawned += watch.children(system.process.pid)
    # No task started: no launcher was seen, and the status still names none (a start makes its
    # file the task's name at once, whatever the task does next).
    assert spawned == []
    assert system.request("/queryStatus").body == IDLE_STATUS
    # Every route that may change something logged the request, body and all, its control
    # characters and stray bytes made visible.
    shown = SHOWN_IN_DUMP.get(body, body)
    dumps = [entry for entry in system.log_path.read_bytes().split(b"----=>--=>--=>----")[1:]]
    assert len(dumps) == 4 and all(shown in dump for dump in dumps)


@pytest.mark.parametrize("body, error", [
    (BODIES["not JSON"], "json.decoder.JSONDecodeError: Expecting property name enclosed in "
                         "double quotes: line 1 column 2 (char 1)"),
    (BODIES["no UTF-8"], "UnicodeDecodeError: 'utf-8' codec can't decode byte 0xff in position "
                         "0: invalid start byte"),
    (BODIES["empty"], "json.decoder.JSONDecodeError: Expecting value: line 1 column 1 (char 0)"),
    (BODIES["nested 20000 deep"], "ValueError: task file or run configuration nested too "
                                  "deeply to load"),
], ids=["not JSON", "no UTF-8", "empty", "nested 20000 deep"])
def test_bad_document_is_stored_run_and_refused_by_the_interpreter(system, final_status, body,
                                                                    error):
    assert system.request("/runTaskJson", body).body == SUCCESS
    assert final_status(system) == {"blockNavigation": "0", "status": 4,
                                    "log": ENDED + "exit status 0; last error output: " + error}


def test_run_request_nested_deeper_than_the_service_reads(system, tmp_path):
    # 50000 levels of args used to overflow the stack of the service's JSON writer; the service
    # reads up to 1000 levels, the args object and the top object included.
    empty = tmp_path / "empty.json"
    empty.write_text("")
    for levels, reply in [(50000, (400, error_body("Invalid input"))),
                          (999, (400, error_body("Invalid input"))), (998, (200, SUCCESS))]:
        args = b"[" * levels + b"]" * levels
        body = b'{"filename": "%s", "args": {"a": %s}}' % (str(empty).encode(), args)
        got = system.request("/runTask", body)
        assert (got.status, got.body) == reply
    assert system.status()["taskName"] == str(empty)


def test_huge_arrays(system, write_task, final_status):
    # A run configuration longer than one argument may be (128 KiB): the launcher cannot start.
    args = json.dumps({"filename": str(write_task(task(root_id=0))),
                       "args": {"a": list(range(40000))}})
    reply = system.request("/runTask", args)
    assert (reply.status, reply.body) == (500, b'{"code":500,"message":"start plorn.sollet.exe: '
                                               b'Argument list too long","status":"error"}\n')
    # A task whose Print shows a million numbers: the log is cut to fit the status line.
    numbers = list(range(1000000))
    # (An 8 MB document: the service stores it in its history before it answers, which takes a
    # good part of 10 s under ThreadSanitizer on a busy machine.)
    reply = system.request("/runTaskJson", json.dumps(task(print_block(1, numbers), root_id=0)),
                           timeout=60)
    assert reply.body == SUCCESS
    final = final_status(system, timeout=60)
    assert (final["blockNavigation"], final["status"]) == ("0", 0)
    assert final["log"].startswith(str(numbers)[:1000]) and final["log"].endswith("...")
    assert len(json.dumps(final)) < 65535


ODD_IDS = {
    "empty": ("", ""),
    "dotted": ("a.b", "a.b"),
    "markup and beyond ASCII": ("<&>\u2028é😀\x01", "<&>\u2028é😀\x01"),
    "fraction": (1.5, "1.5"),
    "huge number": (1e300, "1e+300"),
    "big integer": (10 ** 30, str(10 ** 30)),
    "true": (True, "True"),
    "null": (None, "None"),
    "array": ([1, {"a": None}], "[1, {'a': None}]"),
}


@pytest.mark.parametrize("root_id, shown", ODD_IDS.values(), ids=ODD_IDS.keys())
def test_odd_block_id(system, final_status, write_task, root_id, shown):
    assert system.run_task(write_task(task(print_block(1, "x"), root_id=root_id))).body == SUCCESS
    assert final_status(system) == {"blockNavigation": shown, "status": 0, "log": "x"}


def test_block_id_too_long_for_a_status_line(system, final_status, write_task):
    # Cut to half a status line, rather than the line being dropped and the task's end lost.
    doc = task(print_block(1, "x"), root_id="i" * 70000)
    assert system.run_task(write_task(doc)).body == SUCCESS
    assert final_status(system) == {"blockNavigation": "i" * (65535 // 2 - 3) + "...",
                                    "status": 0, "log": "x"}


@pytest.mark.parametrize("name, final", [
    ("", {"status": 0, "log": "x"}),
    ("a b.c", {"status": 0, "log": "x"}),
    ("名前", {"status": 0, "log": "x"}),
    # Names that cannot be a record's attribute: a load failure.
    (5, {"status": 4, "log": ENDED + "exit status 0; last error output: TypeError: attribute name "
                                     "must be string, not 'int'"}),
    ("__class__", {"status": 4, "log": ENDED + "exit status 0; last error output: TypeError: "
                                               "__class__ must be set to a class, not "
                                               "'types.SimpleNamespace' object"}),
], ids=["empty", "blanks and dots", "beyond ASCII", "number", "__class__"])
def test_odd_block_name(system, final_status, write_task, name, final):
    doc = task(block(1, "PrintBp", name, message="x"), root_id=0)
    assert system.run_task(write_task(doc)).body == SUCCESS
    assert final_status(system) == {"blockNavigation": "0", **final}


NOT_JSON = "Expecting value: line 1 column 1 (char 0)"


@pytest.mark.parametrize("line, error", [
    (b"not json\n", NOT_JSON),
    (b"\n", NOT_JSON),
    (b"[1]\n", "'list' object has no attribute 'get'"),
    (b"\xff\xfe\n", NOT_JSON),
    (b"5\n", "'int' object has no attribute 'get'"),
], ids=["not JSON", "empty", "array", "no UTF-8", "number"])
def test_command_line_that_is_not_a_json_object(tmp_path, write_task, line, error):
    """The service writes only its three command lines; anyone else writing to a task's stdin
    gets the task aborted with the parser's or the lookup's error."""
    delay = task(block(1, "DelayBp", timeMillis=3000), root_id=0)
    run = subprocess.run(
        [binary("plorn.sollet.exe"), "--rpc-server=", f"--task={write_task(delay)}",
         f"--script-dir={tmp_path}/scripts", "--rc="], input=line, capture_output=True,
        timeout=30, env={"PATH": f"{binary('plorn.sollet.exe').parent}:/usr/bin:/bin"})
    reports = [json.loads(report) for report in run.stdout.decode().splitlines()]
    # The line is waiting from the start: the command check before the top block takes it, and
    # the task ends there, saying why, before the Delay has begun.
    assert reports == [{"blockNavigation": "0", "status": 4, "log": error}]
