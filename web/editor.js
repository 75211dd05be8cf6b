// The block editor (/#edit): a task document as a tree of blocks (tree.js), a palette of block
// types, the selected block's form, the check's problems, and opening, keeping and running
// documents. editor-document.js holds the document and its edits; this module holds what the
// editor shows and turns what the user does into those edits, with a module for each part:
// editor-open.js (opening), editor-problems.js, editor-edits.js (structural edits),
// editor-keys.js, editor-find.js, editor-save.js (saving and running), editor-drafts.js.

import { call, getJson } from './access.js';
import { childLists } from './blocks.js';
import { byId, text } from './dom.js';
import { Checker } from './editor-check.js';
import { EMPTY_TASK, TaskDocument } from './editor-document.js';
import * as drafts from './editor-drafts.js';
import * as edits from './editor-edits.js';
import { findBlocks, nextFound } from './editor-find.js';
import { BlockForm, drawVariables } from './editor-form.js';
import { editorKeyAction, treeKeyAction } from './editor-keys.js';
import { choice, fillOpenList, libraryPath, readDocument } from './editor-open.js';
import { initPalette } from './editor-palette.js';
import { readStations, stationWarnings } from './editor-stations.js';
import * as problems from './editor-problems.js';
import * as saving from './editor-save.js';
import { BlockTree } from './tree.js';

// A draft is kept this many ms after the last change.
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
// The check's problems of each block, and the blocks the find field matches.
let byBlock = new Map();
let found = new Set();

function say(message) {
  text(view.note, message);
}

