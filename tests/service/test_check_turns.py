"""Checks take turns: only a few launcher check or catalogue runs at once, the rest refused
quickly with 503, and a task's start never waits for them."""
import json
import threading

import pytest

from service_harness import line, start_service, stop_service, wait_for

VALID = json.dumps({"valid": True, "problems": []})
CATALOGUE = json.dumps({"blockTypes": [{"name": "RootBp"}]})
DOCUMENT = {"rootBlock": {"id": 0, "name": "root", "blockType": "RootBp"}}


@pytest.fixture
def two_turns(tmp_path, standin_bin):
    """A service with two turns; every stand-in start (check or task) waits for "go"."""
    running = start_service(tmp_path, [standin_bin, "/usr/bin", "/bin"],
                            flags=["--state-dir", str(tmp_path / "state"), "--max-checks", "2"])
    running.play(["wait", "go"], ["out", VALID])
    yield running
    running.release("go")
    stop_service(running)


def in_background(call):
    """Runs call on a thread; the list it returns gets call's result."""
    results = []
    thread = threading.Thread(target=lambda: results.append(call()))
    thread.start()
    return thread, results


# Each route that takes a turn: its body, what the stand-in prints for its check, and its answer
# once served (status, and a check of the body read as JSON).
@pytest.mark.parametrize("path, body, printed, status, served", [
    ("/api/validate", json.dumps(DOCUMENT), VALID, 200,
     lambda report: report == json.loads(VALID)),
    ("/api/tasks", json.dumps({"document": DOCUMENT}), VALID, 201,
     lambda record: record["source"] == "document" and record["id"] == 2),
    ("/api/blockTypes", None, CATALOGUE, 200,
     lambda catalogue: catalogue == json.loads(CATALOGUE)),
], ids=["validate", "checked submission", "catalogue"])
def test_a_check_beyond_the_turns_is_refused_and_a_task_start_is_not(
        two_turns, task_file, path, body, printed, status, served):
    held = [in_background(lambda: two_turns.request("/api/validate", json.dumps(DOCUMENT),
                                                    timeout=30))
            for _ in range(2)]
    two_turns.wait_run(2)

    reply = two_turns.request(path, body, method="GET" if body is None else "POST")
    assert reply.status == 503
    assert reply.headers["retry-after"].isdigit()
    assert reply.json()["message"] == "too many checks at once; try again later"
    assert len(two_turns.runs()) == 2, "the refused check ran nothing"

    # The task's start takes no turn: it starts while both checks still run.
    assert two_turns.run_task(task_file).status == 200
    assert f"--task={task_file}" in two_turns.wait_run(3)["argv"]

    two_turns.release("go")
    for thread, results in held:
        thread.join()
        assert results[0].status == 200
    # With the turns free again, the same request gets its route's own answer.
    wait_for(lambda: two_turns.request("/api/tasks/current", method="GET").status == 404,
             what="the task to end")
    two_turns.play(["out", printed])
    reply = two_turns.request(path, body, method="GET" if body is None else "POST")
    assert (reply.status, reply.headers["content-type"]) == (status, "application/json"), \
        reply.body
    assert served(reply.json()), reply.body
