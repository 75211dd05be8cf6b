// What every part of the page uses to reach its elements and to write into them.

export const byId = (id) => document.getElementById(id);

// Puts value into element as text: whatever comes from a task document or a task's log goes into
// the page as the characters it is, never as markup.
export function text(element, value) {
  element.textContent = value == null ? '' : String(value);
}

// Bidirectional embedding, override and isolate controls (U+202A-U+202E, U+2066-U+2069).
const BIDI_CONTROLS = /[\u202A-\u202E\u2066-\u2069]/g;

// value with each bidirectional control shown as its code point ("⟨U+202E⟩") instead of obeyed.
export function showControls(value) {
  return String(value).replace(BIDI_CONTROLS, (c) =>
    '⟨U+' + c.charCodeAt(0).toString(16).toUpperCase() + '⟩');
}

// Puts a task's own text (a name, a log line, a reason) into element as text, its bidirectional
// controls shown, and isolated (dir="auto") so that it cannot reorder the text around it.
export function taskText(element, value) {
  text(element, value == null ? '' : showControls(value));
  element.dir = 'auto';
}
