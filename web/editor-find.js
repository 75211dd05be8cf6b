// Find: the blocks whose name, type or parameters hold a text, and going through them in the
// document's order.

import { paramSummary, walk } from './blocks.js';

// The blocks under (and with) root that hold query (case ignored); none for an empty query.
export function findBlocks(root, query) {
  const wanted = query.trim().toLowerCase();
  const found = new Set();
  if (!wanted) return found;
  walk(root, (b) => {
    const hay = (String(b.name) + ' ' + b.blockType + ' ' + paramSummary(b)).toLowerCase();
    if (hay.includes(wanted)) found.add(b);
  });
  return found;
}

// The block of found after block in the document's order, the first after the last.
export function nextFound(root, found, block) {
  const order = [];
  walk(root, (b) => { if (found.has(b)) order.push(b); });
  return order[(order.indexOf(block) + 1) % order.length];
}
