// The block editor (/#edit): a task document as a tree of blocks, a palette of block types, the
// selected block's form, the check's problems, and opening, keeping and running documents.
// editor-document.js holds the document and its edits; this module turns what the user does
// into those edits.

import { call, getJson } from './access.js';
import { byId, text } from './dom.js';
import { Checker } from './editor-check.js';
import { EMPTY_TASK, TaskDocument, childLists, newBlock, walk } from './editor-document.js';
import { BlockForm, drawVariables } from './editor-form.js';
import { initPalette } from './editor-palette.js';
import { taskTitle } from './record.js';
import { EditorTree, paramSummary } from './editor-tree.js';
import * as drafts from './editor-drafts.js';

const CLIPBOARD_KEY = 'dorvane.clipboard';
const DRAFT_MS = 500;

const view = {
  note: byId('editor-note'),
  count: byId('editor-count'),
  name: byId('doc-name'),
  openFrom: byId('open-from'),
  problems: byId('problem-list'),
  find: byId('editor-find'),
  box: byId('editor'),
};
const button = (action) => view.box.querySelector(`[data-action="${action}"]`);

let types = new Map();
let doc = null;
let source = { kind: 'new', name: '' };
let report = null;
let tree = null;
let form = null;
let checker = null;
let ready = null;
let draftTimer = null;
let onStarted = () => {};
// Why the palette is empty, when the block types could not be read.
let catalogueProblem = '';
// The service's rule for library names (GET /api/library's namePattern), once it is known.
let libraryName = null;

function say(message) {
  text(view.note, message);
}

// Opens the editor for hash (#edit or #edit/library/NAME); started(record) is given each task
// it starts.
export async function enterEditor(hash, started) {
  onStarted = started;
  let entry = /^#edit\/library\/(.+)$/.exec(hash);
  let name = null;
  let malformed = '';
  try {
    name = entry && decodeURIComponent(entry[1]);
  } catch (error) {
    // No entry can have this name: the editor starts as at #edit and says so.
    malformed = 'No library entry ' + entry[1] + ' (the link is malformed)';
    entry = null;
  }
  const wanted = entry && !(source.kind === 'library' && source.name === name && doc);
  // The entry is read while the catalogue is.
  const reading = wanted ? call('/api/library/' + encodeURIComponent(name)) : null;
  if (!ready) ready = init();
  await ready;
  if (entry) {
    if (wanted) await openLibrary(name, { reading });
  } else if (!doc) {
    restoreDraft() || open(EMPTY_TASK, { kind: 'new', name: '' }, true);
  }
  if (malformed) say(malformed);
  if (catalogueProblem) say(catalogueProblem);
  refreshOpenList();
}

// The block types of the catalogue; none (and catalogueProblem says why) when they cannot be
// read, so that documents still open, show and save.
async function readBlockTypes() {
  try {
    const catalogue = await getJson('/api/blockTypes');
    if (catalogue && Array.isArray(catalogue.blockTypes)) return catalogue.blockTypes;
    throw new Error('no block types in the answer');
  } catch (error) {
    catalogueProblem = 'The block types could not be read (' + error.message + '): no palette ' +
      'and no forms until the page is loaded again.';
    return [];
  }
}

async function init() {
  const blockTypes = await readBlockTypes();
  types = new Map(blockTypes.map((t) => [t.name, t]));
  tree = new EditorTree(byId('etree'), {
    select: (block) => select(block),
    activate: () => form.focusName(),
    drop,
    key: treeKey,
    labels: (block) => {
      const type = types.get(block.blockType);
      const labels = childLists(block).map((l) => l.label);
      for (const label of type ? type.childLabels : []) {
        if (!labels.includes(label)) labels.push(label);
      }
      return labels;
    },
  });
  form = new BlockForm({ doc: () => doc, types, completions });
  checker = new Checker(showReport, checkFailed);
  initPalette(blockTypes, insertNew);
  if (catalogueProblem) {
    const note = document.createElement('li');
    note.className = 'note';
    text(note, catalogueProblem);
    byId('palette-list').append(note);
  }
  wireButtons();
  document.addEventListener('keydown', globalKey);
  window.addEventListener('beforeunload', (e) => {
    if (doc && doc.edited) { e.preventDefault(); e.returnValue = ''; }
  });
  window.addEventListener('storage', (e) => { if (e.key === CLIPBOARD_KEY) updateButtons(); });
}

