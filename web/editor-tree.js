// The editor's tree of blocks: each block a row with its name, type and a line of its
// parameters, children under their labels, disabled blocks dimmed.
//
// A document can hold tens of thousands of blocks: the rows are laid out as a list of fixed
// height and only those in view (and a few around them) exist in the page, drawn again as it
// scrolls, so opening, scrolling and editing cost what the screen shows, not what the document
// holds.

import { text } from './dom.js';
import { childLists } from './editor-document.js';
import { nameAndType, paramText } from './tree.js';

const ROW = 30;     // px a row takes (app.css gives .erow the same height)
const AROUND = 15;  // rows drawn beyond each edge of the view

// The block's parameters on one line, as the live view's tree shows them.
export function paramSummary(block) {
  const params = block.inputParams;
  if (!params || typeof params !== 'object') return '';
  const parts = [];
  for (const name of Object.keys(params)) parts.push(name + ' = ' + paramText(params[name]).text);
  const line = parts.join(', ');
  return line.length > 160 ? line.slice(0, 159) + '…' : line;
}

export class EditorTree {
  // box: the scrolling element; handlers: select(block), activate(block), drop(block, row,
  // zone), key(keyEvent) (true when it used the key), labels(block) (the labels its children may
  // have: those of its type and those it has).
  constructor(box, handlers) {
    this.box = box;
    this.handlers = handlers;
    this.doc = null;
    this.rows = [];
    this.collapsed = new WeakSet();
    this.selected = null;
    this.problems = new Map();  // block → [problem]
    this.matches = new Set();
    this.dragged = null;
    this.space = document.createElement('div');
    this.space.className = 'espace';
    box.append(this.space);
    box.addEventListener('scroll', () => this.schedule());
    box.addEventListener('keydown', (e) => {
      if (e.target === box && this.handlers.key(e)) e.preventDefault();
    });
    new ResizeObserver(() => this.schedule()).observe(box);
  }

  show(doc) {
    this.doc = doc;
    this.selected = doc.root;
    this.box.scrollTop = 0;
    this.refresh();
  }

  // Lays the rows out again (after an edit), then draws those in view.
  refresh() {
    const rows = [];
    const visit = (block, depth) => {
      rows.push({ block, depth });
      const labels = this.handlers.labels(block);
      if (!labels.length || this.collapsed.has(block)) return;
      const labelled = labels.length > 1 || labels[0] !== 'default';
      const children = block.children && typeof block.children === 'object' ? block.children : {};
      for (const label of labels) {
        const list = Array.isArray(children[label]) ? children[label] : [];
        if (labelled) rows.push({ parent: block, label, depth: depth + 1 });
        for (const child of list) {
          if (child && typeof child === 'object') visit(child, depth + (labelled ? 2 : 1));
        }
      }
    };
    if (this.doc) visit(this.doc.root, 0);
    this.rows = rows;
    this.indexOf = new Map();
    rows.forEach((row, i) => { if (row.block) this.indexOf.set(row.block, i); });
    if (this.selected && !this.indexOf.has(this.selected)) this.reveal(this.selected, false);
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
      (this.box.clientHeight || 600)) / ROW) + AROUND);
    const fragment = document.createDocumentFragment();
    for (let i = first; i < last; i++) fragment.append(this.drawRow(this.rows[i], i));
    this.space.replaceChildren(fragment);
  }

  drawRow(row, i) {
    const div = document.createElement('div');
    div.className = 'erow';
    div.style.top = i * ROW + 'px';
    div.style.paddingLeft = 0.3 + row.depth * 1.1 + 'rem';
    if (!row.block) {
      div.classList.add('elabel');
      div.dataset.label = row.label;
      div.dataset.parentId = row.parent.id;
      text(div, row.label + ':');
      this.dropTarget(div, row);
      return div;
    }
    const block = row.block;
    div.dataset.blockId = block.id;
    div.dataset.blockType = block.blockType;
    div.setAttribute('role', 'treeitem');
    div.draggable = block !== this.doc.root;
    const toggle = document.createElement('span');
    toggle.className = 'etoggle';
    if (childLists(block).some((l) => l.list.length)) {
      const open = !this.collapsed.has(block);
      text(toggle, open ? '▾' : '▸');
      div.setAttribute('aria-expanded', String(open));
      toggle.addEventListener('click', (e) => {
        e.stopPropagation();
        this.setOpen(block, !open);
      });
    }
    const summary = document.createElement('span');
    summary.className = 'esummary';
    text(summary, paramSummary(block));
    div.append(toggle, ...nameAndType(block), summary);
    const problems = this.problems.get(block);
    if (problems) {
      div.classList.add(problems.some((p) => p.severity === 'error') ? 'problem' : 'warning');
      div.title = problems.map((p) => p.message).join('\n');
    }
    if (block.disabled) div.classList.add('disabled');
    if (this.matches.has(block)) div.classList.add('match');
    if (block === this.selected) {
      div.classList.add('selected');
      div.setAttribute('aria-selected', 'true');
    }
    div.addEventListener('click', () => this.handlers.select(block));
    div.addEventListener('dblclick', () => this.handlers.activate(block));
    div.addEventListener('dragstart', (e) => {
      this.dragged = block;
      e.dataTransfer.effectAllowed = 'move';
      e.dataTransfer.setData('text/plain', String(block.name));
    });
    div.addEventListener('dragend', () => { this.dragged = null; });
    this.dropTarget(div, row);
    return div;
  }

  dropTarget(div, row) {
    const zone = (e) => {
      if (!row.block) return 'into';
      const at = (e.clientY - div.getBoundingClientRect().top) / ROW;
      if (row.block === this.doc.root) return 'into';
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
      if (block) this.handlers.drop(block, row, zone(e));
    });
  }

  setOpen(block, open) {
    if (open) this.collapsed.delete(block); else this.collapsed.add(block);
    this.refresh();
  }

  // Opens the ancestors of block and, if scroll, scrolls to it.
  reveal(block, scroll = true) {
    let opened = false;
    const parents = this.doc.parents;
    for (let at = parents.get(block); at && at.parent; at = parents.get(at.parent)) {
      if (this.collapsed.has(at.parent)) { this.collapsed.delete(at.parent); opened = true; }
    }
    if (opened) this.refresh();
    if (!scroll || !this.indexOf.has(block)) return;
    const top = this.indexOf.get(block) * ROW;
    if (top < this.box.scrollTop || top + ROW > this.box.scrollTop + this.box.clientHeight) {
      this.box.scrollTop = top - this.box.clientHeight / 3;
    }
  }

  select(block) {
    this.selected = block;
    this.reveal(block);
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
