"""Task interpreter: the block tree of a task file, its namespace, and running it.

A task file is JSON: "rootBlock" (the top block) and "taskVariables". Each block has an "id", a
"blockType" that selects its class in BLOCK_CLASSES, "inputParams" evaluated by `eval_param`, and
labelled lists of nested blocks under "children". Each class declares the parameters it takes
(`params`) and the labels of the children it runs (`child_labels`): running, the check of a task
file (--check) and the catalogue (--describe) read these declarations, and loading and the check
apply the same load rules. Running a block (`Block.execute`) writes a status report line on
standard output; log records go to standard error. Runner command lines on standard input pause,
resume and cancel the task at command checks, and a SIGTERM cancels it there too (see "Command
channel" below).

A dry run (--dry-run, `dry_run_main` at the end) runs a task the same way on a virtual clock
against the simulated robot, in this process, and writes a report of what it did.

Task expressions are evaluated with the task namespace as local names and EXPRESSION_GLOBALS
behind it: a chosen set of this module's imports and classes, and nothing else of the module.
"""
import builtins
import datetime
import functools
import json
import logging
import math
import os
import re
import select
import signal
import struct
import sys
import time
import types
from typing import Any, Dict, List, Optional

from . import zel_pyapi
from . import zel_rpc
from .zel_sollet_options import options


# Status report lines: one JSON line on standard output for each report, which tells the service
# that runs the task where it is and how it ended.

# Task status codes written in status report lines, by status name.
STATUS_CODES = {"completed": 0, "running": 1, "paused": 2, "canceled": 3, "aborted": 4}

# The service reads status report lines of at most this many bytes, line feed included. In a
# longer line the breadcrumb (block ids can be texts of any length) is cut to half of that, and
# then the log text to what room is left; each cut text ends with _CUT_MARK.
STATUS_LINE_MAX = 65535
_CUT_MARK = "..."


