"""The status reader, the error reader, and a task that ends without a final status."""
import json
import os

import pytest

from service_harness import wait_for

READ = "dorvane 读取到status"
BAD = "dorvane [plorn.sollet.exe bad status output] "
ENDED = "the task process ended without a final status: "


def line(status, navigation, **log):
    return json.dumps({"status": status, "blockNavigation": navigation, **log})


def count(entries, prefix):
    return sum(entry.startswith(prefix) for entry in entries)


@pytest.mark.parametrize("lines, expected, bad", [
    # A line without log keeps the earlier log text; an empty log clears it.
    ([line(1, "1", log="x"), line(2, "0.3")], {"blockNavigation": "0.3", "status": 2, "log": "x"}, 0),
    ([line(1, "1", log="x"), line(1, "2", log="")], {"blockNavigation": "2", "status": 1}, 0),
    (['{"STATUS": 2, "BlockNavigation": "7", "Log": "k"}'],
     {"blockNavigation": "7", "status": 2, "log": "k"}, 0),
    # Rejected lines leave the status as it was.
    ([line(2, "1"), line(-1, "9"), "plain text", "", '{"status": 1.5}', "[]", line(1, "8") + "x"],
     {"blockNavigation": "1", "status": 2}, 6),
])
def test_status_lines(service, task_file, lines, expected, bad):
    service.start(task_file, *[["out", text] for text in lines], ["wait", "end"])
    wait_for(lambda: count(service.entries(), READ) + count(service.entries(), BAD) == len(lines))
    assert service.status() == {"taskName": str(task_file), "taskInfo": expected}
    entries = service.entries()
    assert entries.count(READ) == len(lines) - bad
    assert count(entries, BAD) == bad


def test_carriage_return_before_line_feed_is_dropped(service, task_file):
    service.start(task_file, ["raw", line(2, "5") + "\r\n"], ["wait", "end"])
    service.wait_status({"blockNavigation": "5", "status": 2})


def test_status_reply_escapes_html_characters(service, task_file):
    service.start(task_file, ["out", line(1, "1", log="a<b>&c\u2028\"d\"")], ["wait", "end"])
    service.wait_entry(READ)
    body = service.request("/queryStatus").body
    assert body == (b'{"taskName":' + json.dumps(str(task_file)).encode() +
                    b',"taskInfo":{"blockNavigation":"1","status":1,'
                    b'"log":"a\\u003cb\\u003e\\u0026c\\u2028\\"d\\""}}\n')


def test_error_lines_are_copied_into_the_log(service, task_file):
    service.start(task_file, ["err", "first line"], ["err", "zweite <Zeile> 日本"],
          ["err", "with return\r"], ["err", ""], ["wait", "end"])
    wait_for(lambda: len(service.entries()) >= 6)
    assert service.entries()[2:] == ["first line", "zweite <Zeile> 日本", "with return", ""]


def test_copied_error_lines_cannot_steer_the_terminal_that_shows_the_log(service, task_file):
    # A task's text reaches the log with its control characters made visible, and only those.
    copied = [
        ("\x1b[2J\x1b]52;c;aGk=\x07", "\\x1b[2J\\x1b]52;c;aGk=\\x07"),
        ("fake\rtask 1 completed", "fake\\rtask 1 completed"),
        ("c1 \u009b2J del \x7f bidi \u202egnp.exe", "c1 \\u009b2J del \\x7f bidi \\u202egnp.exe"),
        ("INFO:root:sollet.Block 执行 'a\tb' C:\\x1b", "INFO:root:sollet.Block 执行 'a\tb' C:\\x1b"),
    ]
    service.start(task_file, *[["err", text] for text, _ in copied], ["wait", "end"])
    wait_for(lambda: len(service.entries()) >= 2 + len(copied))
    assert service.entries()[2:] == [shown for _, shown in copied]


