"""Task interpreter: the block tree of a task file, its namespace, and running it.

A task file is JSON: "rootBlock" (the top block) and "taskVariables". Each block has an "id", a
"blockType" that selects its class in BLOCK_CLASSES, "inputParams" evaluated by `eval_param`, and
labelled lists of nested blocks under "children". Running a block (`Block.execute`) writes a status
report line on standard output; log records go to standard error.

Task expressions are evaluated with the task namespace as local names and this module's global
names behind it, so the imports below are part of what expressions see.
"""
import datetime
import functools
import json
import logging
import math
import re
import select  # noqa: F401  (offered to task expressions)
import sys
import time
import types
from typing import Any, Dict, List, Optional  # noqa: F401  (offered to task expressions)

from . import zel_pyapi
from . import zel_rpc  # noqa: F401  (offered to task expressions)
from .zel_sollet_options import options

# Task status codes written in status report lines, by status name.
STATUS_CODES = {"completed": 0, "running": 1, "paused": 2, "canceled": 3, "aborted": 4}

# Pause after every completed block; it paces the status report lines.
PACE_SECONDS = 0.3

# The service reads status report lines of at most this many bytes, line feed included. In a
# longer line the breadcrumb (block ids can be texts of any length) is cut to half of that, and
# then the log text to what room is left; each cut text ends with _CUT_MARK.
STATUS_LINE_MAX = 65535
_CUT_MARK = "..."


class JumpError(Exception):
    """Leaves blocks for loop control rather than for a fault."""


class Break(JumpError):
    """Ends the nearest enclosing loop."""


class Continue(JumpError):
    """Ends the current pass of the nearest enclosing loop."""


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


def _build_block(block_obj, task_vars, where, block_class=None):
    """Builds one block and everything inside it; the class comes from "blockType" unless given."""
    if not isinstance(block_obj, dict):
        raise ValueError(f"task file: {where} is not a JSON object")
    for key in ("id", "blockType"):
        if key not in block_obj:
            raise ValueError(f"task file: {where} lacks {key!r}")
    if block_class is None:
        block_type = block_obj["blockType"]
        block_class = BLOCK_CLASSES.get(block_type, Block) if isinstance(block_type, str) else Block
    return block_class(block_obj, task_vars)


