// The tree drawer: a task document drawn as a tree of its blocks, for the live view's task, the
// run form's check and the editor. Each block is a row with its name, its type and a line of its
// parameters; children under their labels, disabled blocks dimmed.
//
// A document can hold tens of thousands of blocks: the rows are laid out as a list of fixed
// height and only those in view (and a few around them) exist in the page, drawn again as it
// scrolls, so opening, scrolling and editing cost what the screen shows, not what the document
// holds. What is known of a block (it ran, it waits, it failed, a problem) is a mark kept by its
// navigation ("1.3.5": ids from the top block down) and drawn as a class of its row, with a note.

import { taskText, text } from './dom.js';
import { childLists, params } from './blocks.js';

const ROW = 30;              // px a row takes (app.css gives .row the same height)
const AROUND = 15;           // rows drawn beyond each edge of the view
const SUMMARY_CHARS = 160;   // the longest parameter line a row shows
const UNLAID_HEIGHT = 600;   // px of view assumed while the box is not laid out yet
const INDENT_REM = 1.1;      // indentation per level
const MARKS = ['ran', 'paused', 'failed', 'problem'];  // in the order their notes are shown

// The spans of a block's row that show its name and its type.
export function nameAndType(block) {
  const name = document.createElement('span');
  name.className = 'block-name';
  if (block.name == null) text(name, '(unnamed)'); else taskText(name, block.name);
  const type = document.createElement('span');
  type.className = 'block-type';
  text(type, block.blockType);
  return [name, type];
}

// The parameters of block on one line: a Simple value as JSON, an Expression's text as code.
function paramsLine(block) {
  const line = document.createElement('span');
  line.className = 'params';
  let left = SUMMARY_CHARS;
  for (const param of params(block)) {
    if (left <= 0) break;
    const item = document.createElement('span');
    item.className = 'param';
    const name = document.createElement('span');
    taskText(name, param.name);
    const value = document.createElement(param.expression ? 'code' : 'span');
    const shown = param.text.length > left ? param.text.slice(0, left - 1) + '…' : param.text;
    left -= param.name.length + shown.length;
    taskText(value, shown);
    item.append(name, ' = ', value);
    line.append(item);
  }
  return line;
}

// The labels block has children under (the editor adds those its type may have).
function labelsHeld(block) {
  const labels = [];
  const children = block.children;
  if (children && typeof children === 'object') {
    for (const label in children) if (Array.isArray(children[label])) labels.push(label);
  }
  return labels;
}

// A block row's navigation, made when it is first drawn (a document can have many rows).
function navigationOf(row) {
  if (row.navigation == null) {
    row.navigation = (row.up ? navigationOf(row.up) + '.' : '') + row.block.id;
  }
  return row.navigation;
}

export class BlockTree {
  // box: the scrolling element. options, each optional: labels(block), the labels its children
  // may have (by default those it has); select(block) and activate(block), a click and a double
  // click of its row; key(keyEvent), true when it used the key; drop(block, row, zone), which also
  // makes the rows draggable; decorate(div, block), more of a row's classes; pathOf(block), the
  // blocks from the top block down to it (by default found by its navigation).
  constructor(box, options = {}) {
    this.box = box;
    this.options = options;
    this.root = null;
    this.rows = [];
    this.indexOf = new Map();
    this.collapsed = new WeakSet();
    this.marks = new Map();  // navigation → {mark: note}
    this.selected = null;
    this.current = null;     // the navigation highlighted
    this.dragged = null;
    this.space = document.createElement('div');
    this.space.className = 'rows';
    box.append(this.space);
    box.addEventListener('scroll', () => this.schedule());
    box.addEventListener('keydown', (e) => {
      if (e.target === box && options.key && options.key(e)) e.preventDefault();
    });
    new ResizeObserver(() => this.schedule()).observe(box);
  }

  // Draws the tree of root, its blocks open and unmarked; nothing when root is no block.
  show(root) {
    this.root = root && typeof root === 'object' ? root : null;
    this.marks = new Map();
    this.current = null;
    this.selected = this.options.select ? this.root : null;
    this.box.scrollTop = 0;
    this.refresh();
  }

