// The task the page shows: its record, its status, its tree and its log, kept in step with the
// service's events.
//
// A task shown afresh is read from the history first (its record, then all of its events), and
// followed by the live events after them. Live events of the task that come while its history is
// read wait until it has been read; an event is applied once, by its seq, whichever way it came.

import { getJson } from './access.js';
import * as commands from './commands.js';
import { byId, taskText, text } from './dom.js';
import { addLog, clearLog } from './log.js';
import { taskTitle } from './record.js';
import { Status, isAlive, statusWord } from './status.js';
import { BlockTree } from './tree.js';

// Events read from the history at a time.
const EVENT_PAGE = 1000;

const view = {
  noTask: byId('no-task'),
  details: byId('task-details'),
  name: byId('task-name'),
  badge: byId('status-badge'),
  id: byId('task-id'),
  status: byId('task-status'),
  elapsed: byId('task-elapsed'),
  block: byId('task-block'),
  reason: byId('task-reason'),
  treeNote: byId('tree-note'),
  viewing: byId('viewing'),
};

const taskTree = new BlockTree(byId('tree'));

// What is shown: the task's record, its status as last reported, and its document.
let shown = null;
let pinned = false;  // an earlier task is shown until "Back to the current task"
let onShown = () => {};  // told the task shown and whether it runs, whenever its status is set

function fresh(task) {
  return {
    task,
    status: null,
    documentFor: null,   // the task id whose document is loaded or loading
    seenSeq: 0,          // the newest of the task's events applied
    replayed: false,     // whether its events have been read from the history
    waiting: null,       // live events that came while the history was read, or null
    ran: new Set(),      // the navigations of the blocks the task reported
    lastNavigation: null,     // the block the task last reported
    pendingNavigation: null,  // the block to highlight once the document is there
  };
}

// The id of the task shown; null when none is.
export function shownTaskId() {
  return shown ? shown.task.id : null;
}

function alive() {
  return isAlive(shown.status);
}

// Shows task (a record from the history, or {id} while its record is read). Unless fromStart
// (the live events of the task are all still to come), a task new to the page has its events read
// from the history; resolves once they are shown.
async function showTask(task, { fromStart = false } = {}) {
  const changed = !shown || shown.task.id !== task.id;
  if (changed) {
    shown = fresh(task);
    clearLog();
    text(view.block, '');
    if (fromStart) shown.replayed = true;
  }
  shown.task = task;
  view.noTask.hidden = true;
  view.details.hidden = false;
  taskText(view.name, taskTitle(task));
  text(view.id, task.id);
  // A record has its status once the task has ended; until then the events tell it.
  let status = task.status;
  if (status == null && !task.endedAt) status = changed ? Status.running : shown.status;
  setStatus(status, task.reason);
  if (changed || shown.documentFor !== task.id) loadDocument(task.id);
  if (!shown.replayed) await replay(shown);
}

// Reads the events of the task of state from the history and applies them, then those that came
// live meanwhile.
async function replay(state) {
  if (state.waiting) return;  // being read already
  state.waiting = [];
  try {
    for (;;) {
      const path = '/api/tasks/' + state.task.id + '/events?after=' + state.seenSeq +
                   '&limit=' + EVENT_PAGE;
      const page = await getJson(path);
      if (shown !== state) return;  // another task came meanwhile
      const events = page && Array.isArray(page.events) ? page.events : [];
      for (const event of events) apply(event, true);
      if (events.length < EVENT_PAGE) break;
    }
    state.replayed = true;
  } finally {
    // Read or not, what came live is shown; a history not read is read again at the next
    // refresh, after the events shown.
    const waiting = state.waiting;
    state.waiting = null;
    if (shown === state) for (const event of waiting) apply(event, false);
  }
}

// Applies an event of the shown task once. replayed: an event of the history, which says
// nothing of the task's status now.
function apply(event, replayed) {
  if (typeof event.seq === 'number') {
    if (event.seq <= shown.seenSeq) return;
    shown.seenSeq = event.seq;
  }
  switch (event.kind) {
    case 'status':
      onStatus(event, replayed);
      break;
    case 'ended':
      shown.task = Object.assign({}, shown.task,
                                 { endedAt: event.time, status: event.status, reason: event.reason });
      setStatus(event.status, event.reason);
      break;
    case 'pause':
    case 'continue':
    case 'cancel':
      if (!replayed) commands.asked(event.kind, event.time);
      break;
  }
}

function onStatus(event, replayed) {
  if (event.blockNavigation) {
    shown.lastNavigation = event.blockNavigation;
    shown.ran.add(event.blockNavigation);
    taskTree.mark(event.blockNavigation, 'ran');
    const path = Array.isArray(event.blockPath) ? event.blockPath : [];
    taskText(view.block, path.map((n) => (n == null ? '?' : n)).join(' › ') ||
         event.blockNavigation);
    if (isAlive(event.status) && (!replayed || alive())) highlight(event.blockNavigation);
  }
  if (typeof event.log === 'string') addLog(event.time, event.log);
  if (replayed) {
    markOutcome();
  } else {
    setStatus(event.status, null);
  }
}

