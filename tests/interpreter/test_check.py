"""--check: the report on a task file, its problems and where they are, and that the check runs
nothing: no block, no expression, no controller request."""
import json
import pathlib
import subprocess

import pytest

from interpreter_runs import PROBLEM_KEYS as KEYS
from taskdoc import E, block, expression, print_block, task

EXAMPLES = sorted((pathlib.Path(__file__).resolve().parents[2] / "examples").glob("*.json"))


def summary(report):
    """(severity, blockNavigation, blockType, param, message, disabled) of each problem."""
    return [(p["severity"], p["blockNavigation"], p["blockType"], p["param"], p["message"],
             p["disabled"]) for p in report["problems"]]


def compile_error(text):
    """What compile() says of an expression text: (message, offset)."""
    try:
        compile(text, "<string>", "eval")
    except SyntaxError as err:
        return err.msg, err.offset
    raise AssertionError(f"{text!r} compiles")


def must_be(shape, value, failure):
    return f"must be {shape}, not {value} (it fails with {failure})"


INTEGER = "an integer (a number is cut toward zero, a text of digits is read)"
MILLIS = "a number of milliseconds (or a text of one), not NaN or infinite"
UNKNOWN_NAME = ("which is neither a task variable nor a fixed entry, an expression global or a "
                "built-in")
SYNTAX_MSG, SYNTAX_AT = compile_error("1 +* 2")


def e(nav, block_type, message, param=None, disabled=False):
    return ("error", nav, block_type, param, message, disabled)


def w(nav, block_type, message, param=None, disabled=False):
    return ("warning", nav, block_type, param, message, disabled)


def doc(message_param):
    """A task whose block 2 is a PrintBp with this "message" parameter object."""
    return task({"id": 2, "blockType": "PrintBp", "inputParams": {"message": message_param}})


