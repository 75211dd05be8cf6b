"""The page's feed against the history: a page opened at any moment of a running task shows each
of its events once and in order, and carries on across a restart of the service."""
import signal
import time

import pytest

import service_harness as harness
from taskdoc import E, block, print_block, task
from test_page import URL, Page

# A drive on the simulator, then a line at each step the interpreter takes, for some seconds.
LINES = 30
BUSY = task(block(2, "RobotSingleNavigationBp", "drive", station="LM2"),
            block(3, "SetTaskVariableBp", "init", varName="n", varValue=0),
            block(4, "RepeatNumBp", "loop", {"true": [
                print_block(5, E("'line %d' % (n := n + 1)"), "say")]}, num=LINES),
            variables=["n"])
LATENCY_MS = 250


def task_events(system, task_id):
    """Every event of the task, from the history."""
    found, after = [], 0
    while True:
        page = system.request(f"/api/tasks/{task_id}/events?after={after}", method="GET")
        events = page.json()["events"]
        found += events
        if not events:
            return found
        after = events[-1]["seq"]


def logs(events):
    return [event["log"] for event in events if event["kind"] == "status" and "log" in event]


def ticked(events):
    """The names of the blocks the task reported from."""
    return {event["blockPath"][-1] for event in events if event["kind"] == "status"}


def shown_log(page):
    return page.driver.execute_script(
        "return [...document.querySelectorAll('#log li span')].map(e => e.textContent)")


def assert_shows_the_history_so_far(page, system, task_id):
    """The page's log is what the task logged up to some moment: nothing left out, nothing twice,
    and it gets at least as far as the history was when asked."""
    expected = logs(task_events(system, task_id))
    page.wait(lambda: shown_log(page)[:len(expected)] == expected,
              f"the page to show the {len(expected)} lines logged so far")
    shown = shown_log(page)
    assert shown == logs(task_events(system, task_id))[:len(shown)]


@pytest.mark.parametrize("nav_seconds", [1.0])
def test_a_page_opened_while_a_task_runs_shows_each_of_its_events_once(system, controller,
                                                                       browser):
    page = Page(browser)
    # A slow link (a robot on a weak Wi-Fi): the page's requests take long enough for events to
    # come while it reads the history.
    browser.execute_cdp_cmd("Network.enable", {})
    browser.execute_cdp_cmd("Network.emulateNetworkConditions", {
        "offline": False, "latency": LATENCY_MS, "downloadThroughput": -1,
        "uploadThroughput": -1})
    task_id = harness.submit_document(system, BUSY)
    began = time.monotonic()
    for moment in (0.0, 0.6, 1.3, 3.0, 4.5):  # seconds after the start: the drive, the loop
        time.sleep(max(0.0, began + moment - time.monotonic()))
        browser.get(URL)
        page.wait(lambda: page.text("task-id") == str(task_id), "the task to show")
        assert page.badge() in ("running", "completed")
        assert_shows_the_history_so_far(page, system, task_id)
    page.wait_badge("completed", timeout=60)
    events = task_events(system, task_id)
    assert logs(events) == [f"line {n}" for n in range(1, LINES + 1)]
    page.wait(lambda: shown_log(page) == logs(events), "the whole log")
    assert page.ran() == ticked(events) == {"root", "drive", "init", "loop", "say"}


def test_the_page_carries_on_across_a_restart_of_the_service(tmp_path, system_path, controller,
                                                             browser):
    service = harness.start_service(tmp_path, system_path)
    try:
        browser.get(URL)
        page = Page(browser)
        first = harness.submit_document(service, task(
            print_block(2, "before the stop", name="say"),
            block(3, "DelayBp", "wait", timeMillis=600_000)))
        page.wait(lambda: "before the stop" in shown_log(page), "the first task's line")
        browser.execute_script("window.notReloaded = true")
        service.process.send_signal(signal.SIGTERM)
        assert service.process.wait(timeout=30) == 0
        page.wait(lambda: page.shown("connection"), "the page to say the service is gone")
        harness.stop_service(service)
        service = harness.start_service(tmp_path, system_path)  # the same --state-dir
        page.wait(lambda: not page.shown("connection"), "the page to see the service again")
        # The stop canceled the first task; the page learns its end from the history.
        page.wait_badge("canceled")
        assert page.text("task-reason") == harness.ended_record(service, first)["reason"]
        second = harness.submit_document(service, task(
            *[print_block(n, f"after {n}", name=f"say {n}") for n in range(2, 12)]))
        assert second == first + 1
        page.wait(lambda: page.text("task-id") == str(second), "the next task to show")
        page.wait_badge("completed")
        events = task_events(service, second)
        page.wait(lambda: shown_log(page) == logs(events), "the next task's whole log")
        assert page.ran() == ticked(events)
        assert browser.execute_script("return window.notReloaded") is True
    finally:
        harness.stop_service(service)
