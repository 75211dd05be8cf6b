// The task document the editor edits, and every edit of it as an operation that can be undone.
//
// The document is the JSON value as it was read: members the editor does not know, on the task
// and on each block, stay where they were, and an edit touches only the members it is about, so
// that a saved file differs from the one opened only in what was edited. Blocks keep their
// identity across edits (undo puts the same objects back), so the page can hold on to them.
//
// Ids: a block's navigation ("1.3.5") is the ids from the top block down, so siblings need ids of
// their own. The editor gives every block it adds a new id, one more than the largest in the
// document, which keeps them unique across the whole document; the user never types one.

import { isObject, walk } from './blocks.js';
import { format, layoutOf } from './editor-json.js';

export const EMPTY_TASK = `{
  "rootBlock": {
    "id": 1, "name": "root", "blockType": "RootBp",
    "children": {"default": [
    ]}
  }
}
`;

// Consecutive edits of the same value within this many ms are one step of undo.
const MERGE_MS = 1500;
// and at most this many (each joined edit is one more call when the step is undone or redone).
const MERGE_MAX = 500;

export class TaskDocument {
  // text: a task document (JSON text of an object with a rootBlock); throws when it is none.
  constructor(text) {
    const value = JSON.parse(text);
    if (!isObject(value) || !isObject(value.rootBlock)) throw new Error('no rootBlock in it');
    this.value = value;
    this.text = text;       // as read: saved as it is while nothing is edited
    this.layout = null;     // where its parts were in text, read at the first edit
    this.done = [];
    this.undone = [];
    this.savedStep = 0;     // the number of steps done when it was last saved or opened
    this.steps = 0;
    this.listeners = [];
    this.index();
  }

  get root() {
    return this.value.rootBlock;
  }

  // Where each block sits, its navigation, and the next free id.
  index() {
    this.parents = new Map();
    this.navigations = new Map();
    this.byNavigation = new Map();
    let largest = 0;
    walk(this.root, (block, parent, label, navigation) => {
      this.parents.set(block, { parent, label });
      this.navigations.set(block, navigation);
      this.byNavigation.set(navigation, block);
      if (Number.isInteger(block.id) && block.id > largest) largest = block.id;
    });
    if (!(this.nextId > largest)) this.nextId = largest + 1;
  }

  get edited() {
    return this.steps !== this.savedStep;
  }

  markSaved() {
    this.savedStep = this.steps;
  }

  // The document as JSON text: the text read while nothing is edited, else that text with what
  // was edited written anew (editor-json.js).
  serialize() {
    return this.steps === 0 ? this.text : format(this.value, this.layout);
  }

  onChange(listener) {
    this.listeners.push(listener);
  }

  changed(how) {
    for (const listener of this.listeners) listener(how);
  }

  // Does op ({apply(), revert(), structural, key}) as one step of undo; a step with the same key
  // as the last one, soon after it, joins it.
  perform(op, source) {
    // Before the first edit the value is still the text's: its layout is read beside it.
    if (!this.layout) this.layout = layoutOf(this.text, this.value);
    op.apply();
    const last = this.done[this.done.length - 1];
    const now = Date.now();
    if (op.key && last && last.key === op.key && now - last.at < MERGE_MS &&
        (last.merged || 0) < MERGE_MAX) {
      // One step that does both, and undoes both, the later first.
      const [apply, revert] = [last.apply, last.revert];
      last.apply = () => { apply(); op.apply(); };
      last.revert = () => { op.revert(); revert(); };
      last.at = now;
      last.merged = (last.merged || 0) + 1;
    } else {
      op.at = now;
      this.done.push(op);
      this.steps++;
    }
    this.undone = [];
    if (op.structural) this.index();
    this.changed({ source, op });
  }

  undo() {
    const op = this.done.pop();
    if (!op) return false;
    op.revert();
    this.undone.push(op);
    this.steps--;
    this.index();
    this.changed({ source: 'undo', op });
    return true;
  }

  redo() {
    const op = this.undone.pop();
    if (!op) return false;
    op.apply();
    this.done.push(op);
    this.steps++;
    this.index();
    this.changed({ source: 'redo', op });
    return true;
  }

