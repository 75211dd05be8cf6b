"""Benchmark 13: the web view in headless Chromium. The time from navigation to the page showing
a running task's tree, by Chromium's own clock, against the page's load event in the same
navigation; and wrk against /queryStatus at 64 connections while 20 pages follow the task, against
the same with no page open. The 20 pages are tabs of one browser, which share one event stream.

Operators' browsers run on their own machines; here they share the 2 cores with the service and
wrk, so they run at nice 19, and dorvane's own CPU time per request served is a row of its own:
what serving the pages costs the service (their event stream, their API reads), apart from what
drawing them costs this machine. What drawing costs is another row: the browser's CPU time per
page while the task reports, measured before wrk starts.

The task is benchmark 1's, reporting every 0.3 s, so the open pages take an event, redraw the
highlight and append to the log that often. Navigations run with the browser cache off (a first
visit); their figures are medians. Runs with and without pages alternate, `rounds` times each.
"""
import os
import pathlib
import time

from benchlib import (SERVICE_PORT, Row, Service, at_least, children, median,
                      process_cpu_seconds, wait_for)
from status_polling import polled_task, wrk

CHROMIUM = pathlib.Path("/usr/bin/chromium")
CHROMEDRIVER = pathlib.Path("/usr/bin/chromedriver")
URL = f"http://127.0.0.1:{SERVICE_PORT}/"
NAVIGATIONS = 10
PAGES = 20
CONNECTIONS = 64
DRAW_SECONDS = 10

# Installed before the page's own script: notes when the running block is first highlighted, in
# milliseconds since navigation start (performance.now()'s origin).
SHOWN_OBSERVER = """
new MutationObserver((changes, observer) => {
  if (document.querySelector('#tree .row.current')) {
    window.benchTreeShown = performance.now();
    observer.disconnect();
  }
}).observe(document, {subtree: true, childList: true, attributes: true});
"""


class Browser:
    """A headless Chromium with a profile of its own under the run's scratch directory."""

    def __init__(self, bench):
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service as DriverService
        options = webdriver.ChromeOptions()
        options.binary_location = str(CHROMIUM)
        for argument in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage",
                         "--disable-gpu", "--window-size=1280,900",
                         f"--user-data-dir={bench.tmp / f'chromium-{time.monotonic_ns()}'}"):
            options.add_argument(argument)
        self.driver = webdriver.Chrome(
            service=DriverService(executable_path=str(CHROMEDRIVER)), options=options)
        # The browser and its zygotes now; the renderers of its tabs, forked later, inherit it.
        # Under the kernel's autogroup scheduling a process's nice only counts within its
        # session's group, and the browser has a session of its own: that group gets it too.
        for pid in self.processes():
            try:
                os.setpriority(os.PRIO_PROCESS, pid, 19)
                pathlib.Path(f"/proc/{pid}/autogroup").write_text("19")
            except OSError:
                pass

    def processes(self):
        """chromedriver, the browser and every process under it."""
        found, todo = [], [self.driver.service.process.pid]
        while todo:
            pid = todo.pop()
            found.append(pid)
            todo.extend(children(pid))
        return found

    def cpu_seconds(self):
        total = 0
        for pid in self.processes():
            try:
                text = pathlib.Path(f"/proc/{pid}/stat").read_text()
            except OSError:
                continue
            fields = text[text.rindex(")") + 2:].split()
            total += int(fields[11]) + int(fields[12])
        return total / os.sysconf("SC_CLK_TCK")

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.driver.quit()

    def wait_shown(self):
        wait_for(lambda: self.driver.execute_script(
            "return document.querySelector('#tree .row.current') !== null"),
            timeout=30, what="the page to show the running block", pause=0.05)

    def navigation(self):
        """(ms to the running block shown, ms to the load event) of one first visit."""
        self.driver.execute_cdp_cmd("Network.enable", {})
        self.driver.execute_cdp_cmd("Network.setCacheDisabled", {"cacheDisabled": True})
        script = self.driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument",
                                             {"source": SHOWN_OBSERVER})
        try:
            self.driver.get(URL)
            shown = wait_for(lambda: self.driver.execute_script("return window.benchTreeShown"),
                             timeout=30, what="the running block to show", pause=0.02)
            load = self.driver.execute_script(
                "return performance.getEntriesByType('navigation')[0].loadEventEnd")
        finally:
            self.driver.execute_cdp_cmd("Page.removeScriptToEvaluateOnNewDocument",
                                        {"identifier": script["identifier"]})
        return shown, load

    def open_pages(self, count):
        self.driver.get(URL)
        self.wait_shown()
        for _ in range(count - 1):
            self.driver.switch_to.new_window("tab")
            self.driver.get(URL)
            self.wait_shown()


def measured_wrk(bench, service):
    """wrk's requests/s, p99 and errors, and dorvane's CPU microseconds per request meanwhile."""
    before = process_cpu_seconds(service.pid)
    rate, p99, errors = wrk(bench, SERVICE_PORT, CONNECTIONS)
    spent = process_cpu_seconds(service.pid) - before
    return rate, p99, errors, spent / (rate * bench.seconds) * 1e6


def run(bench):
    if not (CHROMIUM.exists() and CHROMEDRIVER.exists()):
        raise RuntimeError("chromium and chromium-driver are not installed")
    load_seconds = 2 * bench.rounds * (bench.seconds + 60) + 120
    with Service(bench) as service:
        service.run_task(bench.write_task("polled.json", polled_task()),
                         {"until": time.time() + load_seconds})
        wait_for(lambda: service.status()["taskInfo"].get("log"), what="the task to report")
        with Browser(bench) as browser:
            browser.navigation()  # the browser's own first start out of the figures
            visits = [browser.navigation() for _ in range(NAVIGATIONS)]
        polling = {True: [], False: []}
        drawing = []  # the browsers' CPU ms per page and second
        for index in range(bench.rounds):
            for pages in (True, False) if index % 2 == 0 else (False, True):
                if not pages:
                    polling[False].append(measured_wrk(bench, service))
                    continue
                with Browser(bench) as browser:
                    browser.open_pages(PAGES)
                    before, start = browser.cpu_seconds(), time.monotonic()
                    time.sleep(DRAW_SECONDS)
                    drawing.append((browser.cpu_seconds() - before) /
                                   (time.monotonic() - start) / PAGES * 1000)
                    polling[True].append(measured_wrk(bench, service))

    yield Row(13, f"navigation to the running task's tree shown (median of {NAVIGATIONS}, "
              "cache off) vs to the load event", "ms",
              median(shown for shown, _ in visits), median(load for _, load in visits))
    errors = sum(run[2] for runs in polling.values() for run in runs)
    note = f", {errors} errors" if errors else ""
    yield Row(13, f"polling c={CONNECTIONS}: req/s, {PAGES} pages open vs none{note}", "req/s",
              median(run[0] for run in polling[True]), median(run[0] for run in polling[False]),
              at_least(0.9))
    yield Row(13, f"polling c={CONNECTIONS}: p99, {PAGES} pages open vs none", "ms",
              median(run[1] for run in polling[True]), median(run[1] for run in polling[False]))
    yield Row(13, f"dorvane's CPU per /queryStatus request, {PAGES} pages open vs none", "us",
              median(run[3] for run in polling[True]), median(run[3] for run in polling[False]))
    yield Row(13, "the browsers' CPU per page while the task reports every 0.3 s, vs a second",
              "ms/s", median(drawing), 1000)
