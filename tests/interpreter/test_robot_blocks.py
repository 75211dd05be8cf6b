"""Robot blocks: the request each one sends, its result and log record, the wait for the end of
the navigation, and their failures.

The interpreter runs against the robot simulator, which records every controller request.
"""
import time

import pytest

from frames import STATUS, received, request
from taskdoc import E, block, print_block, task

ACK = "{'ret_code': 0}"  # the simulator's reply to a request it carried out


@pytest.fixture
def sim(robot_sim):
    """The simulator with navigation tasks that end before the first status query: the
    interpreter runs on the virtual clock, the simulator on the real one."""
    robot_sim.robot.nav_seconds = 0
    return robot_sim


def run_block(start_task, sim, robot_block):
    """Runs the block (id 2, named "b"), then prints its result."""
    return start_task(task(robot_block, print_block(3, E("blocks.b.zelResult"))),
                      rpc_server=sim.host).finish()


SWITCH_XY = {"switchMode": "fixed", "x": 1.5, "y": -2, "angle": 0.5}


# The waiting blocks: the request, then three status queries (the navigation has completed: the
# loop test asks twice, then the final query).
@pytest.mark.parametrize("robot_block, code, text, log", [
    (block(2, "RobotSingleNavigationBp", "b", station="LM2"), 3051, b'{"id": "LM2"}',
     "sollet.RobotNavigationBlock 导航到 nav_target='LM2'"),
    (block(2, "RobotSingleUserDefinedBp", "b", userDefinedAction='{"id":"LM3","z":[1, {"b":2,"a":1}]}'),
     3051, b'{"id": "LM3", "z": [1, {"b": 2, "a": 1}]}', None),
    (block(2, "RobotSingleTranslationBp", "b", dist=1.5, vx=E("0.5"), vy=0, mode=1), 3055,
     b'{"dist": 1.5, "vx": 0.5, "vy": 0, "mode": 1}', "Tanslation({'dist': 1.5, 'vx': 0.5, 'vy': 0, 'mode': 1})"),
    (block(2, "RobotSingleTranslationBp", "b", dist=-1, vx=0.2, vy=0.0), 3055,
     b'{"dist": -1, "vx": 0.2, "vy": 0.0, "mode": 0}', "Tanslation({'dist': -1, 'vx': 0.2, 'vy': 0.0, 'mode': 0})"),
    (block(2, "RobotSingleRotateBp", "b", angle=E("math.pi / 2"), vw=0.5), 3056,
     b'{"angle": 1.5707963267948966, "vw": 0.5}',
     "sollet.RobotRotateBlock 转动 arg={'angle': 1.5707963267948966, 'vw': 0.5}"),
    (block(2, "Robot自由导航Block", "b", x=1, y=2.5, theta=E("-0.25")), 3051,
     b'{"freeGo": {"x": 1, "y": 2.5, "theta": -0.25}}', "自由导航({'freeGo': {'x': 1, 'y': 2.5, 'theta': -0.25}})"),
    (block(2, "Robot叉车E2eLoadPalletBlock", "b", e2eLoadArgs={"h": 0.1}), 3051,
     b'{"id": "SELF_POSITION", "operation": "E2ELoad", "scriptArgs": {"h": 0.1}}',
     "叉车({'id': 'SELF_POSITION', 'operation': 'E2ELoad', 'scriptArgs': {'h': 0.1}})"),
    (block(2, "RobotBinActionBp", "b", binId="库位-1", binTask="load"), 3051,
     b'{"id": "\\u5e93\\u4f4d-1", "binTask": "load"}', "库位动作({'id': '库位-1', 'binTask': 'load'})"),
    # A "status" parameter of the wait for digital inputs is never read.
    (block(2, "RobotSingleWaitDIBp", "b", id="LM2", timeout=30, status=E("1 / 0")), 3051,
     b'{"id": "LM2", "waitDI": {"DI-000": true, "DI-001": false, "timeout": 30}}',
     "等待DI触发({'id': 'LM2', 'waitDI': {'DI-000': True, 'DI-001': False, 'timeout': 30}})"),
    (block(2, "RobotSwitchMapBp", "b", targetMap="floor2",
           switchMode={"switchMode": "bindStation", "bindStation": "LM5", "x": 1}), 3051,
     b'{"id": "SELF_POSITION", "switchMap": {"map": "floor2", "switchPoint": "LM5"}}',
     "切换地图({'id': 'SELF_POSITION', 'switchMap': {'map': 'floor2', 'switchPoint': 'LM5'}})"),
    (block(2, "RobotSwitchMapBp", "b", targetMap="floor2", switchMode=SWITCH_XY), 3051,
     b'{"id": "SELF_POSITION", "switchMap": {"map": "floor2", "x": 1.5, "y": -2, "angle": 0.5}}',
     "切换地图({'id': 'SELF_POSITION', 'switchMap': {'map': 'floor2', 'x': 1.5, 'y': -2, 'angle': 0.5}})"),
], ids=["navigation", "user-defined", "translation", "translation without mode", "rotation",
        "free navigation", "forklift load", "bin action", "wait for inputs", "switch map to station",
        "switch map to pose"])
