// The recent tasks: the newest ones as the history lists them; selecting one shows it again.

import { getJson } from './access.js';
import { byId, taskText, text } from './dom.js';
import { taskTitle } from './record.js';
import { Status, statusWord } from './status.js';

const list = byId('history');
let timer = null;
let handlers = null;  // { selectedId(), select(id) }

// Draws the list with handlers.selectedId()'s task selected; handlers.select(id) shows a task.
export function initHistory(newHandlers) {
  handlers = newHandlers;
}

// Reads the newest tasks again, once for a burst of calls.
export function refreshHistory() {
  if (timer != null) return;
  timer = setTimeout(() => {
    timer = null;
    drawHistory().catch(() => {});
  }, 200);
}

async function drawHistory() {
  const listing = await getJson('/api/tasks?limit=20');
  const tasks = (listing && Array.isArray(listing.tasks)) ? listing.tasks : [];
  const fragment = document.createDocumentFragment();
  for (const task of tasks) {
    const li = document.createElement('li');
    li.dataset.taskId = task.id;
    if (handlers.selectedId() === task.id) li.className = 'selected';
    const button = document.createElement('button');
    button.type = 'button';
    const id = document.createElement('span');
    text(id, '#' + task.id);
    const name = document.createElement('span');
    name.className = 'task-name';
    taskText(name, taskTitle(task));
    // A record has its status once the task has ended.
    const word = statusWord(task.status == null && !task.endedAt ? Status.running : task.status);
    const badge = document.createElement('span');
    badge.className = 'badge ' + word;
    text(badge, word);
    const when = document.createElement('span');
    when.className = 'task-when';
    const started = Date.parse(task.startedAt || task.submittedAt);
    text(when, Number.isNaN(started) ? '' : new Date(started).toLocaleString());
    button.append(id, name, badge, when);
    button.addEventListener('click', () => select(task.id));
    li.append(button);
    fragment.append(li);
  }
  list.replaceChildren(fragment);
}

async function select(id) {
  await handlers.select(id);
  for (const li of list.children) li.classList.toggle('selected', li.dataset.taskId === String(id));
}
