"""--describe: the catalogue of block types; every type of the block table is in it, and each
minimal example loads, checks valid and runs. Also: the check and a run agree on which "Simple"
values a block can use."""
import json
import subprocess

import pytest

from taskdoc import block, task
from testlib import ROOT, real_python3

PARAM_KEYS = ["name", "required", "default", "shape", "description"]
TYPE_KEYS = ["name", "kind", "description", "robot", "childLabels", "params", "example"]


def _catalogue():
    """The catalogue as the package prints it (without writing bytecode into the source tree)."""
    out = subprocess.run([real_python3(), "-B", "-m", "interpreter", "--describe"], cwd=ROOT,
                         capture_output=True, text=True, timeout=60, check=True).stdout
    return json.loads(out)["blockTypes"]


CATALOGUE = _catalogue()


def test_catalogue_is_one_json_object_alone_on_standard_output(run_interpreter):
    # --describe needs no task file.
    result = run_interpreter("--describe")
    assert result.returncode == 0
    assert result.stdout.endswith("\n") and result.stdout.count("\n") == 1
    catalogue = json.loads(result.stdout)
    assert list(catalogue) == ["blockTypes"]
    for entry in catalogue["blockTypes"]:
        assert list(entry) == TYPE_KEYS
        assert "\n" not in entry["description"] and entry["description"]
        for param in entry["params"]:
            assert list(param) == PARAM_KEYS
            # Only optional parameters have a default.
            assert not param["required"] or param["default"] is None


def test_every_block_type_of_the_table_is_in_the_catalogue(zel_sollet):
    assert [entry["name"] for entry in CATALOGUE] == list(zel_sollet.BLOCK_CLASSES)


def example_task(entry):
    """A task that holds the entry's example: as its top block, or as the one block under it."""
    if entry["name"] == "RootBp":
        return {"rootBlock": entry["example"]}
    return task({**entry["example"], "id": 2})


@pytest.mark.parametrize("entry", CATALOGUE, ids=lambda entry: entry["name"])
def test_example_loads_checks_valid_and_runs(zel_sollet, check, start_task, request, entry):
    document = example_task(entry)
    zel_sollet.Task(document)
    report = check(document)
    assert report["valid"], report
    assert [p for p in report["problems"] if p["severity"] == "error"] == []

    # Robot blocks against the simulator, every other block with no controller at all.
    sim = request.getfixturevalue("robot_sim") if entry["robot"] else None
    if sim:
        sim.robot.nav_seconds = 0
    run = start_task(document, rpc_server=sim.host if sim else "").finish()
    assert run.returncode == 0
    statuses = [report[0] for report in run.reports]
    assert statuses[-1] == 0 and 4 not in statuses, run.reports
    if sim:
        assert sim.requests


# "Simple" values: whether the block can use them. The check calls a value an error exactly when
# running the block ends the task aborted at it, but for values that run and that a task must not
# have ("refused": a negative delay, which would wait no time).
@pytest.mark.parametrize("block_type, params, usable", [
    ("RepeatNumBp", {"num": 2.9}, True),
    ("RepeatNumBp", {"num": " 12 "}, True),
    ("RepeatNumBp", {"num": True}, True),
    ("RepeatNumBp", {"num": "1.5"}, False),
    ("RepeatNumBp", {"num": None}, False),
    ("RepeatNumBp", {"num": 1e309}, False),  # infinity: no integer
    ("IterateListBp", {"list": {"a": 1}}, True),
    ("IterateListBp", {"list": "ab"}, True),
    ("IterateListBp", {"list": None}, False),
    ("IterateListBp", {"list": 3.5}, False),
    ("DelayBp", {"timeMillis": "1e3"}, True),
    ("DelayBp", {"timeMillis": -1500}, "refused"),
    ("DelayBp", {"timeMillis": "nan"}, False),
    ("DelayBp", {"timeMillis": "-inf"}, False),
    ("DelayBp", {"timeMillis": [1]}, False),
    ("SetTaskVariableBp", {"varName": "v", "varValue": None}, True),
    ("SetTaskVariableBp", {"varName": 5, "varValue": 1}, False),
    ("TimestampBp", {"formatDate": "HH:mm"}, True),
    ("TimestampBp", {"formatDate": None}, False),
    ("RobotSingleAngleRadianBp", {"degrees": True, "conversionType": "x"}, True),
    ("RobotSingleAngleRadianBp", {"degrees": [90], "conversionType": "x"}, False),
    ("RobotSingleNavigationBp", {"station": "LM2"}, True),
    ("RobotSingleNavigationBp", {"station": ""}, False),
    ("RobotSingleUserDefinedBp", {"userDefinedAction": '{"id": "LM3"}'}, True),
    ("RobotSingleUserDefinedBp", {"userDefinedAction": {"id": "LM3"}}, False),
    ("RobotSingleUserDefinedBp", {"userDefinedAction": "[1"}, False),
    ("RobotSwitchMapBp", {"targetMap": "m", "switchMode": {"switchMode": "x", "x": 1, "y": 2,
                                                             "angle": 0}}, True),
    ("RobotSwitchMapBp", {"targetMap": "m", "switchMode": "bindStation"}, False),
    ("RobotSwitchMapBp", {"targetMap": "m", "switchMode": {"bindStation": "LM1"}}, False),
])
def test_check_and_run_agree_on_simple_values(check, start_task, request, block_type, params,
                                              usable):
    document = task(block(2, block_type, **params))
    errors = [p for p in check(document)["problems"] if p["severity"] == "error"]

    sim = request.getfixturevalue("robot_sim") if block_type.startswith("Robot") else None
    if sim:
        sim.robot.nav_seconds = 0
    run = start_task(document, rpc_server=sim.host if sim else "").finish()
    aborted_at_it = run.reports[-1][:2] == (4, "1.2")

    runs = usable in (True, "refused")
    assert (not errors, not aborted_at_it) == (usable is True, runs), (errors, run.reports)