// Opens text as the document; false (and the note says why) when it is no task document.
function open(textValue, from, force = false) {
  const discarding = !force && doc && doc.edited;
  if (discarding && !confirm('Discard the unsaved changes?')) return false;
  let next;
  try {
    next = new TaskDocument(textValue);
  } catch (error) {
    say('Not a task document: ' + error.message);
    return false;
  }
  if (discarding) drafts.dropDraft(source);
  doc = next;
  source = from;
  report = null;
  view.name.value = from.name || '';
  doc.onChange(changed);
  tree.show(doc);
  select(doc.root);
  drawVariables(doc);
  showReport(null);
  updateButtons();
  checker.check(doc);
  // Kept a moment later, so that a large document is drawn first.
  clearTimeout(draftTimer);
  draftTimer = setTimeout(saveDraft, DRAFT_MS);
  say('Opened ' + (from.kind === 'new' ? 'a new task' : from.kind + ' ' + from.name));
  if (from.kind !== 'library' && location.hash !== '#edit') history.replaceState(null, '', '#edit');
  return true;
}

function changed({ source: how }) {
  if (!doc.parents.has(tree.selected)) tree.selected = doc.root;
  tree.refresh();
  if (how !== 'form') form.show(tree.selected, problemsOf(tree.selected));
  if (how !== 'variables') drawVariables(doc);
  updateButtons();
  checker.schedule(doc);
  clearTimeout(draftTimer);
  draftTimer = setTimeout(saveDraft, DRAFT_MS);
}

function select(block) {
  tree.select(block);
  form.show(block, problemsOf(block));
  updateButtons();
}

function problemsOf(block) {
  return report ? report.problems.filter((p) => p.block === block) : [];
}

// The header when the service could not check the document (Run checks again first).
function checkFailed(why) {
  view.count.className = 'ecount problem';
  text(view.count, 'not checked: ' + why);
}

function showReport(next) {
  report = next;
  const byBlock = new Map();
  view.problems.replaceChildren();
  for (const problem of next ? next.problems : []) {
    if (problem.block) {
      if (!byBlock.has(problem.block)) byBlock.set(problem.block, []);
      byBlock.get(problem.block).push(problem);
    }
    const li = document.createElement('li');
    li.dataset.problem = problem.severity;
    li.className = problem.severity;
    if (problem.block) li.dataset.blockId = problem.block.id;
    const jump = document.createElement('button');
    jump.type = 'button';
    text(jump, (problem.blockName || problem.blockNavigation || 'task') +
      (problem.param ? ' · ' + problem.param : '') + ': ' + problem.message);
    jump.addEventListener('click', () => {
      if (!problem.block) return;
      select(problem.block);
      const param = CSS.escape(problem.param || '');
      const field = form.box.querySelector(`[data-param="${param}"] [data-value]`);
      (field || tree.box).focus();
    });
    li.append(jump);
    view.problems.append(li);
  }
  if (tree) {
    tree.problems = byBlock;
    tree.draw();
    form.showProblems(problemsOf(tree.selected));
  }
  const errors = next ? next.errors : 0;
  const warnings = next ? next.warnings : 0;
  view.count.dataset.errors = errors;
  view.count.dataset.warnings = warnings;
  view.count.className = 'ecount' + (errors ? ' problem' : warnings ? ' warning' : '');
  text(view.count, next == null ? 'checking…' : errors + warnings === 0 ? 'no problems'
    : plural(errors, 'error') + ', ' + plural(warnings, 'warning'));
  updateButtons();
}

function plural(n, word) {
  return n + ' ' + word + (n === 1 ? '' : 's');
}

function updateButtons() {
  if (!doc) return;
  const sel = tree.selected;
  const inner = sel && sel !== doc.root;
  button('undo').disabled = !doc.done.length;
  button('redo').disabled = !doc.undone.length;
  for (const action of ['delete', 'duplicate', 'cut', 'up', 'down', 'into', 'out', 'disable']) {
    button(action).disabled = !inner;
  }
  button('disable').textContent = inner && sel.disabled ? 'Enable' : 'Disable';
  button('paste').disabled = !localStorage.getItem(CLIPBOARD_KEY);
  button('run').disabled = Boolean(report && report.doc === doc && report.errors &&
                                   checker.current(doc));
  view.box.classList.toggle('edited', doc.edited);
}

// Where a new or moved block goes for a choice: [parent, label, index], or null.
function placeAfter(block) {
  if (block === doc.root) return [doc.root, firstLabel(doc.root), 0];
  const { parent, label, index } = doc.where(block);
  return [parent, label, index + 1];
}

function firstLabel(block) {
  const lists = childLists(block);
  if (lists.length) return lists[0].label;
  const type = types.get(block.blockType);
  return type && type.childLabels.length ? type.childLabels[0] : null;
}

