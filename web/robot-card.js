// The robot's card beside the current task: its battery, its station and its navigation, and
// plainly an emergency stop, a blocked robot, its errors and a robot the service cannot reach
// (whose last known state is greyed: stale, never shown as live).
//
// Every text here comes from the controller (station names, error messages): it goes into the
// page as text.

import { byId, taskText, text } from './dom.js';

const view = {
  card: byId('robot'),
  unwatched: byId('robot-unwatched'),
  unreachable: byId('robot-unreachable'),
  emergency: byId('robot-emergency'),
  blocked: byId('robot-blocked'),
  errors: byId('robot-errors'),
  facts: byId('robot-facts'),
  battery: byId('robot-battery'),
  charge: byId('robot-charge'),
  station: byId('robot-station'),
  navigation: byId('robot-navigation'),
  updated: byId('robot-updated'),
};

const isObject = (value) => value != null && typeof value === 'object' && !Array.isArray(value);
const member = (state, name) => (isObject(state[name]) ? state[name] : {});
const finite = (value) => typeof value === 'number' && Number.isFinite(value);

// The service does not watch the robot: the card says so, and nothing else.
export function showUnwatched() {
  view.card.hidden = false;
  view.unwatched.hidden = false;
  for (const part of [view.unreachable, view.emergency, view.blocked, view.errors, view.facts]) {
    part.hidden = true;
  }
  delete view.card.dataset.robotReachable;
}

function showBattery(battery) {
  const charge = finite(battery.charge) ? Math.min(100, Math.max(0, battery.charge)) : null;
  view.battery.dataset.charge = charge == null ? '' : charge;
  view.charge.value = charge == null ? 0 : charge;
  view.charge.hidden = charge == null;
  view.battery.classList.toggle('low', charge != null && charge < 20);
  const words = charge == null ? 'unknown' : Math.round(charge) + ' %';
  text(view.battery.querySelector('.words'),
       words + (battery.charging === true ? ', charging' : ''));
}

function showStation(station) {
  if (typeof station.current === 'string') {
    taskText(view.station, 'at ' + station.current);
  } else if (typeof station.last === 'string') {
    taskText(view.station, 'last at ' + station.last);
  } else {
    text(view.station, 'none');
  }
}

function showNavigation(navigation) {
  const state = typeof navigation.state === 'string' ? navigation.state : 'unknown';
  const target = typeof navigation.target === 'string' ? navigation.target : null;
  taskText(view.navigation, target && state !== 'none' ? state + ' to ' + target : state);
}

function showErrors(errors) {
  const list = Array.isArray(errors) ? errors.filter(isObject) : [];
  view.errors.hidden = !list.length;
  view.errors.replaceChildren(...list.map((error) => {
    const li = document.createElement('li');
    li.className = typeof error.level === 'string' ? 'level-' + error.level : '';
    const head = [error.level, error.code == null ? null : '#' + error.code]
      .filter((part) => part != null).join(' ');
    taskText(li, (head ? head + ': ' : '') + (error.message == null ? '' : error.message));
    return li;
  }));
}

// Shows state (GET /api/robot's object).
export function showRobot(state) {
  const reachable = state.reachable === true;
  view.card.hidden = false;
  view.unwatched.hidden = true;
  view.facts.hidden = false;
  view.card.dataset.robotReachable = String(reachable);
  view.card.classList.toggle('stale', !reachable);
  view.unreachable.hidden = reachable;
  if (!reachable) {
    taskText(view.unreachable, 'The robot cannot be reached' +
             (typeof state.reason === 'string' && state.reason ? ': ' + state.reason : '') +
             (state.updatedAt ? '. What is shown is from its last reply.' : '.'));
  }
  view.emergency.hidden = state.emergencyStop !== true;
  view.blocked.hidden = state.blocked !== true;
  showErrors(state.errors);
  showBattery(member(state, 'battery'));
  showStation(member(state, 'station'));
  showNavigation(member(state, 'navigation'));
  const updated = Date.parse(state.updatedAt);
  if (Number.isNaN(updated)) {
    text(view.updated, 'never');
  } else {
    view.updated.dateTime = state.updatedAt;
    text(view.updated, new Date(updated).toLocaleTimeString());
  }
}
