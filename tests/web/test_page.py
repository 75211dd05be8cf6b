"""The web view in a real browser, following tasks that the real service runs with the real
launcher and interpreter on the simulated robot."""
import json
import re

import pytest

import service_harness as harness
from taskdoc import E, block, print_block, task
from testlib import ROOT

URL = "http://127.0.0.1:56790/"
ROBOT = ROOT / "examples" / "robot.json"
HOSTILE = "<img src=x onerror=alert(1)>"


class Page:
    """The page in the browser, read the way a person reads it."""

    def __init__(self, driver):
        self.driver = driver

    def text(self, element_id):
        return self.driver.execute_script(
            "return document.getElementById(arguments[0]).textContent", element_id)

    def shown(self, element_id):
        return self.driver.execute_script(
            "const e = document.getElementById(arguments[0]);"
            "return !e.hidden && e.offsetParent !== null", element_id)

    def badge(self):
        return self.text("status-badge")

    def highlighted(self):
        """The name of the highlighted block, or None."""
        return self.driver.execute_script(
            "const row = document.querySelector('#tree .row.current');"
            "return row && row.querySelector('.block-name').textContent")

    def enabled(self):
        """The command buttons that can be pressed."""
        return {name for name in ("pause", "continue", "cancel")
                if self.driver.execute_script(
                    "return !document.getElementById(arguments[0]).disabled", name)}

    def press(self, button_id):
        self.driver.find_element("id", button_id).click()

    def marked(self, mark, tree="tree"):
        """{block name: its note} of the rows of a tree marked with mark."""
        return dict(self.driver.execute_script(
            "return [...document.querySelectorAll(`#${arguments[0]} .row.${arguments[1]}`)]"
            ".map(row => [row.querySelector('.block-name').textContent,"
            "             row.querySelector('.block-note').textContent])", tree, mark))

    def ran(self):
        """The names of the blocks marked as run."""
        return set(self.marked("ran"))

    def task_count(self, system):
        return len(system.request("/api/tasks", method="GET").json()["tasks"])

    def wait(self, condition, what, timeout=30):
        return harness.wait_for(condition, timeout, what)

    def wait_badge(self, word, timeout=30):
        self.wait(lambda: self.badge() == word, f"badge {word!r}, it says {self.badge()!r}",
                  timeout)


@pytest.fixture
def page(system, controller, browser):
    browser.get(URL)
    shown = Page(browser)
    shown.wait(lambda: browser.execute_script("return document.readyState") == "complete",
               "the page to load")
    return shown


def test_the_robot_example_runs_to_its_end_with_the_running_block_highlighted(system, page,
                                                                            screenshot):
    assert page.shown("no-task")
    screenshot("no-task")
    assert system.run_task(ROBOT).status == 200
    seen = []

    def ended():
        name = page.highlighted()
        if name and (not seen or seen[-1] != name):
            seen.append(name)
        if name == "goToStation" and "navigating" not in seen:
            seen.append("navigating")
            screenshot("running")
        return page.badge() == "completed"
    page.wait(ended, "the task to complete", timeout=60)
    screenshot("completed")
    # The highlight followed the blocks in their order, the navigation among them (the top
    # block, running all along, may be highlighted between them when the page looks).
    moved = [name for name in seen if name not in ("navigating", "root")]
    assert "goToStation" in moved and moved.index("goToStation") < len(moved) - 1
    order = ["lampOn", "goToStation", "turnLeft", "forward", "settle", "lampOff", "state", "where"]
    assert moved == sorted(moved, key=order.index)
    assert page.highlighted() is None
    assert page.text("task-status") == "completed"
    assert page.text("task-name") == str(ROBOT)
    assert page.enabled() == set()
    assert "at x=" in page.text("log")
    tree = page.text("tree")
    for name in ["root", *order]:
        assert name in tree


@pytest.mark.parametrize("nav_seconds", [600.0])  # a navigation that outlasts the test
def test_pause_continue_and_cancel_from_the_page(system, page, screenshot):
    assert system.run_task(ROBOT).status == 200
    page.wait(lambda: page.highlighted() == "goToStation", "the navigation to be highlighted")
    page.wait_badge("running")
    assert page.enabled() == {"pause", "cancel"}
    task_id = int(page.text("task-id"))
    assert system.request("/api/tasks/current", method="GET").json()["id"] == task_id

    steps = [  # button, badge after it, buttons then enabled, the service's status
        ("pause", "paused", {"continue", "cancel"}, 2),
        ("continue", "running", {"pause", "cancel"}, 1),
        ("cancel", "canceled", set(), 3),
    ]
    for button, badge, enabled, status in steps:
        page.press(button)
        page.wait_badge(badge)
        screenshot(badge)
        assert page.text("task-status") == badge
        assert page.enabled() == enabled
        assert system.status()["taskInfo"]["status"] == status
        if badge == "paused":
            assert page.marked("paused") == {"goToStation": "paused"}
            assert {"lampOn", "goToStation"} <= page.ran()
            # A page opened on the paused task (whose record has no status yet) says so too.
            page.driver.refresh()
            page.wait(lambda: page.highlighted() == "goToStation", "the paused block")
            page.wait_badge("paused")
            assert page.enabled() == enabled
    assert page.highlighted() is None
    record = harness.ended_record(system, task_id)
    assert record["status"] == 3


