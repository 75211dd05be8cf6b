// The service's live events (/api/events), followed without a gap and shared among the tabs of
// this page.
//
// The stream starts after the last event the page already has (?after=SEQ): the caller's resync
// reads what is shown now from the history and says the seq of the last event it read, so that
// what happens between that reading and the stream's start is neither lost nor shown twice.
// Once open, the stream is resumed after the last event seen, again with ?after=SEQ, whenever it
// ends; while the service cannot be reached, the page says so and tries again every
// RECONNECT_MS. The stream is read with fetch rather than EventSource, which can send neither
// the token nor the page's mark.

import { call, setReachable } from './access.js';
import { readJsonEvents } from './sse.js';

const RECONNECT_MS = 3000;
const CHANNEL = 'dorvane-events';

// A browser keeps at most 6 connections to one server and a stream holds one for good, so the
// tabs of this page share one stream: the tab holding the lock reads it and hands on what it
// reads; when that tab closes, another takes the lock and resumes after the last event it saw.
const tabs = 'BroadcastChannel' in window && navigator.locks ? new BroadcastChannel(CHANNEL) : null;

let handlers = null;  // what follow was given
let position = null;  // the seq of the last event this tab has: the stream resumes after it
let stream = null;    // the AbortController of the stream being read
let opened = false;   // whether this tab read a stream before

function receive(message) {
  if (message.kind === 'event') {
    const seq = message.event.seq;
    if (typeof seq === 'number' && (position == null || seq > position)) position = seq;
    try {
      handlers.onEvent(message.event);
    } catch (error) {
      console.error(error);  // one event the page cannot show stops nothing else
    }
  } else if (message.kind === 'open') {
    setReachable(true);
    handlers.onOpen(message.again);
  } else if (message.kind === 'lost') {
    setReachable(false);
  }
}

function share(message) {
  receive(message);
  if (tabs) tabs.postMessage(message);
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The seq the stream starts after: the resync's, tried again until the service answers.
async function startingPoint() {
  for (;;) {
    try {
      const seq = await handlers.resync();
      setReachable(true);
      return seq;
    } catch (error) {
      setReachable(false);
      await sleep(RECONNECT_MS);
    }
  }
}

async function connect() {
  if (stream) stream.abort();
  const mine = new AbortController();
  stream = mine;
  let delay = RECONNECT_MS;
  try {
    const query = position != null ? '?after=' + position : '';
    const response = await call('/api/events' + query, { signal: mine.signal });
    if (!response.ok) throw new Error('/api/events: ' + response.status);
    share({ kind: 'open', again: opened });
    opened = true;
    await readJsonEvents(response.body.getReader(), (event) => share({ kind: 'event', event }));
    delay = 0;  // cut off or closed by the service: at once, and see whether it is there
  } catch (error) {
    if (mine.signal.aborted) return;
    share({ kind: 'lost' });
  }
  if (stream === mine) setTimeout(connect, delay);
}

// Follows the service's events: handlers.resync() reads what the page shows from the history
// and gives the seq of the last event it read (null: follow from now on); handlers.onEvent(event)
// gets every event after it, in order, the event's kind in event.kind; handlers.onOpen(again)
// is called whenever a stream opens, again once it is not this tab's first.
export async function follow(newHandlers) {
  handlers = newHandlers;
  // Listening before the resync reads: what another tab hands on meanwhile is not missed.
  if (tabs) tabs.onmessage = (message) => receive(message.data);
  const seq = await startingPoint();
  if (seq != null && (position == null || seq > position)) position = seq;
  if (!tabs) return connect();
  // Held for as long as this tab lives.
  navigator.locks.request(CHANNEL, () => new Promise(() => connect()));
}
