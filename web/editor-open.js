// Opening documents in the editor: what the "Open from…" list offers (the library, the
// examples, the recent tasks) and reading one of them.

import { call, getJson } from './access.js';
import { showControls } from './dom.js';
import { taskTitle } from './record.js';

// The text of the document at path: {text}, or {problem} when it cannot be read.
export async function readDocument(path, reading = null) {
  const response = await (reading || call(path));
  if (!response.ok) return { problem: String(response.status) };
  return { text: await response.text() };
}

export const libraryPath = (name) => '/api/library/' + encodeURIComponent(name);

// Fills select with what can be opened; gives the library's rule for names (a RegExp built
// from the service's namePattern), or null when the library did not say.
export async function fillOpenList(select) {
  const [library, examples, tasks] = await Promise.all(
    ['/api/library', '/api/examples', '/api/tasks?limit=20']
      .map((p) => getJson(p).catch(() => null)));
  select.replaceChildren(new Option('Open from…', ''));
  const group = (label, items) => {
    if (!items.length) return;
    const g = document.createElement('optgroup');
    g.label = label;
    for (const [value, shown] of items) g.append(new Option(showControls(shown), value));
    select.append(g);
  };
  group('Library', ((library && library.entries) || []).map((e) =>
    ['library:' + e.name, e.name + (e.valid ? '' : ' (not valid)')]));
  group('Examples',
        ((examples && examples.examples) || []).map((e) => ['example:' + e.name, e.name]));
  group('Recent tasks', ((tasks && tasks.tasks) || []).map((t) =>
    ['task:' + t.id, '#' + t.id + ' ' + taskTitle(t)]));
  if (!library || typeof library.namePattern !== 'string') return null;
  try { return new RegExp(library.namePattern); } catch (error) { return null; }
}

// Where a choice of the list ("kind:name") opens from: {path, from}, or null.
export function choice(value) {
  const [kind, ...rest] = value.split(':');
  const name = rest.join(':');
  if (kind === 'library') return { path: libraryPath(name), from: { kind, name } };
  if (kind === 'example') {
    return { path: '/api/examples/' + encodeURIComponent(name), from: { kind, name } };
  }
  if (kind === 'task') {
    return { path: '/api/tasks/' + encodeURIComponent(name) + '/document', from: { kind, name: '' } };
  }
  return null;
}
