"""The fleet bridge against a real mosquitto: events, state, online, commands, outages."""
import json
import os
import re
import shutil
import signal
import subprocess

import pytest

from fleet_broker import ROBOT, Broker, Watcher, free_port, fresh_subscriber
from service_harness import ended_record, line, start_service, stop_service, wait_for
from testlib import ROOT, binary

ANOTHER_TASK = {"code": 409, "message": "Another task is running", "status": "error"}


def seqs_of(events):
    return [e["seq"] for e in events]


def assert_every_seq(events, first, last):
    """Every seq from first to last arrived, in order, repeats only of a seq just sent again."""
    seen = seqs_of(events)
    assert sorted(set(seen)) == list(range(first, last + 1)), seen
    distinct = list(dict.fromkeys(seen))
    assert distinct == sorted(distinct), seen


def test_events_arrive_in_order_as_the_history_keeps_them(service, watcher, task_file):
    service.start(task_file, line(1, "0"), line(1, "0.1", "hi"), line(0, "0", "done"))
    events = watcher.until_event(lambda e: e["kind"] == "ended")
    task_id = events[0]["taskId"]
    ended_record(service, task_id)
    kept = service.request(f"/api/tasks/{task_id}/events", method="GET").json()["events"]
    assert events == kept
    assert [e["kind"] for e in events] == ["started", "status", "status", "status", "ended"]
    assert seqs_of(events) == list(range(events[0]["seq"], events[0]["seq"] + 5))
    assert {"blockNavigation": "0.1", "log": "hi", "status": 1}.items() <= events[2].items()


# What GET /api/tasks/current adds to a task's record: its live status.
LIVE_MEMBERS = ("supervised", "status", "blockNavigation", "blockPath", "log", "statusChangedAt")


def record_of(current):
    """The record part of GET /api/tasks/current's answer, as the bridge's state carries it."""
    return {**{k: v for k, v in current.items() if k not in LIVE_MEMBERS}, "status": None}


def test_state_and_online_are_retained(service, watcher, broker, task_file):
    service.start(task_file, line(1, "0"), ["wait", "go"], line(0, "0"))
    watcher.until_event(lambda e: e["kind"] == "status")

    def running_state():
        topic, payload, retained = fresh_subscriber(broker.port, ROBOT, "state")
        state = json.loads(payload)
        return retained and state["task"] and state["status"] == 1 and state
    state = wait_for(running_state, what="a retained running state")
    current = service.request("/api/tasks/current", method="GET").json()
    assert state["task"] == record_of(current)
    assert fresh_subscriber(broker.port, ROBOT, "online")[1:] == (b"true", True)

    service.release("go")
    wait_for(lambda: json.loads(fresh_subscriber(broker.port, ROBOT, "state")[1]) ==
             {"robot": None, "status": None, "task": None}, what="the state of no task")


def test_the_last_will_says_offline_when_the_service_is_killed(service, watcher, broker):
    service.process.send_signal(signal.SIGKILL)
    service.process.wait()
    # The broker notices the lost connection within 1.5 keep-alive periods.
    watcher.wait_retained("online", b"false", timeout=30)
    assert fresh_subscriber(broker.port, ROBOT, "online")[1:] == (b"false", True)