def test_waiting_block_sends_its_request_and_waits(start_task, sim, robot_block, code, text, log):
    run = run_block(start_task, sim, robot_block)
    assert run.reports == [(1, "1"), (1, "1.2"), (1, "1.3"), (1, "1.3", ACK), (0, "1")]
    assert received(sim) == [request(19206, code, text)] + [STATUS] * 3
    if log is not None:
        assert f"INFO:root:{log}" in run.stderr.splitlines()


def test_user_defined_null_is_sent_without_body_and_waits(start_task, sim):
    # The simulator refuses a request without body; its error report is the result all the same.
    run = run_block(start_task, sim, block(2, "RobotSingleUserDefinedBp", "b", userDefinedAction="null"))
    assert run.logs == ["{'ret_code': 40002, 'err_msg': 'body must be an object'}"]
    assert received(sim) == [request(19206, 3051)] + [STATUS] * 3


@pytest.mark.parametrize("robot_block, port, code, text, log", [
    (block(2, "RobotSinglePlayAudioBp", "b"), 19206, 3051,
     b'{"id": "SELF_POSITION", "sound": {"name": "", "loop": false}}',
     "播放音频 {'id': 'SELF_POSITION', 'sound': {'name': '', 'loop': False}}"),
    (block(2, "RobotSinglePlayAudioBp", "b", audioFilename=E("'beep' + '.wav'"), loop=1), 19206, 3051,
     b'{"id": "SELF_POSITION", "sound": {"name": "beep.wav", "loop": 1}}',
     "播放音频 {'id': 'SELF_POSITION', 'sound': {'name': 'beep.wav', 'loop': 1}}"),
    (block(2, "RobotSingleStopAudioBp", "b", x=E("1 / 0")), 19206, 3051,
     b'{"id": "SELF_POSITION", "sound": {"stop": true}}', "停止播放音频"),
    (block(2, "RobotSingleSetDOBp", "b", id=3, status="status_1"), 19205, 2035,
     b'[{"key": 3, "status": true}]', "设置 DO=[{'key': 3, 'status': True}]"),
], ids=["play default", "play", "stop audio", "set output"])
def test_immediate_block_sends_its_request_and_returns(start_task, sim, robot_block, port, code,
                                                       text, log):
    run = run_block(start_task, sim, robot_block)
    assert run.reports == [(1, "1"), (1, "1.2"), (1, "1.3"), (1, "1.3", ACK), (0, "1")]
    assert received(sim) == [request(port, code, text)]
    assert f"INFO:root:{log}" in run.stderr.splitlines()


