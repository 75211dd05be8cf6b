// The form of the selected block, made from its type's entry in the catalogue: its name, type,
// whether it is disabled, and each parameter as a Simple value (an input that fits the
// parameter's shape) or an Expression (Python text, with completion of the names an expression
// can use); and the task's variables. Every change is an edit of the document, so undo covers it.

import { byId, text } from './dom.js';
import { STATION_LIST, isStationParam } from './editor-stations.js';

const isObject = (value) => value != null && typeof value === 'object' && !Array.isArray(value);

// The names an expression sees besides the task variables and blocks.
const GLOBALS = ['taskInputs', 'math', 'json', 'time', 'True', 'False', 'None'];

// How a Simple value is shown in its input, and read back from it.
function simpleText(value, shape) {
  if (value === undefined) return '';
  if (shape === 'string' || shape === 'json-text') {
    return typeof value === 'string' ? value : JSON.stringify(value);
  }
  if (shape === 'list' || shape === 'object') return JSON.stringify(value);
  if (typeof value === 'string') {
    // A text that would read back as something else is shown quoted.
    try { JSON.parse(value); } catch (error) { return value; }
    return JSON.stringify(value);
  }
  return JSON.stringify(value);
}

function readSimple(textValue, shape) {
  if (shape === 'string' || shape === 'json-text') return textValue;
  const trimmed = textValue.trim();
  const numeric = shape === 'number' || shape === 'integer';
  if (numeric && trimmed !== '' && Number.isFinite(Number(trimmed))) {
    return Number(trimmed);
  }
  try { return JSON.parse(trimmed); } catch (error) { return textValue; }
}

export class BlockForm {
  // doc() gives the document, types the catalogue by name, names() what completion offers.
  constructor({ doc, types, completions }) {
    this.doc = doc;
    this.types = types;
    this.completions = completions;
    this.box = byId('block-form');
    this.block = null;
  }

  show(block, problems = []) {
    this.block = block;
    const box = this.box;
    box.replaceChildren();
    if (!block) return;
    box.dataset.blockId = block.id;
    const doc = this.doc();
    const type = this.types.get(block.blockType);
    const name = this.field('Name', input('text', block.name == null ? '' : block.name));
    name.control.dataset.field = 'name';
    name.control.addEventListener('input', () => doc.rename(block, name.control.value, 'form'));
    const typeSelect = document.createElement('select');
    typeSelect.dataset.field = 'type';
    for (const t of this.types.values()) typeSelect.append(new Option(t.name, t.name));
    if (!type) typeSelect.append(new Option(block.blockType, block.blockType));
    typeSelect.value = block.blockType;
    typeSelect.addEventListener('change',
                                () => doc.setType(block, this.types.get(typeSelect.value)));
    this.field('Type', typeSelect);
    const disabled = input('checkbox');
    disabled.checked = Boolean(block.disabled);
    disabled.dataset.field = 'disabled';
    disabled.addEventListener('change', () => doc.setDisabled(block, disabled.checked));
    this.field('Disabled', disabled);
    if (type) {
      const about = document.createElement('p');
      about.className = 'note';
      text(about, type.description);
      box.append(about);
    }
    const general = document.createElement('p');
    general.className = 'fproblem fgeneral';
    box.append(general);
    const params = isObject(block.inputParams) ? block.inputParams : {};
    const known = type ? type.params : [];
    const shown = new Set();
    for (const spec of known) {
      shown.add(spec.name);
      this.param(block, spec, params[spec.name]);
    }
    for (const other of Object.keys(params)) {
      if (shown.has(other)) continue;
      this.param(block, { name: other, shape: 'any', description: 'not a parameter of ' +
        block.blockType, required: false }, params[other]);
    }
    this.showProblems(problems);
  }

  // Shows each of problems (those of the block shown) on its parameter, or above them.
  showProblems(problems) {
    const say = (element, mine) => {
      element.classList.toggle('problem', mine.some((p) => p.severity === 'error'));
      element.classList.toggle('warning', mine.some((p) => p.severity !== 'error'));
      text(element.querySelector('.fproblem') || element, mine.map((p) => p.message).join('\n'));
    };
    const general = this.box.querySelector('.fgeneral');
    if (!general) return;
    const params = [...this.box.querySelectorAll('.fparam')];
    const names = new Set(params.map((box) => box.dataset.param));
    say(general, problems.filter((p) => !p.param || !names.has(p.param)));
    for (const box of params) say(box, problems.filter((p) => p.param === box.dataset.param));
  }

  field(label, control) {
    const row = document.createElement('label');
    row.className = 'frow';
    const span = document.createElement('span');
    text(span, label);
    row.append(span, control);
    this.box.append(row);
    return { row, control };
  }

