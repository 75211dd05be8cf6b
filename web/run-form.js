// Running a task from the page. A file chosen or dropped is read into the form and checked at
// once: its tree is drawn with the check's problems on their blocks, before anything runs. Run
// submits what the form holds.

import { call, setReachable } from './access.js';
import { byId, text } from './dom.js';
import { BlockTree } from './tree.js';

const view = {
  form: byId('submit-form'),
  document: byId('submit-document'),
  note: byId('submit-note'),
  problems: byId('submit-problems'),
  file: byId('submit-file'),
  args: byId('submit-args'),
  check: byId('submit-check'),
};

const previewTree = new BlockTree(byId('submit-tree'));
let checkedText = null;  // the form's text whose check is shown
let chosenName = null;   // the name of the file read into the form: the run's display name

function showProblems(documentText, problems) {
  view.problems.replaceChildren();
  let document_ = null;
  try {
    document_ = JSON.parse(documentText);
  } catch (error) { /* the problems say where */ }
  previewTree.show(document_ && document_.rootBlock);
  for (const problem of problems) {
    const li = document.createElement('li');
    const where = [problem.line != null ? 'line ' + problem.line : null,
                   problem.blockName || problem.blockNavigation].filter(Boolean).join(', ');
    text(li, (where ? where + ': ' : '') + problem.message);
    view.problems.append(li);
    if (problem.blockNavigation == null) continue;
    previewTree.mark(problem.blockNavigation, 'problem', problem.message);
  }
}

function clearCheck() {
  checkedText = null;
  previewTree.show(null);
  view.problems.replaceChildren();
}

async function checkForm() {
  const documentText = view.document.value;
  text(view.note, 'Checking…');
  let report;
  try {
    const response = await call('/api/validate', { method: 'POST', body: documentText });
    report = await response.json();
    if (!response.ok) throw new Error(report.message || String(response.status));
  } catch (error) {
    text(view.note, 'Not checked: ' + error.message);
    return;
  }
  if (view.document.value !== documentText) return;  // changed meanwhile
  checkedText = documentText;
  const problems = Array.isArray(report.problems) ? report.problems : [];
  showProblems(documentText, problems);
  text(view.note, report.valid ? 'Valid: press Run to start it'
    : 'Not valid: ' + problems.length + (problems.length === 1 ? ' problem' : ' problems'));
}

async function readFile(file) {
  if (!file) return;
  view.document.value = await file.text();
  chosenName = file.name;
  await checkForm();
}

// The request the form holds, or null once the note says why there is none.
function formRequest() {
  let request;
  try {
    request = { document: JSON.parse(view.document.value) };
  } catch (error) {
    text(view.note, 'Not JSON: ' + error.message);
    return null;
  }
  if (chosenName) request.name = chosenName;
  if (view.args.value.trim()) {
    try {
      request.args = JSON.parse(view.args.value);
    } catch (error) {
      text(view.note, 'Arguments are not JSON: ' + error.message);
      return null;
    }
  }
  return request;
}

async function submit(onStarted) {
  const documentText = view.document.value;
  const request = formRequest();
  if (!request) return;
  text(view.note, 'Sending…');
  let response;
  let body = null;
  try {
    response = await call('/api/tasks', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(request),
    });
    body = await response.json().catch(() => null);
  } catch (error) {
    setReachable(false);
    text(view.note, 'The service cannot be reached');
    return;
  }
  if (response.status === 201 && body) {
    text(view.note, 'Started task ' + body.id);
    clearCheck();
    onStarted(body);
    return;
  }
  if (body && Array.isArray(body.problems)) {
    text(view.note, 'The task is not valid:');
    showProblems(documentText, body.problems);
    return;
  }
  text(view.note, 'Not started: ' + ((body && body.message) || response.status));
}

// Wires the form; onStarted(record) is given each task it starts.
export function initRunForm(onStarted) {
  view.file.addEventListener('change', () => readFile(view.file.files[0]));
  view.form.addEventListener('dragover', (dragEvent) => {
    dragEvent.preventDefault();
    view.form.classList.add('dropping');
  });
  view.form.addEventListener('dragleave', () => view.form.classList.remove('dropping'));
  view.form.addEventListener('drop', (dropEvent) => {
    dropEvent.preventDefault();
    view.form.classList.remove('dropping');
    readFile(dropEvent.dataTransfer.files[0]);
  });
  view.document.addEventListener('input', () => {
    if (!view.document.value.trim()) chosenName = null;
    if (checkedText !== null) clearCheck();
  });
  view.check.addEventListener('click', checkForm);
  view.form.addEventListener('submit', (submitEvent) => {
    submitEvent.preventDefault();
    submit(onStarted);
  });
}
