"""The robot in the web view, in a real browser: the real service watching tools/robot-sim, its
map with the robot's arrow, the target and the trail, the robot's card, and the editor's station
names from the map."""
import json
import math

import pytest

import robot_sim as robot_sim_module
import service_harness as harness
from test_editor import Editor
from test_page import HOSTILE, ROBOT, URL, assert_no_alert
from taskdoc import block, print_block, task

WATCH_MS = 200

# LM1 and LM2 where the simulator puts them when it is given no map of its own.
STATIONS = {name: robot_sim_module._station_position(name) for name in ("LM1", "LM2")}
MAP = {"mapId": "default",
       "stations": [{"name": name, "x": x, "y": y} for name, (x, y) in STATIONS.items()],
       "paths": [{"from": "LM1", "to": "LM2"}]}


@pytest.fixture
def watch():
    """Whether the service watches the robot; a test parametrizes it to change it."""
    return True


@pytest.fixture
def system(tmp_path, system_path, stop_timeout, watch):
    """The service of the other web tests, watching the robot every WATCH_MS."""
    flags = ["--state-dir", str(tmp_path / "state")]
    if watch:
        flags += ["--watch-robot", "--watch-interval", str(WATCH_MS)]
    running = harness.start_service(tmp_path, system_path, stop_timeout=stop_timeout, flags=flags)
    yield running
    harness.stop_service(running)


class MapPage:
    """The live view's map and the robot's card, read through their hooks."""

    def __init__(self, driver):
        self.driver = driver

    def js(self, script, *args):
        return self.driver.execute_script(script, *args)

    def wait(self, condition, what, timeout=20):
        return harness.wait_for(condition, timeout, what)

    def seen(self):
        """What the map and the card show now, read at once."""
        return self.js("""
            const robot = document.querySelector('svg[data-map] [data-robot]');
            const target = document.querySelector('svg[data-map] [data-target]');
            const shown = (e) => Boolean(e) && getComputedStyle(e).display !== 'none';
            const card = document.querySelector('[data-robot-reachable]');
            const battery = document.querySelector('[data-battery]');
            return {
              robot: shown(robot) ? [Number(robot.dataset.x), Number(robot.dataset.y),
                                     robot.dataset.theta] : null,
              stale: Boolean(robot) && robot.classList.contains('stale'),
              target: shown(target) ? target.dataset.target : null,
              trail: Number(document.querySelector('svg[data-map] [data-trail]').dataset.points),
              stations: [...document.querySelectorAll('svg[data-map] [data-station]')]
                .map(s => s.dataset.station),
              reachable: card ? card.dataset.robotReachable : null,
              card: document.getElementById('robot').textContent.replace(/\\s+/g, ' '),
              charge: battery ? battery.dataset.charge : null,
              map: !document.getElementById('map-section').hidden,
            };""")


def put_map(system, body):
    reply = system.request("/api/map", json.dumps(body), method="PUT")
    assert reply.status == 200, reply.body
    return reply.json()


def open_page(browser):
    browser.get(URL)
    page = MapPage(browser)
    page.wait(lambda: browser.execute_script("return document.readyState") == "complete",
              "the page to load")
    return page