def test_commands_follow_the_rules_of_the_http_routes(service, watcher, task_file, tmp_path):
    run = {"requestId": "run-1", "command": "run", "filename": str(task_file),
           "validate": False}
    service.play(line(1, "0"), ["read", 3], line(3, "0"))
    reply = watcher.command(run, "run-1")
    assert reply["status"] == 201
    task_id = reply["body"]["id"]
    assert reply["body"]["taskName"] == str(task_file)
    started = service.wait_run()

    # A second run is refused as POST /api/tasks refuses it, body and all.
    again = watcher.command({**run, "requestId": "run-2"}, "run-2")
    http = service.request("/api/tasks",
                           json.dumps({"filename": str(task_file), "validate": False}))
    assert (again["status"], again["body"]) == (http.status, http.json()) == (409, ANOTHER_TASK)

    for name in ("pause", "continue", "cancel"):
        reply = watcher.command({"requestId": name, "command": name}, name)
        assert reply["status"] == 200
    service.wait_stdin(started, b'{"Command": "Stop"}\n{"Command": "Continue"}\n'
                                b'{"Command": "Cancel"}\n')
    events = watcher.until_event(lambda e: e["kind"] == "ended")
    asked = [(e["kind"], e["client"]) for e in events if e["kind"] in ("pause", "continue",
                                                                      "cancel")]
    assert asked == [("pause", "mqtt"), ("continue", "mqtt"), ("cancel", "mqtt")]
    assert ended_record(service, task_id)["status"] == 3

    # A task command goes to the task it names, or to the one running as it is asked; never to
    # another that started since.
    record = service.request(f"/api/tasks/{task_id}", method="GET").json()
    for command, status, body in [
        ({"command": "cancel"}, 404, {"code": 404, "message": "no task is running",
                                      "status": "error"}),
        ({"command": "pause", "taskId": task_id}, 409,
         {"code": 409, "message": f"task {task_id} has ended", "status": "error",
          "task": record}),
        ({"command": "cancel", "taskId": task_id + 100}, 404,
         {"code": 404, "message": f"no task {task_id + 100}", "status": "error"}),
        ({"command": "continue", "taskId": "1"}, 400,
         {"code": 400, "message": "taskId: not a whole number", "status": "error"}),
        ({"command": "continue", "taskId": -1}, 400,
         {"code": 400, "message": "taskId: not a whole number", "status": "error"}),
    ]:
        reply = watcher.command({"requestId": f"c-{command}", **command}, f"c-{command}")
        assert (reply["status"], reply["body"]) == (status, body), command


LEVELS = 200_000  # far deeper than the service reads JSON (1,000 levels)
MAX_COMMAND = 64 << 20  # the largest HTTP request body, the largest command too


def deep_request_id():
    return b'{"requestId": ' + b"[" * LEVELS + b"]" * LEVELS + b', "command": "pause"}'


def deep_document():
    return (b'{"command": "run", "document": ' + b'{"a": ' * LEVELS + b"1" + b"}" * LEVELS +
            b', "requestId": "deep-doc"}')


def oversize():
    return b'{"requestId": "big", "command": "pause", "pad": "' + b"x" * MAX_COMMAND + b'"}'


TOO_DEEP = "command: nested deeper than 1000 levels"
TOO_LARGE = f"command: larger than {MAX_COMMAND} bytes"
COMMANDS = "(run, pause, continue or cancel)"
# A command name that would forge a log entry of its own, and make a long one.
FORGED = "fly\n2027/01/05 00:00:00 dorvane [stopped]" + "x" * 10_000


def refusals_logged(service):
    return [e for e in service.entries() if e.startswith("dorvane [mqtt] command")]


def named(name):
    return json.dumps({"requestId": "n", "command": name}).encode()


