// The palette: every block type of the service's catalogue (/api/blockTypes), grouped by kind,
// with its description; typing filters it, and activating an entry adds a block of that type.

import { byId, text } from './dom.js';

// Draws the catalogue's types into the palette; insert(type, where) is called with the type an
// entry stands for and where the palette's choice says ('after', 'child' or 'around').
export function initPalette(types, insert) {
  const list = byId('palette-list');
  const search = byId('palette-search');
  const where = byId('palette-where');
  const groups = new Map();
  for (const type of types) {
    if (!groups.has(type.kind)) groups.set(type.kind, []);
    groups.get(type.kind).push(type);
  }
  const entries = [];
  const fragment = document.createDocumentFragment();
  for (const [kind, members] of groups) {
    const group = document.createElement('li');
    group.className = 'pgroup';
    const heading = document.createElement('h3');
    text(heading, kind);
    const ul = document.createElement('ul');
    for (const type of members) {
      const li = document.createElement('li');
      const button = document.createElement('button');
      button.type = 'button';
      button.dataset.paletteType = type.name;
      button.title = type.description;
      const name = document.createElement('span');
      name.className = 'block-name';
      text(name, type.name);
      const about = document.createElement('span');
      about.className = 'pabout';
      text(about, type.description);
      button.append(name, about);
      button.addEventListener('click', () => insert(type, where.value));
      li.append(button);
      ul.append(li);
      entries.push({ li, type, haystack: (type.name + ' ' + type.description).toLowerCase() });
    }
    group.append(heading, ul);
    fragment.append(group);
  }
  list.replaceChildren(fragment);
  const filter = () => {
    const words = search.value.toLowerCase().split(/\s+/).filter(Boolean);
    for (const entry of entries) {
      entry.li.hidden = !words.every((w) => entry.haystack.includes(w));
    }
    for (const group of list.children) {
      group.hidden = ![...group.querySelectorAll('li')].some((li) => !li.hidden);
    }
  };
  search.addEventListener('input', filter);
  search.addEventListener('keydown', (e) => {
    const first = entries.find((entry) => !entry.li.hidden);
    if (e.key === 'Enter' && first) {
      e.preventDefault();
      insert(first.type, where.value);
    } else if (e.key === 'ArrowDown' && first) {
      e.preventDefault();
      first.li.querySelector('button').focus();
    }
  });
}