def test_the_robot_drives_to_the_marked_target_leaving_a_trail_kept_with_its_task(
        system, controller, browser, screenshot):
    put_map(system, MAP)
    page = open_page(browser)
    page.wait(lambda: page.seen()["robot"] is not None, "the robot on the map")
    start = page.seen()
    assert sorted(start["stations"]) == ["LM1", "LM2"]
    assert start["reachable"] == "true" and not start["stale"]
    assert math.dist(start["robot"][:2], STATIONS["LM1"]) < 0.01
    assert system.run_task(ROBOT).status == 200
    # While LM2 is the marked target the arrow moves, and only nearer to it; once the navigation
    # is done the mark goes and the robot is there.
    seen = []  # (the target marked, the robot's distance to LM2)

    def arrived():
        now = page.seen()
        seen.append((now["target"], math.dist(now["robot"][:2], STATIONS["LM2"])))
        if len(seen) == 10:
            screenshot("driving")
        return any(target == "LM2" for target, _ in seen) and now["target"] is None and \
            seen[-1][1] < 0.05
    page.wait(arrived, "the robot at LM2 after it was the target", timeout=60)
    towards = [distance for target, distance in seen if target == "LM2"]
    assert towards[0] > 1 and len(set(towards)) > 1, towards
    assert all(b <= a + 1e-6 for a, b in zip(towards, towards[1:])), towards
    # The rest of robot.json turns it and drives it 1 m on: the trail grows past LM2.
    at_lm2 = page.seen()["trail"]
    assert at_lm2 >= 2
    task_id = system.request("/api/tasks?limit=1", method="GET").json()["tasks"][0]["id"]
    harness.ended_record(system, task_id)
    page.wait(lambda: page.seen()["target"] is None and page.seen()["trail"] > at_lm2,
              "the trail of the turn and the translation")
    screenshot("driven")
    kept = system.request(f"/api/tasks/{task_id}/trail", method="GET").json()["points"]
    page.wait(lambda: page.seen()["trail"] == len(kept), "the trail as the history keeps it")

    # Another task runs, and drives nowhere: the map shows its trail (a point at most); selecting
    # the robot task in the list shows the trail it left.
    assert system.request("/runTaskJson", json.dumps(task(print_block(2, "still")))).status == 200
    page.wait(lambda: browser.execute_script(
        "return document.getElementById('task-id').textContent") != str(task_id),
        "the next task shown")
    next_id = int(browser.execute_script("return document.getElementById('task-id').textContent"))
    harness.ended_record(system, next_id)
    still = system.request(f"/api/tasks/{next_id}/trail", method="GET").json()["points"]
    assert len(still) <= 1
    page.wait(lambda: page.seen()["trail"] == len(still), "the next task's trail")
    browser.find_element("css selector", f'#history li[data-task-id="{task_id}"] button').click()
    page.wait(lambda: page.seen()["trail"] == len(kept), "the trail of the task selected")
    screenshot("selected")


@pytest.mark.parametrize("lost", ["never reached", "the controller gone", "the service killed"])
def test_a_robot_the_service_cannot_reach_shows_as_such(system, browser, lost):
    sim = None if lost == "never reached" else robot_sim_module.RobotSim("127.0.0.1")
    if sim:
        sim.start()
    try:
        page = open_page(browser)
        if sim:
            page.wait(lambda: page.seen()["reachable"] == "true", "the robot reached")
        if lost == "the controller gone":
            sim.close()  # its connections too: the watcher's next one is refused
        if lost == "the service killed":
            harness.kill_service(system)
        page.wait(lambda: page.seen()["reachable"] == "false", "the robot not reachable")
        seen = page.seen()
        assert "cannot be reached" in seen["card"]
        if lost == "the service killed":
            assert "the service cannot be reached" in seen["card"]
        else:
            reason = system.request("/api/robot", method="GET").json()["reason"]
            assert reason and reason in seen["card"]
        if sim:
            # The last pose known stays, greyed: never shown as live.
            assert seen["robot"] is not None and seen["stale"]
            assert math.dist(seen["robot"][:2], STATIONS["LM1"]) < 0.01
        else:
            assert seen["robot"] is None
    finally:
        if sim:
            sim.close()  # again, in case the test ended before