# What is published, the reply's requestId, status and message, and the end of the one log line
# of a refusal the bridge makes itself (None: the route's answer, which the bridge does not log).
@pytest.mark.parametrize("payload, request_id, status, message, logged", [
    (b"not json", None, 400, "command: not JSON", "without requestId refused: not JSON"),
    (b"\xff\xfe{", None, 400, "command: not JSON", "without requestId refused: not JSON"),
    (b"[1, 2]", None, 400, "command: not a JSON object",
     "without requestId refused: not a JSON object"),
    (b'{"command": "pause"}', None, 400, "command: no requestId",
     "without requestId refused: no requestId"),
    (b'{"requestId": 7, "command": "pause"}', 7, 400, "requestId: not a string",
     "7 refused: requestId: not a string"),
    (b'{"requestId": "a"}', "a", 400, "command: no command", '"a" refused: no command'),
    (named("fly"), "n", 400, f"command: unknown: fly {COMMANDS}",
     f'"n" refused: unknown: "fly" {COMMANDS}'),
    pytest.param(named(FORGED), "n", 400, f"command: unknown: {FORGED} {COMMANDS}",
                 f'"n" refused: unknown: {json.dumps(FORGED[:64])}... {COMMANDS}',
                 id="forged name"),
    (b'{"requestId": "c", "command": "pause", "token": 5}', "c", 400, "token: not a string",
     '"c" refused: token: not a string'),
    (b'{"requestId": "t", "command": "pause", "taskId": -1}', "t", 400,
     "taskId: not a whole number", '"t" refused: taskId: not a whole number'),
    (b'{"requestId": "d", "command": "run"}', "d",
     400, "invalid task submission: give one of document, filename or library", None),
    (b'{"requestId": "e", "command": "run", "filename": "/nowhere/task.json"}', "e",
     400, "File does not exist", None),
    pytest.param(deep_request_id, None, 400, TOO_DEEP,
                 "without requestId refused: nested deeper than 1000 levels", id="deep requestId"),
    pytest.param(deep_document, "deep-doc", 400, TOO_DEEP,
                 '"deep-doc" refused: nested deeper than 1000 levels', id="deep document"),
    pytest.param(oversize, None, 413, TOO_LARGE,
                 f"without requestId refused: larger than {MAX_COMMAND} bytes", id="oversize"),
])
def test_bad_commands_get_error_replies_and_leave_the_service_as_it_was(
        service, watcher, task_file, payload, request_id, status, message, logged):
    watcher.send(payload() if callable(payload) else payload)
    reply = wait_for(lambda: [json.loads(p) for _, p, _ in watcher.on("replies")],
                     timeout=30, what="an error reply")[0]
    assert reply == {"body": {"code": status, "message": message, "status": "error"},
                     "requestId": request_id, "status": status}
    assert service.status() == {"taskInfo": {"blockNavigation": "0", "status": 1}}  # as at start
    assert service.runs() == []
    expected = [] if logged is None else [f"dorvane [mqtt] command {logged}"]
    assert refusals_logged(service) == expected
    service.start(task_file, line(0, "0"))
    assert watcher.until_event(lambda e: e["kind"] == "ended")


RETAINED = "retained commands are not carried out; publish commands without retain"


@pytest.mark.parametrize("published", ["before the service connects", "while it is connected"])
def test_a_retained_command_is_not_carried_out_when_the_broker_hands_it_on(
        bridged, watcher, task_file, published):
    run = {"requestId": "kept", "command": "run", "filename": str(task_file), "validate": False}
    refused = {"body": {"code": 400, "message": RETAINED, "status": "error"},
               "requestId": "kept", "status": 400}
    if published == "before the service connects":
        wait_for(watcher.client.is_connected, what="the watcher to connect")
        watcher.send(run, retain=True).wait_for_publish()
        service = bridged()
        assert watcher.reply("kept") == refused
    else:
        service = bridged()
        watcher.wait_retained("online", b"true")
        service.play(line(0, "0"))
        # The broker passes a message on to those subscribed already with the retain flag clear,
        # as it does any other: this one is a live command and is carried out.
        watcher.send(run, retain=True)
        assert watcher.reply("kept")["status"] == 201
        service.wait_run()
    # A new subscription gets the kept copy: after a restart the service refuses it.
    stop_service(service)
    service = bridged()
    assert watcher.wait_replies("kept", 2)[1] == refused
    assert len(service.runs()) == (published == "while it is connected")
    assert [RETAINED in e for e in refusals_logged(service)] == [True]


def test_a_repeated_request_id_gets_the_first_reply_and_is_not_carried_out_again(
        service, watcher, task_file):
    run = {"requestId": "once", "command": "run", "filename": str(task_file), "validate": False}
    service.play(line(1, "0"), ["wait", "go"], line(0, "0"))
    watcher.send(run)
    watcher.send(run)  # as a QoS 1 redelivery or a client's retry would
    first, second = watcher.wait_replies("once", 2)
    assert first["status"] == 201 and second == first
    service.release("go")
    ended_record(service, first["body"]["id"])
    # Not even once the robot is free again.
    watcher.send(run)
    assert watcher.wait_replies("once", 3)[2] == first
    assert len(service.runs()) == 1
    logged = refusals_logged(service)
    assert len(logged) == 2 and all('"once"' in e and "first reply" in e for e in logged)


