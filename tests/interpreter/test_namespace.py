"""The task namespace, the block records under `blocks`, and parameter evaluation."""
import pytest

from taskdoc import E, block, expression, print_block, task


@pytest.mark.parametrize("variables, message, shown", [
    ((), "list(locals())", "['task', 'blocks', 'taskInputs', 'orz']"),
    (("a", "b", "a", "task"), "(list(locals()), a, b)",
     "(['a', 'b', 'task', 'blocks', 'taskInputs', 'orz'], None, None)"),
    (("task",), "(task.defLabel.endswith('task.json'), task.status)", "(True, 'running')"),
    (("math",), "math", "None"),
    ((), " \t math.pi", "3.141592653589793"),
    ((), "(json.dumps({'a': [1]}), len('ab'), min(3, 2))", "('{\"a\": [1]}', 2, 2)"),
    ((), "(options.rpc_server, zel_rpc.__name__, zel_pyapi.println_obj_as_json_append_to_file"
         " is orz.append_as_json, logging.INFO, sys.maxsize > 0, time.time() > 0,"
         " select.select.__name__, types.SimpleNamespace.__name__, Optional is not None)",
     "('', 'scripts.zel_rpc', True, 20, True, True, 'select', 'SimpleNamespace', True)"),
    ((), "(RootBlock.__name__, Robot切换地图Block.__mro__[1].__name__,"
         " TimestampBlock.__mro__[1].__name__, Break.__mro__[1].__name__, Continue.__mro__[1]"
         ".__name__, JumpError.__mro__[1].__name__, Task.__name__, Sollet.__name__)",
     "('RootBlock', 'RobotAPIBlock', 'Block', 'JumpError', 'JumpError', 'Exception', 'Task',"
     " 'Sollet')"),
])
def test_expressions_see_namespace_then_module_globals_then_builtins(run_task, variables,
                                                                      message, shown):
    run = run_task(task(print_block(2, E(message)), variables=variables))
    assert run.logs == [shown]


# Every global name an expression may use; "__builtins__" is how the built-ins come in.
EXPRESSION_GLOBALS = sorted([
    "__builtins__", "json", "logging", "select", "sys", "time", "types", "math",
    "Any", "Dict", "List", "Optional", "zel_pyapi", "zel_rpc", "options",
    "Block", "RootBlock", "IfElseBlock", "WhileBlock", "RepeatBlock", "MapArrayBlock", "BreakBlock",
    "SetTaskVariableBlock", "ExpressionBlock", "PrintBlock", "AbortBlock", "ThrowBlock",
    "TryCatchBlock", "DelayBlock", "RobotNavigationBlock", "RobotCustomizedActionBlock",
    "RobotTranslationBlock", "RobotRotateBlock", "Robot自由导航Block", "Robot播放音频Block",
    "Robot停止播放音频Block", "Robot设置DigitalOutputBlock", "Robot库位动作Block",
    "Robot等待DigitalInput触发Block", "Robot切换地图Block", "Robot叉车E2eLoadPallet",
    "RobotGetAllStatusBlock", "角度转弧度Block", "数字转字符串Block", "TimestampBlock",
    "RobotAPIBlock", "Task", "Sollet", "JumpError", "Break", "Continue",
])


@pytest.mark.parametrize("evaluating", [
    print_block(2, E("sorted(globals())")),
    # A loop condition takes a path of its own to the same names.
    block(2, "WhileBp", condition=E("(names := sorted(globals())) is None"),
          children={"true": []}),
], ids=["parameter", "loop condition"])
def test_expressions_see_exactly_the_offered_global_names(run_task, evaluating):
    run = run_task(task(evaluating, print_block(3, E("names if names else 'unset'")),
                        variables=["names"]))
    shown = run.logs[0] if evaluating["blockType"] == "PrintBp" else run.logs[-1]
    assert shown == repr(EXPRESSION_GLOBALS)


@pytest.mark.parametrize("name", ["status_line", "BLOCK_CLASSES", "datetime", "re"])
def test_module_helpers_are_not_expression_names(run_task, name):
    run = run_task(task(print_block(2, E(name))))
    assert run.reports[-1] == (4, "1.2", f"name {name!r} is not defined")


@pytest.mark.parametrize("block_id", [7, "p7"])
def test_task_id_is_the_id_of_the_block_evaluating(run_task, block_id):
    run = run_task(task(print_block(block_id, E("task.id"))))
    assert run.logs == [str(block_id)]


@pytest.mark.parametrize("condition, body", [
    # Block 3 in the body makes task.id 3; every test of the condition makes it 2 again.
    ("len(ids := (ids or []) + [task.id]) <= 2", [expression(3, "task.id")]),
    # With no body, the condition itself moves task.id away after reading it.
    ("len(ids := (ids or []) + [task.id]) <= 2 and not setattr(task, 'id', 0)", []),
], ids=["a block in the body", "no body"])
def test_loop_condition_is_evaluated_as_its_own_block_on_every_pass(run_task, condition, body):
    run = run_task(task(
        block(2, "WhileBp", condition=E(condition), children={"true": body}),
        print_block(4, E("ids")), variables=["ids"]))
    assert run.logs == ["[2, 2, 2]"]


