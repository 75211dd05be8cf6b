"""Tasks that drive the robot, end to end: the service, the launcher and the interpreter, with
tools/robot-sim as the controller. A navigation block sends its request (3051 on port 19206), then
waits for the robot's navigation to end, asking for the robot's state (1100 on port 19204) and
taking commands as it waits; a pause, continue and cancel taken there go to the robot as well
(3001, 3002, 3003)."""
import json
import os
import signal

import pytest

import service_harness as harness
from service_harness import ended
from taskdoc import block, print_block, task

SUCCESS = b'{"status":"success"}\n'
STATUS_PORT, TASK_PORT = 19204, 19206
# The simulator's navigation.taskStatus values.
NAV_RUNNING, NAV_SUSPENDED, NAV_COMPLETED, NAV_CANCELED = 2, 3, 4, 6

NAVIGATE = task(block(1, "RobotSingleNavigationBp", "go", station="LM2"),
                print_block(2, "arrived"), root_id=0)
IN_THE_WAIT = {"blockNavigation": "0.1", "status": 1}


def navigation_status(sim):
    return sim.robot_status()["navigation"]["taskStatus"]


def test_navigation_waits_for_the_robot_and_completes(system, robot_sim_program, write_task,
                                                      follow):
    assert system.run_task(write_task(NAVIGATE)).body == SUCCESS
    seen = follow(ended)
    assert seen[-1] == {"blockNavigation": "0", "status": 0, "log": "arrived"}
    assert IN_THE_WAIT in seen
    assert robot_sim_program.requests(TASK_PORT) == [3051]
    # The wait went on until the robot said its navigation had completed, and only then did the
    # next block run.
    asked = [json.loads(reply)["navigation"]["taskStatus"]
             for port, code, reply in robot_sim_program.logged()
             if (port, code) == (STATUS_PORT, 1100)]
    assert asked[-1] == NAV_COMPLETED and NAV_RUNNING in asked
    assert robot_sim_program.robot_status()["current_station"] == "LM2"


def command(system, path, expected_info, robot_requests, sim, nav_status):
    """Sends a command; waits for the task's status to show it taken, then checks what the
    simulator was asked (every request goes out before the status line it belongs to) and the
    state of its navigation."""
    reply = system.request(path)
    assert reply.status == 200
    system.wait_status(expected_info, timeout=10)
    assert sim.requests(TASK_PORT) == robot_requests
    assert navigation_status(sim) == nav_status


@pytest.mark.parametrize("nav_seconds", [600.0])  # a navigation that outlasts the test
@pytest.mark.parametrize("pause_before_cancel", [False, True],
                         ids=["cancel while running", "cancel while paused"])
def test_pause_continue_and_cancel_during_the_wait_reach_the_robot(system, robot_sim_program,
                                                                   write_task, pause_before_cancel):
    assert system.run_task(write_task(NAVIGATE)).body == SUCCESS
    system.wait_status(IN_THE_WAIT, timeout=15)
    harness.wait_for(lambda: robot_sim_program.requests(TASK_PORT) == [3051], what="the navigation")
    assert navigation_status(robot_sim_program) == NAV_RUNNING

    paused = {**IN_THE_WAIT, "status": 2}
    command(system, "/pause", paused, [3051, 3001], robot_sim_program, NAV_SUSPENDED)
    assert system.run_task(write_task(NAVIGATE, "other.json")).status == 400  # it is alive
    command(system, "/continue", IN_THE_WAIT, [3051, 3001, 3002], robot_sim_program, NAV_RUNNING)
    sent = [3051, 3001, 3002]
    if pause_before_cancel:
        command(system, "/pause", paused, sent + [3001], robot_sim_program, NAV_SUSPENDED)
        sent.append(3001)
    canceled = {"blockNavigation": "0.1", "status": 3}
    command(system, "/cancelTask-async", canceled, sent + [3003], robot_sim_program, NAV_CANCELED)
    # The task is over: the block after the wait never ran, and the next task may start.
    assert system.request("/cancelTask-async").status == 400
    assert system.run_task(write_task(task(print_block(1, "next")), "next.json")).body == SUCCESS
    system.wait_status({"blockNavigation": "1", "status": 0, "log": "next"}, timeout=15)


@pytest.mark.parametrize("nav_seconds", [30.0])
def test_sigterm_to_the_task_processes_cancels_the_navigation(system, robot_sim_program,
                                                              write_task):
    # What a service stopping under systemd does to its task: SIGTERM to every process of it at
    # once. (The service itself gets none here.)
    assert system.run_task(write_task(NAVIGATE)).body == SUCCESS
    system.wait_status(IN_THE_WAIT, timeout=15)
    harness.wait_for(lambda: robot_sim_program.requests(TASK_PORT) == [3051], what="the navigation")
    assert navigation_status(robot_sim_program) == NAV_RUNNING
    (launcher,) = harness.children(system.process.pid)
    group = os.getpgid(launcher)
    assert group not in (os.getpgid(0), os.getpgid(system.process.pid))
    os.killpg(group, signal.SIGTERM)
    # Taken at the robot wait's next command check, within 2 s.
    system.wait_status({"blockNavigation": "0.1", "status": 3}, timeout=10)
    assert robot_sim_program.requests(TASK_PORT) == [3051, 3003]
    assert navigation_status(robot_sim_program) == NAV_CANCELED
    harness.wait_for(lambda: not harness.group_alive(group), what="the task's processes to end")
    assert system.run_task(write_task(task(print_block(1, "next")), "next.json")).body == SUCCESS
    system.wait_status({"blockNavigation": "1", "status": 0, "log": "next"}, timeout=15)


@pytest.mark.parametrize("nav_seconds", [30.0])
@pytest.mark.parametrize("stop_timeout", [None])
@pytest.mark.parametrize("to_task_too", [False, True], ids=["the service", "every process"])
def test_a_stopped_service_cancels_the_navigation_and_records_it(
        system, robot_sim_program, write_task, tmp_path, system_path, to_task_too):
    # SIGTERM to the service alone (kill, systemctl with KillMode=mixed), or to the service and its
    # task at once (systemctl's default).
    assert system.run_task(write_task(NAVIGATE)).body == SUCCESS
    system.wait_status(IN_THE_WAIT, timeout=15)
    harness.wait_for(lambda: robot_sim_program.requests(TASK_PORT) == [3051], what="the navigation")
    (launcher,) = harness.children(system.process.pid)
    group = os.getpgid(launcher)
    system.process.send_signal(signal.SIGTERM)
    if to_task_too:
        os.killpg(group, signal.SIGTERM)
    assert system.process.wait(timeout=20) == 0
    assert robot_sim_program.requests(TASK_PORT) == [3051, 3003]
    assert navigation_status(robot_sim_program) == NAV_CANCELED
    assert not harness.group_alive(group), "the service ends after its task"
    entries = system.entries()
    assert "dorvane [stopping] on SIGTERM" in entries and entries[-1] == "dorvane [stopped]"

    restarted = harness.start_service(tmp_path, system_path)
    try:
        (record,) = restarted.request("/api/tasks", method="GET").json()["tasks"]
        assert (record["status"], record["reason"]) == (3, "the service stopped")
        assert restarted.run_task(write_task(task(print_block(1, "next")), "next.json")).body == \
            SUCCESS
        restarted.wait_status({"blockNavigation": "1", "status": 0, "log": "next"}, timeout=15)
    finally:
        harness.stop_service(restarted)
