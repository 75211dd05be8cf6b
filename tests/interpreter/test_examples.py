"""Every example task file runs to completion as it is, with no controller."""
import json
import pathlib

import pytest

EXAMPLES = sorted((pathlib.Path(__file__).resolve().parents[2] / "examples").glob("*.json"))


@pytest.mark.parametrize("example", EXAMPLES, ids=lambda path: path.name)
def test_example_completes(run_interpreter, tmp_path, example):
    rc = json.dumps({"args": {"logFile": str(tmp_path / "log.jsonl")}})
    run = run_interpreter(f"--task={example}", "--rpc-server=", f"--rc={rc}", timeout=120)
    assert run.returncode == 0
    statuses = [report[0] for report in run.reports]
    assert statuses[-1] == 0 and 4 not in statuses
