// Block trees: one task document drawn as a tree of its blocks, for the task shown and for the
// run form's check (and for anything else that draws a document).
//
// A block's children are drawn only when it is opened, CHUNK at a time, so that a large document
// costs nothing until someone looks into it. What is known of a block (it ran, it waits, it
// failed, a problem) is kept by its navigation ("1.3.5": ids from the top block down) and applied
// whenever its row is drawn.

import { text } from './dom.js';

// Children of a block drawn at a time; the rest wait behind a "show more" button.
const CHUNK = 200;
// What a block row can be marked with, in the order their notes are shown.
const MARKS = ['ran', 'paused', 'failed', 'problem'];

// A tree drawn into list (a <ul>), empty until drawTree.
export function makeTree(list) {
  return { list, root: null, entries: new Map(), marks: new Map(), current: null };
}

function childItems(block) {
  const items = [];
  const children = block && block.children;
  if (children && typeof children === 'object') {
    for (const label of Object.keys(children)) {
      const list = children[label];
      if (!Array.isArray(list)) continue;
      for (const child of list) {
        if (child && typeof child === 'object') items.push({ label, block: child });
      }
    }
  }
  return items;
}

// A parameter's value as the page shows it: an Expression's text as it is (expression true), a
// Simple value as JSON. The editor's tree shows them the same way.
// The spans of a block's row that show its name and its type.
export function nameAndType(block) {
  const name = document.createElement('span');
  name.className = 'block-name';
  text(name, block.name == null ? '(unnamed)' : block.name);
  const type = document.createElement('span');
  type.className = 'block-type';
  text(type, block.blockType);
  return [name, type];
}

export function paramText(param) {
  if (param && typeof param === 'object' && param.type === 'Expression') {
    return { expression: true, text: String(param.value) };
  }
  const simple = param && typeof param === 'object' && 'value' in param ? param.value : param;
  return { expression: false, text: JSON.stringify(simple) };
}

// "name = value" for each parameter: a Simple value as JSON, an Expression's text as code.
function paramsLine(block) {
  const params = block.inputParams;
  if (!params || typeof params !== 'object' || Array.isArray(params)) return null;
  const names = Object.keys(params);
  if (names.length === 0) return null;
  const line = document.createElement('div');
  line.className = 'params';
  for (const name of names) {
    const param = params[name];
    const item = document.createElement('span');
    item.className = 'param';
    const key = document.createElement('span');
    text(key, name + ' = ');
    const shown = paramText(param);
    const value = document.createElement(shown.expression ? 'code' : 'span');
    text(value, shown.text);
    item.append(key, value);
    line.append(item);
  }
  return line;
}

function blockEntry(tree, block, label, navigation) {
  const li = document.createElement('li');
  const row = document.createElement('div');
  row.className = 'row';
  const toggle = document.createElement('button');
  toggle.type = 'button';
  toggle.className = 'toggle';
  row.append(toggle, ...nameAndType(block));
  if (label && label !== 'default') {
    const labelSpan = document.createElement('span');
    labelSpan.className = 'block-label';
    text(labelSpan, '[' + label + ']');
    row.append(labelSpan);
  }
  const note = document.createElement('span');
  note.className = 'block-note';
  row.append(note);
  li.append(row);
  if (block.disabled) li.classList.add('disabled');
  const params = paramsLine(block);
  if (params) li.append(params);
  const entry = { li, row, note, toggle, list: null, drawn: 0, block, navigation, tree };
  entry.items = childItems(block);
  if (entry.items.length === 0) {
    toggle.classList.add('leaf');
    toggle.disabled = true;
  } else {
    setOpen(entry, false);
    toggle.addEventListener('click', () => setOpen(entry, entry.list == null || entry.list.hidden));
  }
  tree.entries.set(navigation, entry);
  applyMarks(entry);
  return entry;
}

