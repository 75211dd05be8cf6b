// Pause, Continue and Cancel: which of them the shown task takes, and sending them.

import { call, isReachable, onReachability, setReachable } from './access.js';
import { byId, text } from './dom.js';
import { Status, isAlive } from './status.js';

const view = {
  pause: byId('pause'),
  cont: byId('continue'),
  cancel: byId('cancel'),
  note: byId('command-note'),
};

const LABELS = { pause: 'Pause', continue: 'Continue', cancel: 'Cancel' };

let shown = { taskId: null, status: null };  // the task the buttons are for

// The request that asks the service for command on task taskId: the one place that knows the
// routes. A task that is not running any more (or another that started meanwhile) is never
// commanded: the service answers 409 for it.
function commandRequest(command, taskId) {
  return ['/api/tasks/' + encodeURIComponent(taskId) + '/' + command, { method: 'POST' }];
}

async function send(command) {
  const label = LABELS[command];
  text(view.note, label + '…');
  try {
    const response = await call(...commandRequest(command, shown.taskId));
    if (!response.ok) {
      let message = String(response.status);
      try {
        const body = await response.json();
        if (body && body.message) message = body.message;
      } catch (error) { /* no JSON body */ }
      text(view.note, label + ' failed: ' + message);
      return;
    }
    text(view.note, label + ' sent');
  } catch (error) {
    setReachable(false);
    text(view.note, label + ' failed: the service cannot be reached');
  }
}

function updateButtons() {
  const live = isReachable() && shown.taskId != null;
  view.pause.disabled = !(live && shown.status === Status.running);
  view.cont.disabled = !(live && shown.status === Status.paused);
  view.cancel.disabled = !(live && isAlive(shown.status));
}

// The buttons are for task taskId (null: none) with this status; another task clears the note.
export function forTask(taskId, status) {
  if (taskId !== shown.taskId) text(view.note, '');
  shown = { taskId, status };
  updateButtons();
}

// Says that command (pause, continue, cancel) was asked for the task at time.
export function asked(command, time) {
  text(view.note, command + ' asked at ' + new Date(time).toLocaleTimeString());
}

view.pause.addEventListener('click', () => send('pause'));
view.cont.addEventListener('click', () => send('continue'));
view.cancel.addEventListener('click', () => send('cancel'));
onReachability(updateButtons);
updateButtons();
