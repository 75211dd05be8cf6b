"""The bridge's run command by library name: the rules of POST /api/tasks, through the broker."""
import json

import pytest

from service_harness import ended_record

DOCUMENT = json.dumps({"rootBlock": {"id": 0, "name": "root", "blockType": "RootBp"}})
VALID = json.dumps({"valid": True, "problems": []})
INVALID = json.dumps({"valid": False, "problems": [{"blockId": 0, "message": "no Fly"}]})


@pytest.fixture
def stocked(service):
    """The bridged service with the library entry dock, versions 1 (valid) and 2 (invalid), as
    the stand-in's check reports them."""
    for report in (VALID, INVALID):
        service.play(["out", report])
        assert service.request("/api/library/dock", DOCUMENT, method="PUT").status in (200, 201)
    return service


def test_a_run_by_name_records_the_entry_and_the_display_name(stocked, watcher):
    stocked.play(["exit", 0])
    reply = watcher.command({"requestId": "lib", "command": "run", "library": "dock",
                             "version": 1, "name": "Dock run", "validate": False}, "lib")
    assert reply["status"] == 201, reply
    record = reply["body"]
    assert (record["name"], record["library"]) == ("Dock run", {"name": "dock", "version": 1})
    assert ended_record(stocked, record["id"])["library"] == {"name": "dock", "version": 1}
    kept = stocked.request(f"/api/tasks/{record['id']}/document", method="GET")
    assert kept.body == DOCUMENT.encode()


@pytest.mark.parametrize("command, status, message", [
    ({"library": "dock"}, 422, None),
    ({"library": "dock", "version": 9}, 404, "no version 9 of library entry dock"),
    ({"library": "nobody"}, 404, "no library entry nobody"),
    ({"library": "../dock"}, 400, "invalid library name"),
    ({"library": "dock", "filename": "/x"}, 400, "give one of document, filename or library"),
    ({"library": "dock", "name": "two\nlines"}, 400, "name: holds a control character"),
    ({"library": "dock", "name": ""}, 400, "name: 1 to 200 characters"),
], ids=["invalid latest", "unknown version", "unknown name", "path", "two sources",
        "control character", "empty name"])
def test_a_bad_run_by_name_is_refused_as_over_http(stocked, watcher, command, status, message):
    stocked.play(["out", INVALID])
    payload = {"requestId": "bad", "command": "run", **command}
    reply = watcher.command(payload, "bad")
    assert reply["status"] == status, reply
    if message:
        assert message in reply["body"]["message"]
    else:
        assert reply["body"]["valid"] is False
    assert stocked.request("/api/tasks", method="GET").json()["tasks"] == []