// A structural edit's outcome ({block} to select, or {problem} to say).
function done(outcome) {
  if (outcome.problem) say(outcome.problem); else select(outcome.block);
  return outcome;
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
  const reading = wanted ? call(libraryPath(name)) : null;
  const stations = readStations();
  if (!ready) ready = init();
  await ready;
  // A map set or changed since the document was checked: checked again.
  if (await stations && doc) checker.check(doc);
  if (entry) {
    if (wanted) await openLibrary(name, { reading });
  } else if (!doc) {
    restoreDraft() || openText(EMPTY_TASK, { kind: 'new', name: '' }, true);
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
  tree = new BlockTree(byId('etree'), {
    select: (block) => select(block),
    activate: () => form.focusName(),
    drop: (block, row, zone) => done(edits.drop(doc, types, block, row, zone)),
    key: (e) => {
      const action = treeKeyAction(e);
      if (action) act(action);
      return Boolean(action);
    },
    decorate: (div, block) => {
      problems.markRow(div, byBlock.get(block));
      if (found.has(block)) div.classList.add('match');
    },
    pathOf: (block) => {
      const path = [block];
      for (let at = doc.parents.get(block); at && at.parent; at = doc.parents.get(at.parent)) {
        path.unshift(at.parent);
      }
      return path;
    },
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
  checker = new Checker(showReport, (why) => problems.showUnchecked(view.count, why),
                        (checked) => stationWarnings(checked, types));
  initPalette(blockTypes, (type, where) => {
    const outcome = done(edits.insertNew(doc, types, tree.selected || doc.root, type, where));
    if (outcome.block) say('Added ' + outcome.block.name);
  });
  if (catalogueProblem) {
    const note = document.createElement('li');
    note.className = 'note';
    text(note, catalogueProblem);
    byId('palette-list').append(note);
  }
  wireButtons();
  document.addEventListener('keydown', (e) => {
    if (view.box.hidden || !doc) return;
    const action = editorKeyAction(e);
    if (!action) return;
    e.preventDefault();
    act(action);
  });
  window.addEventListener('beforeunload', (e) => {
    if (doc && doc.edited) { e.preventDefault(); e.returnValue = ''; }
  });
  window.addEventListener('storage', (e) => {
    if (e.key === edits.CLIPBOARD_KEY) updateButtons();
  });
}

// Opens text as the document; false (and the note says why) when it is no task document.
function openText(textValue, from, force = false) {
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
  tree.show(doc.root);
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
  if (how !== 'form') form.show(tree.selected, problems.problemsOf(report, tree.selected));
  if (how !== 'variables') drawVariables(doc);
  updateButtons();
  checker.schedule(doc);
  clearTimeout(draftTimer);
  draftTimer = setTimeout(saveDraft, DRAFT_MS);
}

function select(block) {
  tree.select(block);
  form.show(block, problems.problemsOf(report, block));
  updateButtons();
}

function showReport(next) {
  report = next;
  problems.listProblems(view.problems, next, (problem) => {
    if (!problem.block) return;
    select(problem.block);
    const param = CSS.escape(problem.param || '');
    const field = form.box.querySelector(`[data-param="${param}"] [data-value]`);
    (field || tree.box).focus();
  });
  if (tree) {
    byBlock = problems.problemsByBlock(next);
    tree.draw();
    form.showProblems(problems.problemsOf(report, tree.selected));
  }
  problems.showCount(view.count, next);
  updateButtons();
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
  button('paste').disabled = !edits.clipboardHolds();
  button('run').disabled = Boolean(report && report.doc === doc && report.errors &&
                                   checker.current(doc));
  view.box.classList.toggle('edited', doc.edited);
}

// Does action: a button's (data-action), a key's (editor-keys.js) or the palette's.
function act(action) {
  const sel = tree.selected;
  const inner = sel && sel !== doc.root;
  const hasChildren = sel && childLists(sel).some((l) => l.list.length);
  const expanded = hasChildren && !tree.collapsed.has(sel);
  switch (action) {
    case 'undo': return doc.undo();
    case 'redo': return doc.redo();
    case 'delete': return inner && done(edits.remove(doc, sel));
    case 'duplicate': return inner && done(edits.insertCopy(doc, types, sel, sel));
    case 'disable': return inner && doc.setDisabled(sel, !sel.disabled);
    case 'copy': case 'cut':
      if (!inner) return;
      edits.copyToClipboard(sel);
      if (action === 'cut') done(edits.remove(doc, sel)); else updateButtons();
      return say((action === 'cut' ? 'Cut ' : 'Copied ') + sel.name);
    case 'paste': return done(edits.paste(doc, types, sel || doc.root));
    case 'up': case 'down': case 'into': case 'out':
      return inner && done(edits.move(doc, types, sel, action));
    case 'next': case 'previous': {
      const next = tree.step(action === 'next' ? 1 : -1);
      return next && select(next);
    }
    case 'expand':
      if (!hasChildren) return;
      if (!expanded) return tree.setOpen(sel, true);
      return tree.step(1) && select(tree.step(1));
    case 'collapse':
      if (expanded) return tree.setOpen(sel, false);
      return inner && select(doc.parents.get(sel).parent);
    case 'first': return select(doc.root);
    case 'last': {
      const last = [...tree.rows].reverse().find((row) => row.block);
      return last && select(last.block);
    }
    case 'rename': return form.focusName();
    case 'new': return openText(EMPTY_TASK, { kind: 'new', name: '' });
    case 'save': return keep();
    case 'download': return download();
    case 'run': return run();
    case 'add-variable': {
      const vars = Array.isArray(doc.value.taskVariables) ? doc.value.taskVariables : [];
      return doc.setTaskVariables([...vars, { name: 'var' + (vars.length + 1) }]);
    }
    default: return undefined;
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
    const chosen = choice(view.openFrom.value);
    view.openFrom.value = '';
    if (!chosen) return;
    if (chosen.from.kind === 'library') openLibrary(chosen.from.name, { fromList: true });
    else openFrom(chosen.path, chosen.from);
  });
  view.find.addEventListener('input', () => {
    found = findBlocks(doc.root, view.find.value);
    tree.draw();
    say(view.find.value.trim() ? problems.plural(found.size, 'block') + ' found' : '');
  });
  view.find.addEventListener('keydown', (e) => {
    if (e.key !== 'Enter' || !found.size) return;
    e.preventDefault();
    select(nextFound(doc.root, found, tree.selected));
  });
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
  openText(await file.text(), { kind: 'file', name: file.name });
}

async function openFrom(path, from) {
  const read = await readDocument(path);
  if (read.problem) return say('Could not open it: ' + read.problem);
  openText(read.text, from);
}

// Opens library entry name: its unsaved draft, when it has one, unless the user chose the entry
// from the list (which asks before it discards the changes open).
async function openLibrary(name, { reading = null, fromList = false } = {}) {
  const from = { kind: 'library', name };
  const draft = !fromList && drafts.editedDraft(from);
  if (draft && isTaskDocument(draft.text)) {
    if (!openText(draft.text, from)) return;
    doc.savedStep = -1;
    updateButtons();
    say('Restored the unsaved changes to ' + name + ' (open it from the list to drop them)');
  } else {
    const read = await readDocument(libraryPath(name), reading);
    if (read.problem) return say('No library entry ' + name + ' (' + read.problem + ')');
    if (!openText(read.text, from)) return;
  }
  history.replaceState(null, '', '#edit/library/' + encodeURIComponent(name));
}

function isTaskDocument(textValue) {
  try {
    return Boolean(new TaskDocument(textValue));
  } catch (error) {
    return false;
  }
}

async function refreshOpenList() {
  libraryName = await fillOpenList(view.openFrom);
}

function documentName() {
  return view.name.value.trim() || source.name || 'task';
}

function download() {
  const name = documentName().replace(/\.json$/, '') + '.json';
  saving.download(doc.serialize(), name);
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
  const kept = await saving.keep(name, doc.serialize());
  if (kept.problem) return say('Not kept: ' + kept.problem);
  doc.markSaved();
  drafts.dropDraft(source);
  source = { kind: 'library', name };
  view.name.value = name;
  history.replaceState(null, '', '#edit/library/' + encodeURIComponent(name));
  updateButtons();
  saveDraft();
  refreshOpenList();
  say('Kept as ' + name + ', version ' + kept.body.version +
      (kept.body.valid ? '' : ' (not valid yet)'));
}

async function run() {
  const checked = checker.current(doc) ? checker.report : await checker.check(doc);
  if (!checked) return say('Not run: the document could not be checked.');
  if (checked.errors) {
    return say('Not run: ' + problems.plural(checked.errors, 'error') + ' to fix first.');
  }
  const request = source.kind === 'library' && !doc.edited && source.name === view.name.value.trim()
    ? { library: source.name } : { document: doc.value };
  if (!request.library && (view.name.value.trim() || source.name)) request.name = documentName();
  say('Sending…');
  const started = await saving.run(request);
  if (started.problem) return say('Not run: ' + started.problem);
  say('Started task ' + started.body.id);
  onStarted(started.body);
}

function saveDraft() {
  if (doc) drafts.saveDraft(doc.serialize(), source, doc.edited);
}

function restoreDraft() {
  const draft = drafts.latestDraft();
  if (!draft) return false;
  if (!openText(draft.text, draft.source || { kind: 'new' }, true)) return false;
  if (draft.edited) doc.savedStep = -1;
  updateButtons();
  say('Restored the draft');
  return true;
}
