// The check's problems in the editor: listed under the tree (each a button to its block), on
// their blocks' rows (a class and a tooltip), and counted in the header.

import { taskText, text } from './dom.js';

export function plural(n, word) {
  return n + ' ' + word + (n === 1 ? '' : 's');
}

// The problems of report on block (none without a report).
export function problemsOf(report, block) {
  return report ? report.problems.filter((p) => p.block === block) : [];
}

// {block → [problem]} of report's problems that are on a block.
export function problemsByBlock(report) {
  const byBlock = new Map();
  for (const problem of report ? report.problems : []) {
    if (!problem.block) continue;
    if (!byBlock.has(problem.block)) byBlock.set(problem.block, []);
    byBlock.get(problem.block).push(problem);
  }
  return byBlock;
}

// Marks a block's row (div) with its problems: problem for an error, else warning.
export function markRow(div, problems) {
  if (!problems) return;
  div.classList.add(problems.some((p) => p.severity === 'error') ? 'problem' : 'warning');
  div.title = problems.map((p) => p.message).join('\n');
}

// Lists report's problems in list (a <ul>), each a button; jump(problem) when one is pressed.
export function listProblems(list, report, jump) {
  list.replaceChildren();
  for (const problem of report ? report.problems : []) {
    const li = document.createElement('li');
    li.dataset.problem = problem.severity;
    li.className = problem.severity;
    if (problem.block) li.dataset.blockId = problem.block.id;
    const button = document.createElement('button');
    button.type = 'button';
    taskText(button, (problem.blockName || problem.blockNavigation || 'task') +
      (problem.param ? ' · ' + problem.param : '') + ': ' + problem.message);
    button.addEventListener('click', () => jump(problem));
    li.append(button);
    list.append(li);
  }
}

// Counts report's errors and warnings in count (the header's); "checking…" while it is null.
export function showCount(count, report) {
  const errors = report ? report.errors : 0;
  const warnings = report ? report.warnings : 0;
  count.dataset.errors = errors;
  count.dataset.warnings = warnings;
  count.className = 'ecount' + (errors ? ' problem' : warnings ? ' warning' : '');
  text(count, report == null ? 'checking…' : errors + warnings === 0 ? 'no problems'
    : plural(errors, 'error') + ', ' + plural(warnings, 'warning'));
}

// The header when the service could not check the document (Run checks again first).
export function showUnchecked(count, why) {
  count.className = 'ecount problem';
  text(count, 'not checked: ' + why);
}
