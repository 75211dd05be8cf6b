// The shown task's log: its lines as they come, the newest LOG_LIMIT of them, kept scrolled to
// the end while the reader is there.

import { byId, taskText, text } from './dom.js';

const LOG_LIMIT = 2000;
const log = byId('log');

export function clearLog() {
  log.replaceChildren();
}

// Adds line, reported at time (RFC 3339), to the end.
export function addLog(time, line) {
  const li = document.createElement('li');
  const stamp = document.createElement('time');
  if (time) {
    stamp.dateTime = time;
    text(stamp, new Date(time).toLocaleTimeString());
  }
  const message = document.createElement('span');
  taskText(message, line);
  li.append(stamp, message);
  const atBottom = log.scrollTop + log.clientHeight >= log.scrollHeight - 4;
  log.append(li);
  while (log.childElementCount > LOG_LIMIT) log.firstElementChild.remove();
  if (atBottom) log.scrollTop = log.scrollHeight;
}