class Block:
    """One block of the task tree, and the generic kind: it warns that its type is not implemented,
    gives None and never runs its children.

    Kinds override `_execute` (their body, which returns the block's result) and nothing else;
    `execute` is the same for every kind.
    """

    def __init__(self, block_obj, task_vars):
        self.id = block_obj["id"]
        self.blockType = block_obj["blockType"]
        self.name = block_obj.get("name", "unknown")
        self.inputParams = block_obj.get("inputParams", {})
        self.task_vars = task_vars
        # Blocks that share a name share one record; the result stored last wins.
        setattr(task_vars["blocks"], self.name, types.SimpleNamespace())
        self.my_parent_block = None
        logging.debug(f"sollet.Block 构造中 {self.blockType=} {self.id=}")
        children = block_obj.get("children", {})
        if not isinstance(children, dict):
            raise ValueError(f"task file: \"children\" of block {self.id!r} is not an object")
        self.children = {}
        for label, objs in children.items():
            where = f"block {self.id!r} label {label!r}"
            built = []
            for index, obj in enumerate(_as_list(objs, where)):
                if isinstance(obj, dict) and obj.get("disabled"):
                    continue
                built.append(_build_block(obj, task_vars, f"{where} item {index}"))
            for child in built:
                child.my_parent_block = self
            self.children[label] = built
        self.my_result = None

    def execute(self):
        """Runs the block: reports running, runs the body, stores its result, then paces.

        An error leaving the body is marked with this block (`sollet_err_from`) unless a block
        inside already marked it; such an error skips storing and pacing here and in every
        block it passes on its way out.
        """
        self.report("running")
        logging.info(f"sollet.Block 执行 {self.blockType=} {self.id=}")
        try:
            result = self._execute()
        except Exception as err:
            if not hasattr(err, "sollet_err_from"):
                err.sollet_err_from = self
            raise
        self.my_result = result
        getattr(self.task_vars["blocks"], self.name).zelResult = result
        time.sleep(PACE_SECONDS)

    def _execute(self):
        logging.warning(f"sollet.Block 未实现 {self.blockType=} {self.id=}")
        return None

    def eval_param(self, param_obj):
        """Value of one parameter object: a "Simple" value as it is, an "Expression" evaluated.

        An expression sees the task namespace as local names, then this module's global names,
        then the built-ins; an assignment expression (name := value) writes into the namespace.
        """
        param_type = param_obj["type"]
        if param_type == "Simple":
            return param_obj["value"]
        if param_type == "Expression":
            self.task_vars["task"].id = self.id
            source = param_obj["value"]
            # A value that is not a text goes to eval() as it is, which refuses it.
            code = _compile_expression(source) if isinstance(source, str) else source
            return eval(code, globals(), self.task_vars)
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

        Continue ends a pass, Break ends the loop. Gives the my_result of the last block that
        completed in any pass, None for none.
        """
        result = None
        for blocks in passes:
            try:
                for block in blocks:
                    block.execute()
                    result = block.my_result
            except Continue:
                continue
            except Break:
                break
        return result


# Flow blocks.

class RootBlock(Block):
    """Runs its "default" children, then reports completed. The top block is always one."""

    def _execute(self):
        result = self._run_blocks(self.children["default"])
        self.report("completed")
        return result


class IfElseBlock(Block):
    """Runs the "true" children when "condition" holds, otherwise the "false" children."""

    def _execute(self):
        label = "true" if self.eval_input("condition") else "false"
        return self._run_blocks(self.children.get(label, []))


class WhileBlock(Block):
    """Runs the "true" children while "condition" holds, testing it before every pass."""

    def _execute(self):
        def passes():
            while self.eval_input("condition"):
                yield self.children["true"]
        return self._run_loop(passes())


class RepeatBlock(Block):
    """Runs the "true" children "num" times (a number cut toward zero, or a text of digits)."""

    def _execute(self):
        count = int(self.eval_input("num"))
        return self._run_loop(self.children.get("true", []) for _ in range(count))


class MapArrayBlock(Block):
    """Runs the "true" children once per element of "list", with blocks.i and blocks.elem set."""

    def _execute(self):
        elements = enumerate(self.eval_input("list"))

        def passes():
            for index, element in elements:
                blocks = self.task_vars["blocks"]
                blocks.i = index
                blocks.elem = element
                yield self.children.get("true", [])
        return self._run_loop(passes())


class BreakBlock(Block):
    """Leaves the nearest enclosing loop when "condition" holds."""

    def _execute(self):
        logging.info(f"sollet.BreakBlock 执行 {self.id=}")
        if self.eval_input("condition"):
            logging.info("sollet.BreakBlock 条件满足, 跳出循环")
            raise Break()
        return None


# Simple blocks.

class SetTaskVariableBlock(Block):
    """Sets the task namespace entry named "varName" to "varValue"."""

    def _execute(self):
        var_name = self.eval_input("varName")
        if not isinstance(var_name, str) or not var_name:
            raise ValueError()
        var_value = self.eval_input("varValue")
        self.task_vars[var_name] = var_value
        logging.info(f"sollet.SetTaskVariableBlock 设置任务变量 {var_name=} {var_value=}")
        return var_value


class ExpressionBlock(Block):
    """Evaluates "expression" for its value or its effects."""

    def _execute(self):
        value = self.eval_input("expression")
        logging.info(f"sollet.ExpressionBlock 表达式 {value=}")
        return value


class PrintBlock(Block):
    """Reports "message" as the log text of a running line; gives the message value itself."""

    def _execute(self):
        message = self.eval_input("message")
        text = str(message)
        logging.info("PrintBlock 输出: " + text)
        self.report("running", text)
        return message


class ThrowBlock(Block):
    pass


class TryCatchBlock(Block):
    pass


# Value blocks.

class 角度转弧度Block(Block):
    """Converts "degrees" to radians, or from radians to degrees when "conversionType" is
    "RadianToAngle"."""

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

    _MILLIS_PLACEHOLDER = "{{__MILLIS__}}"
    _TZ_COLON_PLACEHOLDER = "{{__TZCOLON__}}"
    # A quoted text (the closing quote may be missing), a run of one field letter, or a single Z.
    _PATTERN_ITEM = re.compile(r"'([^']*)'?|([yMdHhmsSX])\2*|Z")
    # Field letters whose runs give the same conversion whatever their length.
    _CONVERSIONS = {"M": "%m", "d": "%d", "H": "%H", "h": "%I", "m": "%M", "s": "%S",
                    "S": _MILLIS_PLACEHOLDER, "Z": "%z"}

    def _execute(self):
        fmt = self.eval_input("formatDate")
        result = self._format(fmt, datetime.datetime.now(datetime.timezone.utc).astimezone())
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


# Kinds driven through the command channel and the robot controller. Until they are built they
# behave as the generic block.

class DelayBlock(Block):
    pass


class AbortBlock(Block):
    pass


class RobotAPIBlock(Block):
    pass


class RobotNavigationBlock(RobotAPIBlock):
    pass


class RobotCustomizedActionBlock(RobotAPIBlock):
    pass


class RobotTranslationBlock(RobotAPIBlock):
    pass


class RobotRotateBlock(RobotAPIBlock):
    pass


class Robot自由导航Block(RobotAPIBlock):
    pass


class Robot播放音频Block(RobotAPIBlock):
    pass


class Robot停止播放音频Block(RobotAPIBlock):
    pass


class Robot设置DigitalOutputBlock(RobotAPIBlock):
    pass


class Robot库位动作Block(RobotAPIBlock):
    pass


class Robot等待DigitalInput触发Block(RobotAPIBlock):
    pass


class Robot切换地图Block(RobotAPIBlock):
    pass


class Robot叉车E2eLoadPallet(RobotAPIBlock):
    pass


class RobotGetAllStatusBlock(Block):
    pass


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


def read_task_file(path):
    """The task file at path, parsed: UTF-8 JSON (a byte-order mark is refused)."""
    with open(path, encoding="utf-8") as file:
        return json.load(file)


def load_task(path):
    """The task in the file at path, read and built.

    How deeply blocks and values may nest is bounded by Python's recursion limit (some 300 levels
    of blocks): a deeper file (or run configuration) is a load failure like any other unusable
    file, with a short message instead of a traceback thousands of lines long.
    """
    try:
        return Task(read_task_file(path))
    except RecursionError:
        raise ValueError("task file or run configuration nested too deeply to load") from None


class Task:
    """One loaded task: its namespace `task_vars` and its block tree under `rootBlock`."""

    def __init__(self, task_file):
        if not isinstance(task_file, dict):
            raise ValueError("task file: the top level is not a JSON object")
        if "rootBlock" not in task_file:
            raise ValueError("task file: \"rootBlock\" is missing")
        self.taskVariables = _as_list(task_file.get("taskVariables", []), "\"taskVariables\"")
        self.task_vars = {}
        for index, variable in enumerate(self.taskVariables):
            if not isinstance(variable, dict) or "name" not in variable:
                raise ValueError(f"task file: \"taskVariables\" item {index} has no \"name\"")
            self.task_vars[variable["name"]] = None
        # The fixed entries hide task variables of the same names.
        self.task_vars.update(task=types.SimpleNamespace(), blocks=types.SimpleNamespace(),
                              taskInputs={}, orz=types.SimpleNamespace())
        self.task_vars["orz"].append_as_json = zel_pyapi.println_obj_as_json_append_to_file
        self.task_vars["taskInputs"].update(_task_inputs(options.rc))
        self.task_vars["task"].defLabel = options.task
        self.task_vars["task"].status = "running"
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