function insertNew(type, where) {
  const sel = tree.selected || doc.root;
  const block = newBlock(type, doc.names());
  if (where === 'around') {
    const label = type.childLabels[0];
    if (sel === doc.root || !label) {
      return say('A block can go around another only when it has children and the other is ' +
                 'not the top block.');
    }
    doc.wrap(sel, block, label);
  } else {
    const place = where === 'child' ? [sel, firstLabel(sel), Infinity] : placeAfter(sel);
    if (place[1] == null) return say(sel.blockType + ' has no children.');
    doc.insert(place[0], place[1], place[2], block);
  }
  select(block);
  say('Added ' + block.name);
}

// A copy of block with names no block has (the ids come when it is inserted).
function copyOf(block) {
  const copy = JSON.parse(JSON.stringify(block));
  const taken = doc.names();
  walk(copy, (b) => {
    if (typeof b.name !== 'string') return;
    const base = b.name.replace(/\d+$/, '') || 'block';
    let name = b.name;
    for (let n = 2; taken.has(name); n++) name = base + n;
    taken.add(name);
    b.name = name;
  });
  return copy;
}

function paste(textValue) {
  let block;
  try { block = JSON.parse(textValue); } catch (error) { return say('Nothing to paste.'); }
  if (!block || typeof block.blockType !== 'string') return say('Nothing to paste.');
  const place = placeAfter(tree.selected || doc.root);
  const copy = copyOf(block);
  doc.insert(place[0], place[1], place[2], copy);
  select(copy);
}

function copySelection(cut) {
  const sel = tree.selected;
  if (!sel || sel === doc.root) return;
  const json = JSON.stringify(sel);
  localStorage.setItem(CLIPBOARD_KEY, json);
  if (navigator.clipboard) navigator.clipboard.writeText(json).catch(() => {});
  if (cut) removeSelection(); else updateButtons();
  say((cut ? 'Cut ' : 'Copied ') + sel.name);
}

function removeSelection() {
  const sel = tree.selected;
  if (!sel || sel === doc.root) return;
  const { parent, list, index } = doc.where(sel);
  doc.remove(sel);
  select(list[index] || list[index - 1] || parent);
}

// Moves the selected block: up, down, into the block before it, out of its parent.
function moveSelection(how) {
  const sel = tree.selected;
  if (!sel || sel === doc.root) return;
  const { parent, label, list, index } = doc.where(sel);
  if (how === 'up' && index > 0) doc.move(sel, parent, label, index - 1);
  if (how === 'down' && index < list.length - 1) doc.move(sel, parent, label, index + 2);
  if (how === 'into' && index > 0) {
    const before = list[index - 1];
    const into = firstLabel(before);
    if (into == null) return say(before.name + ' has no children.');
    doc.move(sel, before, into, Infinity);
  }
  if (how === 'out' && parent !== doc.root) {
    const outer = doc.where(parent);
    doc.move(sel, outer.parent, outer.label, outer.index + 1);
  }
  tree.select(sel);
}

function drop(block, row, zone) {
  if (!row.block) return doc.move(block, row.parent, row.label, 0);
  const target = row.block;
  if (zone === 'into' && firstLabel(target) != null) {
    doc.move(block, target, firstLabel(target), 0);
  } else if (target !== doc.root) {
    const { parent, label, index } = doc.where(target);
    doc.move(block, parent, label, zone === 'before' ? index : index + 1);
  }
  select(block);
}

function treeKey(e) {
  const sel = tree.selected;
  if (e.altKey) {
    const how = { ArrowUp: 'up', ArrowDown: 'down', ArrowRight: 'into', ArrowLeft: 'out' }[e.key];
    if (how) moveSelection(how);
    return Boolean(how);
  }
  const ctrl = e.ctrlKey || e.metaKey;
  if (ctrl && e.key === 'c') { copySelection(false); return true; }
  if (ctrl && e.key === 'x') { copySelection(true); return true; }
  if (ctrl && e.key === 'v') { paste(localStorage.getItem(CLIPBOARD_KEY)); return true; }
  if (ctrl && e.key === 'd') { act('duplicate'); return true; }
  if (ctrl) return false;
  const open = !tree.collapsed.has(sel) && childLists(sel).some((l) => l.list.length);
  switch (e.key) {
    case 'ArrowDown': case 'ArrowUp': {
      const next = tree.step(e.key === 'ArrowDown' ? 1 : -1);
      if (next) select(next);
      return true;
    }
    case 'ArrowRight':
      if (childLists(sel).some((l) => l.list.length)) {
        if (!open) tree.setOpen(sel, true); else if (tree.step(1)) select(tree.step(1));
      }
      return true;
    case 'ArrowLeft':
      if (open) tree.setOpen(sel, false);
      else if (sel !== doc.root) select(doc.parents.get(sel).parent);
      return true;
    case 'Home':
      select(doc.root);
      return true;
    case 'End': {
      const last = [...tree.rows].reverse().find((row) => row.block);
      if (last) select(last.block);
      return true;
    }
    case 'Enter': case 'F2':
      form.focusName();
      return true;
    case 'Delete':
      removeSelection();
      return true;
    default:
      return false;
  }
}