def test_assignment_expression_and_set_task_variable_write_the_namespace(run_task):
    # Expect: running 1, 1.2, 1.3, 1.4, 1.4 with the values, completed 1
    run = run_task(task(
        expression(2, "(x := 5)"),
        block(3, "SetTaskVariableBp", varName="taskInputs", varValue=E("x + 1")),
        print_block(4, E("(x, taskInputs, list(locals())[-1])"))))
    assert run.logs == ["(5, 6, 'x')"]


@pytest.mark.parametrize("inputs, log", [
    ({}, "'message'"),
    ({"message": {"value": 1}}, "'type'"),
    ({"message": {"type": "Expression"}}, "'value'"),
    ({"message": {"type": "Simple"}}, "'value'"),
    ({"message": {"type": "Expression", "value": 5}},
     "eval() arg 1 must be a string, bytes or code object"),
    ({"message": {"type": "Expression", "value": "x = 1"}}, "invalid syntax (<string>, line 1)"),
    ({"message": {"type": "Expression", "value": "nope"}}, "name 'nope' is not defined"),
    ({"message": {"type": "Expression", "value": "1 / 0"}}, "division by zero"),
    ({"message": {"type": "Expression", "value": "blocks.p.zelResult"}},
     "'types.SimpleNamespace' object has no attribute 'zelResult'"),
    ([1], "list indices must be integers or slices, not str"),
])
def test_parameter_failure_aborts_the_block_with_its_text(run_task, inputs, log):
    # Expect: running 1, running 1.2, aborted 1.2
    run = run_task(task({"id": 2, "name": "p", "blockType": "PrintBp", "inputParams": inputs}))
    assert run.returncode == 0
    assert run.reports == [(1, "1"), (1, "1.2"), (4, "1.2", log)]


def test_unknown_parameter_type_logs_an_error_and_gives_none(run_task):
    run = run_task(task({"id": 2, "blockType": "PrintBp",
                         "inputParams": {"message": {"type": "simple", "value": "x"}}}))
    assert run.logs == ["None"]
    assert ("ERROR:root:sollet.eval_param 不支持的参数类型 "
            "param_obj={'type': 'simple', 'value': 'x'}") in run.stderr.splitlines()


def test_records_exist_from_load_and_disabled_blocks_are_left_out(run_task):
    # Expect: running 1, 1.2, 1.2 with the record names, 1.5, 1.7, completed 1 (no 1.3, 1.4, 1.5.6)
    run = run_task(task(
        print_block(2, E("sorted(vars(blocks))"), name="p"),
        {"id": 3, "name": "gone", "blockType": "PrintBp", "disabled": True},
        {"id": 4, "name": "gone too", "disabled": "no", "children": 5},
        {**block(5, "FooBp", "Go home", {"x": [print_block(6, "never", name="inner")]}),
         "disabled": 0},
        {**block(7, "FooBp"), "disabled": ""}))
    assert run.reports == [(1, "1"), (1, "1.2"),
                           (1, "1.2", "['Go home', 'inner', 'p', 'root', 'unknown']"),
                           (1, "1.5"), (1, "1.7"), (0, "1")]
    assert run.stderr.count("WARNING:root:sollet.Block 未实现") == 2


def test_results_go_to_the_record_of_the_block_name(run_task):
    run = run_task(task(
        expression(2, "1", name="Nav"),
        expression(3, "'u'"),
        expression(4, "blocks.Nav.zelResult + 1", name="Nav"),
        print_block(5, E("(blocks.Nav.zelResult, blocks.unknown.zelResult)"))))
    assert run.logs == ["(2, 'u')"]


def test_task_file_reader_keeps_big_integers_non_finite_numbers_and_last_duplicate(run_task):
    big = "1" * 5000
    text = ('{"rootBlock": {"id": 1, "blockType": "WhileBp", "children": {"default": ['
            '{"id": 2, "blockType": "PrintBp", "inputParams": {'
            '"message": {"type": "Simple", "value": "first"}, '
            '"message": {"type": "Simple", "value": [%s, 0.5, 1e16, NaN, Infinity, -Infinity]}'
            '}}]}}}' % big)
    # Expect: running 1, running 1.2, running 1.2 with the list, completed 1 (the top block
    # runs as a Root block whatever its type says)
    run = run_task(text)
    assert run.reports == [(1, "1"), (1, "1.2"), (1, "1.2", f"[{big}, 0.5, 1e+16, nan, inf, -inf]"),
                           (0, "1")]
