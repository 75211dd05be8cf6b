"""The controller client zel_rpc: frames on the wire, replies, no-server mode, time limits.

Runs zel_rpc in this process against the robot simulator (the `robot_sim` fixture).
"""
import json
import logging
import math
import sys

import pytest

STOP_AUDIO = {"id": "SELF_POSITION", "sound": {"stop": True}}
ACK = {"ret_code": 0}  # the simulator's answer to 3001


@pytest.fixture
def rpc(zel_rpc, robot_sim, monkeypatch):
    """zel_rpc with --rpc-server naming the simulator."""
    monkeypatch.setattr(zel_rpc.options, "rpc_server", robot_sim.host)
    return zel_rpc


def send(zel_rpc, port, code, body=None):
    return zel_rpc.ZEL_RPC_Request(port=port, rpc_code=code, body=body).get_response()


_connects = []
sys.addaudithook(lambda event, args: event == "socket.connect" and _connects.append(args[1]))


@pytest.fixture
def connect_attempts():
    """Addresses this process tries to connect to during the test."""
    _connects.clear()
    return _connects


# -- requests on the wire ------------------------------------------------------------------------

@pytest.mark.parametrize("port, code, body, header, text", [
    # no body: the bare 16-byte header
    (19204, 1100, None, "5a 02 00 00 00 00 00 00 04 4c 00 00 00 00 00 02", b""),
    (19206, 3051, STOP_AUDIO, "5a 02 00 00 00 00 00 30 0b eb 00 00 00 30 00 02",
     b'{"id": "SELF_POSITION", "sound": {"stop": true}}'),
    # non-ASCII as six-byte escapes, counted so in both length fields
    (19206, 3051, {"id": "站点é"}, "5a 02 00 00 00 00 00 1c 0b eb 00 00 00 1c 00 02",
     b'{"id": "\\u7ad9\\u70b9\\u00e9"}'),
    # escapes, surrogate pair, unescaped solidus; insertion order; null
    (19205, 2035, [{"key": "q\"b\\/\n\r\t\b\f\x01\x7f\U0001F600", "status": None}],
     "5a 02 00 00 00 00 00 46 07 f3 00 00 00 46 00 02",
     b'[{"key": "q\\"b\\\\/\\n\\r\\t\\b\\f\\u0001\\u007f\\ud83d\\ude00", "status": null}]'),
    # shortest round-trip floats, non-finite numbers, members not sorted
    (19206, 3055, {"vy": 1e16, "vx": 0.1, "dist": 2.0, "mode": 1e-05},
     "5a 02 00 00 00 00 00 34 0b ef 00 00 00 34 00 02",
     b'{"vy": 1e+16, "vx": 0.1, "dist": 2.0, "mode": 1e-05}'),
    (19206, 3056, {"angle": math.nan, "vw": [math.inf, -math.inf, 7]},
     "5a 02 00 00 00 00 00 2e 0b f0 00 00 00 2e 00 02",
     b'{"angle": NaN, "vw": [Infinity, -Infinity, 7]}'),
])
def test_request_frame(rpc, robot_sim, port, code, body, header, text):
    send(rpc, port, code, body)
    assert [(r.port, r.raw) for r in robot_sim.requests] == [(port, bytes.fromhex(header) + text)]


@pytest.mark.parametrize("body", [{1, 2}, {"at": object()}])
def test_body_without_json_form_fails(rpc, robot_sim, body):
    with pytest.raises(TypeError, match="not JSON serializable"):
        send(rpc, 19206, 3051, body)
    assert robot_sim.requests == []


def test_body_of_65535_bytes_is_sent(rpc, robot_sim):
    send(rpc, 19204, 1100, "x" * 65533)  # with its quotes: 65535 bytes
    (request,) = robot_sim.requests
    assert (request.raw[4:8], request.raw[12:14]) == (b"\x00\x00\xff\xff", b"\xff\xff")
    assert request.text == b'"' + b"x" * 65533 + b'"'