def test_names_and_logs_show_as_the_characters_they_are(system, page, write_task, screenshot):
    doc = task(print_block(2, HOSTILE, name=HOSTILE),
               block(3, "DelayBp", HOSTILE + "<b>", timeMillis=1000))
    doc["rootBlock"]["name"] = HOSTILE
    assert system.request("/runTaskJson", json.dumps(doc)).status == 200
    page.wait_badge("completed")
    screenshot("hostile-names")
    names = page.driver.execute_script(
        "return [...document.querySelectorAll('#tree .block-name')].map(e => e.textContent)")
    assert names == [HOSTILE, HOSTILE, HOSTILE + "<b>"]
    assert page.driver.execute_script(
        "return document.getElementById('log').lastElementChild.lastElementChild.textContent"
    ) == HOSTILE
    # Nothing of it became markup, and no script ran.
    assert page.driver.execute_script(
        "return document.querySelectorAll('main img, main b').length") == 0
    assert page.driver.execute_script("return window.onerror") is None
    assert_no_alert(page.driver)


# A name that, obeyed, would show its row's type and note in reverse, and a log line that
# would isolate itself from what follows without end.
REVERSED = "\u202eevil\u202c.json"
ISOLATED = "left \u2067right"


def test_bidi_controls_in_a_tasks_text_are_shown_and_cannot_reorder_its_row(system, page):
    doc = task(print_block(2, ISOLATED, name=REVERSED))
    assert system.request("/runTaskJson", json.dumps(doc)).status == 200
    page.wait_badge("completed")
    row = page.driver.execute_script("""
        const row = [...document.querySelectorAll('#tree .row')].find(
            (r) => r.dataset.blockType === 'PrintBp');
        const name = row.querySelector('.block-name'), type = row.querySelector('.block-type');
        return [name.textContent, name.dir, name.getBoundingClientRect().right,
                type.getBoundingClientRect().left]""")
    assert row[:2] == ["⟨U+202E⟩evil⟨U+202C⟩.json", "auto"]
    assert row[2] <= row[3]  # the name, then its type, left to right
    assert page.driver.execute_script(
        "return document.getElementById('log').lastElementChild.lastElementChild.textContent"
    ) == "left ⟨U+2067⟩right"
    shown = page.driver.execute_script("return document.querySelector('main').textContent")
    assert not re.search("[\u202a-\u202e\u2066-\u2069]", shown)


def assert_no_alert(driver):
    from selenium.common.exceptions import NoAlertPresentException
    with pytest.raises(NoAlertPresentException):
        driver.switch_to.alert.text


def test_a_large_document_is_drawn_as_far_as_it_is_looked_at(system, page):
    blocks = [print_block(i, f"line {i}", name=f"block {i}") for i in range(2, 20_002)]
    assert system.request("/runTaskJson", json.dumps(task(*blocks))).status == 200
    page.wait(lambda: page.highlighted() is not None, "a highlighted block", timeout=60)
    drawn = "return [...document.querySelectorAll('#tree [data-block-id]')].map(r => r.dataset.blockId)"
    assert len(page.driver.execute_script(drawn)) < 200
    assert system.request("/cancelTask-async").status == 200
    page.wait_badge("canceled")
    # Scrolled to the end, the last rows are drawn, and still no more than the view holds.
    page.driver.execute_script("const t = document.getElementById('tree');"
                               "t.scrollTop = t.scrollHeight")
    page.wait(lambda: "20001" in page.driver.execute_script(drawn), "the last row")
    assert len(page.driver.execute_script(drawn)) < 200
    # Back at the top, the rows drawn again carry what is known of their blocks.
    page.driver.execute_script("document.getElementById('tree').scrollTop = 0")
    page.wait(lambda: "2" in page.driver.execute_script(drawn), "the first rows")
    assert {"root", "block 2"} <= page.ran()


