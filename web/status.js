// The statuses a task reports, by the numbers the service sends: the one table the page reads
// them by.

export const Status = Object.freeze({ completed: 0, running: 1, paused: 2, canceled: 3, aborted: 4 });

const WORDS = new Map(Object.entries(Status).map(([word, number]) => [number, word]));

// The word the page shows for status; 'unknown' for none.
export function statusWord(status) {
  if (status == null) return 'unknown';
  return WORDS.get(status) || 'status ' + status;
}

// Whether a task with this status is still going (it may be paused).
export function isAlive(status) {
  return status === Status.running || status === Status.paused;
}