// A live event of the service (any task's).
export function onEvent(event) {
  if (shown && shown.task.id === event.taskId) {
    if (shown.waiting) {
      shown.waiting.push(event);
    } else {
      apply(event, false);
    }
    if (event.kind === 'ended') loadTask(event.taskId).catch(() => {});
    return;
  }
  if (pinned) return;
  // Another task: the live events follow it from its start, or its history is read first.
  const fromStart = event.kind === 'started';
  showTask({ id: event.taskId, startedAt: fromStart ? event.time : undefined }, { fromStart })
    .catch(() => {});
  onEvent(event);
  loadTask(event.taskId).catch(() => {});
}

function setStatus(status, reason) {
  shown.status = status;
  const word = statusWord(status);
  text(view.badge, word);
  view.badge.className = 'badge ' + word;
  text(view.status, word);
  view.reason.hidden = !reason;
  taskText(view.reason, reason || '');
  if (!alive()) taskTree.setCurrent(null);
  markOutcome();
  commands.forTask(shown.task.id, status);
  tick();
  onShown(shown.task.id, alive());
}

// listener(id, alive) is told the task shown, and whether it runs, whenever its status is set.
export function onShownTask(listener) {
  onShown = listener;
}

function formatElapsed(ms) {
  const seconds = Math.max(0, Math.floor(ms / 1000));
  const h = Math.floor(seconds / 3600);
  const m = Math.floor((seconds % 3600) / 60);
  const s = seconds % 60;
  const two = (n) => String(n).padStart(2, '0');
  return (h ? h + ':' + two(m) : String(m)) + ':' + two(s);
}

function tick() {
  if (!shown) return;
  const task = shown.task;
  const start = Date.parse(task.startedAt || task.submittedAt);
  if (Number.isNaN(start)) return text(view.elapsed, '');
  const end = task.endedAt ? Date.parse(task.endedAt) : alive() ? Date.now() : null;
  text(view.elapsed, end == null ? '' : formatElapsed(end - start));
}

// Shows the current task, or the newest one when none runs (the one pinned, if one is), with
// what the history holds of it; gives the seq of the last of its events shown: the live events
// follow from there. 0 when no task has run, so that the first one is followed from its start.
export async function refreshTask() {
  if (pinned && shown) {
    await loadTask(shown.task.id);
    return shown.seenSeq;
  }
  let task = await getJson('/api/tasks/current');
  if (task) {
    await showTask(task);
    // Whether it is paused, and where it is: the current task carries its last status report.
    if (shown.task.id === task.id && !shown.task.endedAt && isAlive(task.status)) {
      if (task.blockNavigation) shown.lastNavigation = task.blockNavigation;
      setStatus(task.status, null);
      if (task.blockNavigation) highlight(task.blockNavigation);
    }
    return shown.seenSeq;
  }
  // No task runs: the newest one, as it ended.
  const listing = await getJson('/api/tasks?limit=1');
  task = listing && listing.tasks && listing.tasks[0];
  if (task) {
    await showTask(task);
  } else if (!shown) {
    view.noTask.hidden = false;
  }
  return shown ? shown.seenSeq : 0;
}

// Reads the record of the task shown again.
async function loadTask(id) {
  const task = await getJson('/api/tasks/' + id);
  if (task && shown && shown.task.id === id) await showTask(task);
}

// Shows an earlier task until followCurrent.
export async function viewTask(id) {
  pinned = true;
  view.viewing.hidden = false;
  const task = await getJson('/api/tasks/' + id);
  if (task && pinned) await showTask(task);
}

// Shows the current task again, and the next ones as they start.
export function followCurrent() {
  pinned = false;
  view.viewing.hidden = true;
  return refreshTask();
}

// Shows a task the page started.
export function started(task) {
  pinned = false;
  view.viewing.hidden = true;
  return showTask(task);
}

function highlight(navigation) {
  shown.pendingNavigation = navigation;
  taskTree.setCurrent(navigation);
}

async function loadDocument(id) {
  const state = shown;
  state.documentFor = id;
  taskTree.show(null);
  text(view.treeNote, 'Loading…');
  let document_;
  try {
    document_ = await getJson('/api/tasks/' + id + '/document');
  } catch (error) {
    if (shown === state) state.documentFor = null;  // tried again later
    text(view.treeNote, 'The document could not be read.');
    return;
  }
  if (shown !== state) return;  // another task came meanwhile
  const root = document_ && document_.rootBlock;
  if (!root || typeof root !== 'object') {
    text(view.treeNote, 'No document is kept for this task.');
    return;
  }
  text(view.treeNote, '');
  taskTree.show(root);
  for (const navigation of state.ran) taskTree.mark(navigation, 'ran');
  markOutcome();
  if (state.pendingNavigation != null && alive()) highlight(state.pendingNavigation);
}

// The block the task waits in says paused; the block that aborted it, why.
function markOutcome() {
  taskTree.unmark('paused');
  taskTree.unmark('failed');
  if (shown.lastNavigation == null) return;
  if (shown.status === Status.paused) taskTree.mark(shown.lastNavigation, 'paused', 'paused');
  if (shown.status === Status.aborted && shown.task.reason) {
    taskTree.mark(shown.lastNavigation, 'failed', shown.task.reason);
  }
}

setInterval(tick, 1000);
