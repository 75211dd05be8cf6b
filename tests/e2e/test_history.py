"""The history of tasks run by the real launcher and interpreter, read through /api/."""
import json
import pathlib

from service_harness import ended, wait_for
from taskdoc import block, expression, task

EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples"


def finished_record(system):
    def done():
        reply = system.request("/api/tasks?limit=1", method="GET")
        tasks = reply.json()["tasks"]
        return tasks and tasks[0]["endedAt"] and tasks[0]
    return wait_for(done, timeout=15, what="the task to end in the history")


def events_of(system, task_id):
    return system.request(f"/api/tasks/{task_id}/events", method="GET").json()["events"]


def test_a_completed_task_leaves_its_story_with_block_names(system, follow):
    hello = EXAMPLES / "hello.json"
    assert system.run_task(hello).status == 200
    follow(ended)
    record = finished_record(system)
    assert (record["taskName"], record["status"], record["reason"]) == (str(hello), 0, None)
    events = events_of(system, record["id"])
    # Expect: started, running at root, start, loop, say (each print's report with its own log,
    # no report repeating an earlier one's), completed at root, ended.
    assert events[0]["kind"] == "started" and events[-1]["kind"] == "ended"
    statuses = [e for e in events if e["kind"] == "status"]
    says = [e.get("log") for e in statuses if e["blockPath"] == ["root", "loop", "say"]]
    assert [log for log in says if log] == ["hello #1", "hello #2", "hello #3"]
    assert (statuses[-1]["status"], statuses[-1]["blockPath"]) == (0, ["root"])
    document = system.request(f"/api/tasks/{record['id']}/document", method="GET").body
    assert document == hello.read_bytes()


def test_an_aborted_task_ends_with_its_last_log_as_reason(system, tmp_path, follow):
    broken = tmp_path / "divide.json"
    broken.write_text(json.dumps(task(expression(1, "1 / 0", name="divide"), root_id=0)))
    assert system.run_task(broken).status == 200
    last = follow(ended, timeout=15)[-1]
    assert last["status"] == 4
    record = finished_record(system)
    assert (record["status"], record["reason"]) == (4, last["log"])
    events = events_of(system, record["id"])
    assert events[-1] == {**events[-1], "kind": "ended", "status": 4, "reason": last["log"]}
    assert ["root", "divide"] in [e["blockPath"] for e in events if e["kind"] == "status"]



def test_a_canceled_task_ends_with_the_cancel_and_who_sent_it(system, tmp_path):
    waiting = tmp_path / "delay.json"
    waiting.write_text(json.dumps(task(block(1, "DelayBp", "wait", timeMillis=60000), root_id=0)))
    assert system.run_task(waiting).status == 200
    system.wait_status({"blockNavigation": "0.1", "status": 1}, timeout=10)
    assert system.request("/cancelTask-async").status == 200
    # The Delay takes the command at its next check, within a second.
    system.wait_status({"blockNavigation": "0.1", "status": 3}, timeout=10)
    record = finished_record(system)
    assert (record["taskName"], record["status"], record["reason"]) == (str(waiting), 3, None)
    events = events_of(system, record["id"])
    assert [(e["kind"], e.get("status"), e.get("blockPath")) for e in events] == [
        ("started", None, None), ("status", 1, ["root"]), ("status", 1, ["root", "wait"]),
        ("cancel", None, None), ("status", 3, ["root", "wait"]), ("ended", 3, None)]
    host, _, port = events[3]["client"].rpartition(":")
    assert host == "127.0.0.1" and port.isdigit()
    assert events[-1].get("reason") is None
