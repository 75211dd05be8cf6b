// The editor's structural edits: where a new, pasted, duplicated or moved block goes in the
// document, and the clipboard of copied blocks. Each gives the block to select after it, or a
// problem (a sentence for the user) when it cannot be done; editor.js turns keys, buttons and
// drops into them.

import { childLists, walk } from './blocks.js';
import { newBlock } from './editor-document.js';

// Copied and cut blocks, shared by the page's tabs.
export const CLIPBOARD_KEY = 'dorvane.clipboard';

// The label a block put into block goes under: its first, or its type's first; null when it
// takes no children. types: the catalogue's block types by name.
export function firstLabel(types, block) {
  const lists = childLists(block);
  if (lists.length) return lists[0].label;
  const type = types.get(block.blockType);
  return type && type.childLabels.length ? type.childLabels[0] : null;
}

// Where a block put after block goes: [parent, label, index] (the top block's first child for
// the top block).
function placeAfter(doc, types, block) {
  if (block === doc.root) return [doc.root, firstLabel(types, doc.root), 0];
  const { parent, label, index } = doc.where(block);
  return [parent, label, index + 1];
}

// A copy of block with names no block has (the ids come when it is inserted).
function copyOf(doc, block) {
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

// A new block of type after the selected one, as its child or around it (where: after, child,
// around).
export function insertNew(doc, types, selected, type, where) {
  const block = newBlock(type, doc.names());
  if (where === 'around') {
    const label = type.childLabels[0];
    if (selected === doc.root || !label) {
      return { problem: 'A block can go around another only when it has children and the ' +
                        'other is not the top block.' };
    }
    doc.wrap(selected, block, label);
  } else {
    const place = where === 'child' ? [selected, firstLabel(types, selected), Infinity]
      : placeAfter(doc, types, selected);
    if (place[1] == null) return { problem: selected.blockType + ' has no children.' };
    doc.insert(place[0], place[1], place[2], block);
  }
  return { block };
}

// A copy of block (a block of this document or one pasted) after the selected one.
export function insertCopy(doc, types, selected, block) {
  const place = placeAfter(doc, types, selected);
  const copy = copyOf(doc, block);
  doc.insert(place[0], place[1], place[2], copy);
  return { block: copy };
}

// The block of the clipboard after the selected one.
export function paste(doc, types, selected) {
  let block;
  try { block = JSON.parse(localStorage.getItem(CLIPBOARD_KEY)); } catch (error) { block = null; }
  if (!block || typeof block.blockType !== 'string') return { problem: 'Nothing to paste.' };
  return insertCopy(doc, types, selected, block);
}

// Puts block into the clipboard (the page's, and the system's when the browser lets it).
export function copyToClipboard(block) {
  const json = JSON.stringify(block);
  localStorage.setItem(CLIPBOARD_KEY, json);
  if (navigator.clipboard) navigator.clipboard.writeText(json).catch(() => {});
}

export function clipboardHolds() {
  return Boolean(localStorage.getItem(CLIPBOARD_KEY));
}

// Removes block; the block to select is the next one, else the one before, else its parent.
export function remove(doc, block) {
  const { parent, list, index } = doc.where(block);
  doc.remove(block);
  return { block: list[index] || list[index - 1] || parent };
}

// Moves block up, down, into the block before it (how: into) or out of its parent.
export function move(doc, types, block, how) {
  const { parent, label, list, index } = doc.where(block);
  if (how === 'up' && index > 0) doc.move(block, parent, label, index - 1);
  if (how === 'down' && index < list.length - 1) doc.move(block, parent, label, index + 2);
  if (how === 'into' && index > 0) {
    const before = list[index - 1];
    const into = firstLabel(types, before);
    if (into == null) return { problem: before.name + ' has no children.' };
    doc.move(block, before, into, Infinity);
  }
  if (how === 'out' && parent !== doc.root) {
    const outer = doc.where(parent);
    doc.move(block, outer.parent, outer.label, outer.index + 1);
  }
  return { block };
}

// Moves block where it was dropped: onto row (a block's or a label's, tree.js), before it,
// after it or into it (zone).
export function drop(doc, types, block, row, zone) {
  if (!row.block) {
    doc.move(block, row.parent, row.label, 0);
    return { block };
  }
  const target = row.block;
  if (zone === 'into' && firstLabel(types, target) != null) {
    doc.move(block, target, firstLabel(types, target), 0);
  } else if (target !== doc.root) {
    const { parent, label, index } = doc.where(target);
    doc.move(block, parent, label, zone === 'before' ? index : index + 1);
  }
  return { block };
}
