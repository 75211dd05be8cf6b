"""Runner command lines on standard input: the command checks between blocks, on loop passes,
in Delay blocks and in robot waits, the paused loop, SIGTERM obeyed as a Cancel line, and the
Delay and Abort blocks.

The interpreter runs against the robot simulator, which records every controller request, and
on the virtual clock: a test writes its input while the interpreter is held in a sleep.
"""
import dataclasses
import errno
import os
import signal
import subprocess
import threading
import time
from typing import List

import pytest

from interpreter_runs import Run
from frames import CANCEL, PAUSE, RESUME, STATUS, received, request, wait_for_requests
from taskdoc import E, block, expression, print_block, task

NAVIGATE = request(19206, 3051, b'{"id": "LM2"}')


@dataclasses.dataclass
class Check:
    """A command check that a test reaches: input written while the task is held in its first
    sleep (`reach`) is taken there."""
    task: dict
    seconds: float               # of the first sleep, the last one before the check
    at: str                      # breadcrumb of the block the check reports for
    owner: str                   # class named in its log records
    head: List[tuple]            # status lines before it
    tail: List[tuple]            # status lines once it has returned
    requests_before: List[tuple] = dataclasses.field(default_factory=list)
    requests_after: List[tuple] = dataclasses.field(default_factory=list)
    tells_controller: bool = False   # whether Stop and Cancel while running send 3001 and 3003


CHECKS = {
    # Commands written while block 2 paces are taken before block 3 starts.
    "between blocks": Check(task(expression(2, "1"), expression(3, "2")), 0.3, "1.3", "Block",
                            head=[(1, "1"), (1, "1.2")], tail=[(1, "1.3"), (0, "1")]),
    # Commands written while the last block of a pass paces are taken by the next pass.
    "loop pass": Check(task(block(2, "RepeatNumBp", num=2,
                                  children={"true": [expression(3, "1")]})),
                       0.3, "1.2", "Block",
                       head=[(1, "1"), (1, "1.2"), (1, "1.2.3")], tail=[(1, "1.2.3"), (0, "1")]),
    # Commands written in the first second are taken after it.
    "delay": Check(task(block(2, "DelayBp", timeMillis=2000)), 1, "1.2", "DelayBlock",
                   head=[(1, "1"), (1, "1.2")], tail=[(0, "1")]),
    # Commands written in the 2 s before the first status query are taken after it. Status
    # answers: running (a poll cycle with the check), then two for the end of the wait and one
    # final query.
    "robot wait": Check(task(block(2, "RobotSingleNavigationBp", station="LM2")), 2, "1.2",
                        "RobotAPIBlock", head=[(1, "1"), (1, "1.2")], tail=[(0, "1")],
                        requests_before=[NAVIGATE, STATUS], requests_after=[STATUS] * 3,
                        tells_controller=True),
}


def reach(start_task, sim, where):
    """Starts the task of CHECKS[where] and holds it in the sleep before the check, its status
    lines so far read; input written now is taken by the check once LiveRun.release() is called.
    """
    check = CHECKS[where]
    live = start_task(check.task, rpc_server=sim.host, hold=[1])
    for line in check.head:
        assert live.next_report() == line
    assert live.held() == check.seconds
    return live, check


@pytest.fixture
def sim(robot_sim):
    robot_sim.robot.nav_seconds = 0.2
    robot_sim.robot.scripted_status.extend([2, 0, 0, 0])
    return robot_sim


# In place of a command: SIGTERM sent to the interpreter, which obeys it as a Cancel line.
SIGTERM = "SIGTERM"


def deliver(live, command):
    if command == SIGTERM:
        live.proc.send_signal(signal.SIGTERM)
    else:
        live.send(command)


# Commands written one after the other, each with the status code of the line it brings (None:
# the check just returns) and the request it may send: always while paused, and while running
# only where the check tells the controller.
EVENTS = {
    "stop, continue": [("Stop", 2, PAUSE), ("Continue", 1, RESUME)],
    "cancel": [("Cancel", 3, CANCEL)],
    "stop, cancel": [("Stop", 2, PAUSE), ("Cancel", 3, CANCEL)],
    "continue while running": [("Continue", None, None)],
    "sigterm": [(SIGTERM, 3, CANCEL)],
    "stop, sigterm": [("Stop", 2, PAUSE), (SIGTERM, 3, CANCEL)],
}
RECORDS = {"Stop": "收到暂停命令", "Cancel": "收到停止命令", "Continue": None}
SIGTERM_RECORD = "SIGTERM: canceling the task"


