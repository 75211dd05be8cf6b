// The editor's drafts: what is open in the editor, kept in this browser (localStorage) so that a
// reload, a crash or a closed tab loses nothing. One draft per source (a library entry, an
// example, a file, a new task): a tab or a link that opens another entry keeps a draft of its
// own and never replaces one with unsaved changes; such a draft goes only when the user drops it
// (discarding the changes, or keeping the document in the library).

const PREFIX = 'dorvane.draft';

function keyOf(source) {
  if (!source || source.kind === 'new') return PREFIX;  // also the key of drafts of old pages
  return PREFIX + '/' + source.kind + '/' + (source.name || '');
}

// A draft is kept as a line of JSON ({source, edited, savedAt}) and the document's text after it,
// so that what it is can be read without parsing a document of megabytes. A draft of an older
// page is one JSON object holding the text too.
function read(key, withText = false) {
  const value = localStorage.getItem(key);
  if (value == null) return null;
  try {
    if (value.startsWith('{"text"')) {
      const old = JSON.parse(value);
      return old && typeof old.text === 'string' ? old : null;
    }
    const end = value.indexOf('\n');
    const draft = JSON.parse(end < 0 ? value : value.slice(0, end));
    if (!draft || typeof draft !== 'object' || end < 0) return null;
    if (withText) draft.text = value.slice(end + 1);
    return draft;
  } catch (error) {
    return null;
  }
}

function drafts() {
  const all = [];
  for (let i = 0; i < localStorage.length; i++) {
    const key = localStorage.key(i);
    if (key === PREFIX || key.startsWith(PREFIX + '/')) {
      const draft = read(key);
      if (draft) all.push({ key, draft });
    }
  }
  return all;
}

// Keeps text as the draft of source; an unedited draft replaces the other unedited ones, which
// only a reload at #edit would have opened.
export function saveDraft(text, source, edited) {
  const key = keyOf(source);
  try {
    localStorage.setItem(key, JSON.stringify({ source, edited, savedAt: Date.now() }) + '\n' + text);
  } catch (error) {
    return;  // too large to keep: the document itself stays open
  }
  if (edited) return;
  for (const other of drafts()) {
    if (other.key !== key && !other.draft.edited) localStorage.removeItem(other.key);
  }
}

// The draft of source with unsaved changes, or null.
export function editedDraft(source) {
  const draft = read(keyOf(source));
  return draft && draft.edited ? read(keyOf(source), true) : null;
}

// The draft saved last, or null: what a reload at #edit opens.
export function latestDraft() {
  let latest = null;
  for (const { key, draft } of drafts()) {
    if (!latest || (draft.savedAt || 0) > (latest.draft.savedAt || 0)) latest = { key, draft };
  }
  return latest && read(latest.key, true);
}

// Drops the draft of source (its changes discarded or kept elsewhere).
export function dropDraft(source) {
  localStorage.removeItem(keyOf(source));
}