# One row for each kind of problem: the document and every problem expected, in order.
@pytest.mark.parametrize("document, expected", [
    # The file as a whole.
    pytest.param('{"rootBlock": ', [e(None, None, "the task file is not JSON: Expecting value")],
                 id="not JSON"),
    pytest.param([task()], [e(None, None, "task file: the top level is not a JSON object")],
                 id="top level not an object"),
    pytest.param({"taskVariables": []}, [e(None, None, 'task file: "rootBlock" is missing')],
                 id="no rootBlock"),
    pytest.param({**task(), "taskVariables": 3},
                 [e(None, None, 'task file: "taskVariables" is not an array')],
                 id="taskVariables not an array"),
    pytest.param({**task(), "taskVariables": [{"value": 1}]},
                 [e(None, None, 'task file: "taskVariables" item 0 has no "name"')],
                 id="task variable without a name"),
    pytest.param({**task(), "taskVariables": [{"name": [1]}]},
                 [e(None, None, 'task file: "taskVariables" item 0: the name cannot be declared: '
                    "unhashable type: 'list'")],
                 id="task variable name that cannot be declared"),
    pytest.param(task(variables=["n", "m", "n"]),
                 [w(None, None, "task variable 'n' is declared more than once")],
                 id="task variable declared twice"),
    pytest.param(task(variables=["taskInputs"]),
                 [w(None, None, "task variable 'taskInputs' is hidden by the fixed entry of that "
                    "name")],
                 id="task variable hidden by a fixed entry"),
    # Blocks.
    pytest.param({"rootBlock": 5}, [e(None, None, 'task file: "rootBlock" is not a JSON object')],
                 id="top block not an object"),
    pytest.param(task({"id": 2, "name": "x"}),
                 [e("1", "RootBp", "task file: block 1 label 'default' item 0 lacks 'blockType'")],
                 id="block without blockType"),
    pytest.param(task({"blockType": "PrintBp"}),
                 [e("1", "RootBp", "task file: block 1 label 'default' item 0 lacks 'id'")],
                 id="block without id"),
    pytest.param({"rootBlock": block(1, "RootBp", children=[])},
                 [e("1", "RootBp", 'task file: "children" of block 1 is not an object')],
                 id="children not an object"),
    pytest.param({"rootBlock": block(1, "RootBp", children={"default": 5})},
                 [e("1", "RootBp", "task file: block 1 label 'default' is not an array")],
                 id="label not an array"),
    pytest.param(task(print_block(2, "hi", name=7)),
                 [e("1.2", "PrintBp", "\"name\" 7 cannot name the block's record in blocks: "
                    "attribute name must be string, not 'int'")],
                 id="name that cannot name a record"),
    pytest.param(task(block(2, "RepeatNum", num=2)),
                 [e("1.2", "RepeatNum", "unknown block type 'RepeatNum': the block does nothing "
                    "(did you mean RepeatNumBp?)")],
                 id="unknown block type"),
    pytest.param(task(block(2, "printbp", message="x")),
                 [e("1.2", "printbp", "unknown block type 'printbp': the block does nothing "
                    "(did you mean PrintBp?)")],
                 id="unknown block type in other case"),
    pytest.param(task(block(2, "Zzz")),
                 [e("1.2", "Zzz", "unknown block type 'Zzz': the block does nothing")],
                 id="unknown block type like no other"),
    pytest.param(task(block(2, ["PrintBp"])),
                 [e("1.2", ["PrintBp"], '"blockType" ["PrintBp"] is not a text: the block does '
                    "nothing")],
                 id="blockType not a text"),
    pytest.param(task(block(2, "ThrowBp")),
                 [w("1.2", "ThrowBp", "ThrowBp is not implemented: the block does nothing")],
                 id="block type not implemented"),
    pytest.param({"rootBlock": block(1, "PrintBp", children={"default": []})},
                 [w("1", "PrintBp", 'the top block runs as a RootBp, whatever its "blockType" '
                    "says")],
                 id="top block of another type"),
    pytest.param(task(print_block(2, "a"), print_block(2, "b")),
                 [w("1.2", "PrintBp", "another block under 1 has the id 2: the status path 1.2 "
                    "is ambiguous")],
                 id="duplicate ids among siblings"),
    pytest.param(task(block(2, "IfBp", condition=True, children={
                     "true": [print_block("3", "a")], "false": [print_block(3, "b")]})),
                 [w("1.2.3", "PrintBp", "another block under 1.2 has the id 3: the status path "
                    "1.2.3 is ambiguous")],
                 id="duplicate ids across labels"),
    pytest.param({"rootBlock": block(1, "RootBp")},
                 [e("1", "RootBp", 'RootBp runs its "default" children, but there is no '
                    '"default" list')],
                 id="needed label missing"),
    pytest.param(task(block(2, "PrintBp", message="x", children={"true": [print_block(3, "y")]})),
                 [w("1.2", "PrintBp", 'PrintBp never runs the children under "true" (it runs '
                    "none)")],
                 id="children that never run"),
    pytest.param(task(block(2, "RepeatNumBp", num=1, children={"false": [print_block(3, "y")]})),
                 [w("1.2", "RepeatNumBp", 'RepeatNumBp never runs the children under "false" (it '
                    'runs "true")')],
                 id="children under a label the block does not run"),
    # Parameters.
    pytest.param(task(block(2, "PrintBp")),
                 [e("1.2", "PrintBp", 'required parameter "message" is missing', "message")],
                 id="required parameter missing"),
    pytest.param(task(block(2, "PrintBp", message="x", mesage="y")),
                 [w("1.2", "PrintBp", 'PrintBp has no parameter "mesage": it is ignored (did you '
                    "mean message?)", "mesage")],
                 id="parameter the block does not have"),
    pytest.param(task({"id": 2, "blockType": "PrintBp", "inputParams": [1]}),
                 [e("1.2", "PrintBp", '"inputParams" is not an object')],
                 id="inputParams not an object"),
    pytest.param(doc("hi"),
                 [e("1.2", "PrintBp", '"message" is not in the form {"type": "Simple" or '
                    '"Expression", "value": ...}', "message")],
                 id="parameter not an object"),
    pytest.param(doc({"value": 1}),
                 [e("1.2", "PrintBp", '"message" is not in the form {"type": "Simple" or '
                    '"Expression", "value": ...}', "message")],
                 id="parameter without type"),
    pytest.param(doc({"type": "Constant", "value": 1}),
                 [e("1.2", "PrintBp", '"message" has the type "Constant": only "Simple" and '
                    '"Expression" give a value (the block would get null)', "message")],
                 id="parameter of another type"),
    pytest.param(doc({"type": "Simple"}),
                 [e("1.2", "PrintBp", '"message" has no "value"', "message")],
                 id="parameter without value"),
    pytest.param(doc({"type": "Expression", "value": 5}),
                 [e("1.2", "PrintBp", '"message" is an Expression whose value 5 is not a text',
                    "message")],
                 id="expression not a text"),
    pytest.param(task(expression(2, "  1 +* 2")),
                 [e("1.2", "ExpressionBp", f'"expression" does not compile: {SYNTAX_MSG} (at '
                    f"character {SYNTAX_AT + 2})", "expression")],
                 id="expression that does not compile"),
    pytest.param(task(expression(2, "nope + len(x)")),
                 [w("1.2", "ExpressionBp", f"\"expression\" uses the name 'nope', {UNKNOWN_NAME}",
                    "expression"),
                  w("1.2", "ExpressionBp", f"\"expression\" uses the name 'x', {UNKNOWN_NAME}",
                    "expression")],
                 id="unknown names"),
    pytest.param(task(expression(2, "nope + (seen := 1)"), expression(3, "nope + (seen := 1)"),
                      print_block(4, E("seen"))),
                 [w("1.2", "ExpressionBp", f"\"expression\" uses the name 'nope', {UNKNOWN_NAME}",
                    "expression"),
                  w("1.3", "ExpressionBp", f"\"expression\" uses the name 'nope', {UNKNOWN_NAME}",
                    "expression")],
                 id="one text in two blocks, each with its own problems"),
    pytest.param(task(expression(2, "[v for v in range(3)] + [(u := 1)] + list(map(lambda q: "
                                    "q + u, {k: k for k in []}))")),
                 [], id="names the expression binds itself"),
    pytest.param(task(block(2, "SetTaskVariableBp", varName="made", varValue=1),
                      expression(3, "(kept := 1)"),
                      print_block(4, E("(made, kept, declared, taskInputs, math.pi, len, "
                                       "RepeatBlock, blocks.x)")),
                      variables=["declared"]),
                 [], id="names of the namespace"),
    # Simple values the block cannot use, and suspect ones.
    pytest.param(task(block(2, "RepeatNumBp", num="two")),
                 [e("1.2", "RepeatNumBp", '"num" ' + must_be(INTEGER, '"two"', "ValueError: "
                    "invalid literal for int() with base 10: 'two'"), "num")],
                 id="RepeatNum num not an integer"),
    pytest.param(task(block(2, "IterateListBp", list=5)),
                 [e("1.2", "IterateListBp", '"list" ' + must_be(
                     "a list (a text or an object is iterated too)", "5",
                     "TypeError: 'int' object is not iterable"), "list")],
                 id="IterateList list not a list"),
    pytest.param(task(block(2, "IterateListBp", list="abc")),
                 [w("1.2", "IterateListBp", '"list" is a text: the loop runs once for each of '
                    "its characters", "list")],
                 id="IterateList list a text"),
    pytest.param(task(block(2, "DelayBp", timeMillis="soon")),
                 [e("1.2", "DelayBp", '"timeMillis" ' + must_be(
                     MILLIS, '"soon"', "ValueError: could not convert string to float: 'soon'"),
                    "timeMillis")],
                 id="Delay timeMillis not a number"),
    pytest.param(task(block(2, "DelayBp", timeMillis=-5)),
                 [e("1.2", "DelayBp", '"timeMillis" is negative: the delay would wait no time',
                    "timeMillis")],
                 id="Delay timeMillis negative"),
    pytest.param(task(block(2, "SetTaskVariableBp", varName="", varValue=1)),
                 [e("1.2", "SetTaskVariableBp", '"varName" ' + must_be(
                     "a text that is not empty", '""', "ValueError"), "varName")],
                 id="SetTaskVariable varName empty"),
    pytest.param(task(block(2, "RobotSingleUserDefinedBp", userDefinedAction="{id: 1}")),
                 [e("1.2", "RobotSingleUserDefinedBp", '"userDefinedAction" ' + must_be(
                     "a text holding JSON", '"{id: 1}"', "JSONDecodeError: Expecting property "
                     "name enclosed in double quotes: line 1 column 2 (char 1)"),
                    "userDefinedAction")],
                 id="RobotSingleUserDefined text not JSON"),
    pytest.param(task(block(2, "RobotSwitchMapBp", targetMap="m",
                            switchMode={"switchMode": "xy", "x": 1})),
                 [e("1.2", "RobotSwitchMapBp", '"switchMode" ' + must_be(
                     'an object with "switchMode" and, when that is "bindStation", '
                     '"bindStation", else "x", "y" and "angle"',
                     '{"switchMode": "xy", "x": 1}', "KeyError: 'y'"),
                    "switchMode")],
                 id="SwitchMap switchMode without y"),
    pytest.param(task(block(2, "RobotSingleAngleRadianBp", degrees="90", conversionType="")),
                 [e("1.2", "RobotSingleAngleRadianBp", '"degrees" ' + must_be(
                     "a number", '"90"', "TypeError: unsupported operand type(s) for /: 'str' "
                     "and 'float'"), "degrees")],
                 id="AngleRadian degrees a text"),
    pytest.param(task(block(2, "TimestampBp", formatDate=5)),
                 [e("1.2", "TimestampBp", '"formatDate" ' + must_be(
                     "a text", "5", "TypeError: 5 is not a text"), "formatDate")],
                 id="Timestamp formatDate not a text"),
    # Disabled blocks: checked, their problems marked, the file still valid.
    pytest.param(task({"id": 2, "blockType": "RepeatNum", "disabled": True,
                       "children": {"true": [{"id": 3, "blockType": "PrintBp"}]}}),
                 [e("1.2", "RepeatNum", "unknown block type 'RepeatNum': the block does nothing "
                    "(did you mean RepeatNumBp?)", disabled=True),
                  e("1.2.3", "PrintBp", 'required parameter "message" is missing', "message",
                    disabled=True)],
                 id="problems of disabled blocks"),
    pytest.param(task(print_block(2, "a"), {"disabled": 1, "id": 2}),
                 [e("1", "RootBp", "task file: block 1 label 'default' item 1 lacks 'blockType'",
                    disabled=True)],
                 id="disabled item that is no block"),
    # Deeper than the interpreter can load.
    pytest.param('{"rootBlock": ' + '{"id": 1, "blockType": "RootBp", "children": {"default": ['
                 * 10000 + '{"id": 2, "blockType": "PrintBp"}' + ']}}' * 10000 + '}',
                 [e(None, None, "task file or run configuration nested too deeply to load")],
                 id="blocks nested 10000 deep"),
])
def test_problems_of_faulty_documents(check, document, expected):
    report = check(document)
    assert summary(report) == expected
    assert report["valid"] == all(p[0] == "warning" or p[5] for p in expected)