@pytest.mark.parametrize("event", EVENTS)
@pytest.mark.parametrize("where", CHECKS)
def test_command_check(start_task, sim, where, event):
    live, check = reach(start_task, sim, where)
    lines, requests = list(check.head), list(check.requests_before)
    paused = ended = False
    for index, (command, status, sent) in enumerate(EVENTS[event]):
        deliver(live, command)
        if index == 0:
            live.release()
        if sent is not None and (paused or check.tells_controller):
            requests.append(sent)
        if status is not None:
            lines.append((status, check.at))
            assert live.next_report() == (status, check.at)
            # The request went out before the status line.
            assert received(sim) == requests
            paused, ended = status == 2, status == 3
    if not ended:
        lines += check.tail
        requests += check.requests_after
    run = live.finish()
    assert run.returncode == 0
    assert run.reports == lines
    assert received(sim) == requests
    first = EVENTS[event][0][0]
    records = run.stderr.splitlines()
    if first == SIGTERM:
        assert not any("收到输入" in record for record in records)
    else:
        assert f"INFO:root:sollet.{check.owner} 收到输入 cmd={{'Command': '{first}'}}" in records
        if RECORDS[first]:
            assert f"INFO:root:sollet.{check.owner} {RECORDS[first]}" in records
    if SIGTERM in (command for command, _, _ in EVENTS[event]):
        assert f"INFO:root:sollet.{check.owner} {SIGTERM_RECORD}" in records


@pytest.mark.parametrize("where, before, failing", [
    ("robot wait", [], "Stop"),
    ("robot wait", [], "Cancel"),
    ("delay", ["Stop"], "Continue"),
    ("between blocks", ["Stop"], "Cancel"),
])
def test_failed_request_leaves_out_the_status_line(start_task, sim, monkeypatch, where, before,
                                                   failing):
    # The simulator drops the connection of this one request instead of answering.
    code = {"Stop": 3001, "Continue": 3002, "Cancel": 3003}[failing]
    answer = sim.robot.answer

    def drop(service, port, rpc_code, body):
        if rpc_code == code:
            raise OSError("dropped")
        return answer(service, port, rpc_code, body)
    monkeypatch.setattr(sim.robot, "answer", drop)
    live, check = reach(start_task, sim, where)
    for command in before:
        live.send(command)
        live.release()
        assert live.next_report() == (2, check.at)
    live.send(failing)
    if not before:
        live.release()
    run = live.finish()
    log = f"controller {sim.host}:19206 closed the connection before a reply frame"
    assert run.reports == check.head + [(2, check.at)] * len(before) + [(4, check.at, log)]


def test_robot_wait_checks_for_commands_as_soon_as_its_request_is_answered(start_task, sim,
                                                                          monkeypatch):
    # The simulator answers the navigation request once the Cancel line has been written.
    answer, written = sim.robot.answer, threading.Event()

    def after_cancel(service, port, code, body):
        if code == 3051:
            assert written.wait(30)
        return answer(service, port, code, body)
    monkeypatch.setattr(sim.robot, "answer", after_cancel)
    live = start_task(CHECKS["robot wait"].task, rpc_server=sim.host)
    wait_for_requests(sim, 1)
    live.send("Cancel")
    written.set()
    run = live.finish()
    assert run.reports == [(1, "1"), (1, "1.2"), (3, "1.2")]
    assert received(sim) == [NAVIGATE, CANCEL]


CLOSE = None  # in place of a text: close standard input
EMPTY = "Expecting value: line 1 column 1 (char 0)"