TOKEN = "fleet-token-0123456789"
NO_TOKEN = "this service needs a token: Authorization: Bearer <token>"


@pytest.mark.parametrize("token, status, message", [
    (None, 401, NO_TOKEN),
    ("not-the-token", 401, "wrong token"),
    (TOKEN, 404, "no task is running"),  # let through: the route's own answer
])
def test_with_a_token_file_a_command_needs_the_token(bridged, watcher, tmp_path, token, status,
                                                     message):
    token_file = tmp_path / "token"
    token_file.write_text(TOKEN + "\n")
    token_file.chmod(0o600)
    service = bridged("--token-file", str(token_file), token=TOKEN)
    watcher.wait_retained("online", b"true")
    command = {"requestId": "t", "command": "cancel"}
    if token is not None:
        command["token"] = token
    reply = watcher.command(command, "t")
    assert (reply["status"], reply["body"]["message"]) == (status, message)
    if token is not None:  # the same request over HTTP gets the same answer
        http = service.request("/api/tasks/current", method="GET",
                               headers={"Authorization": f"Bearer {token}"})
        assert (http.status, http.json()["message"]) == (status, message)
    if status == 401:
        # A refused command leaves its requestId free: one who may not command cannot take ids.
        watcher.send({**command, "token": TOKEN})
        assert watcher.wait_replies("t", 2)[1]["body"]["message"] == "no task is running"


def test_a_broker_outage_mid_task_loses_no_event(service, watcher, broker, task_file):
    service.start(task_file, *[line(1, str(i)) for i in range(5)], ["wait", "go"],
                  *[line(1, str(i)) for i in range(5, 40)], ["wait", "end"], line(0, "0"))
    seen = watcher.until_event(lambda e: e.get("blockNavigation") == "4")
    first, task_id = seen[0]["seq"], seen[0]["taskId"]
    broker.kill()
    service.release("go")  # these events happen while the broker is away

    def last_of_outage(events):
        return any(e.get("blockNavigation") == "39" for e in events)
    wait_for(lambda: last_of_outage(
        service.request(f"/api/tasks/{task_id}/events", method="GET").json()["events"]),
        timeout=30, what="the history to keep the events of the outage")
    assert not last_of_outage(watcher.events())
    broker.start()
    service.release("end")
    events = watcher.until_event(lambda e: e["kind"] == "ended", timeout=60)
    ended = [e for e in events if e["kind"] == "ended"][0]
    assert_every_seq(events, first, ended["seq"])
    wait_for(lambda: watcher.on("online")[-1][1] == b"true", what="online again")


def test_a_restart_while_the_broker_is_down_resumes_from_the_acknowledged_seq(
        bridged, broker, tmp_path, task_file):
    acked_file = tmp_path / "state" / "mqtt-acked-seq"
    with Watcher(broker.port, ROBOT) as watcher:
        service = bridged()
        service.start(task_file, line(1, "0"), line(0, "0"))
        last = watcher.until_event(lambda e: e["kind"] == "ended")[-1]["seq"]
        wait_for(lambda: acked_file.exists() and int(acked_file.read_text()) == last,
                 what="the acknowledged seq on disk")
    broker.kill()
    stop_service(service)

    service = bridged()
    service.start(task_file, line(1, "0"), line(1, "1"), line(0, "0"))
    task_id = service.request("/api/tasks?limit=1", method="GET").json()["tasks"][0]["id"]
    ended_record(service, task_id)
    acked = int(acked_file.read_text())
    broker.start()
    with Watcher(broker.port, ROBOT) as watcher:
        events = watcher.until_event(lambda e: e["kind"] == "ended" and e["taskId"] == task_id,
                                     timeout=60)
    # A service killed goes on above the seqs it had reserved: none seen before comes again.
    assert events[0]["seq"] > acked and events[0]["kind"] == "started"
    assert_every_seq(events, events[0]["seq"], events[-1]["seq"])
    assert {e["taskId"] for e in events if e["kind"] == "started"} == {task_id}