@pytest.mark.parametrize("content, message, line, column", [
    (b'{"rootBlock":\n  {"id": 1, "blockType": "RootBp", "name": "\xff"}}',
     "the task file is not UTF-8: 'utf-8' codec can't decode byte 0xff in position 58: invalid "
     "start byte", 2, 45),
    (b'\xef\xbb\xbf{"rootBlock": {"id": 1, "blockType": "RootBp"}}',
     "the task file is not JSON: Unexpected UTF-8 BOM (decode using utf-8-sig)", 1, 1),
    (b'{"rootBlock": {"id": 1,\r\n "blockType": "RootBp",, }}',
     "the task file is not JSON: Expecting property name enclosed in double quotes", 2, 24),
])
def test_unreadable_file_is_one_problem_at_its_place(check, content, message, line, column):
    report = check(content)
    assert [(p["message"], p["line"], p["column"]) for p in report["problems"]] == \
        [(message, line, column)]
    assert not report["valid"]


@pytest.mark.parametrize("args, message", [
    (["--rc=not json"], "run configuration: Expecting value: line 1 column 1 (char 0)"),
    (['--rc={"args": 1}'], 'run configuration: --rc is not a JSON object with an "args" '
                           "object: '{\"args\": 1}'"),
])
def test_unusable_run_configuration_is_an_error(check, args, message):
    report = check(task(print_block(2, "hi")), *args)
    assert summary(report) == [e(None, None, message)]


