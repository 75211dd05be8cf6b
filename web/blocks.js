// What the page reads of a block of a task document: its children and its parameters, for every
// view that draws or searches one (the live view, the run form, the editor).

export const isObject = (value) =>
  value != null && typeof value === 'object' && !Array.isArray(value);

// The labelled children of block: [{label, list}] for each label holding a list.
export function childLists(block) {
  const out = [];
  if (isObject(block.children)) {
    for (const label of Object.keys(block.children)) {
      const list = block.children[label];
      if (Array.isArray(list)) out.push({ label, list });
    }
  }
  return out;
}

// Calls visit(block, parent, label, navigation) for every block under (and with) root.
export function walk(root, visit, parent = null, label = null, at = '') {
  if (!isObject(root)) return;
  const navigation = at ? at + '.' + root.id : String(root.id);
  visit(root, parent, label, navigation);
  for (const { label: l, list } of childLists(root)) {
    for (const child of list) walk(child, visit, root, l, navigation);
  }
}

// A parameter's value as the page shows it: an Expression's text as it is (expression true), a
// Simple value as JSON.
export function paramText(param) {
  if (isObject(param) && param.type === 'Expression') {
    return { expression: true, text: String(param.value) };
  }
  const simple = isObject(param) && 'value' in param ? param.value : param;
  return { expression: false, text: JSON.stringify(simple) };
}

// [{name, expression, text}] of block's parameters, in their order.
export function params(block) {
  const all = block.inputParams;
  if (!isObject(all)) return [];
  return Object.keys(all).map((name) => Object.assign({ name }, paramText(all[name])));
}

// The block's parameters on one line, "name = value, ...".
export function paramSummary(block) {
  return params(block).map((p) => p.name + ' = ' + p.text).join(', ');
}
