"""Running blocks: status sequences, results, flow blocks, the abort paths."""
import subprocess
import time

import pytest

from taskdoc import E, block, expression, print_block, task


def test_print_then_expression_writes_the_documented_lines(run_task):
    run = run_task(task(print_block(2, "hi"), expression(3, "1 + 1")))
    assert run.returncode == 0
    assert run.lines == ['{"status": 1, "blockNavigation": "1"}',
                         '{"status": 1, "blockNavigation": "1.2"}',
                         '{"status": 1, "blockNavigation": "1.2", "log": "hi"}',
                         '{"status": 1, "blockNavigation": "1.3"}',
                         '{"status": 0, "blockNavigation": "1"}']


def test_every_completed_block_is_paced(run_task):
    assert run_task(task(expression(2, "1"), expression(3, "2"))).sleeps == [0.3] * 3


def test_pacing_takes_real_time(run_task):
    started = time.monotonic()
    run_task(task(expression(2, "1"), expression(3, "2")), real_time=True)
    assert time.monotonic() - started >= 3 * 0.3


def test_status_lines_are_flushed_as_they_are_written(write_task, script_dir, python3):
    path = write_task(task(block(2, "RepeatNumBp", num=100,
                                 children={"true": [expression(3, "1")]})))
    proc = subprocess.Popen([python3, "-m", "scripts", f"--task={path}"], cwd=script_dir.parent,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        assert proc.stdout.readline() == b'{"status": 1, "blockNavigation": "1"}\n'
        assert proc.poll() is None
    finally:
        proc.kill()
        proc.wait()


@pytest.mark.parametrize("root, reports", [
    ({"id": 1, "blockType": "RootBp"}, [(1, "1"), (4, "1", "'default'")]),
    ({"id": 1, "blockType": "RootBp", "children": {"default": []}}, [(1, "1"), (0, "1")]),
    ({"id": "top", "blockType": "RootBp", "children": {"default": {}}}, [(1, "top"), (0, "top")]),
    ({"id": 1, "blockType": "RootBp", "children": {"default": ""}}, [(1, "1"), (0, "1")]),
])
def test_top_block_runs_its_default_children(run_task, root, reports):
    run = run_task({"rootBlock": root, "taskVariables": {}})
    assert run.returncode == 0
    assert run.reports == reports


def test_nested_root_reports_completed_for_itself_and_the_task_goes_on(run_task):
    run = run_task(task(block(2, "RootBp", children={"default": [expression(3, "1")]}),
                        expression(4, "2")))
    assert run.reports == [(1, "1"), (1, "1.2"), (1, "1.2.3"), (0, "1.2"), (1, "1.4"), (0, "1")]


@pytest.mark.parametrize("block_type", ["IfElseBp", "IfBp"])
@pytest.mark.parametrize("condition, ran", [
    (True, "1.2.3"), ("false", "1.2.3"), ({"a": 0}, "1.2.3"),
    (False, "1.2.4"), (None, "1.2.4"), (0.0, "1.2.4"), ("", "1.2.4"), ([], "1.2.4"), ({}, "1.2.4"),
])
def test_if_runs_true_or_false_children_by_truthiness(run_task, block_type, condition, ran):
    run = run_task(task(block(2, block_type, condition=condition,
                              children={"true": [expression(3, "1")],
                                        "false": [expression(4, "2")]})))
    assert run.reports == [(1, "1"), (1, "1.2"), (1, ran), (0, "1")]


def test_if_without_the_chosen_label_runs_nothing(run_task):
    run = run_task(task(block(2, "IfBp", "if", condition=True, children={"false": []}),
                        print_block(3, E("blocks['if'] if False else getattr(blocks, 'if').zelResult"))))
    assert run.reports == [(1, "1"), (1, "1.2"), (1, "1.3"), (1, "1.3", "None"), (0, "1")]


def test_while_tests_its_condition_before_every_pass(run_task):
    # Expect: two passes of block 3, then the loop's result is the last result of block 3
    run = run_task(task(
        block(2, "WhileBp", "loop", condition=E("(n := (n or 0) + 1) <= 2"),
              children={"true": [expression(3, "n * 10")]}),
        print_block(4, E("(n, blocks.loop.zelResult)")), variables=["n"]))
    assert run.reports == [(1, "1"), (1, "1.2"), (1, "1.2.3"), (1, "1.2.3"), (1, "1.4"),
                           (1, "1.4", "(3, 20)"), (0, "1")]


@pytest.mark.parametrize("condition, reports", [
    (True, [(1, "1"), (1, "1.2"), (4, "1.2", "'true'")]),
    (False, [(1, "1"), (1, "1.2"), (0, "1")]),
])
def test_while_without_true_label_fails_once_its_condition_holds(run_task, condition, reports):
    run = run_task(task(block(2, "WhileBp", condition=condition)))
    assert run.reports == reports


def test_while_with_empty_body_loops_without_pause(run_task):
    started = time.monotonic()
    run = run_task(task(block(2, "WhileBp", condition=E("(n := (n or 0) + 1) <= 1000"),
                              children={"true": []}),
                        print_block(3, E("n")), variables=["n"]))
    assert run.logs == ["1001"]
    assert time.monotonic() - started < 10
    # The pacing of blocks 2, 3 and 1 only: passes never pause.
    assert run.sleeps == [0.3] * 3


@pytest.mark.parametrize("num, passes", [(2.9, 2), (-1, 0), (0, 0), (" 3 ", 3), (True, 1), (False, 0)])
def test_repeat_runs_num_passes(run_task, num, passes):
    run = run_task(task(block(2, "RepeatNumBp", "rep", num=num,
                              children={"true": [expression(3, "blocks.rep")]})))
    assert run.reports == [(1, "1"), (1, "1.2")] + [(1, "1.2.3")] * passes + [(0, "1")]


@pytest.mark.parametrize("num, log", [
    ("2.5", "invalid literal for int() with base 10: '2.5'"),
    ("", "invalid literal for int() with base 10: ''"),
    (E("float('nan')"), "cannot convert float NaN to integer"),
    (None, "int() argument must be a string, a bytes-like object or a"),
    ([1], "int() argument must be a string, a bytes-like object or a"),
])
def test_repeat_with_unusable_count_fails(run_task, num, log):
    run = run_task(task(block(2, "RepeatNumBp", num=num, children={"true": []})))
    assert run.reports[:2] == [(1, "1"), (1, "1.2")]
    [(status, navigation, text)] = run.reports[2:]
    assert (status, navigation) == (4, "1.2") and text.startswith(log)


def test_repeat_without_true_label_and_container_result_none(run_task):
    run = run_task(task(block(2, "RepeatNumBp", "rep", num=2),
                        print_block(3, E("blocks.rep.zelResult"))))
    assert run.reports == [(1, "1"), (1, "1.2"), (1, "1.3"), (1, "1.3", "None"), (0, "1")]


def test_iterate_list_sets_i_and_elem_which_outlive_the_loop(run_task):
    run = run_task(task(
        block(2, "IterateListBp", "it", list=[10, 20],
              children={"true": [print_block(3, E("(blocks.i, blocks.elem)"))]}),
        print_block(4, E("(blocks.i, blocks.elem, blocks.it.zelResult)"))))
    assert run.logs == ["(0, 10)", "(1, 20)", "(1, 20, (1, 20))"]


@pytest.mark.parametrize("value, elements", [("ab", ["a", "b"]), ({"x": 1, "y": 2}, ["x", "y"])])
def test_iterate_list_takes_any_iterable(run_task, value, elements):
    run = run_task(task(block(2, "IterateListBp", list=value,
                              children={"true": [print_block(3, E("blocks.elem"))]})))
    assert run.logs == elements


@pytest.mark.parametrize("value, log", [(None, "'NoneType' object is not iterable"),
                                        (5, "'int' object is not iterable")])
def test_iterate_list_over_a_non_iterable_fails(run_task, value, log):
    run = run_task(task(block(2, "IterateListBp", list=value, children={"true": []})))
    assert run.reports == [(1, "1"), (1, "1.2"), (4, "1.2", log)]


def test_nested_iterate_lists_share_i_and_elem(run_task):
    run = run_task(task(block(2, "IterateListBp", list=[10, 20], children={"true": [
        block(3, "IterateListBp", list=["a"]),
        print_block(4, E("(blocks.i, blocks.elem)"))]})))
    assert run.logs == ["(0, 'a')", "(0, 'a')"]


def test_break_through_if_ends_the_loop_without_storing_results(run_task):
    # Expect: 1, 1.2, 1.2.3, 1.2.4, 1.2.4.5, then the Repeat ends after one pass and completes
    run = run_task(task(
        block(2, "RepeatNumBp", "rep", num=3, children={"true": [
            expression(3, "'done'"),
            block(4, "IfBp", "cond", condition=True, children={"true": [
                block(5, "BreakBp", "brk", condition="false")]})]}),
        print_block(6, E("(blocks.rep.zelResult, vars(blocks.cond), vars(blocks.brk))"))))
    assert run.reports == [(1, "1"), (1, "1.2"), (1, "1.2.3"), (1, "1.2.4"), (1, "1.2.4.5"),
                           (1, "1.6"), (1, "1.6", "('done', {}, {})"), (0, "1")]


@pytest.mark.parametrize("block_type, params", [
    ("WhileBp", {"condition": True}),
    ("IterateListBp", {"list": [1, 2, 3]}),
])
def test_break_ends_while_and_iterate_list(run_task, block_type, params):
    run = run_task(task(block(2, block_type, children={"true": [
        block(3, "BreakBp", condition=E("blocks.elem == 2 if hasattr(blocks, 'elem') else True"))]},
        **params)))
    passes = 2 if block_type == "IterateListBp" else 1
    assert run.reports == [(1, "1"), (1, "1.2")] + [(1, "1.2.3")] * passes + [(0, "1")]


def test_break_whose_condition_fails_returns_none(run_task):
    run = run_task(task(block(2, "BreakBp", "brk", condition=0),
                        print_block(3, E("blocks.brk.zelResult"))))
    assert run.logs == ["None"]


def test_break_outside_every_loop_aborts_with_empty_log(run_task):
    run = run_task(task(block(2, "IfBp", condition=1, children={"true": [
        block(3, "BreakBp", condition=1)]}), expression(4, "1")))
    assert run.returncode == 0
    assert run.lines[-1] == '{"status": 4, "blockNavigation": "1.2.3", "log": ""}'
    assert run.reports == [(1, "1"), (1, "1.2"), (1, "1.2.3"), (4, "1.2.3", "")]


def test_continue_ends_the_pass(run_task):
    run = run_task(task(block(2, "RepeatNumBp", num=2, children={"true": [
        expression(3, "(_ for _ in ()).throw(Continue())"),
        expression(4, "1")]})))
    assert run.reports == [(1, "1"), (1, "1.2"), (1, "1.2.3"), (1, "1.2.3"), (0, "1")]


@pytest.mark.parametrize("var_name", ["", 5, None])
def test_set_task_variable_needs_a_non_empty_text(run_task, var_name):
    run = run_task(task(block(2, "SetTaskVariableBp", varName=var_name, varValue=E("1 / 0"))))
    assert run.reports == [(1, "1"), (1, "1.2"), (4, "1.2", "")]


def test_set_task_variable_gives_the_value(run_task):
    run = run_task(task(block(2, "SetTaskVariableBp", "set", varName="v", varValue=[1]),
                        print_block(3, E("(v, blocks.set.zelResult is v)"))))
    assert run.logs == ["([1], True)"]


def test_print_gives_the_message_value_and_reports_its_text_form(run_task):
    values = ["text", 5, 2 ** 70, 1.0, 0.1, 1e16, -2.5e-7, True, False, None, {"a": 1},
              [1, "x", None]]
    run = run_task(task(
        block(2, "IterateListBp", list=values, children={"true": [print_block(3, E("blocks.elem"))]}),
        print_block(4, 5, name="five"),
        print_block(5, E("type(blocks.five.zelResult).__name__"))))
    assert run.logs == ["text", "5", "1180591620717411303424", "1.0", "0.1", "1e+16", "-2.5e-07",
                        "True", "False", "None", "{'a': 1}", "[1, 'x', None]", "5", "int"]


@pytest.mark.parametrize("block_type", ["TryCatchBp", "ThrowBp", "FooBp"])
def test_unimplemented_kinds_warn_and_never_run_children(run_task, block_type):
    run = run_task(task(block(2, block_type, "b", children={"try": [expression(3, "1")],
                                                            "catch": [expression(4, "1")]}),
                        print_block(5, E("blocks.b.zelResult"))))
    assert run.reports == [(1, "1"), (1, "1.2"), (1, "1.5"), (1, "1.5", "None"), (0, "1")]
    assert (f"WARNING:root:sollet.Block 未实现 self.blockType='{block_type}' self.id=2"
            in run.stderr.splitlines())


def test_error_is_reported_for_the_innermost_running_block_and_nothing_runs_after(run_task):
    run = run_task(task(block(2, "IfBp", condition=True, children={"true": [
        print_block(3, E("{}['missing']"))]}), expression(4, "1")))
    assert run.returncode == 0
    assert run.reports == [(1, "1"), (1, "1.2"), (1, "1.2.3"), (4, "1.2.3", "'missing'")]


def test_result_that_cannot_be_stored_aborts_the_enclosing_block(run_task):
    # Block "i" completes its body, but blocks.i is now the number the loop left there.
    run = run_task(task(block(2, "IfBp", condition=True, children={"true": [
        block(3, "IterateListBp", list=[5]), expression(4, "1", name="i")]})))
    assert run.reports == [(1, "1"), (1, "1.2"), (1, "1.2.3"), (1, "1.2.4"),
                           (4, "1.2", "'int' object has no attribute 'zelResult'")]


def test_error_outside_every_body_is_reported_for_the_top_block(run_task):
    # The top block completes, then its result cannot be stored under its replaced record.
    run = run_task(task(expression(2, "setattr(blocks, 'root', 5)")))
    assert run.reports == [(1, "1"), (1, "1.2"), (0, "1"),
                           (4, "1", "'int' object has no attribute 'zelResult'")]