def test_missing_task_file_is_an_error(run_interpreter):
    result = run_interpreter("--task=missing.json", "--check")
    assert result.returncode == 1
    assert json.loads(result.stdout)["problems"][0]["message"] == \
        "the task file cannot be read: [Errno 2] No such file or directory: 'missing.json'"


# A file with many problems at once, as a person writes it: each problem names its block and the
# line and column where the block, or the parameter object, begins.
MANY = """{
  "taskVariables": [{"name": "n"}, {"name": "n"}],
  "rootBlock": {
    "id": 0, "name": "root", "blockType": "RootBp",
    "children": {"default": [
      {"id": 1, "name": "loop", "blockType": "RepeatNumBp",
       "inputParams": {"num": {"type": "Simple", "value": 2.5}},
       "children": {"true": [
          {"id": 2, "name": "say", "blockType": "PrintBp",
           "inputParams": {"message":
              {"type": "Expression", "value": "'#%d' % (n + missing"}}},
          {"id": 3, "name": "wait", "blockType": "DelayBp",
           "inputParams": {"timeMillis": {"type": "Simple", "value": "-1"}}}
       ],
       "false": [{"id": 4, "blockType": "PrintBp"}]}},
      {"id": 5, "name": "go", "blockType": "RobotSingleNavigation"},
      {"id": 6, "name": "off", "blockType": "ExpressionBp", "disabled": true,
       "inputParams": {"expression": {"type": "Simple"}}},
      {"id": 5, "name": "again", "blockType": "ExpressionBp",
       "inputParams": {"expression": {"type": "Expression", "value": "n + later"}}}
    ]}
  }
}
"""