class SeqsWentBack(AssertionError):
    """The new events' seqs are not above those the fleet saw before the restart."""


def _kept(state):
    """Nothing: the state directory as the service left it."""


def _history_deleted(state):
    for name in ("history.sqlite3", "history.sqlite3-wal", "history.sqlite3-shm"):
        (state / name).unlink(missing_ok=True)


def _state_emptied_but_acked_kept(state):
    acked = (state / "mqtt-acked-seq").read_bytes()
    shutil.rmtree(state)
    state.mkdir(mode=0o700)
    (state / "mqtt-acked-seq").write_bytes(acked)


def _acked_corrupt(state):
    (state / "mqtt-acked-seq").write_bytes(b"\x00garbage")


# fault while the service is stopped, whether every event kept before is published again,
# whether the new seqs continue above the old ones, the log line of the restart ("": none about
# the acknowledged seq; None: not looked at, as it depends on where the history's seqs resume)
RESUME_FAULTS = [
    pytest.param(_kept, False, True, "", id="nothing lost"),
    pytest.param(_history_deleted, False, True, "", id="history deleted"),
    pytest.param(_state_emptied_but_acked_kept, False, False,
                 "dorvane [mqtt] the acknowledged seq {acked} is above the history's last seq ",
                 id="state emptied, acked seq put back"),
    pytest.param(_acked_corrupt, True, True,
                 "dorvane [mqtt] {acked_file}: not a seq: publishing every event the history keeps",
                 id="acked seq corrupt"),
]


@pytest.mark.parametrize("fault, republished, above, logged", RESUME_FAULTS)
def test_after_a_restart_no_new_event_is_withheld(bridged, watcher, tmp_path, task_file, fault,
                                                   republished, above, logged):
    state = tmp_path / "state"
    acked_file = state / "mqtt-acked-seq"
    service = bridged()
    service.start(task_file, *[line(1, str(i)) for i in range(4)], line(0, "0"))
    before = watcher.until_event(lambda e: e["kind"] == "ended")
    acked = before[-1]["seq"]
    wait_for(lambda: acked_file.exists() and acked_file.read_text() == f"{acked}\n",
             what="the acknowledged seq on disk")
    stop_service(service)
    fault(state)

    seen = len(watcher.events())
    service = bridged()
    service.start(task_file, line(1, "0"), line(1, "1"), line(0, "0"))
    task_id = service.request("/api/tasks?limit=1", method="GET").json()["tasks"][0]["id"]
    kept = ended_record(service, task_id) and service.request(
        f"/api/tasks/{task_id}/events", method="GET").json()["events"]
    assert [e["kind"] for e in kept] == ["started", "status", "status", "status", "ended"]
    # Every event of the new task reaches the fleet, as the history keeps it.
    arrived = wait_for(lambda: kept[-1] in watcher.events()[seen:] and watcher.events()[seen:],
                       timeout=30, what=f"the events of task {task_id}, got "
                                        f"{watcher.events()[seen:]}")
    assert arrived[-len(kept):] == kept
    assert arrived[:-len(kept)] == (before if republished else [])
    if above and kept[0]["seq"] <= acked:
        raise SeqsWentBack(f"new seqs from {kept[0]['seq']}, the fleet saw up to {acked}")
    entries = service.entries()
    if logged:
        line_start = logged.format(acked=acked, acked_file=acked_file)
        assert [e for e in entries if e.startswith(line_start)], entries
    elif logged is not None:
        assert not [e for e in entries if "acknowledged seq" in e or "not a seq" in e], entries