function setOpen(entry, open) {
  text(entry.toggle, open ? '▾' : '▸');
  entry.toggle.setAttribute('aria-expanded', String(open));
  if (open && entry.list == null) {
    entry.list = document.createElement('ul');
    entry.li.append(entry.list);
    drawMore(entry, CHUNK);
  }
  if (entry.list) entry.list.hidden = !open;
}

function drawMore(entry, count) {
  const list = entry.list;
  const old = list.querySelector(':scope > li.more');
  if (old) old.remove();
  const end = Math.min(entry.items.length, entry.drawn + count);
  const fragment = document.createDocumentFragment();
  for (let i = entry.drawn; i < end; i++) {
    const item = entry.items[i];
    const navigation = entry.navigation + '.' + item.block.id;
    fragment.append(blockEntry(entry.tree, item.block, item.label, navigation).li);
  }
  entry.drawn = end;
  const left = entry.items.length - end;
  if (left > 0) {
    const li = document.createElement('li');
    li.className = 'more';
    const button = document.createElement('button');
    button.type = 'button';
    text(button, 'Show ' + Math.min(left, CHUNK) + ' more of ' + left);
    button.addEventListener('click', () => drawMore(entry, CHUNK));
    li.append(button);
    fragment.append(li);
  }
  list.append(fragment);
}

// Draws the document's top block, opened; nothing when root is no block.
export function drawTree(tree, root) {
  tree.list.replaceChildren();
  tree.entries = new Map();
  tree.marks = new Map();
  tree.current = null;
  tree.root = root && typeof root === 'object' ? root : null;
  if (!tree.root) return;
  const entry = blockEntry(tree, tree.root, null, String(tree.root.id));
  tree.list.append(entry.li);
  if (entry.items.length) setOpen(entry, true);
}

// The entry of the block at navigation, its ancestors opened and drawn as far as needed; null
// when the document has no such block.
export function revealBlock(tree, navigation) {
  const ids = String(navigation).split('.');
  if (!tree.root || String(tree.root.id) !== ids[0]) return null;
  let entry = tree.entries.get(ids[0]);
  for (const id of ids.slice(1)) {
    if (!entry.list || entry.list.hidden) setOpen(entry, true);
    const index = entry.items.findIndex((item) => String(item.block.id) === id);
    if (index < 0) return null;
    if (index >= entry.drawn) drawMore(entry, index + 1 - entry.drawn);
    entry = tree.entries.get(entry.navigation + '.' + id);
  }
  return entry;
}

// Marks the block at navigation with a class (ran, paused, failed, problem) and, for some, a note
// beside its name; drawn now if shown, else when it is.
export function mark(tree, navigation, cls, note) {
  const key = String(navigation);
  const marks = tree.marks.get(key) || {};
  marks[cls] = note == null ? '' : note;
  tree.marks.set(key, marks);
  const entry = tree.entries.get(key);
  if (entry) applyMarks(entry);
}

// Takes mark cls off every block.
export function unmark(tree, cls) {
  for (const [key, marks] of tree.marks) {
    if (!(cls in marks)) continue;
    delete marks[cls];
    const entry = tree.entries.get(key);
    if (entry) applyMarks(entry);
  }
}

function applyMarks(entry) {
  const marks = entry.tree.marks.get(entry.navigation) || {};
  for (const cls of MARKS) entry.row.classList.toggle(cls, cls in marks);
  text(entry.note, MARKS.map((cls) => marks[cls]).filter(Boolean).join(' · '));
}

// Highlights the block at navigation as the current one, scrolled into view, and no other;
// navigation null highlights none.
export function setCurrent(tree, navigation) {
  if (tree.current) tree.current.classList.remove('current');
  tree.current = null;
  if (!tree.root || navigation == null) return;
  const entry = revealBlock(tree, navigation);
  if (!entry) return;
  entry.row.classList.add('current');
  tree.current = entry.row;
  const box = tree.list.getBoundingClientRect();
  const at = entry.row.getBoundingClientRect();
  if (at.top < box.top || at.bottom > box.bottom) entry.row.scrollIntoView({ block: 'nearest' });
}
