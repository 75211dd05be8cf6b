// The editor's keys: what a key pressed asks for, as the name of one of the editor's actions
// (editor.js does them), or null for a key the editor leaves to the browser.

// Alt and an arrow, in the tree: the selected block moved.
const MOVES = { ArrowUp: 'up', ArrowDown: 'down', ArrowRight: 'into', ArrowLeft: 'out' };
// Ctrl (or Cmd) and a letter, in the tree.
const WITH_CTRL = { c: 'copy', x: 'cut', v: 'paste', d: 'duplicate' };
// A key alone, in the tree: going through it, opening and closing blocks, renaming, deleting.
const ALONE = {
  ArrowDown: 'next', ArrowUp: 'previous', ArrowRight: 'expand', ArrowLeft: 'collapse',
  Home: 'first', End: 'last', Enter: 'rename', F2: 'rename', Delete: 'delete',
};

// The action of a key pressed in the tree.
export function treeKeyAction(e) {
  if (e.altKey) return MOVES[e.key] || null;
  if (e.ctrlKey || e.metaKey) return WITH_CTRL[e.key] || null;
  return ALONE[e.key] || null;
}

// The action of a key pressed anywhere in the editor: undo (Ctrl+Z) and redo (Ctrl+Y,
// Ctrl+Shift+Z).
export function editorKeyAction(e) {
  if (!(e.ctrlKey || e.metaKey)) return null;
  const key = e.key.toLowerCase();
  if (key === 'y' || (key === 'z' && e.shiftKey)) return 'redo';
  return key === 'z' ? 'undo' : null;
}