def test_a_new_broker_gets_the_state_and_online_of_the_running_task(service, watcher, broker,
                                                                     task_file):
    service.start(task_file, line(1, "0"), ["wait", "go"], line(0, "0"))
    watcher.until_event(lambda e: e["kind"] == "status")
    current = service.request("/api/tasks/current", method="GET").json()
    broker.kill()
    broker.start()  # without persistence: nothing retained is left

    def retained(leaf):
        """What a new subscriber gets on leaf as the broker's kept message, if anything."""
        try:
            message = fresh_subscriber(broker.port, ROBOT, leaf, timeout=1)
        except AssertionError:
            return None
        return message[2] and message
    payload = wait_for(lambda: retained("state"), timeout=30,
                       what="a retained state on the new broker")[1]
    assert json.loads(payload) == {"robot": None, "status": 1, "task": record_of(current)}
    assert retained("online")[1] == b"true"
    service.release("go")


VALID = {"valid": True, "problems": []}
INVALID = {"valid": False, "problems": [{"blockId": 0, "message": "no such block type: Fly"}]}


@pytest.mark.parametrize("report", [VALID, INVALID], ids=["valid", "invalid"])
def test_a_run_command_with_a_document_is_checked_and_runs_with_its_args(service, watcher,
                                                                          report):
    document = {"rootBlock": {"id": 0, "name": "root", "blockType": "RootBp"}}
    args = {"speed": 0.5, "name": "dock \u00e9"}
    # Both the check and the task play this: the check's report, then the end of the task.
    service.play(["out", json.dumps(report)], ["exit", 0 if report["valid"] else 1])
    reply = watcher.command({"requestId": "doc", "command": "run", "document": document,
                             "args": args}, "doc")
    check = service.runs()[0]
    assert "--check" in check["argv"]
    if not report["valid"]:
        http = service.request("/api/tasks", json.dumps({"document": document, "args": args}))
        assert (reply["status"], reply["body"]) == (http.status, http.json())
        assert reply["status"] == 422 and reply["body"]["problems"] == INVALID["problems"]
        assert [run for run in service.runs() if "--check" not in run["argv"]] == []
        return
    assert reply["status"] == 201
    record = reply["body"]
    assert (record["source"], record["args"]) == ("document", args)
    run = service.wait_run(2)
    assert f"--task={record['taskName']}" in run["argv"]
    assert "--rc=" + json.dumps({"args": args}, separators=(",", ":"), sort_keys=True,
                                ensure_ascii=False) in run["argv"]
    events = watcher.until_event(lambda e: e["kind"] == "ended")
    assert {e["taskId"] for e in events} == {record["id"]}
    kept = service.request(f"/api/tasks/{record['id']}/document", method="GET")
    assert json.loads(kept.body) == document
    os.unlink(record["taskName"])


# As tests/service/test_stop.py: under ThreadSanitizer a service that has run a task did not act on
# SIGTERM within the bound (it logged no "[stopping]").
@pytest.mark.skipif(bool(os.environ.get("TSAN_OPTIONS")),
                    reason="signal delivery under ThreadSanitizer")
def test_a_stop_says_offline_disconnects_and_keeps_the_acknowledged_seq(service, watcher,
                                                                         broker, tmp_path,
                                                                         task_file):
    service.start(task_file, line(1, "0"), line(0, "0"))
    last = watcher.until_event(lambda e: e["kind"] == "ended")[-1]["seq"]
    service.process.send_signal(signal.SIGTERM)
    assert service.process.wait(timeout=10) == 0
    assert watcher.on("online")[-1][1] == b"false"
    assert (tmp_path / "state" / "mqtt-acked-seq").read_text() == f"{last}\n"
    # A disconnect, not a dropped connection (after which the broker would send the will).
    # (The service's client id is the library's "auto-…"; one that drops the connection is logged
    # as "closed its connection".)
    wait_for(lambda: re.search(r"Client auto-\S+ disconnected\.",
                               (broker.dir / "mosquitto.log").read_text()),
             what="the broker to log the disconnect")
    assert not [e for e in service.entries() if "lost the broker" in e]