  // Sets member name of object to value (undefined: removes it), keeping its place.
  setMember(object, name, value, { key = null, source, structural = false } = {}) {
    const had = Object.prototype.hasOwnProperty.call(object, name);
    const before = object[name];
    const order = Object.keys(object);
    const put = (present, v) => {
      if (!present) {
        delete object[name];
        return;
      }
      if (Object.prototype.hasOwnProperty.call(object, name) || order.indexOf(name) < 0) {
        object[name] = v;
        return;
      }
      // Back in its old place: the members after it are put after it again.
      const rest = order.slice(order.indexOf(name) + 1).filter((k) => k in object);
      const saved = rest.map((k) => object[k]);
      for (const k of rest) delete object[k];
      object[name] = v;
      rest.forEach((k, i) => { object[k] = saved[i]; });
    };
    this.perform({
      key, structural,
      apply: () => put(value !== undefined, value),
      revert: () => put(had, before),
    }, source);
  }

  rename(block, name, source) {
    this.setMember(block, 'name', name, { key: 'name:' + this.navigations.get(block), source });
  }

  setDisabled(block, disabled) {
    this.setMember(block, 'disabled', disabled ? true : undefined);
  }

  // Sets parameter name of block to param ({type, value}; undefined removes it). The block gets
  // an inputParams when it had none, and loses it again when the edit is undone.
  setParam(block, name, param, source) {
    const key = 'param:' + this.navigations.get(block) + ':' + name;
    const hadParams = isObject(block.inputParams);
    if (!hadParams && param === undefined) return;
    const params = hadParams ? block.inputParams : {};
    const had = Object.prototype.hasOwnProperty.call(params, name);
    const before = params[name];
    if (had && isObject(before) && param !== undefined) {
      // The parameter's own object takes the new members, so that it keeps its place and what
      // else it holds.
      const members = Object.keys(param);
      const old = members.map((m) => [Object.prototype.hasOwnProperty.call(before, m), before[m]]);
      this.perform({
        key,
        apply: () => Object.assign(before, param),
        revert: () => members.forEach((m, i) => {
          if (old[i][0]) before[m] = old[i][1]; else delete before[m];
        }),
      }, source);
      return;
    }
    this.perform({
      key,
      apply: () => {
        if (block.inputParams !== params) block.inputParams = params;
        if (param === undefined) delete params[name]; else params[name] = param;
      },
      revert: () => {
        if (had) params[name] = before; else delete params[name];
        if (!hadParams) delete block.inputParams;
      },
    }, source);
  }

  // Inserts block under parent at label's index (the end when index is past it).
  insert(parent, label, index, block) {
    this.renumber(block);
    this.perform(this.placing(block, () => [parent, label, index]), 'insert');
  }

  remove(block) {
    const from = this.where(block);
    if (!from.parent) return;
    this.perform({
      structural: true,
      apply: () => from.list.splice(from.list.indexOf(block), 1),
      revert: () => from.list.splice(from.index, 0, block),
    }, 'remove');
  }

  // Moves block under parent at label's index (counted before the move); refused into itself.
  move(block, parent, label, index) {
    for (let at = parent; at; at = this.parents.get(at) && this.parents.get(at).parent) {
      if (at === block) return false;
    }
    const from = this.where(block);
    if (!from.parent) return false;
    let to = index;
    if (from.parent === parent && from.label === label && index > from.index) to--;
    const placing = this.placing(block, () => [parent, label, to]);
    this.perform({
      structural: true,
      apply: () => { from.list.splice(from.list.indexOf(block), 1); placing.apply(); },
      revert: () => { placing.revert(); from.list.splice(from.index, 0, block); },
    }, 'move');
    return true;
  }

  // Puts wrapper where block is, and block under wrapper's label, as one step.
  wrap(block, wrapper, label) {
    const from = this.where(block);
    if (!from.parent) return;
    this.renumber(wrapper);
    const placing = this.placing(block, () => [wrapper, label, 0]);
    this.perform({
      structural: true,
      apply: () => { from.list.splice(from.index, 1, wrapper); placing.apply(); },
      revert: () => { placing.revert(); from.list.splice(from.index, 1, block); },
    }, 'wrap');
  }

