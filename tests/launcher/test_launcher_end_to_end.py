"""A real task, a task file check and the block catalogue through the real launcher, GNU tar
and python3, and a task canceled by SIGTERM."""
import json
import os
import select
import signal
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


def launch_real(tmp_path, *words):
    return subprocess.run([binary("plorn.sollet.exe"), *words,
                           f"--script-dir={tmp_path}/vellam/scripts"],
                          cwd=tmp_path, capture_output=True, text=True, timeout=120)


@pytest.mark.parametrize("document, valid, messages", [
    (json.loads((ROOT / "examples" / "robot.json").read_text()), True, []),
    ({"rootBlock": {"id": 1, "blockType": "RootBp", "children": {"default": [
        {"id": 2, "blockType": "PrintBp"}]}}},
     False, ['required parameter "message" is missing']),
])
def test_check_prints_the_report_alone(tmp_path, document, valid, messages):
    path = tmp_path / "task.json"
    path.write_text(json.dumps(document))

    result = launch_real(tmp_path, f"--task={path}", "--check")

    assert result.stdout.count("\n") == 1, result.stderr
    report = json.loads(result.stdout)
    assert report["valid"] is valid
    assert [problem["message"] for problem in report["problems"]] == messages
    assert not (tmp_path / "vellam" / "scripts" / "scripts.tar").exists()


def test_describe_prints_the_catalogue_of_the_package_it_carries(tmp_path):
    result = launch_real(tmp_path, "--describe")

    direct = subprocess.run(["python3", "-B", "-m", "interpreter", "--describe"], cwd=ROOT,
                            capture_output=True, text=True, timeout=60, check=True)
    assert result.stdout == direct.stdout, result.stderr
    assert "RootBp" in [entry["name"] for entry in json.loads(result.stdout)["blockTypes"]]


@pytest.mark.parametrize("victim", ["launcher", "group"])
def test_sigterm_cancels_the_task(tmp_path, victim):
    # A Delay takes commands once a second; SIGTERM to the launcher alone, or to the whole
    # process group as a service stopping sends it.
    path = tmp_path / "task.json"
    path.write_text(json.dumps({"rootBlock": {"id": 1, "blockType": "RootBp", "children": {
        "default": [{"id": 2, "blockType": "DelayBp",
                     "inputParams": {"timeMillis": {"type": "Simple", "value": 600000}}}]}}}))
    launcher = subprocess.Popen(
        [binary("plorn.sollet.exe"), f"--task={path}", f"--script-dir={tmp_path}/vellam/scripts",
         "--rpc-server="],
        cwd=tmp_path, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
        start_new_session=True, bufsize=0)  # unbuffered: select() sees every line not read
    try:
        for expected in ({"status": 1, "blockNavigation": "1"},
                         {"status": 1, "blockNavigation": "1.2"}):
            assert select.select([launcher.stdout], [], [], 60)[0], "no status line in time"
            assert json.loads(launcher.stdout.readline()) == expected
        if victim == "group":
            os.killpg(launcher.pid, signal.SIGTERM)
        else:
            launcher.send_signal(signal.SIGTERM)
        out, err = launcher.communicate(timeout=30)
    finally:
        launcher.kill()
        launcher.communicate()
    assert launcher.returncode == 0
    assert [json.loads(line) for line in out.splitlines()] == [
        {"status": 3, "blockNavigation": "1.2"}]
    assert err.decode().count("INFO:root:sollet.DelayBlock SIGTERM: canceling the task\n") == 1