@pytest.mark.parametrize("where, inputs, outcome", [
    ("between blocks", ["not json\n"], [(4, EMPTY)]),
    ("loop pass", ['["Stop"]\n'], [(4, "'list' object has no attribute 'get'")]),
    ("delay", ["\n"], [(4, EMPTY)]),
    ("robot wait", ['{"Command": "Stop"\n'], [(4, "Expecting ',' delimiter: line 1 column 19 (char 18)")]),
    # end of input where a command must still be able to come
    ("delay", [CLOSE], [(4, "EOF when reading a line")]),
    ("robot wait", [CLOSE], [(4, "EOF when reading a line")]),
    # in the paused loop, for every check: nothing could lift the pause
    ("between blocks", ['{"Command": "Stop"}\n', CLOSE], [(2,), (4, "EOF when reading a line")]),
    ("loop pass", ['{"Command": "Stop"}\n', "oops\n"], [(2,), (4, EMPTY)]),
    ("delay", ['{"Command": "Stop"}\n{}\n', CLOSE], [(2,), (4, "EOF when reading a line")]),
], ids=["not JSON", "not an object", "empty line", "cut line", "delay at end of input",
        "robot wait at end of input", "paused, end of input", "paused, not JSON",
        "paused, then end of input"])
def test_unusable_input_aborts_the_task_at_the_check(start_task, sim, where, inputs, outcome):
    live, check = reach(start_task, sim, where)
    for text in inputs:
        live.close_input() if text is CLOSE else live.write(text)
    live.release()
    run = live.finish()
    assert run.returncode == 0
    assert run.reports == check.head + [(status, check.at, *log) for status, *log in outcome]
    assert received(sim) == check.requests_before


STOP, CONTINUE = '{"Command": "Stop"}\n', '{"Command": "Continue"}\n'


@pytest.mark.parametrize("text, events, requests", [
    ('{"Command": "stop"}\n', [], []),                        # names are case-sensitive
    ('{"note": "Stop"}\n', [], []),                            # no "Command"
    ('{"Command":"Cancel","by":"x"}\n', [3], []),              # any spacing, other members
    ('{"Command": "Cancel"}\r\n', [3], []),
    (STOP + STOP + CONTINUE, [2, 1], [RESUME]),                # a second Stop is ignored
    (STOP + '{"Command": "Pause"}\n' + CONTINUE, [2, 1], [RESUME]),
], ids=["lower case", "no Command", "no blanks, more members", "CR LF", "second Stop",
        "other command while paused"])
def test_command_lines(start_task, sim, text, events, requests):
    live, check = reach(start_task, sim, "between blocks")
    live.write(text)
    live.release()
    run = live.finish()
    tail = [] if 3 in events else check.tail
    assert run.reports == check.head + [(status, check.at) for status in events] + tail
    assert received(sim) == requests


@pytest.mark.parametrize("loop", [
    block(2, "WhileBp", condition=True, children={"true": []}),
    block(2, "WhileBp", condition=E("True"), children={"true": []}),
    block(2, "RepeatNumBp", num=10 ** 9, children={"true": []}),
    block(2, "IterateListBp", list=E("range(10 ** 9)"), children={"true": []}),
], ids=["While", "While of an expression", "Repeat", "IterateList"])
def test_a_loop_without_blocks_can_be_paused_and_canceled(start_task, robot_sim, loop):
    live = start_task(task(loop), rpc_server=robot_sim.host)
    live.wait_for_report((1, "1.2"))
    live.send("Stop")
    assert live.next_report() == (2, "1.2")
    live.send("Cancel")
    run = live.finish()
    assert run.reports == [(1, "1"), (1, "1.2"), (2, "1.2"), (3, "1.2")]
    assert received(robot_sim) == [CANCEL]


# -- SIGTERM beyond the command checks (test_command_check has it at each check) ------------

