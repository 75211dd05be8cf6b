"""Benchmark 15: the block editor (/#edit) in headless Chromium. The time from navigation to the
editor's tree of a 20,000-block document drawn (benchmark 6's generated task, kept in the
library and opened as #edit/library/NAME), against the live view drawing the tree of the same
document as its current task's; and the time from a parameter edit of examples/robot.json to its
problem shown on its block (the check's debounce taken off), against POST /api/validate of the
same document from here.

Navigations run with the cache off (a first visit), by Chromium's clock (performance.now());
the edits alternate between an expression that does not compile and one that does, and each is
timed until the page shows the problem, or shows it gone; medians.
"""
import json
import statistics
import time

from benchlib import ROOT, SERVICE_PORT, Row, Service, at_most_value, median, wait_for
from task_load import BLOCKS, generated_task
from web_view import Browser

URL = f"http://127.0.0.1:{SERVICE_PORT}/"
NAVIGATIONS = 5
EDITS = 20
LIBRARY_NAME = "bench-large"

# Installed before the page's own script: notes when a tree's first row is drawn.
DRAWN_OBSERVER = """
new MutationObserver((changes, observer) => {
  if (document.querySelector(location.hash ? '#etree [data-block-id]' : '#tree .row')) {
    window.benchTreeShown = performance.now();
    observer.disconnect();
  }
}).observe(document, {subtree: true, childList: true});
"""

# In the page: sets the selected block's "message" to an expression that compiles or not, and
# gives the ms until its row shows the problem (or shows it gone), the debounce taken off.
EDIT = """
const [broken, done] = arguments;
const check = await import('/editor-check.js');
const field = document.querySelector('#block-form [data-param="message"] [data-value]');
const shown = () => Boolean(document.querySelector('#etree .row.problem')) === broken;
const start = performance.now();
field.value = broken ? "'x' +" : "'x'";
field.dispatchEvent(new Event('input'));
new MutationObserver((changes, observer) => {
  if (!shown()) return;
  observer.disconnect();
  done(performance.now() - start - check.DEBOUNCE_MS);
}).observe(document.getElementById('etree'), {subtree: true, childList: true, attributes: true});
"""


def navigation(browser, url):
    driver = browser.driver
    driver.execute_cdp_cmd("Network.enable", {})
    driver.execute_cdp_cmd("Network.setCacheDisabled", {"cacheDisabled": True})
    script = driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument",
                                    {"source": DRAWN_OBSERVER})
    try:
        driver.get("about:blank")
        driver.get(url)
        return wait_for(lambda: driver.execute_script("return window.benchTreeShown"),
                        timeout=60, what="the tree to be drawn", pause=0.02)
    finally:
        driver.execute_cdp_cmd("Page.removeScriptToEvaluateOnNewDocument",
                               {"identifier": script["identifier"]})


def edits(browser, service):
    driver = browser.driver
    driver.execute_script("localStorage.clear()")
    driver.get(URL + "#edit/library/robot")
    wait_for(lambda: driver.execute_script(
        "return document.getElementById('editor-count').dataset.errors === '0'"),
        timeout=30, what="robot.json checked")
    driver.execute_script("[...document.querySelectorAll('#etree [data-block-id]')].find(r => "
                          "r.querySelector('.block-name').textContent === 'where').click()")
    driver.set_script_timeout(30)
    page = [driver.execute_async_script(EDIT, index % 2 == 0) for index in range(EDITS)]
    robot = ROOT.joinpath("examples", "robot.json").read_bytes()
    direct = []
    for _ in range(EDITS):
        start = time.perf_counter()
        status, _ = service.request("POST", "/api/validate", robot)
        direct.append((time.perf_counter() - start) * 1000)
        assert status == 200
    return page, direct


def run(bench):
    large = json.dumps(generated_task(BLOCKS))
    path = bench.tmp / "large.json"
    path.write_text(large)
    with Service(bench) as service:
        for name, text in ((LIBRARY_NAME, large),
                           ("robot", ROOT.joinpath("examples", "robot.json").read_text())):
            status, reply = service.request("PUT", f"/api/library/{name}", text.encode())
            if status not in (200, 201):
                raise RuntimeError(f"PUT /api/library/{name} answered {status} {reply[:200]!r}")
        # The live view shows the current task: the large one, running all along.
        service.run_task(path)
        wait_for(lambda: service.status()["taskInfo"].get("status") == 1, timeout=30,
                 what="the large task to run")
        with Browser(bench) as browser:
            navigation(browser, URL)  # the browser's own first start out of the figures
            editor, live = [], []
            for _ in range(NAVIGATIONS):
                editor.append(navigation(browser, URL + "#edit/library/" + LIBRARY_NAME))
                live.append(navigation(browser, URL))
            page, direct = edits(browser, service)
    yield Row(15, f"navigation to the editor's tree of {BLOCKS:,} blocks drawn vs the live "
              f"view's (median of {NAVIGATIONS}, cache off)", "ms", median(editor), median(live))
    yield Row(15, "an edit of robot.json to its problem shown, debounce excluded (median of "
              f"{EDITS}) vs POST /api/validate", "ms", median(page), median(direct),
              at_most_value(300, "ms"))
    yield Row(15, f"the same edit: slowest of {EDITS} vs the median", "ms", max(page),
              statistics.median(page))