@pytest.mark.parametrize("status", ["status_0", "STATUS_1", "status_1 ", True, 1, None])
def test_digital_output_is_on_only_for_the_text_status_1(run_task, sim, status):
    run_task(task(block(2, "RobotSingleSetDOBp", id="DO-1", status=status)),
             f"--rpc-server={sim.host}")
    assert received(sim) == [request(19205, 2035, b'[{"key": "DO-1", "status": false}]')]


def test_get_all_status_gives_the_status_reply(run_task, sim):
    sim.robot.outputs = {"DO-1": True}
    run = run_task(task(block(2, "RobotSingleGetAllStatusBp", "b"),
                        print_block(3, E("(blocks.b.zelResult['current_station'], "
                                         "blocks.b.zelResult['DO'])"))),
                   f"--rpc-server={sim.host}")
    assert run.logs == ["('LM1', [{'id': 'DO-1', 'status': True}])"]
    assert received(sim) == [STATUS]
    assert [line for line in run.stderr.splitlines() if "获取机器人状态" in line][0].startswith(
        "INFO:root:获取机器人状态 result={'ret_code': 0, 'current_station': 'LM1', ")


@pytest.mark.parametrize("robot_block, log", [
    (block(2, "RobotSingleNavigationBp"), "'station'"),
    (block(2, "RobotSingleNavigationBp", station=""), ""),
    (block(2, "RobotSingleNavigationBp", station=5), ""),
    (block(2, "RobotSingleNavigationBp", station=None), ""),
    (block(2, "RobotSingleUserDefinedBp"), "'userDefinedAction'"),
    (block(2, "RobotSingleUserDefinedBp", userDefinedAction={"id": "LM2"}), ""),
    (block(2, "RobotSingleUserDefinedBp", userDefinedAction="{id: 1}"),
     "Expecting property name enclosed in double quotes: line 1 column 2 (char 1)"),
    (block(2, "RobotSingleTranslationBp", dist=1, vx=1), "'vy'"),
    (block(2, "RobotSingleTranslationBp", dist=1, vx=1, vy=0, mode=E("1 / 0")), "division by zero"),
    (block(2, "RobotSingleRotateBp", angle=1), "'vw'"),
    (block(2, "Robot自由导航Block", x=1, y=1), "'theta'"),
    (block(2, "Robot叉车E2eLoadPalletBlock"), "'e2eLoadArgs'"),
    (block(2, "RobotBinActionBp", binId="b1"), "'binTask'"),
    (block(2, "RobotSingleWaitDIBp", id="LM2"), "'timeout'"),
    (block(2, "RobotSwitchMapBp", switchMode=SWITCH_XY), "'targetMap'"),
    (block(2, "RobotSwitchMapBp", targetMap="m", switchMode={"switchMode": "bindStation"}),
     "'bindStation'"),
    (block(2, "RobotSwitchMapBp", targetMap="m", switchMode={"x": 1, "y": 1, "angle": 0}),
     "'switchMode'"),
    (block(2, "RobotSwitchMapBp", targetMap="m", switchMode={"switchMode": "", "x": 1, "y": 1}),
     "'angle'"),
    (block(2, "RobotSwitchMapBp", targetMap="m", switchMode=["bindStation"]),
     "list indices must be integers or slices, not str"),
    (block(2, "RobotSinglePlayAudioBp", loop=E("nope")), "name 'nope' is not defined"),
    (block(2, "RobotSingleSetDOBp", id=1), "'status'"),
])
def test_block_fails_before_sending(run_task, sim, robot_block, log):
    run = run_task(task(robot_block), f"--rpc-server={sim.host}")
    assert run.reports == [(1, "1"), (1, "1.2"), (4, "1.2", log)]
    assert received(sim) == []


# -- the wait for the end of the navigation ---------------------------------------------------

NAVIGATE = request(19206, 3051, b'{"id": "LM2"}')
FAILED = (4, "1.2", "Robot navigation 3051 failed")


NAVIGATION = block(2, "RobotSingleNavigationBp", station="LM2")


