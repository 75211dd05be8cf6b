"""The web view in Firefox: the page follows a task, its buttons work, and a dropped file is
checked, as in Chromium (test_page.py covers each in depth there)."""
import json

import pytest

from test_page import FAULTY, ROBOT, URL, Page, drop_file


@pytest.mark.parametrize("nav_seconds", [600.0])
def test_the_page_works_in_firefox(system, controller, firefox):
    firefox.get(URL)
    page = Page(firefox)
    assert system.run_task(ROBOT).status == 200
    page.wait(lambda: page.highlighted() == "goToStation", "the navigation to be highlighted")
    page.wait_badge("running")
    assert {"lampOn", "goToStation"} <= page.ran()
    for button, badge in [("pause", "paused"), ("continue", "running"), ("cancel", "canceled")]:
        page.wait(lambda: button in page.enabled(), f"{button} to be enabled")
        firefox.execute_script("document.getElementById(arguments[0]).click()", button)
        page.wait_badge(badge)
    drop_file(page, "faulty.json", json.dumps(FAULTY))
    page.wait(lambda: page.text("submit-note").startswith("Not valid"), "the check's verdict")
    assert set(page.marked("problem", tree="submit-tree")) == {"loop", "wait"}
