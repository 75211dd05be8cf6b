// Saving what the editor holds: downloading it as a file, keeping it in the library, and
// running it. Each gives {problem} (a sentence for the user) when the service refused.

import { call } from './access.js';
import { libraryPath } from './editor-open.js';

// Lets the browser save text as the file name.
export function download(text, name) {
  const link = document.createElement('a');
  link.href = URL.createObjectURL(new Blob([text], { type: 'application/json' }));
  link.download = name;
  link.click();
  setTimeout(() => URL.revokeObjectURL(link.href), 1000);
}

async function sent(response, ok) {
  const body = await response.json().catch(() => null);
  if (!ok(response.status) || !body) {
    return { problem: (body && body.message) || String(response.status) };
  }
  return { body };
}

// Keeps text as the next version of library entry name: {body} (its version, whether valid).
export async function keep(name, text) {
  const response = await call(libraryPath(name), {
    method: 'PUT', headers: { 'Content-Type': 'application/json' }, body: text,
  });
  return sent(response, (status) => status === 200 || status === 201);
}

// Starts a task of request ({library} or {document}, and a name): {body}, its record.
export async function run(request) {
  const response = await call('/api/tasks', {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(request),
  });
  return sent(response, (status) => status === 201);
}