@pytest.mark.parametrize("robot_block, code, answers, last", [
    # the final query decides: failed
    (NAVIGATION, 3051, [5, 5, 5], FAILED),
    # a failure seen only by the loop test does not count
    (NAVIGATION, 3051, [5, 0, 4], (0, "1")),
    # the first answer is compared with running only, the second with suspended only
    (NAVIGATION, 3051, [3, 2, 5], FAILED),
    # running, then unknown and suspended: two poll cycles before the end
    (NAVIGATION, 3051, [2, 1, 3, 0, 6, 4], (0, "1")),
    # a translation fails with the same text
    (block(2, "RobotSingleTranslationBp", dist=1, vx=1, vy=0), 3055, [0, 0, 5], FAILED),
], ids=["failed", "failed before", "suspended, running", "two poll cycles", "translation failed"])
def test_wait_ends_by_the_status_answers(start_task, sim, robot_block, code, answers, last):
    sim.robot.scripted_status.extend(answers)
    run = start_task(task(robot_block), rpc_server=sim.host).finish()
    assert run.reports == [(1, "1"), (1, "1.2"), last]
    assert [(r.port, r.code) for r in sim.requests] == [(19206, code)] + [(19204, 1100)] * len(answers)
    assert ("ERROR:root:RobotAPIBlock 检测到机器人 3051 失败" in run.stderr.splitlines()) == (last == FAILED)


def test_wait_paces_its_status_queries(start_task, sim, monkeypatch):
    answered = []
    answer = sim.robot.answer

    def timed(service, port, code, body):
        answered.append(time.monotonic())
        return answer(service, port, code, body)
    monkeypatch.setattr(sim.robot, "answer", timed)
    # Loop tests: running; unknown, then suspended; unknown twice. Then the final query.
    sim.robot.scripted_status.extend([2, 0, 3, 0, 0, 0])
    run = start_task(task(NAVIGATION), rpc_server=sim.host, real_time=True).finish()
    assert run.reports == [(1, "1"), (1, "1.2"), (0, "1")]
    assert received(sim) == [NAVIGATE] + [STATUS] * 6
    navigate, test1, test2, _, test3, _, _ = answered
    assert test1 - navigate >= 2.0
    assert test2 - test1 >= 1.0 and test3 - test2 >= 1.0


def test_failing_status_query_fails_the_block(start_task, sim):
    # Held in the 2 s before the first status query, which then gets a reply without its state.
    live = start_task(task(NAVIGATION), rpc_server=sim.host, hold=[1])
    assert live.held() == 2
    sim.set_faults(text=b'{"ret_code": 0}')
    live.release()
    run = live.finish()
    assert run.reports == [(1, "1"), (1, "1.2"), (4, "1.2", "'navigation'")]
    assert received(sim) == [NAVIGATE, STATUS]


def test_refused_request_fails_the_block(run_task, sim):
    sim.set_faults(refuse=True)
    run = run_task(task(NAVIGATION), f"--rpc-server={sim.host}")
    assert run.reports == [(1, "1"), (1, "1.2"), (4, "1.2", "[Errno 111] Connection refused")]


def test_waiting_block_without_controller_ends_with_an_empty_result(start_task):
    run = start_task(task(block(2, "RobotSingleNavigationBp", "b", station="LM2"),
                          print_block(3, E("blocks.b.zelResult")))).finish()
    assert run.reports == [(1, "1"), (1, "1.2"), (1, "1.3"), (1, "1.3", "{}"), (0, "1")]
    records = run.stderr.splitlines()
    # The request, then at least two queries in the last loop test and the final one.
    assert records.count("INFO:root:sollet.RPC no server") >= 4
    assert records.count("INFO:root:sollet.robot_is_executing_cmd mock") >= 3
    # 2 s before the first query, 1 s per poll cycle; then the pacing of blocks 3, 2 and 1.
    assert run.sleeps[0] == 2 and set(run.sleeps[1:-3]) <= {1} and run.sleeps[-3:] == [0.3] * 3
