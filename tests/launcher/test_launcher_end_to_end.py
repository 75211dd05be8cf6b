"""A real task through the real launcher, GNU tar and python3."""
import json
import subprocess

import pytest

from testlib import ROOT, binary


@pytest.mark.skipif(not (ROOT / "interpreter" / "__main__.py").read_text().strip(),
                    reason="the interpreter package is not written yet")
def test_hello_task_completes(tmp_path):
    result = subprocess.run(
        [binary("plorn.sollet.exe"), f"--task={ROOT / 'examples' / 'hello.json'}",
         f"--script-dir={tmp_path}/vellam/scripts", "--rpc-server=", '--rc={"args":{}}'],
        cwd=tmp_path, capture_output=True, text=True, timeout=120)

    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines, result.stderr
    assert json.loads(lines[-1])["status"] == 0
    assert '"status": 0' in lines[-1]
    assert not (tmp_path / "vellam" / "scripts" / "scripts.tar").exists()