  // Changes block's type to type (a catalogue entry): its children stay, and the parameters the
  // new type has; the new type's required ones are added.
  setType(block, type) {
    const oldType = block.blockType;
    const oldParams = block.inputParams;
    const hadParams = Object.prototype.hasOwnProperty.call(block, 'inputParams');
    const names = new Set(type.params.map((p) => p.name));
    const params = {};
    if (isObject(oldParams)) {
      for (const name of Object.keys(oldParams)) {
        if (names.has(name)) params[name] = oldParams[name];
      }
    }
    for (const [name, param] of Object.entries(requiredParams(type))) {
      if (!(name in params)) params[name] = param;
    }
    const hasChildren = Object.prototype.hasOwnProperty.call(block, 'children');
    this.perform({
      apply: () => {
        block.blockType = type.name;
        if (hadParams || Object.keys(params).length) block.inputParams = params;
        if (!Object.keys(params).length && !hadParams) delete block.inputParams;
        if (!hasChildren && type.childLabels.length) {
          block.children = Object.fromEntries(type.childLabels.map((l) => [l, []]));
        }
      },
      revert: () => {
        block.blockType = oldType;
        if (hadParams) block.inputParams = oldParams; else delete block.inputParams;
        if (!hasChildren) delete block.children;
      },
    }, 'type');
  }

  // Sets the task's variables to list; typingAt: the index of the one whose name is being typed
  // (its keystrokes are one step of undo, and its field is not drawn again).
  setTaskVariables(list, typingAt = null) {
    const typing = typingAt != null;
    this.setMember(this.value, 'taskVariables', list.length || this.value.taskVariables
      ? list : undefined, { key: typing ? 'variable:' + typingAt : null,
                            source: typing ? 'variables' : 'variable-list' });
  }

  where(block) {
    const { parent, label } = this.parents.get(block) || {};
    if (!parent) return {};
    const list = parent.children[label];
    return { parent, label, list, index: list.indexOf(block) };
  }

  // The operation that puts block under the place target() gives, making the label's list (and
  // the children member) when there is none, and taking them away again on revert.
  placing(block, target) {
    let made = null;
    return {
      structural: true,
      apply: () => {
        const [parent, label, index] = target();
        made = [];
        if (!isObject(parent.children)) { parent.children = {}; made.push('children'); }
        if (!Array.isArray(parent.children[label])) {
          parent.children[label] = [];
          made.push(label);
        }
        const list = parent.children[label];
        list.splice(Math.min(index, list.length), 0, block);
      },
      revert: () => {
        const [parent, label] = target();
        const list = parent.children[label];
        list.splice(list.indexOf(block), 1);
        if (made.includes(label)) delete parent.children[label];
        if (made.includes('children')) delete parent.children;
      },
    };
  }

  // Gives block and every block under it a new id of its own.
  renumber(block) {
    walk(block, (b) => { b.id = this.nextId++; });
  }

  // The names blocks have, for new names and for completion.
  names() {
    const names = new Set();
    walk(this.root, (b) => { if (typeof b.name === 'string') names.add(b.name); });
    return names;
  }
}

// {name: param} of the required parameters of type: its example's values, else its defaults.
export function requiredParams(type) {
  const example = (type.example && type.example.inputParams) || {};
  const params = {};
  for (const p of type.params) {
    if (!p.required) continue;
    if (p.name in example) params[p.name] = example[p.name];
    else if (p.default != null) params[p.name] = { type: 'Simple', value: p.default };
  }
  return JSON.parse(JSON.stringify(params));
}

// A new block of type (a catalogue entry), named after it as no other block is.
export function newBlock(type, taken) {
  const stem = type.name.replace(/Bp$|Block$/, '').replace(/^Robot(Single)?/, '');
  const base = (stem.charAt(0).toLowerCase() + stem.slice(1)) || 'block';
  let name = base;
  for (let n = 2; taken.has(name); n++) name = base + n;
  const block = { id: 0, name, blockType: type.name };
  const params = requiredParams(type);
  if (Object.keys(params).length) block.inputParams = params;
  if (type.childLabels.length) {
    block.children = Object.fromEntries(type.childLabels.map((l) => [l, []]));
  }
  return block;
}
