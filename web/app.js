// The main module of the web view (index.html loads it): wires the parts of the page together.
// Everything the page shows comes from the service's API (see each module for its part). The
// hash picks the view: the live view at "/", the editor at "#edit" (editor.js).

import { followCurrent, onEvent, onShownTask, refreshTask, shownTaskId, started,
         viewTask } from './task.js';
import { initHistory, refreshHistory } from './history.js';
import { initRunForm } from './run-form.js';
import { byId } from './dom.js';
import { enterEditor } from './editor.js';
import { follow } from './stream.js';
import { initRobotView, showTask } from './robot-view.js';

initHistory({ selectedId: shownTaskId, select: viewTask });
initRunForm((task) => started(task).catch(() => {}));
onShownTask(showTask);
initRobotView();

// A task the editor started: shown in the live view.
function fromEditor(task) {
  location.hash = '';
  started(task).catch(() => {});
}

function route() {
  const editing = location.hash.startsWith('#edit');
  byId('live').hidden = editing;
  byId('editor').hidden = !editing;
  byId('editor-count').hidden = !editing;
  if (editing) enterEditor(location.hash, fromEditor).catch(() => {});
}
window.addEventListener('hashchange', route);
route();
byId('follow').addEventListener('click', () => followCurrent().catch(() => {}));

follow({
  resync() {
    refreshHistory();
    return refreshTask();
  },
  onEvent(event) {
    if (event.kind === 'started' || event.kind === 'ended') refreshHistory();
    onEvent(event);
  },
  onOpen(again) {
    refreshHistory();
    if (again) refreshTask().catch(() => {});
  },
});