def test_the_page_says_when_the_service_cannot_be_reached_and_recovers(system, page, tmp_path,
                                                                       system_path, screenshot):
    assert system.run_task(ROBOT).status == 200
    page.wait_badge("completed", timeout=60)
    task_id = page.text("task-id")
    assert not page.shown("connection")
    harness.stop_service(system)
    page.wait(lambda: page.shown("connection"), "the page to say the service is gone")
    assert "cannot be reached" in page.text("connection")
    assert page.enabled() == set()
    screenshot("unreachable")
    again = harness.start_service(tmp_path, system_path)
    try:
        page.wait(lambda: not page.shown("connection"), "the page to see the service again")
        screenshot("reconnected")
        assert page.text("task-id") == task_id
        assert page.badge() == "completed"
        # The stream is live again: a new task shows.
        assert again.run_task(ROBOT).status == 200
        page.wait(lambda: page.text("task-id") != task_id, "the next task to show")
        page.wait_badge("running")
    finally:
        harness.stop_service(again)


def run_from_the_form(page, document):
    """Types document into the form and presses Run."""
    area = page.driver.find_element("id", "submit-document")
    area.clear()
    page.driver.execute_script("arguments[0].value = arguments[1]", area, json.dumps(document))
    page.press("submit")


def test_tasks_run_from_the_form_and_earlier_tasks_shown_again(system, page, screenshot):
    run_from_the_form(page, task(print_block(2, "first", name="say"), root_id=1))
    page.wait(lambda: page.text("task-id") == "1", "the first task to show")
    page.wait_badge("completed")
    assert page.text("submit-note") == "Started task 1"
    # An invalid task is refused with the check's findings, block by block.
    run_from_the_form(page, task(block(2, "RepeatNumbp", "loop"), root_id=1))
    page.wait(lambda: page.text("submit-problems"), "the problems to show")
    screenshot("refused")
    assert "loop: " in page.text("submit-problems")
    assert page.text("task-id") == "1"
    run_from_the_form(page, task(print_block(2, "second", name="say"), root_id=1))
    page.wait(lambda: page.text("task-id") == "2", "the second task to show")
    page.wait_badge("completed")
    assert page.text("submit-problems") == ""
    assert "second" in page.text("log") and "first" not in page.text("log")

    def listed():
        return page.driver.execute_script(
            "return [...document.querySelectorAll('#history li')].map(li =>"
            " [li.dataset.taskId, li.querySelector('.badge').textContent])")
    page.wait(lambda: listed() == [["2", "completed"], ["1", "completed"]],
              f"both tasks in the list, it has {listed()}")
    page.driver.find_element("css selector", "#history li[data-task-id='1'] button").click()
    page.wait(lambda: page.text("task-id") == "1", "the earlier task to show")
    page.wait(lambda: "first" in page.text("log"), "the earlier task's log")
    screenshot("earlier-task")
    assert page.shown("viewing") and "second" not in page.text("log")
    assert page.badge() == "completed" and page.enabled() == set()
    page.press("follow")
    page.wait(lambda: page.text("task-id") == "2", "the newest task to show again")
    assert not page.shown("viewing")


FAULTY = task(block(2, "RepeatNumbp", "loop"),
              block(3, "DelayBp", "wait", timeMillis=-5),
              {**print_block(4, "skipped", name="off"), "disabled": True})


def test_a_chosen_file_is_checked_and_its_problems_shown_on_its_tree(system, page, write_task,
                                                                      screenshot):
    path = write_task(json.dumps(FAULTY, indent=1), name="faulty.json")
    page.driver.find_element("id", "submit-file").send_keys(str(path))
    page.wait(lambda: page.text("submit-note").startswith("Not valid"), "the check's verdict")
    screenshot("checked")
    problems = page.marked("problem", tree="submit-tree")
    assert set(problems) == {"loop", "wait"} and all(problems.values()), problems
    # Each problem is listed with its line in the file too.
    listed = page.text("submit-problems")
    assert re.search(r"line \d+, loop: ", listed) and re.search(r"line \d+, wait: ", listed)
    assert page.driver.execute_script(
        "return document.querySelector('#submit-tree .row.disabled .block-name').textContent"
    ) == "off"
    # Run anyway: refused with the same problems, and nothing runs.
    page.press("submit")
    page.wait(lambda: page.text("submit-note") == "The task is not valid:", "the refusal")
    assert set(page.marked("problem", tree="submit-tree")) == {"loop", "wait"}
    assert page.task_count(system) == 0 and page.shown("no-task")


def drop_file(page, name, content):
    """Drops a file on the form the way a browser delivers a file dragged onto it."""
    page.driver.execute_script("""
        const transfer = new DataTransfer();
        transfer.items.add(new File([arguments[1]], arguments[0], {type: 'application/json'}));
        document.getElementById('submit-form').dispatchEvent(
            new DragEvent('drop', {dataTransfer: transfer, bubbles: true, cancelable: true}));
        """, name, content)