@pytest.mark.parametrize("flags, message", [
    (["--robot-id", "a/b"], "--robot-id: must be one MQTT topic level"),
    (["--robot-id", "a+"], "--robot-id: must be one MQTT topic level"),
    (["--mqtt-credentials", "{creds}"], "lets others read or change it"),
    (["--mqtt-ca", "ca.pem"], "--mqtt-ca: only with mqtts://"),
])
def test_bad_bridge_flags_stop_the_service_at_start(tmp_path, flags, message):
    creds = tmp_path / "creds"
    creds.write_text("user\nsecret\n")
    creds.chmod(0o644)
    flags = [f.format(creds=creds) for f in flags]
    done = subprocess.run([binary("dorvane"), "--mqtt", "mqtt://127.0.0.1", *flags,
                           "--state-dir", str(tmp_path / "state")],
                          capture_output=True, text=True, timeout=10)
    assert done.returncode == 2
    assert done.stderr.count("\n") == 1 and message in done.stderr
    assert "secret" not in done.stderr


def test_the_bridge_logs_in_with_the_credentials_file(tmp_path, standin_bin):
    passwords = tmp_path / "passwords"
    subprocess.run(["mosquitto_passwd", "-c", "-b", str(passwords), "fleet", "s3cret"], check=True)
    # As root the broker would drop to a user of its own, which cannot read the test's files.
    broker = Broker(tmp_path / "broker", extra=["allow_anonymous false", "user root",
                                                f"password_file {passwords}"])
    broker.conf.write_text(broker.conf.read_text().replace("allow_anonymous true\n", ""))
    broker.start()
    credentials = tmp_path / "credentials"
    credentials.write_text("fleet\ns3cret\n")
    credentials.chmod(0o600)
    try:
        with Watcher(broker.port, ROBOT, "fleet", "s3cret") as watcher:
            service = start_service(tmp_path, [standin_bin, "/usr/bin", "/bin"], flags=[
                "--state-dir", str(tmp_path / "state"), "--mqtt", f"mqtt://127.0.0.1:{broker.port}",
                "--robot-id", ROBOT, "--mqtt-credentials", str(credentials)])
            try:
                watcher.wait_retained("online", b"true")
                assert "s3cret" not in service.log()
            finally:
                stop_service(service)
    finally:
        broker.kill()


def test_the_example_acl_lets_the_manager_command_the_robot_and_no_other_user(
        tmp_path, standin_bin, task_file):
    """docs/mosquitto-acl.conf as the broker's acl_file: the robot's user is its id, the fleet
    manager commands it, and a visitor, another user of the same broker, neither commands it
    nor reads what it says."""
    passwords = tmp_path / "passwords"
    for n, user in enumerate([ROBOT, "fleet-manager", "visitor"]):
        subprocess.run(["mosquitto_passwd", *(["-c"] if n == 0 else []), "-b", str(passwords),
                        user, f"{user}-secret"], check=True)
    broker = Broker(tmp_path / "broker", extra=["allow_anonymous false", "user root",
                                                f"password_file {passwords}",
                                                f"acl_file {ROOT / 'docs' / 'mosquitto-acl.conf'}"])
    broker.conf.write_text(broker.conf.read_text().replace("allow_anonymous true\n", ""))
    broker.start()
    credentials = tmp_path / "credentials"
    credentials.write_text(f"{ROBOT}\n{ROBOT}-secret\n")
    credentials.chmod(0o600)
    run = {"command": "run", "filename": str(task_file), "validate": False}
    try:
        with Watcher(broker.port, ROBOT, "fleet-manager", "fleet-manager-secret") as manager, \
                Watcher(broker.port, ROBOT, "visitor", "visitor-secret") as visitor:
            service = start_service(tmp_path, [standin_bin, "/usr/bin", "/bin"], flags=[
                "--state-dir", str(tmp_path / "state"), "--mqtt", f"mqtt://127.0.0.1:{broker.port}",
                "--robot-id", ROBOT, "--mqtt-credentials", str(credentials)])
            try:
                manager.wait_retained("online", b"true")
                assert visitor.subscribed.wait(10)  # were it allowed, online would come now
                service.play(line(0, "0"))
                # The broker takes the visitor's command and drops it; the manager's comes after.
                visitor.send({**run, "requestId": "visitor"}).wait_for_publish()
                visitor.send({**run, "requestId": "visitor-kept"}, retain=True).wait_for_publish()
                assert manager.command({**run, "requestId": "manager"}, "manager")["status"] == 201
                manager.until_event(lambda e: e["kind"] == "ended")
                assert len(service.runs()) == 1
                assert manager.replies("visitor") == manager.replies("visitor-kept") == []
                assert visitor.messages == []
            finally:
                stop_service(service)
    finally:
        broker.kill()


