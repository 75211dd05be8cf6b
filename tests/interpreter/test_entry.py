"""Command line, run configuration, load failures and exit statuses of the interpreter."""
import pytest

from taskdoc import E, block, print_block, task

NOTICE = ("notice:\n"
          "  虽然列出如下使用方法, 但实际上并不支持 ‘-f’, ‘-flag’, 或‘--key value’的写法.\n"
          "  只接受‘--flag’和‘--key=value’参数.\n"
          "\n"
          "usage: ")


@pytest.mark.parametrize("args", [["-h"], ["--task=missing.json", "--help"], ["--bogus", "-h"]])
def test_help_prints_notice_then_listing_and_loads_nothing(run_interpreter, args):
    run = run_interpreter(*args)
    assert run.returncode == 0
    assert run.stdout.startswith(NOTICE)
    for help_text in ["--script-dir", "临时py脚本目录, 默认为 bin/scripts", "--task",
                      "要执行的任务文件路径", "--rpc-server", "--rc"]:
        assert help_text in run.stdout
    # The listing is that of running a task: the check and the catalogue are not in it.
    assert "--check" not in run.stdout and "--describe" not in run.stdout
    assert "Traceback" not in run.stderr


@pytest.mark.parametrize("args, complaint", [
    ([], "--task"),
    (["--task=t.json", "--bogus=1"], "--bogus"),
    (["--task"], "--task"),
    (["--task=t.json", "--rpc"], "--rpc"),   # abbreviations are not accepted
    (["--task=t.json", "extra"], "extra"),
    (["--check"], "--task"),
    (["--check", "--describe", "--task=t.json"], "--check and --describe do not go together"),
    (["--describe", "--check"], "--check and --describe do not go together"),
    (["--describe=yes"], "--describe"),
])
def test_usage_error_exits_2_without_status_lines(run_interpreter, args, complaint):
    run = run_interpreter(*args)
    assert run.returncode == 2
    assert run.stdout == ""
    assert "usage:" in run.stderr and complaint in run.stderr


VALID = task(print_block(2, "hi"))


@pytest.mark.parametrize("content, complaint", [
    (b'\xef\xbb\xbf{"rootBlock": {"id": 1, "blockType": "RootBp"}}', "BOM"),
    (b'{"rootBlock": {"id": 1, "blockType": "RootBp", "name": "\xff"}}', "UnicodeDecodeError"),
    ('{"rootBlock": ', "JSONDecodeError"),
    ([VALID], "top level"),
    ({"taskVariables": []}, "rootBlock"),
    ({"rootBlock": 5}, "rootBlock"),
    ({"rootBlock": {"id": 1}}, "'blockType'"),
    ({"rootBlock": {"blockType": "RootBp"}}, "'id'"),
    (task({"id": 2, "name": "x"}), "'blockType'"),
    (task(5), "not a JSON object"),
    (task(block(2, "FooBp", children={"true": [{"blockType": "PrintBp"}]})), "'id'"),
    ({"rootBlock": block(1, "RootBp", children=[])}, "children"),
    ({"rootBlock": block(1, "RootBp", children={"default": 5})}, "not an array"),
    ({"rootBlock": block(1, "RootBp", children={"default": None})}, "not an array"),
    ({"rootBlock": block(1, "RootBp", children={"default": {"a": 1}})}, "not an array"),
    ({**VALID, "taskVariables": [{"value": 1}]}, "name"),
    ({**VALID, "taskVariables": ["x"]}, "name"),
    ({**VALID, "taskVariables": 3}, "taskVariables"),
    # Deeper than Python's recursion limit lets the interpreter read or build.
    pytest.param('{"rootBlock": ' + '{"id": 1, "blockType": "RootBp", "children": {"default": ['
                 * 10000 + '{"id": 2, "blockType": "PrintBp"}' + ']}}' * 10000 + '}',
                 "nested too deeply to load", id="blocks nested 10000 deep"),
    pytest.param('{"rootBlock": {"id": 1, "blockType": "RootBp"}, "x": ' + "[" * 10000
                 + "]" * 10000 + "}", "nested too deeply to load", id="arrays nested 10000 deep"),
])
def test_unusable_task_file_exits_1_before_any_status_line(run_task, content, complaint):
    run = run_task(content)
    assert run.returncode == 1
    assert run.stdout == ""
    assert "Traceback" in run.stderr and complaint in run.stderr


@pytest.mark.parametrize("args, complaint", [
    (["--task="], "FileNotFoundError"),
    (["--task=missing.json"], "FileNotFoundError"),
    (["--task=scripts"], "IsADirectoryError"),
])
def test_unreadable_task_file_exits_1(run_interpreter, args, complaint):
    run = run_interpreter(*args)
    assert run.returncode == 1
    assert run.stdout == ""
    assert complaint in run.stderr


@pytest.mark.parametrize("rc", ['{"x": 1}', "[1]", "5", '{"args": [1]}', '{"args": null}',
                                "not json", '{"args": {}'])
def test_unusable_run_configuration_exits_1(run_task, rc):
    run = run_task(VALID, f"--rc={rc}")
    assert run.returncode == 1
    assert run.stdout == ""
    assert "Traceback" in run.stderr


@pytest.mark.parametrize("args, inputs", [
    ([], "[]"),
    (["--rc="], "[]"),
    (['--rc={"args":{"b":2,"a":1}}'], "[('b', 2), ('a', 1)]"),
    (['--rc={"args":{"x":null,"y":[1.5,"t",{"z":true}]}}'], "[('x', None), ('y', [1.5, 't', {'z': True}])]"),
    (['--rc={"args":{},"extra":5}', "--script-dir=/nonexistent/scripts"], "[]"),
])
def test_run_configuration_fills_task_inputs_in_order(run_task, args, inputs):
    # Expect: running 1, running 1.2, running 1.2 with the inputs, completed 1
    run = run_task(task(print_block(2, E("list(taskInputs.items())"))), *args)
    assert run.returncode == 0
    assert run.reports == [(1, "1"), (1, "1.2"), (1, "1.2", inputs), (0, "1")]


def test_relative_task_path_is_taken_from_working_directory(run_interpreter, write_task,
                                                             script_dir):
    write_task(task(print_block(2, E("task.defLabel"))), name="relative.json")
    run = run_interpreter("--task=relative.json")
    assert run.returncode == 0
    assert run.logs == ["relative.json"]


def test_log_records_use_level_and_root_logger(run_task):
    run = run_task(task(print_block(2, "hi")))
    records = run.stderr.splitlines()
    assert "DEBUG:root:sollet.Block 构造中 self.blockType='PrintBp' self.id=2" in records
    assert "INFO:root:sollet.Block 执行 self.blockType='RootBp' self.id=1" in records
    assert "INFO:root:PrintBlock 输出: hi" in records