# What the card shows of states the controller may report: outside input, shown as text.
CARDS = [
    ({"reachable": True, "emergencyStop": True, "battery": {"charge": 55.5, "charging": True},
      "station": {"current": "LM1", "last": None}},
     ["Emergency stop", "56 %, charging", "at LM1"], ["Blocked", "cannot be reached"], "55.5"),
    ({"reachable": True, "blocked": True, "navigation": {"state": "running", "target": HOSTILE},
      "errors": [{"code": 54004, "message": HOSTILE, "level": "fatal"}],
      "station": {"current": None, "last": "LM2"}},
     ["Blocked", "fatal #54004: " + HOSTILE, "running to " + HOSTILE, "last at LM2", "unknown"],
     ["Emergency stop"], ""),
    ({"reachable": False, "reason": "no reply within 1000 ms", "updatedAt": None,
      "battery": {"charge": None, "charging": None}},
     ["cannot be reached: no reply within 1000 ms", "never"], ["Emergency stop", "Blocked"], ""),
]


@pytest.mark.parametrize("watch", [False])
def test_without_watching_the_page_says_so_and_the_card_shows_states_as_text(system, browser):
    page = open_page(browser)
    page.wait(lambda: "does not watch the robot" in page.seen()["card"], "the card's note")
    seen = page.seen()
    assert not seen["map"] and seen["reachable"] is None
    errors = [entry for entry in browser.get_log("browser") if entry["level"] == "SEVERE" and
              "Failed to load resource" not in entry["message"]]
    assert errors == []
    for state, shown, hidden, charge in CARDS:
        page.js("return import('/robot-card.js').then(m => m.showRobot(arguments[0]))", state)
        seen = page.seen()
        visible = page.js("return [...document.querySelectorAll('#robot p, #robot li, #robot dd')]"
                          ".filter(e => e.offsetParent !== null).map(e => e.textContent)"
                          ".join(' | ').replace(/\\s+/g, ' ')")
        for words in shown:
            assert words in visible, (words, visible)
        for words in hidden:
            assert words not in visible, (words, visible)
        assert seen["reachable"] == str(state["reachable"]).lower()
        assert seen["charge"] == charge
        assert page.js("return document.querySelectorAll('#robot img').length") == 0
    assert_no_alert(browser)


NAVIGATION = task(block(2, "RobotSingleNavigationBp", name="go", station="LM9"))


@pytest.mark.parametrize("map_set", [True, False], ids=["a map set", "stations learned"])
def test_the_editor_offers_the_map_stations_and_warns_of_one_it_lacks(system, controller,
                                                                      browser, tmp_path, map_set):
    if map_set:
        put_map(system, MAP)
    else:
        # The robot reported standing at LM1 while a task ran: the service learned it.
        assert system.request("/runTaskJson", json.dumps(task(print_block(2, "here")))).status \
            == 200
        harness.wait_for(lambda: "LM1" in [s["name"] for s in system.request(
            "/api/map", method="GET").json().get("stations", [])], 20, "LM1 learned")
    browser.get(URL + "#edit")
    editor = Editor(browser)
    editor.ready()
    path = tmp_path / "go.json"
    path.write_text(json.dumps(NAVIGATION))
    editor.open_file(path)
    editor.select("go")
    field = '#block-form [data-param="station"] [data-value]'
    offered = lambda: editor.js(  # noqa: E731
        f"const list = document.querySelector('{field}').list;"
        "return list ? [...list.options].map(o => o.value) : null")
    if map_set:
        editor.wait(lambda: editor.count() == [0, 1], "the warning of LM9")
        assert "LM9" in editor.js("return document.getElementById('problem-list').textContent")
        assert editor.js("return document.querySelectorAll('#etree .row.warning').length") == 1
        assert offered() == ["LM1", "LM2"]
        editor.set_param("station", {"type": "Simple", "value": "LM2"})
        editor.wait(lambda: editor.count() == [0, 0], "the warning gone")
        # An expression may give any station: it is not warned of.
        editor.set_param("station", {"type": "Expression", "value": "'LM' + '9'"})
        editor.wait(lambda: editor.count() == [0, 0], "no warning of an expression")
    else:
        # Without a map set, the stations the robot was seen at (LM1) are offered, and any
        # other name may still be right.
        editor.wait(lambda: editor.count() == [0, 0], "no warning")
        editor.wait(lambda: "LM1" in (offered() or []), "LM1 offered")


