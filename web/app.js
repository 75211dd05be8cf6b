// The main module of the web view (index.html loads it): wires the parts of the page together.
// Everything the page shows comes from the service's API (see each module for its part).

import { followCurrent, onEvent, refreshTask, shownTaskId, started, viewTask } from './task.js';
import { initHistory, refreshHistory } from './history.js';
import { initRunForm } from './run-form.js';
import { byId } from './dom.js';
import { follow } from './stream.js';

initHistory({ selectedId: shownTaskId, select: viewTask });
initRunForm((task) => started(task).catch(() => {}));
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