  param(block, spec, param) {
    const doc = this.doc();
    const box = document.createElement('div');
    box.className = 'fparam';
    box.dataset.param = spec.name;
    const head = document.createElement('div');
    head.className = 'fhead';
    const label = document.createElement('label');
    text(label, spec.name + (spec.required ? ' *' : ''));
    label.title = spec.description || '';
    const mode = document.createElement('select');
    mode.dataset.mode = '';
    mode.setAttribute('aria-label', spec.name + ': simple value or expression');
    mode.append(new Option('Simple', 'Simple'), new Option('Expression', 'Expression'));
    const expression = isObject(param) && param.type === 'Expression';
    mode.value = expression ? 'Expression' : 'Simple';
    head.append(label, mode);
    if (!spec.required && param !== undefined) {
      const unset = document.createElement('button');
      unset.type = 'button';
      unset.className = 'funset';
      text(unset, 'unset');
      unset.addEventListener('click', () => doc.setParam(block, spec.name, undefined));
      head.append(unset);
    }
    box.append(head);
    const value = isObject(param) && 'value' in param ? param.value : undefined;
    const boolean = !expression &&
      (typeof spec.default === 'boolean' || typeof value === 'boolean');
    let control;
    if (expression) {
      control = document.createElement('textarea');
      control.rows = 2;
      control.className = 'fexpr';
      control.spellcheck = false;
      control.value = typeof value === 'string' ? value : JSON.stringify(value ?? '');
    } else if (boolean) {
      control = document.createElement('select');
      control.append(new Option('true', 'true'), new Option('false', 'false'));
      control.value = String(value ?? spec.default ?? false);
    } else if (['list', 'object', 'json-text'].includes(spec.shape)) {
      control = document.createElement('textarea');
      control.rows = 2;
      control.className = 'fexpr';
      control.spellcheck = false;
      control.value = simpleText(value, spec.shape);
    } else {
      control = input('text', simpleText(value, spec.shape));
      if (spec.shape === 'number' || spec.shape === 'integer') control.inputMode = 'decimal';
      if (isStationParam(spec)) control.setAttribute('list', STATION_LIST);
    }
    control.dataset.value = '';
    control.id = 'param-' + spec.name;
    label.htmlFor = control.id;
    if (spec.default != null && !expression) control.placeholder = JSON.stringify(spec.default);
    const read = () => {
      if (mode.value === 'Expression') return { type: 'Expression', value: control.value };
      if (boolean) return { type: 'Simple', value: control.value === 'true' };
      if (control.value === '' && spec.shape !== 'string') {
        return spec.required ? { type: 'Simple', value: '' } : undefined;
      }
      return { type: 'Simple', value: readSimple(control.value, spec.shape) };
    };
    const current = () => (isObject(block.inputParams) ? block.inputParams[spec.name] : undefined);
    // A value that keeps its members the editor does not know.
    const keep = (next) =>
      (next && isObject(current()) ? Object.assign({}, current(), next) : next);
    control.addEventListener(boolean ? 'change' : 'input', () => {
      doc.setParam(block, spec.name, keep(read()), 'form');
      if (expression) this.complete(control, list);
    });
    mode.addEventListener('change', () => {
      const now = current();
      const value = isObject(now) && 'value' in now ? now.value : undefined;
      let next;
      if (mode.value === 'Expression') {
        const textValue = typeof value === 'string' ? value : JSON.stringify(value);
        next = { type: 'Expression', value: value === undefined ? '' : textValue };
      } else {
        const simple = typeof value === 'string' ? readSimple(value, spec.shape) : value ?? '';
        next = { type: 'Simple', value: simple };
      }
      doc.setParam(block, spec.name, keep(next));
    });
    box.append(control);
    const list = document.createElement('ul');
    list.className = 'ecomplete';
    list.hidden = true;
    if (expression) {
      control.addEventListener('keydown', (e) => {
        if (list.hidden) return;
        if (e.key === 'Tab' || (e.key === 'Enter' && list.firstChild)) {
          e.preventDefault();
          list.firstChild.firstChild.click();
        } else if (e.key === 'Escape') {
          list.hidden = true;
        }
      });
      control.addEventListener('blur', () => setTimeout(() => { list.hidden = true; }, 200));
      box.append(list);
    }
    const note = document.createElement('p');
    note.className = 'fproblem';
    box.append(note);
    const about = document.createElement('p');
    about.className = 'note fabout';
    text(about, spec.description || '');
    box.append(about);
    this.box.append(box);
  }

  // Offers the names that begin with the word before the caret.
  complete(control, list) {
    const before = control.value.slice(0, control.selectionStart);
    const word = (before.match(/[A-Za-z_][\w.]*$/) || [''])[0];
    list.replaceChildren();
    if (word) {
      const offers = [...GLOBALS, ...this.completions()]
        .filter((c) => c.startsWith(word) && c !== word);
      for (const offer of offers.slice(0, 8)) {
        const li = document.createElement('li');
        const button = document.createElement('button');
        button.type = 'button';
        text(button, offer);
        button.addEventListener('mousedown', (e) => e.preventDefault());
        button.addEventListener('click', () => {
          const at = control.selectionStart;
          const head = control.value.slice(0, at - word.length);
          control.value = head + offer + control.value.slice(at);
          control.selectionStart = control.selectionEnd = at - word.length + offer.length;
          list.hidden = true;
          control.focus();
          control.dispatchEvent(new Event('input'));
        });
        li.append(button);
        list.append(li);
      }
    }
    list.hidden = !list.childElementCount;
  }

  // Focuses the name of the block shown, for renaming it.
  focusName() {
    const name = this.box.querySelector('[data-field="name"]');
    if (name) { name.focus(); name.select(); }
  }
}

function input(type, value) {
  const element = document.createElement('input');
  element.type = type;
  if (value !== undefined) element.value = value;
  element.spellcheck = false;
  return element;
}

// The task's variables, each a name, edited as a list.
export function drawVariables(doc) {
  const list = byId('variables');
  const vars = Array.isArray(doc.value.taskVariables) ? doc.value.taskVariables : [];
  list.replaceChildren();
  vars.forEach((variable, i) => {
    const li = document.createElement('li');
    const name = input('text', isObject(variable) ? variable.name ?? '' : '');
    name.setAttribute('aria-label', 'variable ' + (i + 1));
    name.dataset.variable = i;
    name.addEventListener('input', () => {
      const next = doc.value.taskVariables.slice();
      next[i] = Object.assign({}, next[i], { name: name.value });
      doc.setTaskVariables(next, i);
    });
    const remove = document.createElement('button');
    remove.type = 'button';
    text(remove, 'remove');
    remove.addEventListener('click', () => doc.setTaskVariables(vars.filter((_, j) => j !== i)));
    li.append(name, remove);
    list.append(li);
  });
}
