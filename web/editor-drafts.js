// The editor's drafts: what is open in the editor, kept in this browser (localStorage) so that a
// reload, a crash or a closed tab loses nothing. One draft per source (a library entry, an
// example, a file, a new task): a tab or a link that opens another entry keeps a draft of its
// own and never replaces one with unsaved changes; such a draft goes only when the user drops it
// (discarding the changes, or keeping the document in the library).
//
// A draft is two items: its text, and beside it what it is ({source, edited, savedAt}), so that
// whether an entry has unsaved changes is known without reading a text of megabytes.

const TEXT = 'dorvane.draft';         // + "/KIND/NAME" (nothing for a new task): the text
const ABOUT = 'dorvane.draft-about';  // + the same: what it is

function keyOf(source) {
  if (!source || source.kind === 'new') return '';
  return '/' + source.kind + '/' + (source.name || '');
}

function about(key) {
  try {
    const draft = JSON.parse(localStorage.getItem(ABOUT + key));
    return draft && typeof draft === 'object' ? draft : null;
  } catch (error) {
    return null;
  }
}

// The draft at key with its text, or null. A draft of an older page is one JSON object with
// its text in it, at the key of a new task's.
function withText(key, draft) {
  const text = localStorage.getItem(TEXT + key);
  if (text == null) return null;
  if (draft) return Object.assign({}, draft, { text });
  try {
    const old = JSON.parse(text);
    return old && typeof old.text === 'string' ? old : null;
  } catch (error) {
    return null;
  }
}

// [{key, draft}] of every draft (without its text).
function drafts() {
  const all = [];
  for (let i = 0; i < localStorage.length; i++) {
    const name = localStorage.key(i);
    if (!name.startsWith(ABOUT)) continue;
    const key = name.slice(ABOUT.length);
    const draft = about(key);
    if (draft) all.push({ key, draft });
  }
  return all;
}

// Keeps text as the draft of source; an unedited draft replaces the other unedited ones, which
// only a reload at #edit would have opened.
export function saveDraft(text, source, edited) {
  const key = keyOf(source);
  try {
    localStorage.setItem(TEXT + key, text);
    localStorage.setItem(ABOUT + key, JSON.stringify({ source, edited, savedAt: Date.now() }));
  } catch (error) {
    return;  // too large to keep: the document itself stays open
  }
  if (edited) return;
  for (const other of drafts()) {
    if (other.key !== key && !other.draft.edited) dropKey(other.key);
  }
}

// The draft of source with unsaved changes, or null.
export function editedDraft(source) {
  const key = keyOf(source);
  const draft = about(key);
  return draft && draft.edited ? withText(key, draft) : null;
}

// The draft saved last, or null: what a reload at #edit opens.
export function latestDraft() {
  let latest = null;
  for (const { key, draft } of drafts()) {
    if (!latest || (draft.savedAt || 0) > (latest.draft.savedAt || 0)) latest = { key, draft };
  }
  if (latest) return withText(latest.key, latest.draft);
  return withText('', null);  // an older page's
}

function dropKey(key) {
  localStorage.removeItem(TEXT + key);
  localStorage.removeItem(ABOUT + key);
}

// Drops the draft of source (its changes discarded or kept elsewhere).
export function dropDraft(source) {
  dropKey(keyOf(source));
}