@pytest.mark.parametrize("body", [
    "x" * 65534,   # 65536 bytes with its quotes
    "é" * 10923,   # 10925 characters, 65540 bytes once escaped
])
def test_body_over_65535_bytes_is_refused_before_connecting(rpc, robot_sim, connect_attempts,
                                                            body):
    with pytest.raises(ValueError, match=f"body of {len(json.dumps(body))} bytes"):
        send(rpc, 19206, 3051, body)
    assert connect_attempts == []
    assert robot_sim.requests == []


# -- replies -------------------------------------------------------------------------------------

@pytest.mark.parametrize("faults, reply", [
    ({}, ACK),
    # stray bytes before the frame, with a lone 0x5A and one right before the real start
    ({"garbage": b"\x5a\x00junk\x02\x5a"}, ACK),
    ({"skip": 3}, ACK),          # decoded from the fourth body byte
    ({"skip": 2, "filler": b"[]"}, ACK),
    # bytes after the announced body are not read
    ({"trailing": b"\x5a\x02 more than announced"}, ACK),
    # byte-order mark and blanks around the value; UTF-8 text
    ({"text": b'\xef\xbb\xbf {"a": ["\xc3\xa9", 1.5]}\n'}, {"a": ["é", 1.5]}),
    ({"text": b'"text"'}, "text"),
    ({"text": b"null"}, None),
    ({"text": b"[true, 2]"}, [True, 2]),
])
def test_reply_is_decoded(rpc, robot_sim, faults, reply):
    robot_sim.set_faults(**faults)
    assert send(rpc, 19206, 3001) == reply
    (conn,) = robot_sim.connections
    assert conn.closed_by_client.wait(5)


@pytest.mark.parametrize("faults, error, text", [
    ({"close_after": 0}, ConnectionError,
     "controller {host}:19206 closed the connection before a reply frame"),
    ({"garbage": b"\x5a", "close_after": 1}, ConnectionError, "before a reply frame"),
    ({"close_after": 10}, ConnectionError, "after 10 of 16 reply header bytes"),
    ({"close_after": 16 + 5}, ConnectionError, "after 5 of 15 reply body bytes"),
    ({"text": b""}, json.JSONDecodeError, "Expecting value: line 1 column 1 (char 0)"),
    ({"text": b"", "skip": 2, "filler": b"{}"}, json.JSONDecodeError, "Expecting value"),
    ({"text": b"", "skip": 5, "filler": b"[1]"}, json.JSONDecodeError, "Expecting value"),
    ({"text": b'{"a": 1} {}'}, json.JSONDecodeError, "Extra data"),
    ({"text": b"\xff"}, UnicodeDecodeError, "can't decode byte 0xff"),
    ({"silent": True}, TimeoutError, "controller {host}:19206 did not answer within 0.5 s"),
    ({"stall": True}, TimeoutError,
     "controller {host}:19206 did not accept the connection within 0.5 s"),
    ({"refuse": True}, ConnectionRefusedError, "Connection refused"),
])
def test_reply_failure(rpc, robot_sim, monkeypatch, faults, error, text):
    monkeypatch.setattr(rpc, "CONNECT_TIME_LIMIT", 0.5)
    monkeypatch.setattr(rpc, "REPLY_TIME_LIMIT", 0.5)
    robot_sim.set_faults(**faults)
    with pytest.raises(error) as failure:
        send(rpc, 19206, 3001)
    assert text.format(host=robot_sim.host) in str(failure.value)
    # The client closes the connection also when it fails (while the error is still held).
    if robot_sim.connections and "close_after" not in faults:
        (conn,) = robot_sim.connections
        assert conn.closed_by_client.wait(5)


def test_each_request_has_its_own_connection(rpc, robot_sim):
    for code in (3001, 3002, 3003):
        send(rpc, 19206, code)
    assert [(r.conn, r.code) for r in robot_sim.requests] == [(1, 3001), (2, 3002), (3, 3003)]
    assert all(conn.closed_by_client.wait(5) for conn in robot_sim.connections)