def status_line(code, navigation, log=None):
    """The status report line, without its line feed: pure ASCII JSON with the members "status",
    "blockNavigation" and, when log is not None, "log", in that order.

    Texts are cut so that the line with its line feed fits in STATUS_LINE_MAX bytes: a longer
    line would never reach the service.
    """
    report = {"status": code, "blockNavigation": navigation}
    if log is not None:
        report["log"] = log
    line = json.dumps(report)
    if len(line) < STATUS_LINE_MAX:
        return line
    if len(json.dumps(navigation)) - 2 > STATUS_LINE_MAX // 2:
        report["blockNavigation"] = _cut(navigation, STATUS_LINE_MAX // 2)
        line = json.dumps(report)
    if log is not None and len(line) >= STATUS_LINE_MAX:
        rest = len(line) - (len(json.dumps(log)) - 2)  # all but the escaped log text
        report["log"] = _cut(log, STATUS_LINE_MAX - 1 - rest)
        line = json.dumps(report)
    return line


def _cut(text, room):
    """The longest start of text whose escaped form fits in room bytes beside the cut mark, and
    the mark."""
    room -= len(_CUT_MARK)
    kept, too_long = 0, len(text)
    while kept < too_long:
        middle = (kept + too_long + 1) // 2
        if len(json.dumps(text[:middle])) - 2 <= room:
            kept = middle
        else:
            too_long = middle - 1
    return text[:kept] + _CUT_MARK


# Block tree and evaluation: the base of every block kind, building the tree from the task file,
# evaluating parameters, and running one block (report, body, result, pacing).

# Pause after every completed block; it paces the status report lines.
PACE_SECONDS = 0.3


class _Clock:
    """The interpreter's time: every pause and wait sleeps through `sleep`, and the intervals
    between command checks are read with `monotonic`. (The controller client's time limits are
    those of its sockets, in real time.)

    The one instance is `clock`; a dry run (dry_run_main) or a test harness may put a clock of
    its own in its place.
    """

    @staticmethod
    def sleep(seconds):
        time.sleep(seconds)

    @staticmethod
    def monotonic():
        return time.monotonic()

    @staticmethod
    def time():
        """Seconds since the epoch, as time.time() gives them."""
        return time.time()


clock = _Clock()


class JumpError(Exception):
    """Leaves blocks for loop control rather than for a fault."""


class Break(JumpError):
    """Ends the nearest enclosing loop."""


class Continue(JumpError):
    """Ends the current pass of the nearest enclosing loop."""


def _only_reads_and_binds(code, task_vars):
    """Whether evaluating code can do nothing but read task variables and bind them: it names
    only task variables (no fixed entry such as "task", no built-in, no attribute), calls
    nothing and defines no code of its own. Such a test cannot move the task's mark of the block
    evaluating."""
    import dis  # only a loop that can use the answer pays for the import, not every task start
    fixed = _FIXED_ENTRY_NAMES
    return (all(name in task_vars and name not in fixed for name in code.co_names)
            and not any(isinstance(const, types.CodeType) for const in code.co_consts)
            and not any("CALL" in op.opname for op in dis.get_instructions(code)))


@functools.lru_cache(maxsize=None)
def _compile_expression(source):
    """Code of one expression text, compiled once: a loop evaluates the same text many times.

    Built-in eval() ignores leading blanks and tabs of a text, so they are stripped here too.
    """
    return compile(source.lstrip(" \t"), "<string>", "eval")


def _as_list(value, where):
    """An array of the task file; an empty object or an empty text counts as an empty array."""
    if isinstance(value, (dict, str)) and not value:
        return []
    if not isinstance(value, list):
        raise ValueError(f"task file: {where} is not an array")
    return value


# The rules a task file must follow to load. Loading raises the error each one raises; the check
# (TaskCheck) calls the same functions and reports what they raise.

def _block_fields(block_obj, where):
    """Fails unless block_obj is an object with an "id" and a "blockType"."""
    if not isinstance(block_obj, dict):
        raise ValueError(f"task file: {where} is not a JSON object")
    for key in ("id", "blockType"):
        if key not in block_obj:
            raise ValueError(f"task file: {where} lacks {key!r}")


def block_class_of(block_type):
    """The class that runs blocks of this "blockType": the generic Block for any other value."""
    return BLOCK_CLASSES.get(block_type, Block) if isinstance(block_type, str) else Block


def _give_record(blocks, name):
    """Gives the block name its (empty) record in the namespace `blocks`; fails for a name that
    can be no attribute."""
    setattr(blocks, name, types.SimpleNamespace())


def _labels_of(block_obj):
    """The "children" object of a block (none when absent); fails when it is no object."""
    children = block_obj.get("children", {})
    if not isinstance(children, dict):
        raise ValueError(f"task file: \"children\" of block {block_obj['id']!r} is not an object")
    return children


def is_disabled(obj):
    """Whether a nested item is disabled: loading leaves it out, whatever else it holds."""
    return isinstance(obj, dict) and obj.get("disabled")


def _task_top(task_file):
    """Fails unless the task file is an object with a "rootBlock"."""
    if not isinstance(task_file, dict):
        raise ValueError("task file: the top level is not a JSON object")
    if "rootBlock" not in task_file:
        raise ValueError("task file: \"rootBlock\" is missing")


def _task_variables(task_file):
    """The declared task variables, an array (see _as_list)."""
    return _as_list(task_file.get("taskVariables", []), "\"taskVariables\"")


def _declare(task_vars, variable, index):
    """Enters one declared task variable into task_vars, with the value None."""
    if not isinstance(variable, dict) or "name" not in variable:
        raise ValueError(f"task file: \"taskVariables\" item {index} has no \"name\"")
    task_vars[variable["name"]] = None


def _build_block(block_obj, task_vars, where, block_class=None):
    """Builds one block and everything inside it; the class comes from "blockType" unless given."""
    _block_fields(block_obj, where)
    if block_class is None:
        block_class = block_class_of(block_obj["blockType"])
    return block_class(block_obj, task_vars)


# Block declarations: the parameters a block kind takes, and what their values must be.

def _shown(value):
    """A short JSON form of a value, for messages."""
    try:
        text = json.dumps(value, ensure_ascii=False)
    except ValueError:
        text = repr(value)
    return text if len(text) <= 40 else text[:37] + "..."


class Shape:
    """What a parameter value must be for its block to use it.

    `use` is the step the block applies to the value, or where the block cannot take that step
    first (it evaluates other parameters before), a step that fails exactly when the block's
    would. The check runs it on "Simple" values, so it must be free of effects. `refuse` gives
    an error text for a value the block can use but a task must not have; `caution` a warning
    text for a value that works but is most likely a mistake.
    """

    def __init__(self, name, wants, use=None, caution=None, refuse=None):
        self.name = name        # what kind of value, in one word
        self.wants = wants      # what a value must be, for messages
        self.use = use
        self.caution = caution
        self.refuse = refuse

    def problem(self, value):
        """Why the block cannot, or must not, use value, or None."""
        if self.use is None:
            return None
        try:
            self.use(value)
        except Exception as err:  # noqa: BLE001  (whatever the block would fail with)
            why = f"{type(err).__name__}: {err}" if str(err) else type(err).__name__
            return f"must be {self.wants}, not {_shown(value)} (it fails with {why})"
        return self.refuse(value) if self.refuse else None

    def warning(self, value):
        """Why value is suspect, or None."""
        return None if self.caution is None or self.problem(value) else self.caution(value)


class Param:
    """One input parameter of a block kind. A required one is looked up without a fallback (the
    block fails without it); an optional one falls back on its default."""

    def __init__(self, name, description, shape=None, *, example=None, required=True,
                 default=None):
        self.name = name
        self.description = description
        self.shape = ANY if shape is None else shape
        self.example = example
        self.required = required
        self.default = default


def non_empty_text(value):
    """value when it is a text that is not empty; fails with a bare ValueError otherwise."""
    if not isinstance(value, str) or not value:
        raise ValueError()
    return value


def json_text(value):
    """The value of the JSON text value; fails with a bare ValueError when it is no text."""
    if not isinstance(value, str):
        raise ValueError()
    return json.loads(value)


def _millis_as_seconds(value):
    return float(value) / 1000


def _whole_seconds(value):
    """The whole seconds a Delay waits for value milliseconds."""
    return math.ceil(_millis_as_seconds(value))


def _text(value):
    if not isinstance(value, str):
        raise TypeError(f"{_shown(value)} is not a text")
    return value


def _switch_map(target_map, switch_mode):
    """The "switchMap" request member: to the station "bindStation" of switch_mode when its
    "switchMode" is "bindStation", else to its "x", "y", "angle"."""
    if switch_mode["switchMode"] == "bindStation":
        return {"map": target_map, "switchPoint": switch_mode["bindStation"]}
    return {"map": target_map, "x": switch_mode["x"], "y": switch_mode["y"],
            "angle": switch_mode["angle"]}


def _iterated_as(value):
    if isinstance(value, str):
        return "is a text: the loop runs once for each of its characters"
    if isinstance(value, dict):
        return "is an object: the loop runs once for each of its keys"
    return None


ANY = Shape("any", "any value")
INTEGER = Shape("integer", "an integer (a number is cut toward zero, a text of digits is read)",
                int)
NUMBER = Shape("number", "a number", lambda value: value / math.pi)
TEXT = Shape("string", "a text", _text)
NAME = Shape("string", "a text that is not empty", non_empty_text)
JSON_TEXT = Shape("json-text", "a text holding JSON", json_text)
LIST = Shape("list", "a list (a text or an object is iterated too)", iter, _iterated_as)
MILLIS = Shape("number", "a number of milliseconds (or a text of one), not NaN or infinite",
               _whole_seconds,
               refuse=lambda value: "is negative: the delay would wait no time"
               if _millis_as_seconds(value) < 0 else None)
SWITCH_MODE = Shape("object", "an object with \"switchMode\" and, when that is \"bindStation\", "
                    "\"bindStation\", else \"x\", \"y\" and \"angle\"",
                    lambda value: _switch_map(None, value))


class Block:
    """One block of the task tree, and the generic kind: it warns that its type is not implemented,
    gives None and never runs its children.

    Kinds override `_execute` (their body, which returns the block's result) and nothing else;
    `execute` is the same for every kind. Each kind declares what it takes: `params`, the
    labels whose children it runs (`child_labels`; those in `needed_labels` it looks up without
    a fallback), its `kind` and whether it talks to the controller (`robot`).
    """

    kind = "generic"
    robot = False
    params = ()
    child_labels = ()
    needed_labels = ()

    def __init__(self, block_obj, task_vars):
        self.id = block_obj["id"]
        self.blockType = block_obj["blockType"]
        self.name = block_obj.get("name", "unknown")
        self.inputParams = block_obj.get("inputParams", {})
        self.task_vars = task_vars
        # Blocks that share a name share one record; the result stored last wins.
        _give_record(task_vars["blocks"], self.name)
        self.my_parent_block = None
        logging.debug(f"sollet.Block 构造中 {self.blockType=} {self.id=}")
        children = _labels_of(block_obj)
        self.children = {}
        for label, objs in children.items():
            where = f"block {self.id!r} label {label!r}"
            built = []
            for index, obj in enumerate(_as_list(objs, where)):
                if is_disabled(obj):
                    continue
                built.append(_build_block(obj, task_vars, f"{where} item {index}"))
            for child in built:
                child.my_parent_block = self
            self.children[label] = built
        self.my_result = None

    @classmethod
    def declared(cls, name):
        """The declaration of the parameter `name` of this kind."""
        for param in cls.params:
            if param.name == name:
                return param
        raise KeyError(name)

    def execute(self):
        """Runs the block: obeys a waiting runner command line, reports running, runs the body,
        stores its result, then paces.

        An error leaving the command check or the body is marked with this block
        (`sollet_err_from`) unless a block inside already marked it; such an error skips storing
        and pacing here and in every block it passes on its way out.
        """
        try:
            # Before it reports running, so that a pause taken here names this block.
            _BETWEEN_BLOCKS_CHECK(self)
            self.report("running")
            logging.info(f"sollet.Block 执行 {self.blockType=} {self.id=}")
            result = self._execute()
        except Exception as err:
            if not hasattr(err, "sollet_err_from"):
                err.sollet_err_from = self
            raise
        self.my_result = result
        getattr(self.task_vars["blocks"], self.name).zelResult = result
        clock.sleep(PACE_SECONDS)

    def _execute(self):
        logging.warning(f"sollet.Block 未实现 {self.blockType=} {self.id=}")
        return None

    def eval_param(self, param_obj):
        """Value of one parameter object: a "Simple" value as it is, an "Expression" evaluated.

        An expression sees the task namespace as local names, then EXPRESSION_GLOBALS, then the
        built-ins; an assignment expression (name := value) writes into the namespace.
        """
        param_type = param_obj["type"]
        if param_type == "Simple":
            return param_obj["value"]
        if param_type == "Expression":
            self.task_vars["task"].id = self.id
            source = param_obj["value"]
            # A value that is not a text goes to eval() as it is, which refuses it.
            code = _compile_expression(source) if isinstance(source, str) else source
            return eval(code, EXPRESSION_GLOBALS, self.task_vars)
        logging.error(f"sollet.eval_param 不支持的参数类型 {param_obj=}")
        return None

    def eval_input(self, name):
        """Value of the parameter `name` of inputParams; a missing one fails with 'name'."""
        return self.eval_param(self.inputParams[name])

    def report(self, status, log=None):
        """Writes one status report line for this block and flushes it at once."""
        line = status_line(STATUS_CODES.get(status, -1), self._breadcrumb(), log)
        sys.stdout.write(line + "\n")
        sys.stdout.flush()

    def _breadcrumb(self):
        """Ids from the top block down to this one, joined by "."."""
        ids = []
        block = self
        while block is not None:
            ids.append(str(block.id))
            block = block.my_parent_block
        return ".".join(reversed(ids))

    def _run_blocks(self, blocks):
        """Executes blocks in order; gives the my_result of the last one, None for none."""
        result = None
        for block in blocks:
            block.execute()
            result = block.my_result
        return result

    def _run_loop(self, passes):
        """Runs a loop; each item of passes is the list of blocks of one pass.

        Every pass starts with a command check for the loop (_PassChecks). Continue ends a pass,
        Break ends the loop. Gives the my_result of the last block that completed in any pass,
        None for none.
        """
        result = None
        pass_check, unchecked = _PassChecks(self), 0
        for blocks in passes:
            # Counting down is all that most passes of a tight loop pay for the check.
            if unchecked:
                unchecked -= 1
            else:
                unchecked = pass_check()
            try:
                for block in blocks:
                    block.execute()
                    result = block.my_result
            except Continue:
                continue
            except Break:
                break
        return result


# Flow and value blocks: the kinds that run nested blocks or leave loops, set and show values, and
# compute values without the controller.

# Flow blocks.

class RootBlock(Block):
    """Runs its "default" children, then reports completed. The top block is always one."""

    kind = "flow"
    child_labels = needed_labels = ("default",)

    def _execute(self):
        result = self._run_blocks(self.children["default"])
        self.report("completed")
        return result


class IfElseBlock(Block):
    """Runs the "true" children when "condition" holds, otherwise the "false" children."""

    kind = "flow"
    params = (Param("condition", "tested for truth", example=True),)
    child_labels = ("true", "false")

    def _execute(self):
        label = "true" if self.eval_input("condition") else "false"
        return self._run_blocks(self.children.get(label, []))


class WhileBlock(Block):
    """Runs the "true" children while "condition" holds, testing it before every pass."""

    kind = "flow"
    params = (Param("condition", "tested for truth before every pass", example=False),)
    child_labels = needed_labels = ("true",)

    def _execute(self):
        param_obj = self.inputParams["condition"]
        if (self.children.get("true") == [] and param_obj["type"] == "Expression"
                and isinstance(param_obj.get("value"), str)):
            return self._test_until_false(_compile_expression(param_obj["value"]))
        return self._run_loop(self._passes())

    def _test_until_false(self, code):
        """The loop of an expression condition over no children, as _run_loop runs the passes
        of _passes: the condition tested, a pass check, then as many tests as that check lets
        go by unchecked, and again. With no block to pace it, this is the one loop whose passes
        cost nothing but this machinery and eval(), so it keeps to one test per pass and one
        count of passes per check. Gives None: no block completed."""
        task_vars, block_id, pass_check = self.task_vars, self.id, _PassChecks(self)
        evaluate, names = eval, EXPRESSION_GLOBALS
        if _only_reads_and_binds(code, task_vars):
            # Nothing but the pass checks can move the mark between two tests.
            while True:
                task_vars["task"].id = block_id  # the block evaluating, as eval_param marks it
                if not evaluate(code, names, task_vars):
                    return None
                for _ in range(pass_check()):
                    if not evaluate(code, names, task_vars):
                        return None
        while True:
            task_vars["task"].id = block_id
            if not evaluate(code, names, task_vars):
                return None
            for _ in range(pass_check()):
                task_vars["task"].id = block_id
                if not evaluate(code, names, task_vars):
                    return None

    def _passes(self):
        """The children of each pass, for as long as the condition holds, tested as eval_input
        would test it. An expression, tested on every pass, is looked up and compiled once."""
        param_obj = self.inputParams["condition"]
        if param_obj["type"] != "Expression" or not isinstance(param_obj.get("value"), str):
            while self.eval_param(param_obj):
                yield self.children["true"]
            return
        code = _compile_expression(param_obj["value"])
        task_vars, block_id, children = self.task_vars, self.id, self.children
        while True:
            task_vars["task"].id = block_id  # the block evaluating, as eval_param marks it
            if not eval(code, EXPRESSION_GLOBALS, task_vars):
                return
            yield children["true"]


class RepeatBlock(Block):
    """Runs the "true" children "num" times (a number cut toward zero, or a text of digits)."""

    kind = "flow"
    params = (Param("num", "how many passes", INTEGER, example=2),)
    child_labels = ("true",)

    def _execute(self):
        count = INTEGER.use(self.eval_input("num"))
        return self._run_loop(self.children.get("true", []) for _ in range(count))


class MapArrayBlock(Block):
    """Runs the "true" children once per element of "list", with blocks.i and blocks.elem set."""

    kind = "flow"
    params = (Param("list", "the elements, one per pass", LIST, example=[1, 2]),)
    child_labels = ("true",)

    def _execute(self):
        elements = enumerate(LIST.use(self.eval_input("list")))

        def passes():
            for index, element in elements:
                blocks = self.task_vars["blocks"]
                blocks.i = index
                blocks.elem = element
                yield self.children.get("true", [])
        return self._run_loop(passes())


class BreakBlock(Block):
    """Leaves the nearest enclosing loop when "condition" holds."""

    kind = "flow"
    params = (Param("condition", "tested for truth", example=False),)

    def _execute(self):
        logging.info(f"sollet.BreakBlock 执行 {self.id=}")
        if self.eval_input("condition"):
            logging.info("sollet.BreakBlock 条件满足, 跳出循环")
            raise Break()
        return None


# Simple blocks.

class SetTaskVariableBlock(Block):
    """Sets the task namespace entry named "varName" to "varValue"."""

    kind = "simple"
    params = (Param("varName", "the name of the entry", NAME, example="x"),
              Param("varValue", "its new value", example=0))

    def _execute(self):
        var_name = non_empty_text(self.eval_input("varName"))
        var_value = self.eval_input("varValue")
        self.task_vars[var_name] = var_value
        logging.info(f"sollet.SetTaskVariableBlock 设置任务变量 {var_name=} {var_value=}")
        return var_value


class ExpressionBlock(Block):
    """Evaluates "expression" for its value or its effects."""

    kind = "simple"
    params = (Param("expression", "the value, usually an Expression", example=1),)

    def _execute(self):
        value = self.eval_input("expression")
        logging.info(f"sollet.ExpressionBlock 表达式 {value=}")
        return value


class PrintBlock(Block):
    """Reports "message" as the log text of a running line; gives the message value itself."""

    kind = "simple"
    params = (Param("message", "the value shown, as text", example="hello"),)

    def _execute(self):
        message = self.eval_input("message")
        text = str(message)
        logging.info("PrintBlock 输出: " + text)
        self.report("running", text)
        return message


class ThrowBlock(Block):
    """Not implemented: warns, gives None and runs no children."""

    kind = "not-implemented"


class TryCatchBlock(Block):
    """Not implemented: warns, gives None and runs no children."""

    kind = "not-implemented"


# Value blocks.

class 角度转弧度Block(Block):
    """Converts "degrees" to radians, or from radians to degrees when "conversionType" is
    "RadianToAngle"."""

    kind = "value"
    params = (Param("degrees", "the angle", NUMBER, example=90),
              Param("conversionType", '"RadianToAngle" converts to degrees, anything else to '
                    "radians", example="AngleToRadian"))

    def _execute(self):
        degrees = self.eval_input("degrees")
        conversion_type = self.eval_input("conversionType")
        if conversion_type == "RadianToAngle":
            angle = degrees / math.pi * 180
            logging.info(f"弧度转角度 {degrees=} -> {angle=}")
            return angle
        radian = degrees / 180 * math.pi
        logging.info(f"角度转弧度 {degrees=} -> {radian=}")
        return radian


class 数字转字符串Block(Block):
    """Joins the text forms of "prefix", "num" and "suffix"."""

    kind = "value"
    params = (Param("num", "the middle part, as text", example=7),
              Param("prefix", "the first part, as text", example="#"),
              Param("suffix", "the last part, as text", example=""))

    def _execute(self):
        num = self.eval_input("num")
        prefix = self.eval_input("prefix")
        suffix = self.eval_input("suffix")
        result = str(prefix) + str(num) + str(suffix)
        logging.info(f"数字转字符串 {result=}")
        return result


class TimestampBlock(Block):
    """Formats the current local time after the date pattern "formatDate", such as
    yyyy-MM-dd'T'HH:mm:ss.SSSXXX."""

    kind = "value"
    params = (Param("formatDate", "the date pattern", TEXT, example="yyyy-MM-dd HH:mm:ss"),)

    _MILLIS_PLACEHOLDER = "{{__MILLIS__}}"
    _TZ_COLON_PLACEHOLDER = "{{__TZCOLON__}}"
    # A quoted text (the closing quote may be missing), a run of one field letter, or a single Z.
    _PATTERN_ITEM = re.compile(r"'([^']*)'?|([yMdHhmsSX])\2*|Z")
    # Field letters whose runs give the same conversion whatever their length.
    _CONVERSIONS = {"M": "%m", "d": "%d", "H": "%H", "h": "%I", "m": "%M", "s": "%S",
                    "S": _MILLIS_PLACEHOLDER, "Z": "%z"}

    def _execute(self):
        fmt = self.eval_input("formatDate")
        now = datetime.datetime.fromtimestamp(clock.time(), datetime.timezone.utc).astimezone()
        result = self._format(fmt, now)
        logging.info(f"TimestampBlock {fmt=} -> {result=}")
        return result

    @classmethod
    def _format(cls, java_fmt, now):
        """The pattern expanded for `now`, an aware local time: one clock reading for all fields."""
        text = now.strftime(cls._java_to_strftime(java_fmt))
        text = text.replace(cls._MILLIS_PLACEHOLDER, f"{now.microsecond // 1000:03d}")
        offset = now.strftime("%z")
        return text.replace(cls._TZ_COLON_PLACEHOLDER, offset[:3] + ":" + offset[3:])

    @classmethod
    def _java_to_strftime(cls, java_fmt):
        """Translates a date pattern into a strftime format.

        Only y and X runs depend on their length (yyyy: %Y, else %y; XXX: offset with a colon,
        else %z); milliseconds and the colon offset are left as placeholders. Other characters,
        and quoted text, are copied unprotected: a % in them reaches strftime.
        """
        if not isinstance(java_fmt, str):
            raise TypeError(f"formatDate is not a text: {java_fmt!r}")

        def translate(item):
            run = item.group(0)
            if run[0] == "'":
                return item.group(1)
            if run[0] == "y":
                return "%Y" if len(run) >= 4 else "%y"
            if run[0] == "X":
                return cls._TZ_COLON_PLACEHOLDER if len(run) >= 3 else "%z"
            return cls._CONVERSIONS[run[0]]
        return cls._PATTERN_ITEM.sub(translate, java_fmt)


# Command channel: runner command lines on standard input, one JSON object per line, whose
# "Command" is "Stop" (pause), "Continue" (resume) or "Cancel". They are read only at command
# checks: between blocks and on loop passes, after every second of a Delay, and while a robot
# block waits for its navigation to end.
#
# A SIGTERM is obeyed as a Cancel line is, at the same checks and in the paused loop: stopping
# the service's unit, or `kill` on the task's process group, signals every process of the task
# at once, and the robot's navigation must then be canceled, not left to drive on unwatched.

# Loop passes poll standard input at most this often (seconds).
_PASS_POLL_INTERVAL = 0.005
# While passes come faster than _PASS_POLL_INTERVAL, a loop reads the clock for its pass checks
# only every this many passes: reading it on every pass would slow a tight loop by a tenth.
_PASS_STRIDE = 64


def _controller_request(port, rpc_code, body=None):
    """Sends one request to the robot controller and gives its decoded reply."""
    return zel_rpc.ZEL_RPC_Request(port=port, rpc_code=rpc_code, body=body).get_response()


class _CommandInput:
    """Standard input, taken one complete line per poll, never waiting for one.

    Reads fd 0 itself: the buffer of sys.stdin could hold lines that select() no longer reports.
    A line that arrived in the same read as an earlier one is taken at the next poll.
    """

    def __init__(self):
        self._buffer = bytearray()
        # Python sets sys.stdin to None when fd 0 was closed at start. The number may since name
        # a file of our own, so it is never read: input has ended.
        self.ended = sys.stdin is None
        # When the last poll ran (clock.monotonic()).
        self.polled_at = float("-inf")

    def poll(self, end_is_error=True):
        """The next line as bytes without its line feed, or None when no line has arrived.

        Once input has ended and every line is taken, raises EOFError, or gives None when
        end_is_error is false.
        """
        self.polled_at = clock.monotonic()
        line = self._take_line()
        if line is None and not self.ended and select.select([0], [], [], 0)[0]:
            data = os.read(0, 65536)
            self._buffer += data
            self.ended = not data
            line = self._take_line()
        if line is None and self.ended and end_is_error:
            raise EOFError("EOF when reading a line")
        return line

    def _take_line(self):
        end = self._buffer.find(b"\n")
        if end < 0:
            if not (self.ended and self._buffer):
                return None
            end = len(self._buffer)  # a last line without its line feed
        line = bytes(self._buffer[:end])
        del self._buffer[:end + 1]
        return line


_command_input = _CommandInput()

# Whether a SIGTERM has come since cancel_on_sigterm(); never cleared.
_sigterm_received = False


def _record_sigterm(signum, frame):
    global _sigterm_received
    _sigterm_received = True


def cancel_on_sigterm():
    """From now on a SIGTERM cancels the task as a Cancel command line does, at the next command
    check. The handler only records it: Python runs it between two bytecodes of whatever the task
    is doing, and resumes the system call it interrupted (a sleep, a controller request waiting
    for its reply), so the cancel comes once that call has returned. Further SIGTERMs change
    nothing."""
    signal.signal(signal.SIGTERM, _record_sigterm)


def _command_of(line):
    """The "Command" member of a command line; fails on a line that is no JSON object."""
    return json.loads(line).get("Command")


class _CommandCheck:
    """One variant of the command check: takes one waiting command line, if any, and obeys it
    for `block`.

    Stop reports paused and stays in the paused loop until Continue (resume request, running).
    Cancel, taken running or paused, reports canceled and ends the process with status 0 (a
    SystemExit, which is no error: nothing marks, reports or stores it on its way out). A SIGTERM
    received is a Cancel that comes before any waiting line. Every controller request goes out
    before the status line it belongs to.
    """

    def __init__(self, owner, *, requests_while_running, end_is_error):
        # Class named in the log records.
        self.owner = owner
        # Whether Stop and Cancel taken while running send the pause and cancel requests.
        self.requests_while_running = requests_while_running
        # Whether standard input at its end fails the check; otherwise no command will come.
        self.end_is_error = end_is_error

    def __call__(self, block):
        if _sigterm_received:
            self._cancel_for_sigterm(block, self.requests_while_running)
        line = _command_input.poll(self.end_is_error)
        if line is None:
            return
        cmd = json.loads(line)
        logging.info(f"sollet.{self.owner} 收到输入 {cmd=}")
        command = cmd.get("Command")
        if command == "Cancel":
            logging.info(f"sollet.{self.owner} 收到停止命令")
            self._cancel(block, self.requests_while_running)
        if command == "Stop":
            logging.info(f"sollet.{self.owner} 收到暂停命令")
            if self.requests_while_running:
                _controller_request(zel_rpc.NAVIGATION_PORT, zel_rpc.PAUSE_NAVIGATION)
            block.report("paused")
            self._paused(block)

    def _paused(self, block):
        """Looks for a SIGTERM, then for Continue or Cancel, once a second; ignores every other
        line. Input that ends here fails the check in every variant: nothing could lift the
        pause."""
        while True:
            clock.sleep(1)
            if _sigterm_received:
                self._cancel_for_sigterm(block, True)
            line = _command_input.poll()
            if line is None:
                continue
            command = _command_of(line)
            if command == "Continue":
                _controller_request(zel_rpc.NAVIGATION_PORT, zel_rpc.RESUME_NAVIGATION)
                block.report("running")
                return
            if command == "Cancel":
                self._cancel(block, True)

    def _cancel_for_sigterm(self, block, tell_controller):
        logging.info(f"sollet.{self.owner} SIGTERM: canceling the task")
        self._cancel(block, tell_controller)

    @staticmethod
    def _cancel(block, tell_controller):
        """Sends the controller's cancel request when tell_controller, reports canceled and ends
        the process with status 0."""
        if tell_controller:
            _controller_request(zel_rpc.NAVIGATION_PORT, zel_rpc.CANCEL_NAVIGATION)
        block.report("canceled")
        sys.exit(0)


# The robot variant, run while a robot block waits for its navigation task.
_ROBOT_CHECK = _CommandCheck("RobotAPIBlock", requests_while_running=True, end_is_error=True)
# The delay variant, run after every second of a Delay.
_DELAY_CHECK = _CommandCheck("DelayBlock", requests_while_running=False, end_is_error=True)
# Before every block and on loop passes, so that every task can be paused and canceled. A task
# run by hand with no input must still run, so there the end of input only means that no
# command will come.
_BETWEEN_BLOCKS_CHECK = _CommandCheck("Block", requests_while_running=False, end_is_error=False)


class _PassChecks:
    """The command checks on the passes of one loop run, for the loop block.

    A check polls only when _PASS_POLL_INTERVAL has gone by since the last poll of any check.
    Calling returns how many passes may go by before the next call: _PASS_STRIDE - 1 while
    passes are fast, none once they are slow. (A loop whose passes turn slow after fast ones
    checks again within _PASS_STRIDE passes.)
    """

    def __init__(self, loop):
        self.loop = loop
        self.clock_read_at = float("-inf")

    def __call__(self):
        now = clock.monotonic()
        fast = now - self.clock_read_at < _PASS_POLL_INTERVAL
        self.clock_read_at = now
        if now - _command_input.polled_at >= _PASS_POLL_INTERVAL:
            _BETWEEN_BLOCKS_CHECK(self.loop)
        return _PASS_STRIDE - 1 if fast else 0


class DelayBlock(Block):
    """Waits "timeMillis" rounded up to whole seconds, checking for commands after each second;
    time spent paused does not count."""

    kind = "flow"
    params = (Param("timeMillis", "how long, in milliseconds", MILLIS, example=1000),)

    def _execute(self):
        sec = _millis_as_seconds(self.eval_input("timeMillis"))
        logging.info(f"sollet.DelayBlock 延时 {sec=}")
        # NaN and infinity have no whole number of seconds: math.ceil() refuses them.
        self.delay(math.ceil(sec))
        return None

    def delay(self, sec):
        """Waits sec whole seconds (none when sec <= 0), with a command check after each."""
        for _ in range(sec):
            clock.sleep(1)
            self.check_input_command_async()

    def check_input_command_async(self):
        _DELAY_CHECK(self)


class AbortBlock(Block):
    """Cancels the controller's navigation, reports completed and ends the task at once."""

    kind = "flow"
    robot = True

    def _execute(self):
        logging.info("AbortBlock")
        _controller_request(zel_rpc.NAVIGATION_PORT, zel_rpc.CANCEL_NAVIGATION)
        self.report("completed")
        sys.exit(0)


# Robot blocks: each builds a request body from its parameters, sends it to the controller and
# gives the decoded reply as its result. Waiting kinds send it with `robot_cmd` and then wait
# until the controller's navigation task has ended; immediate kinds return once answered.

class RobotAPIBlock(Block):
    """Base of the robot blocks: the navigation wait and the robot variant of the command check.
    """

    kind = "robot"
    robot = True

    # Request code that robot_cmd sends; None for the kinds that never wait.
    robot_cmd_code = None

    def robot_cmd(self, *, json_obj):
        """Sends json_obj as this kind's navigation request, waits until the navigation has
        ended and gives the reply; does nothing for the kinds that never wait."""
        if self.robot_cmd_code is None:
            return None
        resp = _controller_request(zel_rpc.NAVIGATION_PORT, self.robot_cmd_code, json_obj)
        self.wait_until_robot_idle()
        return resp

    def wait_until_robot_idle(self):
        """Returns once the navigation task is neither running nor suspended; fails when the
        last status query finds it failed."""
        self.check_input_command_async()
        clock.sleep(2)
        # A first answer other than running, then a second one other than suspended, end it.
        while (zel_rpc.robot_navigation_status() == "running"
               or zel_rpc.robot_navigation_status() == "suspended"):
            self.check_input_command_async()
            clock.sleep(1)
        if zel_rpc.robot_navigation_status() == "failed":
            logging.error("RobotAPIBlock 检测到机器人 3051 失败")
            raise RuntimeError("Robot navigation 3051 failed")

    def check_input_command_async(self):
        _ROBOT_CHECK(self)

    def eval_optional(self, name):
        """Value of the parameter `name`, or its declared default when inputParams lacks it."""
        return self.eval_input(name) if name in self.inputParams else self.declared(name).default


class RobotNavigationBlock(RobotAPIBlock):
    """Navigates to the station "station"."""

    params = (Param("station", "the station", NAME, example="LM2"),)
    robot_cmd_code = zel_rpc.NAVIGATE

    def _execute(self):
        nav_target = non_empty_text(self.eval_input("station"))
        logging.info(f"sollet.RobotNavigationBlock 导航到 {nav_target=}")
        return self.robot_cmd(json_obj={"id": nav_target})


class RobotCustomizedActionBlock(RobotAPIBlock):
    """Sends the JSON text "userDefinedAction" as the navigation request, as it is."""

    params = (Param("userDefinedAction", "the request body", JSON_TEXT,
                    example='{"id": "LM2"}'),)
    robot_cmd_code = zel_rpc.NAVIGATE

    def _execute(self):
        return self.robot_cmd(json_obj=json_text(self.eval_input("userDefinedAction")))


class RobotTranslationBlock(RobotAPIBlock):
    """Moves "dist" in a straight line at speeds "vx", "vy"; "mode" defaults to 0."""

    params = (Param("dist", "the distance, m", example=0.5),
              Param("vx", "the speed ahead, m/s", example=0.3),
              Param("vy", "the speed to the left, m/s", example=0.0),
              Param("mode", "the controller's motion mode", required=False, default=0))
    robot_cmd_code = zel_rpc.TRANSLATE

    def _execute(self):
        body = {"dist": self.eval_input("dist"), "vx": self.eval_input("vx"),
                "vy": self.eval_input("vy"), "mode": self.eval_optional("mode")}
        logging.info(f"Tanslation({body})")
        return self.robot_cmd(json_obj=body)


class RobotRotateBlock(RobotAPIBlock):
    """Turns on the spot by "angle" at angular speed "vw"."""

    params = (Param("angle", "the turn, rad", example=1.5708),
              Param("vw", "the angular speed, rad/s", example=0.5))
    robot_cmd_code = zel_rpc.ROTATE

    def _execute(self):
        arg = {"angle": self.eval_input("angle"), "vw": self.eval_input("vw")}
        logging.info(f"sollet.RobotRotateBlock 转动 {arg=}")
        return self.robot_cmd(json_obj=arg)


class Robot自由导航Block(RobotAPIBlock):
    """Navigates freely to the map pose "x", "y", "theta"."""

    params = (Param("x", "map x, m", example=1.0), Param("y", "map y, m", example=2.0),
              Param("theta", "heading, rad", example=0.0))
    robot_cmd_code = zel_rpc.NAVIGATE

    def _execute(self):
        body = {"freeGo": {"x": self.eval_input("x"), "y": self.eval_input("y"),
                           "theta": self.eval_input("theta")}}
        logging.info(f"自由导航({body})")
        return self.robot_cmd(json_obj=body)


class Robot叉车E2eLoadPallet(RobotAPIBlock):
    """Loads a pallet with the forklift where the robot stands, with "e2eLoadArgs"."""

    params = (Param("e2eLoadArgs", "the load script's arguments", example={}),)
    robot_cmd_code = zel_rpc.NAVIGATE

    def _execute(self):
        body = {"id": "SELF_POSITION", "operation": "E2ELoad",
                "scriptArgs": self.eval_input("e2eLoadArgs")}
        logging.info(f"叉车({body})")
        return self.robot_cmd(json_obj=body)


class Robot库位动作Block(RobotAPIBlock):
    """Runs the action "binTask" at the storage bin "binId"."""

    params = (Param("binId", "the storage bin", example="LM3"),
              Param("binTask", "the action", example="load"))
    robot_cmd_code = zel_rpc.NAVIGATE

    def _execute(self):
        body = {"id": self.eval_input("binId"), "binTask": self.eval_input("binTask")}
        logging.info(f"库位动作({body})")
        return self.robot_cmd(json_obj=body)


class Robot等待DigitalInput触发Block(RobotAPIBlock):
    """Goes to "id" and waits there until DI-000 is on and DI-001 off, up to "timeout"."""

    params = (Param("id", "the station", example="LM1"),
              Param("timeout", "the longest wait", example=5))
    robot_cmd_code = zel_rpc.NAVIGATE

    def _execute(self):
        body = {"id": self.eval_input("id"),
                "waitDI": {"DI-000": True, "DI-001": False, "timeout": self.eval_input("timeout")}}
        logging.info(f"等待DI触发({body})")
        return self.robot_cmd(json_obj=body)


class Robot切换地图Block(RobotAPIBlock):
    """Switches to the map "targetMap", placing the robot at the station "bindStation" of
    "switchMode" when its "switchMode" is "bindStation", else at its "x", "y", "angle"."""

    params = (Param("targetMap", "the map", example="second"),
              Param("switchMode", "where the robot is placed on it", SWITCH_MODE,
                    example={"switchMode": "bindStation", "bindStation": "LM1"}))
    robot_cmd_code = zel_rpc.NAVIGATE

    def _execute(self):
        target_map = self.eval_input("targetMap")
        switch_mode = self.eval_input("switchMode")
        switch_map = _switch_map(target_map, switch_mode)
        body = {"id": "SELF_POSITION", "switchMap": switch_map}
        logging.info(f"切换地图({body})")
        return self.robot_cmd(json_obj=body)


class Robot播放音频Block(RobotAPIBlock):
    """Plays the audio file "audioFilename", repeating it when "loop" holds."""

    params = (Param("audioFilename", "the audio file", required=False, default=""),
              Param("loop", "whether it repeats", required=False, default=False))

    def _execute(self):
        body = {"id": "SELF_POSITION",
                "sound": {"name": self.eval_optional("audioFilename"),
                          "loop": self.eval_optional("loop")}}
        logging.info(f"播放音频 {body}")
        return _controller_request(zel_rpc.NAVIGATION_PORT, zel_rpc.NAVIGATE, body)


class Robot停止播放音频Block(RobotAPIBlock):
    """Stops the audio."""

    def _execute(self):
        logging.info("停止播放音频")
        body = {"id": "SELF_POSITION", "sound": {"stop": True}}
        return _controller_request(zel_rpc.NAVIGATION_PORT, zel_rpc.NAVIGATE, body)


class Robot设置DigitalOutputBlock(RobotAPIBlock):
    """Switches the digital output "id" on when "status" is the text "status_1", else off."""

    params = (Param("id", "the output", example=1),
              Param("status", '"status_1" for on, anything else for off', example="status_1"))

    def _execute(self):
        key = self.eval_input("id")
        status = self.eval_input("status")
        body = [{"key": key, "status": isinstance(status, str) and status == "status_1"}]
        logging.info(f"设置 DO={body}")
        return _controller_request(zel_rpc.IO_PORT, zel_rpc.SET_DIGITAL_OUTPUTS, body)


class RobotGetAllStatusBlock(Block):
    """Gives the controller's whole status report."""

    kind = "robot"
    robot = True

    def _execute(self):
        result = _controller_request(zel_rpc.STATUS_PORT, zel_rpc.ROBOT_STATUS)
        logging.info(f"获取机器人状态 {result=}")
        return result


# Loading: the block table, the task file and run configuration, the task and its runner, and the
# global names of task expressions.

# The class of a nested block, by its "blockType"; any other text gives the generic Block.
BLOCK_CLASSES = {
    "RootBp": RootBlock,
    "IfElseBp": IfElseBlock,
    "IfBp": IfElseBlock,
    "WhileBp": WhileBlock,
    "RepeatNumBp": RepeatBlock,
    "IterateListBp": MapArrayBlock,
    "BreakBp": BreakBlock,
    "SetTaskVariableBp": SetTaskVariableBlock,
    "ExpressionBp": ExpressionBlock,
    "PrintBp": PrintBlock,
    "AbortTaskBp": AbortBlock,
    "ThrowBp": ThrowBlock,
    "TryCatchBp": TryCatchBlock,
    "DelayBp": DelayBlock,
    "RobotSingleNavigationBp": RobotNavigationBlock,
    "RobotSingleUserDefinedBp": RobotCustomizedActionBlock,
    "RobotSingleTranslationBp": RobotTranslationBlock,
    "RobotSingleRotateBp": RobotRotateBlock,
    "Robot自由导航Block": Robot自由导航Block,
    "RobotSinglePlayAudioBp": Robot播放音频Block,
    "RobotSingleStopAudioBp": Robot停止播放音频Block,
    "RobotSingleSetDOBp": Robot设置DigitalOutputBlock,
    "RobotBinActionBp": Robot库位动作Block,
    "RobotSingleWaitDIBp": Robot等待DigitalInput触发Block,
    "RobotSwitchMapBp": Robot切换地图Block,
    "Robot叉车E2eLoadPalletBlock": Robot叉车E2eLoadPallet,
    "RobotSingleGetAllStatusBp": RobotGetAllStatusBlock,
    "RobotSingleAngleRadianBp": 角度转弧度Block,
    "PadIntStrBp": 数字转字符串Block,
    "TimestampBp": TimestampBlock,
}


def _task_inputs(rc_text):
    """The members of the run configuration's "args" object, in their order; none for no text."""
    if not rc_text:
        return {}
    rc = json.loads(rc_text)
    if not isinstance(rc, dict) or not isinstance(rc.get("args"), dict):
        raise ValueError(f"--rc is not a JSON object with an \"args\" object: {rc_text!r}")
    return rc["args"]


def read_task_text(path):
    """The text of the task file at path, read as UTF-8."""
    with open(path, encoding="utf-8") as file:
        return file.read()


def read_task_file(path):
    """The task file at path, parsed: UTF-8 JSON (a byte-order mark is refused)."""
    return json.loads(read_task_text(path))


# Why a task file or run configuration too deep for the recursion limit does not load.
NESTED_TOO_DEEPLY = "task file or run configuration nested too deeply to load"


def load_task(path):
    """The task in the file at path, read and built.

    How deeply blocks and values may nest is bounded by Python's recursion limit (some 300 levels
    of blocks): a deeper file (or run configuration) is a load failure like any other unusable
    file, with a short message instead of a traceback thousands of lines long.
    """
    try:
        return Task(read_task_file(path))
    except RecursionError:
        raise ValueError(NESTED_TOO_DEEPLY) from None


# The names of the entries fixed_entries gives.
_FIXED_ENTRY_NAMES = frozenset(("task", "blocks", "taskInputs", "orz"))


def fixed_entries(rc_text):
    """The entries every task namespace starts with, for the run configuration rc_text."""
    entries = {"task": types.SimpleNamespace(), "blocks": types.SimpleNamespace(),
               "taskInputs": {}, "orz": types.SimpleNamespace()}
    entries["orz"].append_as_json = zel_pyapi.println_obj_as_json_append_to_file
    entries["taskInputs"].update(_task_inputs(rc_text))
    entries["task"].defLabel = options.task
    entries["task"].status = "running"
    return entries


class Task:
    """One loaded task: its namespace `task_vars` and its block tree under `rootBlock`."""

    def __init__(self, task_file):
        _task_top(task_file)
        self.taskVariables = _task_variables(task_file)
        self.task_vars = {}
        for index, variable in enumerate(self.taskVariables):
            _declare(self.task_vars, variable, index)
        # The fixed entries hide task variables of the same names.
        self.task_vars.update(fixed_entries(options.rc))
        self.rootBlock = _build_block(task_file["rootBlock"], self.task_vars, "\"rootBlock\"",
                                      RootBlock)

    def run(self):
        """Executes the top block; an error ends the task with one aborted line, for the block
        that marked it (the top block when none did)."""
        try:
            self.rootBlock.execute()
        except Exception as err:
            block = getattr(err, "sollet_err_from", self.rootBlock)
            block.report("aborted", str(err))


class Sollet:
    """Keeps loaded tasks by the task file path they were given with."""

    def __init__(self):
        self.tasks = {}

    def run_task(self, file_path):
        self.tasks[file_path].run()


# The global names of task expressions, behind the names of the task namespace: standard modules,
# type names, the package's modules and options, the block classes and the loop exceptions.
# Helpers of this module stay out of reach, so adding one changes nothing that tasks see.
EXPRESSION_GLOBALS = {
    "__builtins__": vars(builtins),
    "json": json, "logging": logging, "select": select, "sys": sys, "time": time,
    "types": types, "math": math,
    "Any": Any, "Dict": Dict, "List": List, "Optional": Optional,
    "zel_pyapi": zel_pyapi, "zel_rpc": zel_rpc, "options": options,
    "Block": Block, **{cls.__name__: cls for cls in BLOCK_CLASSES.values()},
    "RobotAPIBlock": RobotAPIBlock, "Task": Task, "Sollet": Sollet,
    "JumpError": JumpError, "Break": Break, "Continue": Continue,
}


# Checking and describing: --check reports every problem of a task file without running it,
# --describe prints the catalogue of block types. Both read the same declarations, load rules
# and value shapes as loading and running: the check applies the load rules above and the
# parameter declarations of the block classes, compiles expressions but never evaluates one,
# runs no block and sends nothing to the controller; last it loads the task (building blocks
# runs nothing), so that a file the check passes always loads.
#
# A report is one JSON object {"valid": bool, "problems": [...]}; each problem has the members
# that TaskCheck.add writes, null where they do not apply. Problems inside disabled blocks are
# marked "disabled": true and do not make a file invalid: loading leaves those blocks out.

CHECK_ERROR = "error"
CHECK_WARNING = "warning"


# Where things are in the text.

def _decode_with_positions(text):
    """(document, starts, kept): the document of text, decoded as json.loads decodes it; the
    index of the opening brace of each of its objects, by the object's id(); and every object,
    which must be kept while the ids are looked up.

    The pure-Python scanner is the one that lets the object parser be replaced; it needs more
    stack than the C one, so a document deep enough fails here with RecursionError.
    """
    decoder = json.JSONDecoder()
    starts, kept = {}, []
    parse_object = decoder.parse_object

    def parse_tracked(s_and_end, *args):
        obj, end = parse_object(s_and_end, *args)
        starts[id(obj)] = s_and_end[1] - 1
        kept.append(obj)  # keeps ids unique while the map is in use
        return obj, end

    decoder.parse_object = parse_tracked
    decoder.scan_once = json.scanner.py_make_scanner(decoder)
    return decoder.decode(text), starts, kept


class _Lines:
    """Line and column (both from 1) of a character index of a text."""

    def __init__(self, text):
        self.starts = [0]
        index = text.find("\n")
        while index >= 0:
            self.starts.append(index + 1)
            index = text.find("\n", index + 1)

    def at(self, index):
        import bisect
        line = bisect.bisect_right(self.starts, index)
        return line, index - self.starts[line - 1] + 1


# The check.

class _Site:
    """A block the check has reached: its status path and its object."""

    def __init__(self, navigation, obj, disabled, order):
        self.navigation = navigation
        self.obj = obj
        self.disabled = disabled
        self.order = order


def _suggestion(word, choices):
    """' (did you mean X?)' for the choice nearest to word, ignoring case; '' for none."""
    if not isinstance(word, str):
        return ""
    import difflib
    by_folded = {choice.casefold(): choice for choice in choices}
    near = difflib.get_close_matches(word.casefold(), list(by_folded), n=1, cutoff=0.6)
    return f" (did you mean {by_folded[near[0]]}?)" if near else ""


def _plain(value):
    """value with every NaN and infinity as its text: a report is strict JSON."""
    if isinstance(value, float) and not math.isfinite(value):
        return str(value)
    if isinstance(value, list):
        return [_plain(item) for item in value]
    if isinstance(value, dict):
        return {key: _plain(item) for key, item in value.items()}
    return value


@functools.lru_cache(maxsize=None)
def _expression_names(source):
    """What the check takes from one expression text, found once per text (a task repeats its
    conditions and sums from block to block): the names it reads, in the order one walk of its
    tree meets them, the names it binds itself, and the task variables its assignment
    expressions set. The text is compiled as a run compiles it first; what either compile raises
    is the caller's."""
    import ast
    _compile_expression(source)
    tree = compile(source.lstrip(" \t"), "<string>", "eval", ast.PyCF_ONLY_AST)
    used, bound, assigned = [], set(), []
    for node in ast.walk(tree):
        if isinstance(node, ast.Name):
            if isinstance(node.ctx, ast.Load):
                used.append(node.id)
            else:
                bound.add(node.id)
        elif isinstance(node, ast.arg):
            bound.add(node.arg)
        if isinstance(node, ast.NamedExpr):
            assigned.append(node.target.id)
    return tuple(used), frozenset(bound), tuple(assigned)


class TaskCheck:
    """One check of one task file; `report()` gives the result. Without `load` the final load
    is left out, and only the check's own rules find problems (the entry makes that load itself:
    see __main__).

    The check's own rules run with more room on the stack than loading has, so that a file that
    loads is never too deep for them; whether a file is too deep to load is the final load's
    verdict.
    """

    def __init__(self, rc_text="", load=True):
        self.rc_text = rc_text
        self.load = load
        self._reset()

    def _reset(self):
        """Forgets what a check found, to check again."""
        # The document, once the file has been read and decoded.
        self.document = None
        self.problems = []
        self.starts = {}
        self.lines = None
        self.sites = 0
        # Expressions compiled, for the name check once every assignment is known:
        # (site, parameter name, parameter object, names read, names bound in it).
        self.expressions = []
        # Names that blocks and expressions put into the task namespace as they run.
        self.assigned = set()
        self.variables = set()

    # Recording problems.

    def add(self, severity, message, site=None, param=None, obj=None, line=None, column=None,
            disabled=None):
        if line is None and self.lines is not None:
            for holder in (obj, site.obj if site else None):
                if isinstance(holder, dict) and id(holder) in self.starts:
                    line, column = self.lines.at(self.starts[id(holder)])
                    break
        block = site.obj if site else {}
        self.problems.append((site.order if site else 0, {
            "severity": severity,
            "blockNavigation": site.navigation if site else None,
            "blockId": block.get("id"),
            "blockName": block.get("name"),
            "blockType": block.get("blockType"),
            "param": param,
            "message": message,
            "line": line,
            "column": column,
            "disabled": bool(site.disabled if disabled is None and site else disabled),
        }))

    def error(self, message, site=None, **where):
        self.add(CHECK_ERROR, message, site, **where)

    def warning(self, message, site=None, **where):
        self.add(CHECK_WARNING, message, site, **where)

    def report(self):
        problems = [problem for _, problem in sorted(self.problems, key=lambda item: item[0])]
        valid = not any(p["severity"] == CHECK_ERROR and not p["disabled"] for p in problems)
        return {"valid": valid, "problems": _plain(problems)}

    # The file.

    def check_file(self, path):
        try:
            text = read_task_text(path)
        except UnicodeDecodeError as err:
            with open(path, "rb") as file:
                before = file.read()[:err.start].decode("utf-8")
            line, column = _Lines(before).at(len(before))
            self.error(f"the task file is not UTF-8: {err}", line=line, column=column)
        except OSError as err:
            self.error(f"the task file cannot be read: {err}")
        else:
            self.check_text(text)
        return self.report()

    def check_text(self, text):
        limit = sys.getrecursionlimit()
        sys.setrecursionlimit(2 * limit)
        try:
            self._check_text(text)
        finally:
            sys.setrecursionlimit(limit)
        if self.load and self.document is not None:
            try:
                try:
                    Task(self.document)
                except RecursionError:
                    raise ValueError(NESTED_TOO_DEEPLY) from None
            except Exception as err:  # noqa: BLE001  (any load failure is a problem of the file)
                self.load_failed(err)
        return self.report()

    def _check_text(self, text):
        try:
            document = json.loads(text)
        except json.JSONDecodeError as err:
            self.error(f"the task file is not JSON: {err.msg}", line=err.lineno,
                       column=err.colno)
            return
        except RecursionError:
            self.error(NESTED_TOO_DEEPLY)
            return
        except ValueError as err:
            self.error(f"the task file is not JSON: {err}")
            return
        self.document = document
        self._check_document(document)
        if not self.problems:
            return
        # Problems point at their blocks by line and column: check again a document decoded
        # with where each object begins, which costs a slower decoder (a valid file never does).
        try:
            document, starts, kept = _decode_with_positions(text)
        except RecursionError:
            return  # positions are left out; the document is the same
        self._reset()
        self.starts, self._kept, self.lines = starts, kept, _Lines(text)
        self.document = document
        self._check_document(document)

    def _check_document(self, document):
        try:
            self.check_document(document)
        except RecursionError:
            self.error(NESTED_TOO_DEEPLY)

    def load_failed(self, err):
        """Reports the failure of loading the file unless a problem found already explains it.
        (Loading builds the block tree, which runs nothing.)"""
        text = str(err)
        explained = text and any(text in p["message"] for _, p in self.problems
                                 if p["severity"] == CHECK_ERROR and not p["disabled"])
        if not explained:
            self.error(f"the task does not load: {type(err).__name__}: {text}")

    # The document.

    def check_document(self, document):
        try:
            _task_top(document)
        except ValueError as err:
            self.error(str(err), obj=document)
            return
        self.check_variables(document)
        try:
            fixed_entries(self.rc_text)
        except RecursionError:
            self.error(f"run configuration: {NESTED_TOO_DEEPLY}")
        except ValueError as err:
            self.error(f"run configuration: {err}")
        self.check_block(document["rootBlock"], None, "\"rootBlock\"", False)
        self.check_names()

    def check_variables(self, document):
        try:
            variables = _task_variables(document)
        except ValueError as err:
            self.error(str(err), obj=document)
            return
        fixed = fixed_entries("")
        declared = {}
        for index, variable in enumerate(variables):
            try:
                _declare(declared, variable, index)
            except ValueError as err:
                self.error(str(err), obj=variable)
                continue
            except TypeError as err:
                self.error(f"task file: \"taskVariables\" item {index}: the name cannot be "
                           f"declared: {err}", obj=variable)
                continue
            name = variable["name"]
            if name in self.variables:
                self.warning(f"task variable {name!r} is declared more than once", obj=variable)
            elif name in fixed:
                self.warning(f"task variable {name!r} is hidden by the fixed entry of that name",
                             obj=variable)
            elif not isinstance(name, str):
                self.warning(f"task variable item {index}: the name {_shown(name)} "
                             "is not a text, so no expression can name it", obj=variable)
            self.variables.add(name)

    # Blocks.

    def check_block(self, obj, parent, where, disabled):
        """Checks one block and everything inside it; gives its site, or None when it is no
        block at all."""
        top = parent is None
        try:
            _block_fields(obj, where)
        except ValueError as err:
            self.error(str(err), parent, obj=obj, disabled=disabled)
            return None
        self.sites += 1
        step = str(obj["id"])
        site = _Site(step if top else f"{parent.navigation}.{step}", obj, disabled, self.sites)
        block_type = obj["blockType"]
        cls = RootBlock if top else block_class_of(block_type)
        known = cls is not Block
        if top:
            if block_type != "RootBp":
                self.warning("the top block runs as a RootBp, whatever its \"blockType\" says",
                             site)
            if is_disabled(obj):
                self.warning("the top block runs even when it is disabled", site)
        elif not isinstance(block_type, str):
            self.error(f"\"blockType\" {_shown(block_type)} is not a text: the "
                       "block does nothing", site)
        elif not known:
            self.error(f"unknown block type {block_type!r}: the block does nothing"
                       + _suggestion(block_type, BLOCK_CLASSES), site)
        elif cls.kind == "not-implemented":
            self.warning(f"{block_type} is not implemented: the block does nothing", site)
        if "name" in obj:
            try:
                _give_record(types.SimpleNamespace(), obj["name"])
            except Exception as err:  # noqa: BLE001  (whatever loading would fail with)
                self.error(f"\"name\" {_shown(obj['name'])} cannot name the block's "
                           f"record in blocks: {err}", site)
        type_name = "RootBp" if top else block_type
        if known:
            self.check_params(site, cls, type_name)
        self.check_children(site, cls, type_name, known)
        return site

    def check_params(self, site, cls, type_name):
        inputs = site.obj.get("inputParams", {})
        if not isinstance(inputs, dict):
            (self.error if cls.params else self.warning)(
                "\"inputParams\" is not an object", site)
            return
        for param in cls.params:
            if param.name in inputs:
                self.check_param(site, cls, param, inputs[param.name])
            elif param.required:
                self.error(f"required parameter \"{param.name}\" is missing", site,
                           param=param.name)
        names = [param.name for param in cls.params]
        for name, param_obj in inputs.items():
            if name not in names:
                self.warning(f"{type_name} has no parameter \"{name}\": it is ignored"
                             + _suggestion(name, names), site, param=name, obj=param_obj)

    def check_param(self, site, cls, param, param_obj):
        name = param.name

        def error(message):
            self.error(f"\"{name}\" {message}", site, param=name, obj=param_obj)

        if not isinstance(param_obj, dict) or "type" not in param_obj:
            error("is not in the form {\"type\": \"Simple\" or \"Expression\", \"value\": ...}")
            return
        kind = param_obj["type"]
        if kind not in ("Simple", "Expression"):
            error(f"has the type {_shown(kind)}: only \"Simple\" and \"Expression\" "
                  "give a value (the block would get null)")
            return
        if "value" not in param_obj:
            error("has no \"value\"")
            return
        value = param_obj["value"]
        if kind == "Simple":
            problem = param.shape.problem(value)
            if problem:
                error(problem)
                return
            caution = param.shape.warning(value)
            if caution:
                self.warning(f"\"{name}\" {caution}", site, param=name, obj=param_obj)
            if cls is SetTaskVariableBlock and name == "varName":
                self.assigned.add(value)
            return
        if not isinstance(value, str):
            error(f"is an Expression whose value {_shown(value)} is not a text")
            return
        try:
            used, bound, assigned = _expression_names(value)
        except SyntaxError as err:
            at = ""
            if err.offset is not None:
                offset = err.offset
                if err.lineno in (None, 1):
                    offset += len(value) - len(value.lstrip(" \t"))
                    at = f" (at character {offset})"
                else:
                    at = f" (at line {err.lineno}, character {offset})"
            error(f"does not compile: {err.msg}{at}")
            return
        except (ValueError, RecursionError, MemoryError) as err:
            error(f"does not compile: {err or type(err).__name__}")
            return
        self.assigned.update(assigned)
        self.expressions.append((site, name, param_obj, used, bound))

    def check_children(self, site, cls, type_name, known):
        obj = site.obj
        try:
            labels = _labels_of(obj)
        except ValueError as err:
            self.error(str(err), site)
            return
        for label in cls.needed_labels:
            if label not in labels:
                self.error(f"{type_name} runs its \"{label}\" children, but there is no "
                           f"\"{label}\" list", site)
        ids = set()
        for label, items in labels.items():
            where = f"block {obj['id']!r} label {label!r}"
            try:
                items = _as_list(items, where)
            except ValueError as err:
                self.error(str(err), site)
                continue
            if known and items and label not in cls.child_labels:
                runs = ", ".join(f"\"{name}\"" for name in cls.child_labels) or "none"
                self.warning(f"{type_name} never runs the children under \"{label}\" (it runs "
                             f"{runs})", site)
            for index, item in enumerate(items):
                off = bool(is_disabled(item))
                child = self.check_block(item, site, f"{where} item {index}",
                                         site.disabled or off)
                if child is None or off:
                    continue
                step = str(item["id"])
                if step in ids:
                    self.warning(f"another block under {site.navigation} has the id {step}: "
                                 f"the status path {child.navigation} is ambiguous", child)
                ids.add(step)

    # Names in expressions.

    def check_names(self):
        known = (set(vars(builtins)) | set(EXPRESSION_GLOBALS)
                 | set(fixed_entries("")) | self.variables | self.assigned)
        for site, name, param_obj, used, bound in self.expressions:
            for unknown in dict.fromkeys(used):
                if unknown not in bound and unknown not in known:
                    self.warning(f"\"{name}\" uses the name {unknown!r}, which is neither a task "
                                 "variable nor a fixed entry, an expression global or a built-in",
                                 site, param=name, obj=param_obj)


def check_task_file(path, rc_text=""):
    """The report of the task file at path, checked with the run configuration rc_text."""
    return TaskCheck(rc_text).check_file(path)


def check_task_text(text, rc_text="", load=True):
    """The report of a task file's text (see TaskCheck for `load`)."""
    return TaskCheck(rc_text, load).check_text(text)


# The catalogue.

def _one_line(cls):
    """The first paragraph of a class's documentation, on one line."""
    paragraph = (cls.__doc__ or "").strip().split("\n\n")[0]
    return " ".join(paragraph.split())


def example_block(block_type, block_id=1):
    """The smallest block of block_type: its required parameters with their example values and
    an empty list under each label it needs."""
    cls = BLOCK_CLASSES[block_type]
    obj = {"id": block_id, "name": "example", "blockType": block_type}
    inputs = {param.name: {"type": "Simple", "value": param.example}
              for param in cls.params if param.required}
    if inputs:
        obj["inputParams"] = inputs
    if cls.needed_labels:
        obj["children"] = {label: [] for label in cls.needed_labels}
    return obj


def catalogue():
    """Every block type of the block table, as --describe prints it."""
    described = []
    for name, cls in BLOCK_CLASSES.items():
        described.append({
            "name": name,
            "kind": cls.kind,
            "description": _one_line(cls),
            "robot": cls.robot,
            "childLabels": list(cls.child_labels),
            "params": [{"name": param.name, "required": param.required,
                        "default": None if param.required else param.default,
                        "shape": param.shape.name, "description": param.description}
                       for param in cls.params],
            "example": example_block(name),
        })
    return {"blockTypes": described}


def _print(obj):
    print(json.dumps(obj, allow_nan=False), flush=True)


def print_check_report(report):
    """--check: prints the report; gives the exit status, 0 for a valid file, 1 otherwise."""
    _print(report)
    return 0 if report["valid"] else 1


def describe_main():
    """--describe: prints the catalogue."""
    _print(catalogue())
    return 0


# Dry run (--dry-run=CONFIG): the task run as any task runs, on a virtual clock, against the
# simulated robot.
#
#     python3 -m <package> --task=FILE --rpc-server= --dry-run=CONFIG [--rc=JSON]
#
# CONFIG is a JSON object with every member present:
#
#     simulator    the directory that holds robot_sim.py (the simulated controller)
#     map          the map document (mapId, stations, paths), or null
#     start        {"station": NAME}, {"x": X, "y": Y, "theta": T}, or null (the simulator's own)
#     battery      percent at start, or null
#     failStation  a station whose navigation fails, or null
#     until        robot seconds after which the run stops, the task left unfinished
#     report       where the report goes
#
# Every sleep of the interpreter's clock ends at once and moves the virtual clock on; the clock
# stands still between sleeps, so a run's robot times depend on the task alone, not on the machine.
# The simulator reads the same clock, and task expressions see a `time` module that reads it too.
# Every request frame is answered in this process by the simulator's own frame code: no socket is
# opened. Status lines go to standard output as in any run; standard input may be closed.
#
# At the end (the task ended, or the clock passed `until`) the report is written, to a temp name
# renamed into place, so that a run killed before its end leaves none: one JSON object with
# "finished", "robotSeconds", "timeline", "requests", "path", "stations" and "battery".

# Request codes after which the robot may move: a pose is recorded when any request moved it.
_DRY_RUN_MOVING_CODES = frozenset((zel_rpc.NAVIGATE, zel_rpc.TRANSLATE, zel_rpc.ROTATE,
                                   zel_rpc.RESUME_NAVIGATION))
_FRAME_HEADER_SIZE = 16
_DRY_RUN_CONFIG_MEMBERS = ("simulator", "map", "start", "battery", "failStation", "until", "report")


class DryRunUntilReached(BaseException):
    """The virtual clock passed `until`. No Exception, so that no task block catches it."""


class _VirtualClock:
    """Robot seconds since the start, moved on only by sleeps; stops the run past `until`.

    monotonic() starts at the real monotonic time and time() at the real time of the start, so
    that the values a task sees look like those of a real run.
    """

    def __init__(self, until):
        self.until = until
        self.elapsed = 0.0
        self._monotonic0 = time.monotonic()
        self._time0 = time.time()

    def sleep(self, seconds):
        if not seconds >= 0:  # also NaN
            raise ValueError("sleep length must be non-negative")
        self.elapsed += seconds
        if self.elapsed > self.until:
            self.elapsed = self.until
            raise DryRunUntilReached()

    def now(self):
        """Robot seconds since the start, as the report gives them (sums of pacing steps
        rounded to the microsecond)."""
        return round(self.elapsed, 6)

    def monotonic(self):
        return self._monotonic0 + self.elapsed

    def time(self):
        return self._time0 + self.elapsed


def _time_module(clock):
    """A `time` module for task expressions whose readings of now come from clock."""
    module = types.ModuleType("time", time.__doc__)
    module.__dict__.update({k: v for k, v in vars(time).items() if not k.startswith("__")})

    def now_or(secs):
        return clock.time() if secs is None else secs
    module.__dict__.update(
        sleep=clock.sleep, time=clock.time, monotonic=clock.monotonic,
        perf_counter=clock.monotonic,
        time_ns=lambda: int(clock.time() * 1e9),
        monotonic_ns=lambda: int(clock.monotonic() * 1e9),
        perf_counter_ns=lambda: int(clock.monotonic() * 1e9),
        localtime=lambda secs=None: time.localtime(now_or(secs)),
        gmtime=lambda secs=None: time.gmtime(now_or(secs)),
        ctime=lambda secs=None: time.ctime(now_or(secs)),
        asctime=lambda t=None: time.asctime(time.localtime(clock.time()) if t is None else t),
        strftime=lambda fmt, t=None: time.strftime(
            fmt, time.localtime(clock.time()) if t is None else t))
    return module


def read_dry_run_config(path):
    """The dry-run config at path, checked; ValueError says what is wrong."""
    with open(path, encoding="utf-8") as file:
        config = json.load(file)
    if not isinstance(config, dict):
        raise ValueError(f"dry-run config {path!r} is not a JSON object")
    missing = [name for name in _DRY_RUN_CONFIG_MEMBERS if name not in config]
    if missing:
        raise ValueError(f"dry-run config {path!r} lacks {', '.join(missing)}")
    until = config["until"]
    if isinstance(until, bool) or not isinstance(until, (int, float)) or not until >= 0:
        raise ValueError(f"dry-run config: 'until' must be a number of seconds, not {until!r}")
    return config


def _import_simulator(directory):
    if not os.path.isfile(os.path.join(directory, "robot_sim.py")):
        raise ValueError(f"dry-run config: no robot_sim.py in {directory!r}")
    sys.path.insert(0, directory)
    try:
        import robot_sim
    finally:
        sys.path.remove(directory)
    return robot_sim


def _dry_run_robot(robot_sim, config, clock):
    """The simulated robot of config, on clock."""
    robot_map = None if config["map"] is None else robot_sim.read_map(json.dumps(config["map"]))
    start = config["start"]
    options = {"clock": clock.monotonic, "fail_station": config["failStation"],
               "robot_map": robot_map}
    if config["battery"] is not None:
        options["battery"] = float(config["battery"]) / 100.0
    if isinstance(start, dict) and "station" in start:
        options["start"] = start["station"]
    elif start is not None or (robot_map and robot_sim.START_STATION not in robot_map.stations):
        options["start"] = None
    robot = robot_sim.Robot(**options)
    if isinstance(start, dict) and "station" not in start:
        robot.x, robot.y = float(start["x"]), float(start["y"])
        robot.angle = math.remainder(float(start.get("theta") or 0.0), math.tau)
    return robot


def _sent_body(text):
    """A request body as sent: its JSON (NaN and infinities as their names), or None."""
    return json.loads(text, parse_constant=str) if text else None


# The status line maker of every other run; a dry run puts one that also records in its place.
_PRINTED_STATUS_LINE = status_line


class DryRun:
    """Records what one dry run does: status lines, requests, poses, arrivals."""

    def __init__(self, config, robot_sim, robot, clock):
        self.config = config
        self.robot_sim = robot_sim
        self.robot = robot
        self.clock = clock
        self.timeline, self.requests, self.path, self.stations = [], [], [], []
        self.battery_start = self._battery()
        self._arrived = None  # the last completed navigation task counted in stations
        self._point()

    def _battery(self):
        return round(self.robot.battery_level * 100.0, 6)

    def _point(self, end=False):
        """Records the pose when it changed since the last point, and always at the end."""
        point = {"t": self.clock.now(), "x": self.robot.x, "y": self.robot.y,
                 "theta": self.robot.angle}
        if (end or not self.path
                or any(self.path[-1][k] != point[k] for k in ("x", "y", "theta"))):
            self.path.append(point)

    def exchange(self, port, frame):
        """zel_rpc.in_process: the simulator's reply frame to frame, recorded."""
        code = struct.unpack_from(">H", frame, 8)[0]
        self.requests.append({"t": self.clock.now(), "port": port, "code": code,
                              "body": _sent_body(frame[_FRAME_HEADER_SIZE:].decode("ascii"))})
        before = (self.robot.x, self.robot.y, self.robot.angle)
        reply = self.robot_sim.answer_frame(self.robot, port, frame,
                                            (zel_rpc.STATUS_PORT, zel_rpc.IO_PORT,
                                             zel_rpc.NAVIGATION_PORT))
        if (code in _DRY_RUN_MOVING_CODES
                or before != (self.robot.x, self.robot.y, self.robot.angle)):
            self._point()
        task = self.robot.task
        if (task is not None and task is not self._arrived and task.target
                and task.status == self.robot_sim.COMPLETED):
            self._arrived = task
            self.stations.append(task.target)
        return reply

    def status_line(self, code, navigation, log=None):
        """status_line, and the line recorded with its robot time."""
        line = _PRINTED_STATUS_LINE(code, navigation, log)
        shown = json.loads(line)
        self.timeline.append({"t": self.clock.now(), "status": shown["status"],
                              "blockNavigation": shown["blockNavigation"],
                              "log": shown.get("log")})
        return line

    def write_report(self, finished):
        self._point(end=True)
        report = {"finished": finished, "robotSeconds": self.clock.now(),
                  "timeline": self.timeline, "requests": self.requests, "path": self.path,
                  "stations": self.stations,
                  "battery": {"start": self.battery_start, "end": self._battery()}}
        path = self.config["report"]
        temp = f"{path}.{os.getpid()}.tmp"
        try:
            with open(temp, "w", encoding="utf-8") as file:
                json.dump(report, file)
            os.replace(temp, path)
        except BaseException:
            # A full disk: no report, and no part of one left behind.
            if os.path.exists(temp):
                os.unlink(temp)
            raise


def dry_run_main(config_path, task_path):
    """--dry-run: runs the task at task_path as the dry run of the config at config_path."""
    global clock, status_line
    config = read_dry_run_config(config_path)
    clock = _VirtualClock(float(config["until"]))
    robot_sim = _import_simulator(config["simulator"])
    run = DryRun(config, robot_sim, _dry_run_robot(robot_sim, config, clock), clock)
    status_line = run.status_line
    EXPRESSION_GLOBALS["time"] = _time_module(clock)
    zel_rpc.in_process = run.exchange
    # No runner watches a dry run: standard input at its end (a closed one, /dev/null) only
    # means that no command will come, in every check; commands on a pipe are obeyed as ever.
    _ROBOT_CHECK.end_is_error = _DELAY_CHECK.end_is_error = False

    cancel_on_sigterm()
    sollet = Sollet()
    sollet.tasks[task_path] = load_task(task_path)
    try:
        sollet.run_task(task_path)
    except DryRunUntilReached:
        run.write_report(finished=False)
        return
    except SystemExit:  # an Abort block or a cancel ends the task, and the process
        run.write_report(finished=True)
        raise
    run.write_report(finished=True)