def _certificates(directory):
    """A CA and a server certificate of 127.0.0.1 signed by it: (ca, cert, key)."""
    ca, ca_key = directory / "ca.pem", directory / "ca.key"
    cert, key = directory / "server.pem", directory / "server.key"
    request = directory / "server.csr"
    ext = directory / "ext.cnf"
    ext.write_text("subjectAltName = IP:127.0.0.1\n")
    for argv in (
            ["req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=test CA",
             "-keyout", ca_key, "-out", ca],
            ["req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-keyout", key,
             "-out", request],
            ["x509", "-req", "-in", request, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial",
             "-days", "2", "-extfile", ext, "-out", cert]):
        subprocess.run(["openssl", *map(str, argv)], check=True, capture_output=True)
    return ca, cert, key


def _tls_broker(tmp_path, tls_port, cert, key, port=None):
    """A broker with a TLS listener on tls_port serving cert, and a plain one for the watcher."""
    return Broker(tmp_path / "broker", port, extra=[
        "user root", f"listener {tls_port} 127.0.0.1", f"cafile {tmp_path / 'ca.pem'}",
        f"certfile {cert}", f"keyfile {key}"])


@pytest.mark.parametrize("trusted", [True, False])
def test_mqtts_connects_only_to_a_broker_its_ca_vouches_for(tmp_path, standin_bin, trusted):
    ca, cert, key = _certificates(tmp_path)
    tls_port = free_port()
    failed = (f"dorvane [mqtt] connect to 127.0.0.1:{tls_port}: A TLS error occurred. "
              "(OpenSSL Error[0]: ")
    if trusted:
        broker = _tls_broker(tmp_path, tls_port, cert, key)
    else:  # first a certificate of a CA the service does not trust
        (tmp_path / "other").mkdir()
        _, other_cert, other_key = _certificates(tmp_path / "other")
        broker = _tls_broker(tmp_path, tls_port, other_cert, other_key)
    broker.start()
    try:
        with Watcher(broker.port, ROBOT) as watcher:
            service = start_service(tmp_path, [standin_bin, "/usr/bin", "/bin"], flags=[
                "--state-dir", str(tmp_path / "state"), "--mqtt", f"mqtts://127.0.0.1:{tls_port}",
                "--mqtt-ca", str(ca), "--robot-id", ROBOT])
            try:
                if not trusted:
                    # The handshake fails, and the log says why once.
                    wait_for(lambda: any(e.startswith(failed) for e in service.entries()),
                             timeout=15, what="the failed connection in the log")
                    assert watcher.on("online") == []
                    # Given a certificate its CA signed, the broker is reached without a restart
                    # of the service (the client library's own loop gave up after a TLS failure).
                    broker.kill()
                    broker = _tls_broker(tmp_path, tls_port, cert, key, broker.port)
                    broker.start()
                watcher.wait_retained("online", b"true", timeout=30)
                mqtt_lines = [e for e in service.entries() if "[mqtt]" in e]
                assert [e.startswith(failed) for e in mqtt_lines[:-1]] == [True] * (not trusted), \
                    mqtt_lines
            finally:
                stop_service(service)
    finally:
        broker.kill()