def test_many_problems_at_once_each_at_its_place(check):
    report = check(MANY)
    unclosed = compile_error("'#%d' % (n + missing")
    assert report["valid"] is False
    assert [[p[key] for key in KEYS] for p in report["problems"]] == [
        ["warning", None, None, None, None, None, "task variable 'n' is declared more than once",
         2, 36, False],
        ["warning", "0.1", 1, "loop", "RepeatNumBp", None,
         'RepeatNumBp never runs the children under "false" (it runs "true")', 6, 7, False],
        ["error", "0.1.2", 2, "say", "PrintBp", "message",
         f'"message" does not compile: {unclosed[0]} (at character {unclosed[1]})', 11, 15,
         False],
        ["error", "0.1.3", 3, "wait", "DelayBp", "timeMillis",
         '"timeMillis" is negative: the delay would wait no time', 13, 42, False],
        ["error", "0.1.4", 4, None, "PrintBp", "message",
         'required parameter "message" is missing', 15, 18, False],
        ["error", "0.5", 5, "go", "RobotSingleNavigation", None,
         "unknown block type 'RobotSingleNavigation': the block does nothing (did you mean "
         "RobotSingleNavigationBp?)", 16, 7, False],
        ["error", "0.6", 6, "off", "ExpressionBp", "expression", '"expression" has no "value"',
         18, 38, True],
        ["warning", "0.5", 5, "again", "ExpressionBp", None,
         "another block under 0 has the id 5: the status path 0.5 is ambiguous", 19, 7, False],
        ["warning", "0.5", 5, "again", "ExpressionBp", "expression",
         f"\"expression\" uses the name 'later', {UNKNOWN_NAME}", 20, 38, False],
    ]


@pytest.mark.parametrize("example", EXAMPLES, ids=lambda path: path.name)
def test_every_example_is_valid_without_a_problem(check, example):
    assert check(example.read_text(encoding="utf-8")) == {"valid": True, "problems": []}


# Blocks with every kind of effect: robot requests, a wait, expressions that write a file.
def effects(path):
    writes = f"orz.append_as_json('written', {str(path)!r})"
    return task(
        block(2, "RobotSingleSetDOBp", id=1, status="status_1"),
        block(3, "RobotSingleNavigationBp", station=E(f"({writes}, 'LM2')[1]")),
        block(4, "DelayBp", timeMillis=E(f"[{writes}] and 60000")),
        expression(5, writes),
        block(6, "AbortTaskBp"),
        block(7, "WhileBp", condition=E(f"{writes} or True"), children={"true": []}),
        block(8, "RobotSingleGetAllStatusBp"))


def test_check_sends_nothing_to_the_controller_and_evaluates_nothing(check, robot_sim, tmp_path,
                                                                     start_task):
    written = tmp_path / "written.jsonl"
    report = check(effects(written), f"--rpc-server={robot_sim.host}")
    assert report == {"valid": True, "problems": []}
    assert robot_sim.requests == [] and robot_sim.connections == []
    assert not written.exists()

    # Run, the same document writes the file and talks to the controller at once.
    robot_sim.robot.nav_seconds = 0
    start_task(effects(written), rpc_server=robot_sim.host).finish()
    assert written.read_text() == '"written"\n' * 3
    assert robot_sim.requests


def nested(depth):
    """A task file of top blocks nested depth deep around one Print."""
    return ('{"rootBlock": ' + '{"id": 1, "blockType": "RootBp", "children": {"default": ['
            * depth + '{"id": 2, "blockType": "PrintBp", "inputParams": {"message": {"type": '
            '"Simple", "value": 1}}}' + ']}}' * depth + '}')


def test_check_fails_a_file_too_deep_to_load_exactly_when_a_run_does(python3, script_dir,
                                                                      write_task, check):
    def run_loads(depth):
        # A run that loads the task reports its top block running at once; one that cannot
        # load it writes nothing on standard output.
        proc = subprocess.Popen([python3, "-m", "scripts", f"--task={write_task(nested(depth))}",
                                 "--rpc-server="], cwd=script_dir.parent, stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        try:
            return bool(proc.stdout.readline())
        finally:
            proc.kill()
            proc.wait()
            proc.stdin.close()
            proc.stdout.close()

    # The deepest file a run loads.
    loads, fails = 1, 5000
    assert run_loads(loads) and not run_loads(fails)
    while fails - loads > 1:
        middle = (loads + fails) // 2
        if run_loads(middle):
            loads = middle
        else:
            fails = middle

    assert check(nested(loads)) == {"valid": True, "problems": []}
    assert summary(check(nested(fails))) == [
        e(None, None, "the task does not load: ValueError: task file or run configuration nested "
          "too deeply to load")]