function globalKey(e) {
  if (view.box.hidden || !doc || !(e.ctrlKey || e.metaKey)) return;
  const key = e.key.toLowerCase();
  if (key === 'z' || key === 'y') {
    e.preventDefault();
    if (key === 'y' || e.shiftKey) doc.redo(); else doc.undo();
  }
}

function act(action) {
  const sel = tree.selected;
  switch (action) {
    case 'undo': return doc.undo();
    case 'redo': return doc.redo();
    case 'delete': return removeSelection();
    case 'duplicate': {
      if (sel === doc.root) return;
      const copy = copyOf(sel);
      const place = placeAfter(sel);
      doc.insert(place[0], place[1], place[2], copy);
      return select(copy);
    }
    case 'disable': return doc.setDisabled(sel, !sel.disabled);
    case 'copy': return copySelection(false);
    case 'cut': return copySelection(true);
    case 'paste': return paste(localStorage.getItem(CLIPBOARD_KEY));
    case 'new': return open(EMPTY_TASK, { kind: 'new', name: '' });
    case 'save': return keep();
    case 'download': return download();
    case 'run': return run();
    case 'add-variable': {
      const vars = Array.isArray(doc.value.taskVariables) ? doc.value.taskVariables : [];
      return doc.setTaskVariables([...vars, { name: 'var' + (vars.length + 1) }]);
    }
    default: return moveSelection(action);
  }
}

function wireButtons() {
  for (const element of view.box.querySelectorAll('button[data-action]')) {
    element.addEventListener('click', () => act(element.dataset.action));
  }
  const file = button('open');
  file.addEventListener('change', () => openFile(file.files[0]).then(() => { file.value = ''; }));
  view.box.addEventListener('dragover', (e) => {
    if (e.dataTransfer.types.includes('Files')) e.preventDefault();
  });
  view.box.addEventListener('drop', (e) => {
    if (!e.dataTransfer.files.length) return;
    e.preventDefault();
    openFile(e.dataTransfer.files[0]);
  });
  view.openFrom.addEventListener('change', () => {
    const [kind, ...rest] = view.openFrom.value.split(':');
    const name = rest.join(':');
    view.openFrom.value = '';
    if (kind === 'library') openLibrary(name, { fromList: true });
    if (kind === 'example') {
      openFrom('/api/examples/' + encodeURIComponent(name), { kind: 'example', name });
    }
    if (kind === 'task') openFrom('/api/tasks/' + name + '/document', { kind: 'task', name: '' });
  });
  view.find.addEventListener('input', find);
  view.find.addEventListener('keydown', (e) => {
    if (e.key !== 'Enter' || !tree.matches.size) return;
    e.preventDefault();
    const order = [];
    walk(doc.root, (b) => { if (tree.matches.has(b)) order.push(b); });
    const at = order.indexOf(tree.selected);
    select(order[(at + 1) % order.length]);
  });
}

// Marks the blocks whose name, type or parameters hold the find field's text.
function find() {
  const query = view.find.value.trim().toLowerCase();
  tree.matches = new Set();
  if (query) {
    walk(doc.root, (b) => {
      const hay = (String(b.name) + ' ' + b.blockType + ' ' + paramSummary(b)).toLowerCase();
      if (hay.includes(query)) tree.matches.add(b);
    });
  }
  tree.draw();
  say(query ? plural(tree.matches.size, 'block') + ' found' : '');
}

function completions() {
  const names = [];
  for (const v of Array.isArray(doc.value.taskVariables) ? doc.value.taskVariables : []) {
    if (v && typeof v.name === 'string') names.push(v.name);
  }
  for (const name of doc.names()) names.push('blocks.' + name, 'blocks.' + name + '.zelResult');
  return names;
}

async function openFile(file) {
  if (!file) return;
  open(await file.text(), { kind: 'file', name: file.name });
}

async function openFrom(path, from) {
  const response = await call(path);
  if (!response.ok) return say('Could not open it: ' + response.status);
  open(await response.text(), from);
}

