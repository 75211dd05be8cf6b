"""Status report lines: layout, ASCII escaping, and log texts cut to the service's line limit."""
import json

import pytest

from taskdoc import E, block, print_block

LIMIT = 65535  # bytes of a status report line, line feed included


def test_print_escapes_everything_outside_printable_ascii(run_task):
    message = 'q"b\\/ \n\r\t\b\f\x01\x1f\x7f é中😀~'
    root = block("é", "RootBp", children={"default": [print_block(2, message)]})
    run = run_task({"rootBlock": root})
    assert run.lines[2] == (r'{"status": 1, "blockNavigation": "\u00e9.2", "log": "q\"b\\/ \n\r\t\b'
                            r'\f\u0001\u001f\u007f \u00e9\u4e2d\ud83d\ude00~"}')
    assert run.stdout.isascii()
    assert "é中😀~" in run.stderr


# Each case: the log text and the log text the line carries, given `room`, the escaped length of
# log text that fits the line exactly.
CUT_CASES = {
    "fits exactly": (lambda room: "x" * room, lambda room: "x" * room),
    "one byte over": (lambda room: "x" * (room + 1), lambda room: "x" * (room - 3) + "..."),
    "escape fits at the end": (lambda room: "x" * (room - 6) + "é", lambda room: "x" * (room - 6) + "é"),
    "escape would cross the cut": (lambda room: "x" * (room - 4) + "é",
                                   lambda room: "x" * (room - 4) + "..."),
    "surrogate pair fits": (lambda room: "x" * (room - 14) + "😀yy",
                            lambda room: "x" * (room - 14) + "😀yy"),
    "surrogate pair is never split": (lambda room: "x" * (room - 14) + "😀yyy",
                                      lambda room: "x" * (room - 14) + "..."),
    "far too long": (lambda room: "\x01" * 10 ** 6, lambda room: "\x01" * ((room - 3) // 6) + "..."),
}


@pytest.mark.parametrize("log, shown", CUT_CASES.values(), ids=CUT_CASES.keys())
def test_log_text_is_cut_so_the_line_fits(zel_sollet, log, shown):
    room = LIMIT - len(zel_sollet.status_line(4, "1.2", "")) - 1
    line = zel_sollet.status_line(4, "1.2", log(room))
    assert len(line) + 1 <= LIMIT
    assert json.loads(line) == {"status": 4, "blockNavigation": "1.2", "log": shown(room)}


def test_breadcrumb_is_cut_to_half_the_line(zel_sollet):
    # A block id can be a text of any length; é takes 6 bytes escaped.
    long_crumb = "1." + "é" * 20000 + ".2"
    report = json.loads(zel_sollet.status_line(0, long_crumb, "done"))
    crumb = report.pop("blockNavigation")
    assert report == {"status": 0, "log": "done"}
    assert crumb.startswith("1.é") and crumb.endswith("é...")
    assert len(json.dumps(crumb)) - 2 <= LIMIT // 2 < len(json.dumps(crumb)) - 2 + 6
    # A long log then gets the rest of the line.
    line = zel_sollet.status_line(4, long_crumb, "x" * 70000)
    assert json.loads(line)["blockNavigation"] == crumb
    assert json.loads(line)["log"].endswith("xx...")
    assert len(line) + 1 == LIMIT


@pytest.mark.parametrize("failing, start", [
    (print_block(2, "x" * 70000), "xxx"),
    (print_block(2, E("{}['k' * 70000]")), "'kkk"),
])
def test_long_print_and_error_texts_fit_the_service_line(run_task, failing, start):
    run = run_task({"rootBlock": block(1, "RootBp", children={"default": [failing]})})
    long_line = run.lines[2]
    assert len(long_line) + 1 == LIMIT
    log = json.loads(long_line)["log"]
    assert log.startswith(start) and log.endswith("...")
