"""Benchmark 17: the web view's map (web/map.js) in headless Chromium. The time from a map of
1,000 stations (each a path to the next) and the robot's pose handed to a new map to the frame
after the one that shows them, by Chromium's clock (performance.now()), against the same two
frames of a map given nothing; and from the robot's next pose (a step inside the view, as while it
drives) handed over to its style and layout done, against the same on a map given nothing.
Medians of DRAWINGS drawings, three times, in one page of the service.
"""
from benchlib import SERVICE_PORT, Row, Service, at_most_value, median, wait_for
from web_view import Browser

URL = f"http://127.0.0.1:{SERVICE_PORT}/"
STATIONS = 1000
DRAWINGS = 20

# In the page: draws a map of stations (or nothing) DRAWINGS times and gives each drawing's ms,
# from the data handed over to the start of the frame after the one that drew it, and each next
# pose's, from the pose handed over to the robot's style and layout done.
DRAW = """
const [stations, drawings, done] = arguments;
const { RobotMap } = await import('/map.js');
const side = Math.ceil(Math.sqrt(stations));
const map = {mapId: 'bench', set: true, stations: [], paths: []};
for (let i = 0; i < stations; i++) {
  map.stations.push({name: 'LM' + i, x: (i % side) * 2.5, y: Math.floor(i / side) * 2.5,
                     theta: null, learned: false});
  if (i) map.paths.push({from: 'LM' + (i - 1), to: 'LM' + i});
}
const frame = () => new Promise((resolve) => requestAnimationFrame(resolve));
const times = [];
const moves = [];
for (let run = 0; run < drawings; run++) {
  const svg = document.createElementNS('http://www.w3.org/2000/svg', 'svg');
  svg.classList.add('map');
  document.body.prepend(svg);
  await frame();
  const start = performance.now();
  const drawn = new RobotMap(svg);
  if (stations) {
    drawn.setMap(map);
    drawn.setPose({x: side * 1.25, y: side * 1.25, theta: 0.5});
  }
  await frame();
  await frame();
  times.push(performance.now() - start);
  const step = performance.now();
  if (stations) drawn.setPose({x: side * 1.25 + 0.3, y: side * 1.25 + 0.1, theta: 0.6});
  svg.querySelector('[data-robot]').getBoundingClientRect();  // its style and layout done
  moves.push(performance.now() - step);
  svg.remove();
}
done([times, moves]);
"""


def drawing_ms(driver, stations):
    return driver.execute_async_script(DRAW, stations, DRAWINGS)


def run(bench):
    with Service(bench), Browser(bench) as browser:
        driver = browser.driver
        driver.get(URL)
        wait_for(lambda: driver.execute_script("return document.readyState") == "complete",
                 timeout=30, what="the page to load")
        driver.set_script_timeout(120)
        drawing_ms(driver, STATIONS)  # the first, which also loads and compiles the module
        drawn, moved, empty, still = [], [], [], []
        for _ in range(3):
            times, moves = drawing_ms(driver, STATIONS)
            drawn += times
            moved += moves
            times, moves = drawing_ms(driver, 0)
            empty += times
            still += moves
    yield Row(17, f"a map of {STATIONS:,} stations and paths with the robot, to the frame after "
              f"it is drawn (median of {len(drawn)}) vs the same frames of an empty map", "ms",
              median(drawn), median(empty), at_most_value(100, "ms"))
    yield Row(17, f"the robot's next pose on that map, to its style and layout done (median of "
              f"{len(moved)}) vs the same on an empty map", "ms", median(moved), median(still))
