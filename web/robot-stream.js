// The robot's state as the service watches it: GET /api/robot once, then every change from
// GET /api/robot/events (Server-Sent Events, each event's data the whole state; the first one
// at once).
//
// A service that does not watch the robot answers 404 to both: the page is told once, and asks
// no more. Like the task events, the stream is shared among the tabs of this page: the tab
// holding the lock reads it and hands each state on to the others.

import { call, getJson } from './access.js';
import { readJsonEvents } from './sse.js';

const RECONNECT_MS = 3000;
const CHANNEL = 'dorvane-robot';

const tabs = 'BroadcastChannel' in window && navigator.locks ? new BroadcastChannel(CHANNEL) : null;
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

class Unwatched extends Error {}

let handlers = null;  // { onState(state), onLost(), onUnwatched() }
let unwatched = false;

function receive(message) {
  if (unwatched) return;
  if (message.kind === 'unwatched') {
    unwatched = true;
    handlers.onUnwatched();
    return;
  }
  if (message.kind === 'lost') {
    handlers.onLost();
    return;
  }
  try {
    handlers.onState(message.state);
  } catch (error) {
    console.error(error);  // one state the page cannot show stops nothing else
  }
}

function share(message) {
  receive(message);
  if (tabs) tabs.postMessage(message);
}

// Reads the stream until it ends; throws Unwatched for a service that does not watch the robot.
async function readStream() {
  const response = await call('/api/robot/events');
  if (response.status === 404) throw new Unwatched();
  if (!response.ok) throw new Error('/api/robot/events: ' + response.status);
  await readJsonEvents(response.body.getReader(), (state) => share({ kind: 'state', state }));
}

// Reads the stream for as long as the service watches the robot: again at once after it ends,
// and every RECONNECT_MS while the service cannot be reached.
async function streamForGood() {
  for (;;) {
    try {
      await readStream();
    } catch (error) {
      if (error instanceof Unwatched) return share({ kind: 'unwatched' });
      share({ kind: 'lost' });
      await sleep(RECONNECT_MS);
    }
  }
}

// The state now, asked again until the service answers; null when it does not watch the robot.
async function firstState() {
  for (;;) {
    try {
      return await getJson('/api/robot');
    } catch (error) {
      await sleep(RECONNECT_MS);
    }
  }
}

// Follows the robot's state: newHandlers.onState(state) with each one, newHandlers.onLost()
// whenever the stream breaks (the next state comes once it is read again), or
// newHandlers.onUnwatched() once when the service does not watch the robot.
export async function followRobot(newHandlers) {
  handlers = newHandlers;
  if (tabs) tabs.onmessage = (message) => receive(message.data);
  const state = await firstState();
  if (state == null) return receive({ kind: 'unwatched' });
  receive({ kind: 'state', state });
  if (!tabs) return streamForGood();
  navigator.locks.request(CHANNEL, () => streamForGood());
}