def test_log_records(rpc, robot_sim, caplog):
    caplog.set_level(logging.DEBUG)
    text = b'{"k": "' + b"v" * 300 + b'"}'
    robot_sim.set_faults(skip=2, filler=b"ab", text=text)
    send(rpc, 19206, 3051, {"id": "LM1"})
    frame = bytes.fromhex("5a 02 00 00 00 00 01 3a 0b eb 00 00 00 02 00 00") + b"ab" + text
    assert [(r.levelname, r.getMessage()) for r in caplog.records if r.name == "root"] == [
        ("DEBUG", f"sollet.RPC 请求 ip_addr='{robot_sim.host}' port=19206 "
                  "header='5a 02 00 00 00 00 00 0d 0b eb 00 00 00 0d 00 02' "
                  "body='{\"id\": \"LM1\"}'"),
        # the first 200 bytes from offset 12 of the reply frame
        ("DEBUG", f"sollet.RPC 响应 resp={frame[12:212]!r}"),
    ]


# -- navigation state ----------------------------------------------------------------------------

@pytest.mark.parametrize("task_status, state", [
    ("2", "running"),
    ("2.0", "running"),
    ("3", "suspended"),
    ("5", "failed"),
    ("0", "unknown"),
    ("1", "unknown"),
    ("4", "unknown"),
    ("6", "unknown"),
    ('"2"', "unknown"),
    ("null", "unknown"),
])
def test_navigation_status(rpc, robot_sim, task_status, state):
    robot_sim.set_faults(text=b'{"navigation": {"taskStatus": %s}}' % task_status.encode())
    assert rpc.robot_navigation_status() == state
    assert [(r.port, r.raw) for r in robot_sim.requests] == [
        (19204, bytes.fromhex("5a 02 00 00 00 00 00 00 04 4c 00 00 00 00 00 02"))]


@pytest.mark.parametrize("text, error, message", [
    (b'{"ret_code": 0}', KeyError, "'navigation'"),
    (b'{"navigation": {}}', KeyError, "'taskStatus'"),
    (b'[2]', TypeError, "list indices"),
    (b'{"navigation": 2}', TypeError, "not subscriptable"),
])
def test_navigation_status_of_a_reply_without_it(rpc, robot_sim, text, error, message):
    robot_sim.set_faults(text=text)
    with pytest.raises(error) as failure:
        rpc.robot_navigation_status()
    assert message in str(failure.value)


# -- no-server mode ------------------------------------------------------------------------------

@pytest.fixture
def no_server(zel_rpc, monkeypatch, caplog):
    """zel_rpc with an empty --rpc-server."""
    monkeypatch.setattr(zel_rpc.options, "rpc_server", "")
    caplog.set_level(logging.DEBUG)
    return zel_rpc


def test_no_server_answers_empty_objects(no_server, caplog, connect_attempts):
    # No length limit either: nothing is sent.
    for port, code, body in [(19204, 1100, None), (19206, 3051, "x" * 70000)]:
        assert send(no_server, port, code, body) == {}
    assert connect_attempts == []
    records = [(r.levelname, r.getMessage()) for r in caplog.records]
    assert [level for level, _ in records] == ["DEBUG", "INFO"] * 2
    assert [message.startswith("sollet.RPC 请求 ip_addr='' ") for _, message in records[::2]] \
        == [True] * 2
    assert [message for _, message in records[1::2]] == ["sollet.RPC no server"] * 2


def test_no_server_navigation_status_is_random_and_never_failed(no_server, caplog,
                                                                connect_attempts):
    states = [no_server.robot_navigation_status() for _ in range(300)]
    assert set(states) == {"running", "suspended", "unknown"}
    assert connect_attempts == []
    assert [r.getMessage() for r in caplog.records if r.levelname == "INFO"][:2] == [
        "sollet.RPC no server", "sollet.robot_is_executing_cmd mock"]