def test_a_dropped_file_runs_with_its_arguments_and_the_failing_block_says_why(system, page,
                                                                               screenshot):
    doc = task(print_block(2, E("'hello ' + taskInputs['who']"), name="greet"),
               block(3, "PrintBp", "fail", message=E("taskInputs['missing']")),
               print_block(4, "never", name="after"))
    drop_file(page, "greeting.json", json.dumps(doc))
    page.wait(lambda: page.text("submit-note").startswith("Valid"), "the check's verdict")
    page.driver.find_element("id", "submit-args").send_keys('{"who": "operator"}')
    page.press("submit")
    page.wait_badge("aborted")
    screenshot("aborted")
    assert "hello operator" in page.text("log")
    reason = page.text("task-reason")
    assert reason and page.marked("failed") == {"fail": reason}
    assert page.ran() == {"root", "greet", "fail"}
    # Parameters as written: an Expression as code.
    assert page.driver.execute_script(
        "return [...document.querySelectorAll('#tree .params code')].map(e => e.textContent)"
    ) == ["'hello ' + taskInputs['who']", "taskInputs['missing']"]
    # The run is named after the file, and the page and the history say so.
    record = system.request("/api/tasks?limit=1", method="GET").json()["tasks"][0]
    assert record["name"] == "greeting.json"
    assert page.text("task-name") == "greeting.json"
    page.wait(lambda: "greeting.json" in page.text("history"), "the history to name it")


@pytest.mark.parametrize("nav_seconds", [600.0])
def test_at_phone_width_nothing_overflows_and_the_keys_work_the_buttons(system, page):
    from selenium.webdriver.common.action_chains import ActionChains
    from selenium.webdriver.common.keys import Keys
    page.driver.set_window_size(390, 844)
    assert system.run_task(ROBOT).status == 200
    page.wait(lambda: page.highlighted() == "goToStation", "the navigation to be highlighted")
    assert page.driver.execute_script(
        "return document.documentElement.scrollWidth <= window.innerWidth")

    def press_by_keys(button_id):
        keys = ActionChains(page.driver)
        for _ in range(60):
            if page.driver.execute_script("return document.activeElement.id") == button_id:
                break
            keys.send_keys(Keys.TAB).perform()
        else:
            pytest.fail(f"Tab never reaches #{button_id}")
        keys.send_keys(Keys.ENTER).perform()
    press_by_keys("pause")
    page.wait_badge("paused")
    press_by_keys("cancel")
    page.wait_badge("canceled")


@pytest.mark.parametrize("nav_seconds", [600.0])
def test_more_tabs_than_a_browser_has_connections_all_follow_the_task(system, page):
    assert system.run_task(ROBOT).status == 200
    page.wait(lambda: page.highlighted() == "goToStation", "the navigation to be highlighted")
    first = page.driver.current_window_handle
    for _ in range(7):  # a browser keeps 6 connections to one server
        page.driver.switch_to.new_window("tab")
        page.driver.get(URL)
        page.wait(lambda: page.highlighted() == "goToStation", "a new tab to show the task")
    # The tab that reads the stream goes: another takes it over, and every tab sees the pause.
    page.driver.switch_to.window(first)
    page.driver.close()
    assert system.request("/pause").status == 200
    for handle in page.driver.window_handles:
        page.driver.switch_to.window(handle)
        page.wait_badge("paused")


TOKEN = "web-view-secret-1"


@pytest.fixture
def guarded(tmp_path, system_path):
    """The real service asking for TOKEN."""
    token_file = tmp_path / "token"
    token_file.write_text(TOKEN + "\n")
    token_file.chmod(0o600)
    # A history of its own: the machine's default one may be shared with services of other runs.
    running = harness.start_service(tmp_path, system_path, token=TOKEN,
                                    flags=["--token-file", str(token_file),
                                           "--state-dir", str(tmp_path / "state")])
    yield running
    harness.stop_service(running)


@pytest.mark.parametrize("nav_seconds", [600.0])
def test_the_page_asks_for_the_token_once_and_sends_it(guarded, controller, browser):
    browser.get(URL)
    page = Page(browser)
    asked = "return document.getElementById('token-dialog').open"
    page.wait(lambda: browser.execute_script(asked), "the page to ask for the token")
    for token, says_refused in [("wrong", False), (TOKEN, True)]:
        page.wait(lambda: browser.execute_script(asked), "the question")
        assert page.shown("token-note") == says_refused
        browser.find_element("id", "token-input").send_keys(token)
        browser.find_element("css selector", "#token-form button").click()
    page.wait(lambda: not browser.execute_script(asked), "the question to go")
    assert guarded.run_task(ROBOT).status == 200
    page.wait(lambda: page.highlighted() == "goToStation", "the task to show, live")
    page.press("pause")
    page.wait_badge("paused")
    # Kept for the tab: a reload asks nothing.
    browser.refresh()
    page.wait_badge("paused")
    assert not browser.execute_script(asked)
