// What every part of the page uses to reach its elements and to write into them.

export const byId = (id) => document.getElementById(id);

// Puts value into element as text: whatever comes from a task document or a task's log goes into
// the page as the characters it is, never as markup.
export function text(element, value) {
  element.textContent = value == null ? '' : String(value);
}
