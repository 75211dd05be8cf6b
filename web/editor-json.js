// The layout of a JSON text, and its value written back in it: a document saved after an edit is
// the text it was read from with only the edited values written anew, so that the diff of a
// saved file shows what was edited and nothing else (not its indentation, not `1.0` turned
// into `1`).
//
// layoutOf reads the text again beside the value JSON.parse made of it, and keeps, for every
// object and array of the value, the text around and between its members; format writes each
// object and array from those pieces, putting the members it has now where the members it had
// were. A member or element that is new is written on one line, between the separators its
// neighbours have.

const isSpace = (code) => code === 32 || code === 10 || code === 13 || code === 9;
const NUMBER = /-?(?:0|[1-9]\d*)(?:\.\d+)?(?:[eE][+-]?\d+)?/y;

// The layout of text, whose value (JSON.parse(text), not yet changed) is value: a WeakMap from
// each object and array of value to {text, start, end, members: [{key, value, keyStart,
// valueStart, valueEnd}]}; the top value's also has lead and trail, the text around it.
export function layoutOf(text, value) {
  const layout = new WeakMap();
  let at = 0;
  const space = () => {
    while (isSpace(text.charCodeAt(at))) at++;
  };
  const skipString = () => {
    for (let i = at + 1; ;) {
      const quote = text.indexOf('"', i);
      if (quote < 0) throw new SyntaxError('unterminated string');
      let slashes = 0;
      while (text.charCodeAt(quote - 1 - slashes) === 92) slashes++;
      i = quote + 1;
      if (slashes % 2 === 0) { at = i; return; }
    }
  };
  const key = () => {
    const start = at;
    skipString();
    const raw = text.slice(start, at);
    return raw.includes('\\') ? JSON.parse(raw) : raw.slice(1, -1);
  };
  // Skips the value at at; live is what it is in value.
  const walk = (live) => {
    space();
    const c = text[at];
    if (c === '"') return skipString();
    if (c !== '{' && c !== '[') {
      NUMBER.lastIndex = at;
      if (NUMBER.test(text)) at = NUMBER.lastIndex;
      else at += text.startsWith('false', at) ? 5 : 4;  // true, null
      return;
    }
    const object = c === '{';
    const close = object ? '}' : ']';
    const start = at++;
    const members = [];
    space();
    if (text[at] === close) {
      at++;
    } else {
      for (let index = 0; ; index++) {
        space();
        const member = { key: null, keyStart: at };
        if (object) {
          member.key = key();
          space();
          at++;  // the colon
          space();
        }
        const child = object ? live[member.key] : live[index];
        member.value = child;
        member.valueStart = at;
        walk(child);
        member.valueEnd = at;
        members.push(member);
        space();
        if (text[at++] === close) break;  // else the comma
      }
    }
    layout.set(live, { text, start, end: at, members });
  };
  space();
  const lead = text.slice(0, at);
  walk(value);
  const top = layout.get(value);
  if (top) Object.assign(top, { lead, trail: text.slice(at) });
  return layout;
}

// A value that has no layout, on one line.
function compact(value) {
  if (value === null || typeof value !== 'object') return JSON.stringify(value) ?? 'null';
  if (Array.isArray(value)) return '[' + value.map(compact).join(', ') + ']';
  return '{' + Object.keys(value).filter((k) => value[k] !== undefined)
    .map((k) => JSON.stringify(k) + ': ' + compact(value[k])).join(', ') + '}';
}

// value as JSON text, in the layout layoutOf found for it and for its parts.
export function format(value, layout) {
  // v as text; original: the member it was when read (of the layout with text), if any.
  const write = (v, original, text) => {
    if (v === null || typeof v !== 'object') {
      // A value as it was read keeps its own spelling (1.0, \u00e9).
      return original && original.value === v
        ? text.slice(original.valueStart, original.valueEnd) : compact(v);
    }
    const shape = layout.get(v);
    return shape ? rebuild(v, shape) : compact(v);
  };
  const rebuild = (v, shape) => {
    const { text, start, end, members } = shape;
    const object = !Array.isArray(v);
    const now = object ? Object.keys(v).filter((k) => v[k] !== undefined) : v;
    if (!members.length) {
      if (!now.length) return text.slice(start, end);
      const inner = text.slice(start + 1, end - 1);
      if (!inner.includes('\n')) return compact(v);
      // An empty list laid out over lines (a new task's): one member a line, indented.
      const indent = inner.slice(inner.lastIndexOf('\n') + 1);
      const lines = now.map((item) => indent + '  ' + (object
        ? JSON.stringify(item) + ': ' + compact(v[item]) : compact(item)));
      return text[start] + '\n' + lines.join(',\n') + '\n' + indent + text[end - 1];
    }
    // Each member now, with the one it was when read, if any.
    const where = new Map();
    members.forEach((m, i) => {
      const id = object ? m.key : m.value;
      if (!where.has(id)) where.set(id, i);
    });
    const used = new Set();
    const pairs = now.map((item, index) => {
      let found = -1;
      if (object || (item !== null && typeof item === 'object')) {
        found = where.has(item) ? where.get(item) : -1;
      } else if (index < members.length && members[index].value === item) {
        found = index;
      }
      if (found >= 0 && used.has(found)) found = -1;
      if (found >= 0) used.add(found);
      return { value: object ? v[item] : item, key: object ? item : null, original: found };
    });
    const between = (i) => text.slice(members[i].valueEnd, members[i + 1].keyStart);
    const usual = members.length > 1 ? between(0) : ', ';
    let out = text.slice(start, members[0].keyStart);
    pairs.forEach((pair, i) => {
      if (i > 0) {
        const before = pairs[i - 1].original;
        out += before >= 0 && pair.original === before + 1 ? between(before) : usual;
      }
      const m = pair.original >= 0 ? members[pair.original] : null;
      if (object) out += m ? text.slice(m.keyStart, m.valueStart) : JSON.stringify(pair.key) + ': ';
      out += write(pair.value, m, text);
    });
    return out + text.slice(members[members.length - 1].valueEnd, end);
  };
  const top = layout.get(value);
  const text = write(value, null);
  return top ? top.lead + text + top.trail : text;
}