  // Lays the rows out again (after an edit), then draws those in view.
  refresh() {
    const rows = [];
    const indexOf = new Map();
    const labelsOf = this.options.labels || labelsHeld;
    const visit = (block, depth, up) => {
      const row = { block, depth, up, navigation: null };
      indexOf.set(block, rows.length);
      rows.push(row);
      const labels = labelsOf(block);
      if (!labels.length || this.collapsed.has(block)) return;
      const labelled = labels.length > 1 || labels[0] !== 'default';
      const children = block.children && typeof block.children === 'object' ? block.children : {};
      for (const label of labels) {
        const list = Array.isArray(children[label]) ? children[label] : [];
        if (labelled) rows.push({ parent: block, label, depth: depth + 1 });
        for (const child of list) {
          if (child && typeof child === 'object') {
            visit(child, depth + (labelled ? 2 : 1), row);
          }
        }
      }
    };
    if (this.root) visit(this.root, 0, null);
    this.rows = rows;
    this.indexOf = indexOf;
    // A selected block that an edit moved into a closed one is shown.
    if (this.selected && !this.indexOf.has(this.selected) && this.options.pathOf &&
        this.openPath(this.options.pathOf(this.selected))) {
      this.refresh();
      return;
    }
    this.space.style.height = rows.length * ROW + 'px';
    this.draw();
  }

  schedule() {
    if (this.pending) return;
    this.pending = requestAnimationFrame(() => {
      this.pending = null;
      this.draw();
    });
  }

  draw() {
    const first = Math.max(0, Math.floor(this.box.scrollTop / ROW) - AROUND);
    const last = Math.min(this.rows.length, Math.ceil((this.box.scrollTop +
      (this.box.clientHeight || UNLAID_HEIGHT)) / ROW) + AROUND);
    const fragment = document.createDocumentFragment();
    for (let i = first; i < last; i++) fragment.append(this.drawRow(this.rows[i], i));
    this.space.replaceChildren(fragment);
  }

  drawRow(row, i) {
    const div = document.createElement('div');
    div.className = 'row';
    div.style.top = i * ROW + 'px';
    div.style.paddingLeft = 0.3 + row.depth * INDENT_REM + 'rem';
    if (!row.block) {
      div.classList.add('row-label');
      div.dataset.label = row.label;
      div.dataset.parentId = row.parent.id;
      text(div, row.label + ':');
      this.dropTarget(div, row);
      return div;
    }
    const block = row.block;
    div.dataset.blockId = block.id;
    div.dataset.blockType = block.blockType;
    const navigation = navigationOf(row);
    div.dataset.navigation = navigation;
    div.setAttribute('role', 'treeitem');
    const toggle = document.createElement('span');
    toggle.className = 'toggle';
    if (childLists(block).some((l) => l.list.length)) {
      const open = !this.collapsed.has(block);
      text(toggle, open ? '▾' : '▸');
      div.setAttribute('aria-expanded', String(open));
      toggle.addEventListener('click', (e) => {
        e.stopPropagation();
        this.setOpen(block, !open);
      });
    }
    const note = document.createElement('span');
    note.className = 'block-note';
    div.append(toggle, ...nameAndType(block), paramsLine(block), note);
    const marks = this.marks.get(navigation);
    if (marks) {
      for (const cls of MARKS) if (cls in marks) div.classList.add(cls);
      text(note, MARKS.map((cls) => marks[cls]).filter(Boolean).join(' · '));
    }
    if (block.disabled) div.classList.add('disabled');
    if (navigation === this.current) div.classList.add('current');
    if (this.options.decorate) this.options.decorate(div, block);
    if (block === this.selected) {
      div.classList.add('selected');
      div.setAttribute('aria-selected', 'true');
    }
    const { select, activate, drop } = this.options;
    if (select) div.addEventListener('click', () => select(block));
    if (activate) div.addEventListener('dblclick', () => activate(block));
    if (drop && block !== this.root) {
      div.draggable = true;
      div.addEventListener('dragstart', (e) => {
        this.dragged = block;
        e.dataTransfer.effectAllowed = 'move';
        e.dataTransfer.setData('text/plain', String(block.name));
      });
      div.addEventListener('dragend', () => { this.dragged = null; });
    }
    this.dropTarget(div, row);
    return div;
  }