// Opens library entry name: its unsaved draft, when it has one, unless the user chose the entry
// from the list (which asks before it discards the changes open).
async function openLibrary(name, { reading = null, fromList = false } = {}) {
  const from = { kind: 'library', name };
  const draft = !fromList && drafts.editedDraft(from);
  if (draft && open(draft.text, from)) {
    doc.savedStep = -1;
    updateButtons();
    say('Restored the unsaved changes to ' + name + ' (open it from the list to drop them)');
  } else if (!draft) {
    const response = await (reading || call('/api/library/' + encodeURIComponent(name)));
    if (!response.ok) return say('No library entry ' + name + ' (' + response.status + ')');
    if (!open(await response.text(), from)) return;
  } else {
    return;
  }
  history.replaceState(null, '', '#edit/library/' + encodeURIComponent(name));
}

async function refreshOpenList() {
  const [library, examples, tasks] = await Promise.all(
    ['/api/library', '/api/examples', '/api/tasks?limit=20']
      .map((p) => getJson(p).catch(() => null)));
  const select = view.openFrom;
  select.replaceChildren(new Option('Open from…', ''));
  const group = (label, items) => {
    if (!items.length) return;
    const g = document.createElement('optgroup');
    g.label = label;
    for (const [value, shown] of items) g.append(new Option(shown, value));
    select.append(g);
  };
  if (library && typeof library.namePattern === 'string') {
    try { libraryName = new RegExp(library.namePattern); } catch (error) { libraryName = null; }
  }
  group('Library', ((library && library.entries) || []).map((e) =>
    ['library:' + e.name, e.name + (e.valid ? '' : ' (not valid)')]));
  group('Examples',
        ((examples && examples.examples) || []).map((e) => ['example:' + e.name, e.name]));
  group('Recent tasks', ((tasks && tasks.tasks) || []).map((t) =>
    ['task:' + t.id, '#' + t.id + ' ' + taskTitle(t)]));
}

function documentName() {
  return view.name.value.trim() || source.name || 'task';
}

function download() {
  const name = documentName().replace(/\.json$/, '') + '.json';
  const link = document.createElement('a');
  link.href = URL.createObjectURL(new Blob([doc.serialize()], { type: 'application/json' }));
  link.download = name;
  link.click();
  setTimeout(() => URL.revokeObjectURL(link.href), 1000);
  doc.markSaved();
  updateButtons();
  say('Downloaded ' + name);
}

// Keeps the document in the library under the name field's name, valid or not.
async function keep() {
  const name = documentName().replace(/\.json$/, '');
  if (libraryName && !libraryName.test(name)) {
    return say('A library name is letters, digits, ".", "_" and "-" (64 at most).');
  }
  const response = await call('/api/library/' + encodeURIComponent(name), {
    method: 'PUT', headers: { 'Content-Type': 'application/json' }, body: doc.serialize(),
  });
  const body = await response.json().catch(() => null);
  if (!response.ok || !body) return say('Not kept: ' + ((body && body.message) || response.status));
  doc.markSaved();
  drafts.dropDraft(source);
  source = { kind: 'library', name };
  view.name.value = name;
  history.replaceState(null, '', '#edit/library/' + encodeURIComponent(name));
  updateButtons();
  saveDraft();
  refreshOpenList();
  say('Kept as ' + name + ', version ' + body.version + (body.valid ? '' : ' (not valid yet)'));
}

async function run() {
  const checked = checker.current(doc) ? checker.report : await checker.check(doc);
  if (!checked) return say('Not run: the document could not be checked.');
  if (checked.errors) return say('Not run: ' + plural(checked.errors, 'error') + ' to fix first.');
  const request = source.kind === 'library' && !doc.edited && source.name === view.name.value.trim()
    ? { library: source.name } : { document: doc.value };
  const name = documentName();
  if (!request.library && (view.name.value.trim() || source.name)) request.name = name;
  say('Sending…');
  const response = await call('/api/tasks', {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(request),
  });
  const body = await response.json().catch(() => null);
  if (response.status !== 201 || !body) {
    return say('Not run: ' + ((body && body.message) || response.status));
  }
  say('Started task ' + body.id);
  onStarted(body);
}

function saveDraft() {
  if (doc) drafts.saveDraft(doc.serialize(), source, doc.edited);
}

function restoreDraft() {
  const draft = drafts.latestDraft();
  if (!draft) return false;
  if (!open(draft.text, draft.source || { kind: 'new' }, true)) return false;
  if (draft.edited) doc.savedStep = -1;
  updateButtons();
  say('Restored the draft');
  return true;
}
