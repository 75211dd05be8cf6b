"""Fixtures of the web view's tests: the real service with the real launcher and interpreter,
tools/robot-sim as the controller, and a headless Chromium driven through Selenium."""
import pathlib
import shutil

import pytest

from testlib import unavailable

CHROMEDRIVER = pathlib.Path("/usr/bin/chromedriver")
CHROMIUM = pathlib.Path("/usr/bin/chromium")
FIREFOX = pathlib.Path("/usr/bin/firefox-esr")


@pytest.fixture
def browser_arguments():
    """More command-line arguments of the browser; a test module overrides it to add some."""
    return []


@pytest.fixture
def browser(tmp_path, browser_arguments):
    """A headless Chromium (a Selenium WebDriver) with a profile of its own under tmp_path."""
    try:
        from selenium import webdriver
    except ImportError:
        unavailable("python3-selenium is not installed")
    if not CHROMEDRIVER.exists() or not CHROMIUM.exists():
        unavailable("chromium and chromium-driver are not installed")
    options = webdriver.ChromeOptions()
    options.binary_location = str(CHROMIUM)
    for argument in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage",
                     "--disable-gpu", "--window-size=1280,900",
                     f"--user-data-dir={tmp_path / 'chromium-profile'}", *browser_arguments):
        options.add_argument(argument)
    from selenium.webdriver.chrome.service import Service
    driver = webdriver.Chrome(service=Service(executable_path=str(CHROMEDRIVER)), options=options)
    try:
        yield driver
    finally:
        driver.quit()
        shutil.rmtree(tmp_path / "chromium-profile", ignore_errors=True)


@pytest.fixture
def screenshot(browser, tmp_path):
    """screenshot(name): saves what the page shows now as <tmp>/screens/<name>.png."""
    directory = tmp_path / "screens"
    directory.mkdir(exist_ok=True)

    def save(name):
        browser.save_screenshot(str(directory / f"{name}.png"))
    return save


@pytest.fixture
def firefox(tmp_path):
    """A headless Firefox (tests/web/marionette.py) with a profile of its own under tmp_path."""
    from marionette import Firefox
    if not FIREFOX.exists():
        unavailable("firefox-esr is not installed")
    browser = Firefox(FIREFOX, tmp_path / "firefox-profile")
    try:
        yield browser
    finally:
        browser.quit()
        shutil.rmtree(tmp_path / "firefox-profile", ignore_errors=True)