  dropTarget(div, row) {
    if (!this.options.drop) return;
    const zone = (e) => {
      if (!row.block || row.block === this.root) return 'into';
      const at = (e.clientY - div.getBoundingClientRect().top) / ROW;
      return at < 0.3 ? 'before' : at > 0.7 ? 'after' : 'into';
    };
    div.addEventListener('dragover', (e) => {
      if (!this.dragged) return;
      e.preventDefault();
      div.dataset.drop = zone(e);
    });
    div.addEventListener('dragleave', () => { delete div.dataset.drop; });
    div.addEventListener('drop', (e) => {
      e.preventDefault();
      delete div.dataset.drop;
      const block = this.dragged;
      this.dragged = null;
      if (block) this.options.drop(block, row, zone(e));
    });
  }

  setOpen(block, open) {
    if (open) this.collapsed.delete(block); else this.collapsed.add(block);
    this.refresh();
  }

  // Opens the blocks above the last of path (the top block down to a block); true when one was
  // closed.
  openPath(path) {
    let opened = false;
    for (const block of path.slice(0, -1)) {
      if (this.collapsed.has(block)) { this.collapsed.delete(block); opened = true; }
    }
    return opened;
  }

  // Opens the blocks above the last of path and scrolls to it.
  revealPath(path) {
    if (this.openPath(path)) this.refresh();
    const block = path[path.length - 1];
    if (!this.indexOf.has(block)) return;
    const top = this.indexOf.get(block) * ROW;
    if (top < this.box.scrollTop || top + ROW > this.box.scrollTop + this.box.clientHeight) {
      this.box.scrollTop = top - this.box.clientHeight / 3;
    }
  }

  // The blocks from the top block down to the block at navigation; null when there is none.
  pathTo(navigation) {
    const ids = String(navigation).split('.');
    if (!this.root || String(this.root.id) !== ids[0]) return null;
    const path = [this.root];
    for (const id of ids.slice(1)) {
      const at = path[path.length - 1];
      let next = null;
      for (const { list } of childLists(at)) {
        next = list.find((child) => child && String(child.id) === id) || null;
        if (next) break;
      }
      if (!next) return null;
      path.push(next);
    }
    return path;
  }

  // Marks the block at navigation with mark (ran, paused, failed, problem) and a note beside its
  // name.
  mark(navigation, mark, note) {
    const key = String(navigation);
    const marks = this.marks.get(key) || {};
    marks[mark] = note == null ? '' : note;
    this.marks.set(key, marks);
    this.schedule();
  }

  // Takes mark off every block.
  unmark(mark) {
    for (const marks of this.marks.values()) delete marks[mark];
    this.schedule();
  }

  // Highlights the block at navigation as the current one, scrolled into view, and no other;
  // navigation null highlights none.
  setCurrent(navigation) {
    this.current = navigation == null ? null : String(navigation);
    const path = this.current && this.pathTo(this.current);
    if (path) this.revealPath(path);
    this.schedule();  // a task can report many blocks a frame
  }

  // Selects block, opened to and scrolled to.
  select(block) {
    this.selected = block;
    if (this.options.pathOf) this.revealPath(this.options.pathOf(block));
    this.draw();
  }

  // The block row count rows away from the selected one (rows of labels skipped).
  step(count) {
    let i = this.indexOf.get(this.selected) ?? 0;
    for (;;) {
      i += Math.sign(count);
      if (i < 0 || i >= this.rows.length) return null;
      if (this.rows[i].block) return this.rows[i].block;
    }
  }
}