@pytest.mark.parametrize("length, accepted", [(65535, True), (65536, False), (300000, False)])
def test_line_limit(service, task_file, length, accepted):
    filler = "y" * (length - len(line(2, "")))
    long_line = line(2, filler)
    assert len(long_line) == length
    service.start(task_file, ["out", long_line], ["err", "e" * length],
          ["out", line(2, "after")], ["err", "still copied"], ["wait", "end"])
    service.wait_status({"blockNavigation": "after", "status": 2})
    service.wait_entry("still copied")
    entries = service.entries()
    assert entries.count(READ) == (2 if accepted else 1)
    if accepted:
        assert "e" * length in entries
    else:
        assert BAD + "line longer than 65535 bytes skipped" in entries
        assert ("dorvane [plorn.sollet.exe error output line longer than 65535 bytes skipped]"
                in entries)


@pytest.mark.parametrize("steps, expected", [
    ([["out", line(1, "0.2")], ["err", "Traceback: boom"], ["err", ""], ["exit", 3]],
     {"blockNavigation": "0.2", "status": 4,
      "log": ENDED + "exit status 3; last error output: Traceback: boom"}),
    ([["out", line(2, "1.1", log="paused")], ["signal", 9]],
     {"blockNavigation": "1.1", "status": 4, "log": ENDED + "killed by signal 9 (Killed)"}),
    ([], {"blockNavigation": "0", "status": 4, "log": ENDED + "exit status 0"}),
    ([["out", line(0, "1")], ["exit", 1]], {"blockNavigation": "1", "status": 0}),
    ([["out", line(3, "1.2")], ["exit", 0]], {"blockNavigation": "1.2", "status": 3}),
])
def test_task_that_ends_without_final_status_is_aborted(service, task_file, steps, expected):
    run = service.start(task_file, *steps)
    service.wait_status(expected)
    wait_for(lambda: not os.path.exists(f"/proc/{run['pid']}"), what="the child to be reaped")
    if expected["status"] == 4:
        service.wait_entry("dorvane [plorn.sollet.exe ended without a final status] " +
                           expected["log"])
    assert service.request("/cancelTask-async").status == 400
    assert service.run_task(task_file).status == 200


def test_the_last_error_line_is_kept_exact_and_logged_visibly(service, task_file):
    service.start(task_file, ["err", "boom\x1b]52;c;aGk=\x07"], ["exit", 3])
    log = ENDED + "exit status 3; last error output: boom\x1b]52;c;aGk=\x07"
    service.wait_status({"blockNavigation": "0", "status": 4, "log": log})
    service.wait_entry("dorvane [plorn.sollet.exe ended without a final status] " + ENDED +
                       "exit status 3; last error output: boom\\x1b]52;c;aGk=\\x07")


def test_end_is_noticed_only_once_streams_ended_and_child_exited(service, task_file):
    # The child closes its streams but keeps running: still alive, still running.
    run = service.start(task_file, ["out", line(1, "3")], ["close", None], ["wait", "go"])
    service.wait_entry(READ)
    assert service.run_task(task_file).status == 400
    assert service.status()["taskInfo"] == {"blockNavigation": "3", "status": 1}
    service.release("go")
    service.wait_status({"blockNavigation": "3", "status": 4, "log": ENDED + "exit status 0"})
    assert not os.path.exists(f"/proc/{run['pid']}")


def test_exited_child_with_open_streams_is_reaped_by_alive(service, task_file):
    # A grandchild keeps the streams open: the child is a zombie that only Alive can notice.
    run = service.start(task_file, ["out", line(1, "2")], ["holder", None], ["exit", 0])
    service.wait_entry(READ)
    wait_for(lambda: "zombie" in open(f"/proc/{run['pid']}/status").read(), what="a zombie")
    assert service.status()["taskInfo"] == {"blockNavigation": "2", "status": 1}
    assert service.request("/cancelTask-async").status == 400
    assert not os.path.exists(f"/proc/{run['pid']}")
    assert service.stdin(run) == b""
    assert service.run_task(task_file).status == 200