def open_for_writing(fifo, live, timeout=30):
    """Opens the FIFO for writing once the interpreter has opened it for reading."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            return os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
        except OSError as err:
            if err.errno != errno.ENXIO:  # no reader yet
                raise
        assert live.proc.poll() is None, "the interpreter ended before it read the FIFO"
        assert time.monotonic() < deadline, "the interpreter never opened the FIFO"
        time.sleep(0.01)


def test_sigterm_in_an_expression_cancels_at_the_next_block_start(start_task, tmp_path):
    # The expression reads a FIFO to its end, which comes only when the test has written to it:
    # it is still running when the signal comes, and it is not cut short.
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    live = start_task(task(expression(2, f"open({str(fifo)!r}).read()"),
                           print_block(3, "never")))
    live.wait_for_report((1, "1.2"))
    live.proc.send_signal(signal.SIGTERM)
    writer = open_for_writing(fifo, live)
    os.write(writer, b"read to its end")
    os.close(writer)
    run = live.finish()
    assert run.returncode == 0
    assert run.reports == [(1, "1"), (1, "1.2"), (3, "1.3")]
    assert "INFO:root:sollet.ExpressionBlock 表达式 value='read to its end'" in run.stderr


def hold_request(sim, monkeypatch, code):
    """Makes the simulator hold its answer to requests of code; gives (held, release) events."""
    answer, held, release = sim.robot.answer, threading.Event(), threading.Event()

    def holding(service, port, rpc_code, body):
        if rpc_code == code:
            held.set()
            assert release.wait(30)
        return answer(service, port, rpc_code, body)
    monkeypatch.setattr(sim.robot, "answer", holding)
    return held, release


def test_sigterm_while_the_navigation_request_is_in_flight(start_task, sim, monkeypatch):
    # The signal interrupts the wait for the reply, which goes on; the robot wait's first check
    # then cancels the navigation the request has just started.
    held, release = hold_request(sim, monkeypatch, 3051)
    live = start_task(CHECKS["robot wait"].task, rpc_server=sim.host)
    assert held.wait(30)
    live.proc.send_signal(signal.SIGTERM)
    release.set()
    run = live.finish()
    assert run.returncode == 0
    assert run.reports == [(1, "1"), (1, "1.2"), (3, "1.2")]
    assert received(sim) == [NAVIGATE, CANCEL]


def test_second_sigterm_while_canceling_changes_nothing(start_task, sim, monkeypatch):
    held, release = hold_request(sim, monkeypatch, 3003)
    live, check = reach(start_task, sim, "robot wait")
    live.proc.send_signal(signal.SIGTERM)
    live.release()
    assert held.wait(30)
    live.proc.send_signal(signal.SIGTERM)
    release.set()
    run = live.finish()
    assert run.returncode == 0
    assert run.reports == check.head + [(3, check.at)]
    assert received(sim) == check.requests_before + [CANCEL]
    assert run.stderr.count(SIGTERM_RECORD) == 1


# A Delay of 0 ms makes no check, so even input at its end from the start cannot stop this task.
NO_DELAY_TASK = task(expression(2, "1"), block(3, "DelayBp", timeMillis=0),
                     block(4, "WhileBp", condition=E("(n := (n or 0) + 1) <= 10000"),
                           children={"true": []}),
                     print_block(5, E("n")), variables=["n"])
NO_DELAY_LINES = [(1, "1"), (1, "1.2"), (1, "1.3"), (1, "1.4"), (1, "1.5"), (1, "1.5", "10001"),
                  (0, "1")]


@pytest.mark.parametrize("stdin", [subprocess.DEVNULL, "closed"], ids=["/dev/null", "closed"])
def test_task_runs_with_no_input(script_dir, clock, write_task, stdin):
    how = clock()
    proc = subprocess.run(how.command() + [f"--task={write_task(NO_DELAY_TASK)}"],
                          cwd=script_dir.parent, env=how.env(), capture_output=True, timeout=60,
                          stdin=None if stdin == "closed" else stdin,
                          preexec_fn=(lambda: os.close(0)) if stdin == "closed" else None)
    assert proc.returncode == 0
    assert Run(0, proc.stdout.decode(), "").reports == NO_DELAY_LINES


def test_task_runs_on_when_input_ends(start_task):
    live = start_task(NO_DELAY_TASK)
    live.wait_for_report((1, "1"))
    live.close_input()
    assert live.finish().reports == NO_DELAY_LINES


# -- Delay -----------------------------------------------------------------------------------

@pytest.mark.parametrize("millis, checks", [
    (1, 1), (1000, 1), (1001, 2), (0, 0), (-1000, 0), (" 1.5e3 ", 2),
])
def test_delay_waits_whole_seconds_with_a_check_after_each(start_task, millis, checks):
    # Every check takes one of the waiting lines, which asks for nothing.
    live = start_task(task(block(2, "DelayBp", timeMillis=millis)))
    live.write(CONTINUE * 8)
    run = live.finish()
    assert run.reports == [(1, "1"), (1, "1.2"), (0, "1")]
    records = run.stderr.splitlines()
    assert records.count("INFO:root:sollet.DelayBlock 收到输入 cmd={'Command': 'Continue'}") == checks
    assert f"INFO:root:sollet.DelayBlock 延时 sec={float(millis) / 1000!r}" in records
    assert run.sleeps == [1] * checks + [0.3] * 2


def test_time_paused_does_not_count_toward_the_delay(start_task, robot_sim):
    # Held: the first second of the delay, then the fifth second of the pause.
    live = start_task(task(block(2, "DelayBp", timeMillis=2000)), rpc_server=robot_sim.host,
                      hold=[1, 6])
    live.wait_for_report((1, "1.2"))
    assert live.held() == 1
    live.send("Stop")
    live.release()
    assert live.next_report() == (2, "1.2")
    assert live.held() == 1
    # The paused loop takes the first Continue; the second waits for the check after the
    # second second of the delay, which is still to come.
    live.write(CONTINUE * 2)
    live.release()
    run = live.finish()
    assert run.reports == [(1, "1"), (1, "1.2"), (2, "1.2"), (1, "1.2"), (0, "1")]
    assert run.stderr.count("sollet.DelayBlock 收到输入 cmd={'Command': 'Continue'}") == 1
    assert received(robot_sim) == [RESUME]
    # The delay's first second, five seconds paused, its second second; then the pacing.
    assert run.sleeps == [1] * 7 + [0.3] * 2


def test_delay_takes_real_seconds(start_task):
    live = start_task(task(block(2, "DelayBp", timeMillis=1001)), real_time=True)
    live.wait_for_report((1, "1.2"))
    started = time.monotonic()
    live.wait_for_report((0, "1"))
    # Two whole seconds, then the pacing of the Delay block: 2.3 s between the two writes. The
    # stopwatch starts when the first report is read, which a busy machine may do later than the
    # second (it measured 2.296 s once at a load near 6), so it allows for that much: a Delay
    # that waited 1.001 s, or a virtual second, still shows as 1.3 s or less.
    read_late = 0.1
    assert time.monotonic() - started >= 2 + 0.3 - read_late
    assert live.finish().returncode == 0


@pytest.mark.parametrize("millis, log", [
    (E("float('nan')"), "cannot convert float NaN to integer"),
    (E("float('inf')"), "cannot convert float infinity to integer"),
    (E("-float('inf')"), "cannot convert float infinity to integer"),
    ("1 s", "could not convert string to float: '1 s'"),
    (None, "float() argument must be a string or a"),
])
def test_delay_without_a_finite_time_fails(run_task, millis, log):
    run = run_task(task(block(2, "DelayBp", timeMillis=millis)))
    assert run.reports[:2] == [(1, "1"), (1, "1.2")]
    [(status, at, text)] = run.reports[2:]
    assert (status, at) == (4, "1.2") and text.startswith(log)


def test_delay_without_time_fails(run_task):
    assert run_task(task(block(2, "DelayBp"))).reports[-1] == (4, "1.2", "'timeMillis'")


# -- Abort -----------------------------------------------------------------------------------

@pytest.mark.parametrize("controller_kind, requests, last", [
    ("simulator", [CANCEL], (0, "1.3")),
    ("none", [], (0, "1.3")),
    ("refusing", [], (4, "1.3", "[Errno 111] Connection refused")),
])
def test_abort_cancels_navigation_and_ends_the_task_completed(run_task, robot_sim,
                                                              controller_kind, requests, last):
    if controller_kind == "refusing":
        robot_sim.set_faults(refuse=True)
    host = "" if controller_kind == "none" else robot_sim.host
    # Abort reads none of its parameters.
    run = run_task(task(expression(2, "1"), block(3, "AbortTaskBp", "abort", x=E("1 / 0")),
                        expression(4, "2")), f"--rpc-server={host}")
    assert run.returncode == 0
    assert run.reports == [(1, "1"), (1, "1.2"), (1, "1.3"), last]
    assert received(robot_sim) == requests
    assert "INFO:root:AbortBlock" in run.stderr.splitlines()
