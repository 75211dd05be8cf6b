"""Checks take turns: only a few launcher check or catalogue runs at once, the rest refused
quickly with 503, and a task's start never waits for them."""
import json
import threading

import pytest

from service_harness import line, start_service, stop_service

VALID = json.dumps({"valid": True, "problems": []})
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


@pytest.mark.parametrize("path, body", [
    ("/api/validate", json.dumps(DOCUMENT)),
    ("/api/tasks", json.dumps({"document": DOCUMENT})),
    ("/api/blockTypes", None),
])
def test_a_check_beyond_the_turns_is_refused_and_a_task_start_is_not(
        two_turns, task_file, path, body):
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
    # With the turns free again, the same request is served.
    two_turns.play(["out", VALID])
    assert two_turns.request(path, body, method="GET" if body is None else "POST").status != 503
