"""Checking tasks before they run, through the service and the real launcher and interpreter:
POST /api/validate, GET /api/blockTypes, and POST /api/tasks with its check."""
import json
import pathlib
import threading
import time

from service_harness import children, ended, ended_record, post
from taskdoc import E, block, print_block, task

EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples"

# Three mistakes, each pointing at its block.
BAD = task(print_block(1, E("1 +"), name="say"),
           block(2, "RepeatNumbp", "loop"),
           block(3, "IterateListBp", "each", list=5), root_id=0)


def test_validate_lists_every_problem_pointing_at_its_block(system):
    status, report, headers = post(system, "/api/validate", BAD)
    assert (status, headers["content-type"], report["valid"]) == (200, "application/json", False)
    errors = {(p["blockNavigation"], p["blockName"]) for p in report["problems"]
              if p["severity"] == "error"}
    assert errors == {("0.1", "say"), ("0.2", "loop"), ("0.3", "each")}
    assert any("RepeatNumBp" in p["message"] for p in report["problems"])


def test_validate_passes_every_example_and_reports_a_file_that_is_no_json(system):
    for example in sorted(EXAMPLES.glob("*.json")):
        status, report, _ = post(system, "/api/validate", example.read_bytes())
        assert (status, report["valid"]) == (200, True), (example.name, report)
    status, report, _ = post(system, "/api/validate", '{"rootBlock": ')
    assert (status, report["valid"]) == (200, False)
    assert report["problems"][0]["line"] == 1


def launched_while(system, call):
    """call's result, and the processes the service started while it ran (its children, looked
    at every few milliseconds: a launcher run takes a python3 start at least)."""
    seen, done = set(), threading.Event()

    def watch():
        while not done.is_set():
            seen.update(children(system.process.pid))
            time.sleep(0.002)
    watcher = threading.Thread(target=watch)
    watcher.start()
    try:
        return call(), seen
    finally:
        done.set()
        watcher.join()


def test_the_block_catalogue_lists_the_blocks_the_examples_use(system):
    reply, launched = launched_while(
        system, lambda: system.request("/api/blockTypes", method="GET"))
    assert launched, "the first catalogue ran no launcher"
    assert reply.status == 200
    names = {entry["name"] for entry in reply.json()["blockTypes"]}
    used = set()

    def collect(node):
        if isinstance(node, dict):
            if "blockType" in node:
                used.add(node["blockType"])
            for value in node.values():
                collect(value)
        elif isinstance(node, list):
            for value in node:
                collect(value)
    for example in EXAMPLES.glob("*.json"):
        collect(json.loads(example.read_text()))
    assert used <= names
    # Asked again, the same launcher gives the same catalogue from the cache, running nothing.
    again, launched = launched_while(
        system, lambda: system.request("/api/blockTypes", method="GET"))
    assert (again.status, again.body, launched) == (200, reply.body, set())


def test_an_invalid_submission_is_422_with_the_report_and_nothing_runs(system):
    status, report, _ = post(system, "/api/tasks", {"document": BAD})
    assert (status, report["valid"]) == (422, False)
    assert system.request("/api/tasks", method="GET").json()["tasks"] == []


def test_a_valid_submission_runs_and_a_check_meanwhile_leaves_it_alone(system, follow):
    waiting = task(block(1, "DelayBp", "wait", timeMillis=3000), print_block(2, "done"), root_id=0)
    status, record, headers = post(system, "/api/tasks", {"document": waiting, "args": {"a": 1}})
    assert status == 201 and headers["location"] == f"/api/tasks/{record['id']}"
    assert (record["source"], record["args"]) == ("document", {"a": 1})
    # Paused, the task is alive for as long as the checks take, however slow the machine.
    assert system.request("/pause").status == 200
    # A check and the catalogue while the task runs: they unpack elsewhere and start no task.
    assert post(system, "/api/validate", BAD)[1]["valid"] is False
    assert system.request("/api/blockTypes", method="GET").status == 200
    assert post(system, "/api/tasks", {"document": waiting})[0] == 409
    assert system.request("/continue").status == 200
    last = follow(ended, timeout=30)[-1]
    assert (last["status"], last["log"]) == (0, "done")
    assert ended_record(system, record["id"])["status"] == 0
