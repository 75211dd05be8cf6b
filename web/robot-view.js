// The robot in the live view: its card (robot-card.js) and the map (map.js) with the robot live
// at its pose, the stations and paths of GET /api/map, and the trail of the task shown.
//
// The trail of a task that runs is read from GET /api/tasks/{id}/trail every TRAIL_REFRESH_MS and
// grown between those readings from the live poses (as the service keeps it: a point each time
// the robot moved MIN_STEP_M or turned MIN_TURN_RAD); an ended task's trail is read once.

import { getJson } from './access.js';
import { byId } from './dom.js';
import { RobotMap } from './map.js';
import { showRobot, showUnwatched } from './robot-card.js';
import { followRobot } from './robot-stream.js';

const TRAIL_REFRESH_MS = 5000;
const MAP_REFRESH_MS = 5000;   // the least time between readings of the map for a new station
const MIN_STEP_M = 0.05;
const MIN_TURN_RAD = (2 * Math.PI) / 180;
const LOST = 'the service cannot be reached';

const section = byId('map-section');
const robotMap = new RobotMap(byId('map'));
byId('map-fit').addEventListener('click', () => robotMap.fit());

let trail = { id: null, alive: false, points: [], timer: null };
let lastState = null;   // the last state shown
let mapRead = 0;        // when the map was last asked for (performance.now())
let reading = null;     // the map being read

const finite = (value) => typeof value === 'number' && Number.isFinite(value);

async function readMap() {
  if (reading) return reading;
  mapRead = performance.now();
  reading = getJson('/api/map').then((map) => robotMap.setMap(map), () => {})
    .finally(() => { reading = null; });
  return reading;
}

// Whether the robot at pose is far enough from the trail's last point to add one.
function moved(pose) {
  const last = trail.points[trail.points.length - 1];
  if (!last) return true;
  if (Math.hypot(pose.x - last.x, pose.y - last.y) >= MIN_STEP_M) return true;
  if (!finite(pose.theta) || !finite(last.theta)) return false;
  return angleBetween(pose.theta, last.theta) >= MIN_TURN_RAD;
}

// The angle in radians between headings a and b, 0 to pi.
function angleBetween(a, b) {
  const d = Math.abs(a - b) % (2 * Math.PI);
  return d > Math.PI ? 2 * Math.PI - d : d;
}

async function readTrail(state) {
  let body;
  try {
    body = await getJson('/api/tasks/' + state.id + '/trail');
  } catch (error) {
    return;
  }
  if (trail !== state) return;  // another task is shown meanwhile
  const points = body && Array.isArray(body.points) ? body.points : [];
  // While the task runs, the live points newer than the last one kept stay: the service keeps
  // them a moment later. An ended task's trail is the one kept.
  const last = points.length ? points[points.length - 1].time : '';
  const newer = state.alive ? state.points.filter((p) => p.live && p.time > last) : [];
  state.points = points.concat(newer);
  robotMap.setTrail(state.points);
}

// The task the page shows: id (null: none), and whether it runs; the map shows its trail.
export function showTask(id, alive) {
  if (trail.id === id && trail.alive === alive) return;
  // A task that starts or ends may have taught the map stations.
  readMap();
  const same = trail.id === id;
  clearInterval(trail.timer);
  trail = { id, alive, points: same ? trail.points : [], timer: null };
  robotMap.setTrail(trail.points);
  if (id == null) return;
  const state = trail;
  readTrail(state);
  if (alive) state.timer = setInterval(() => readTrail(state), TRAIL_REFRESH_MS);
}

function onState(state) {
  lastState = state;
  showRobot(state);
  section.hidden = false;
  const pose = state.pose && typeof state.pose === 'object' ? state.pose : null;
  robotMap.setPose(pose);
  robotMap.setStale(state.reachable !== true);
  const navigation = state.navigation && typeof state.navigation === 'object' ? state.navigation
    : {};
  const navigating = navigation.state === 'running' || navigation.state === 'suspended';
  robotMap.setTarget(navigating && typeof navigation.target === 'string' ? navigation.target
    : null);
  const live = state.reachable === true && pose && finite(pose.x) && finite(pose.y);
  if (live && trail.alive && moved(pose)) {
    const point = { x: pose.x, y: pose.y, theta: pose.theta, time: state.updatedAt || '',
                    live: true };
    trail.points.push(point);
    robotMap.extendTrail(point);
  }
  // A station the map does not have yet: the service may have learned it.
  const station = state.station && state.station.current;
  if (typeof station === 'string' && !robotMap.stations.has(station) &&
      performance.now() - mapRead >= MAP_REFRESH_MS) {
    readMap();
  }
}

// Starts following the robot and reads the map; showTask tells whose trail the map shows.
export function initRobotView() {
  followRobot({
    onState,
    // What the page knows of the robot is no longer live: greyed until the stream is back.
    onLost() {
      if (lastState) onState(Object.assign({}, lastState, { reachable: false, reason: LOST }));
    },
    onUnwatched() {
      section.hidden = true;
      showUnwatched();
    },
  });
  readMap();
}