def test_at_phone_width_the_map_stacks_under_the_tree_and_zooms_and_pans(system, controller,
                                                                          browser):
    from selenium.webdriver.common.action_chains import ActionChains
    from selenium.webdriver.common.actions.wheel_input import ScrollOrigin
    browser.set_window_size(390, 844)
    page = open_page(browser)
    page.wait(lambda: page.seen()["robot"] is not None, "the robot on the map")
    layout = page.js("""
        const box = (e) => e.getBoundingClientRect();
        const tree = box(document.getElementById('tree').closest('section'));
        const map = box(document.querySelector('svg[data-map]'));
        return {treeBottom: tree.bottom, mapTop: map.top, mapRight: map.right,
                width: document.documentElement.clientWidth};""")
    assert layout["mapTop"] >= layout["treeBottom"]
    assert layout["mapRight"] <= layout["width"]
    svg = browser.find_element("css selector", "svg[data-map]")
    view = lambda: [float(n) for n in page.js(  # noqa: E731
        "return arguments[0].getAttribute('viewBox')", svg).split()]
    fitted = view()
    x, y, w, h = fitted
    # The robot is in the fitted view.
    rx, ry = page.seen()["robot"][:2]
    assert x < rx < x + w and y < -ry < y + h
    svg.click()  # focuses it
    # Each key's view from the one before: (x, y, width, height) in SVG units, y down.
    for key, expected in [("+", lambda v: [v[0] + v[2] * 0.1, v[1] + v[3] * 0.1, v[2] * 0.8,
                                           v[3] * 0.8]),
                          ("-", lambda v: [v[0] - v[2] * 0.125, v[1] - v[3] * 0.125,
                                           v[2] * 1.25, v[3] * 1.25]),
                          ("\ue014", lambda v: [v[0] + v[2] * 0.15, *v[1:]]),  # right
                          ("\ue013", lambda v: [v[0], v[1] - v[3] * 0.15, *v[2:]]),  # up
                          ("0", lambda v: fitted)]:
        before = view()
        svg.send_keys(key)
        assert view() == pytest.approx(expected(before)), key
    ActionChains(browser).scroll_from_origin(ScrollOrigin.from_element(svg), 0, -100).perform()
    page.wait(lambda: view()[2] < w, "the wheel to zoom in")
    zoomed = view()
    ActionChains(browser).click_and_hold(svg).move_by_offset(40, 0).release().perform()
    assert view()[0] < zoomed[0] and view()[2] == pytest.approx(zoomed[2])


# The view after the robot's next pose, given whether the user moved the view away from it: the
# robot inside it either way, the user's zoom kept.
@pytest.mark.parametrize("user_moved", [False, True], ids=["fitted", "panned away"])
def test_the_map_keeps_the_robot_in_view(system, browser, user_moved):
    page = open_page(browser)
    seen = page.js("""
        const { RobotMap } = await import('/map.js');
        const svg = document.createElementNS(document.querySelector('svg').namespaceURI, 'svg');
        svg.classList.add('map');
        document.body.prepend(svg);
        const map = new RobotMap(svg);
        map.setMap({stations: [{name: 'A', x: 0, y: 0}, {name: 'B', x: 10, y: 5}], paths: []});
        map.setPose({x: 1, y: 1, theta: 0});
        if (arguments[0]) { map.zoom(4); map.pan(-50, 0); }
        const before = svg.getAttribute('viewBox').split(' ').map(Number);
        map.setPose({x: 40, y: -30, theta: 1});
        const after = svg.getAttribute('viewBox').split(' ').map(Number);
        svg.remove();
        return {before, after};""", user_moved)
    x, y, w, h = seen["after"]
    assert x < 40 < x + w and y < 30 < y + h
    if user_moved:
        assert w == pytest.approx(seen["before"][2])
    else:
        # Fitted again: the stations too.
        assert x < 0 and x + w > 10 and y < -5 and y + h > 0
