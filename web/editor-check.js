// The editor's check as the user types: a moment after the last edit the document goes to
// POST /api/validate, and its problems come back to the blocks and parameters they are about.

import { call } from './access.js';

// ms after the last edit before the document is checked.
export const DEBOUNCE_MS = 300;
// ms before a check the service was too busy for is asked again.
const BUSY_RETRY_MS = 500;

export class Checker {
  // onReport(report): report is {problems: [{...problem, block}], errors, warnings, steps};
  // onFailure(why): the service could not check the document as it is now; more(doc): the
  // problems the page itself finds, added to the service's.
  constructor(onReport, onFailure, more = () => []) {
    this.onReport = onReport;
    this.onFailure = onFailure;
    this.more = more;
    this.timer = null;
    this.report = null;
    this.running = null;
    this.generation = 0;
  }

  // Checks doc a moment from now.
  schedule(doc) {
    this.generation++;
    clearTimeout(this.timer);
    this.timer = setTimeout(() => this.check(doc), DEBOUNCE_MS);
  }

  // Whether the last report is of doc as it is now.
  current(doc) {
    return this.report != null && this.report.doc === doc && this.report.steps === doc.steps &&
      this.report.generation === this.generation;
  }

  // Checks doc now; resolves with its report (null when the service could not check it). A
  // check asked for later (of this document after an edit, or of another) makes its answer moot.
  async check(doc) {
    clearTimeout(this.timer);
    const generation = ++this.generation;
    const steps = doc.steps;
    const byNavigation = doc.byNavigation;
    let body;
    try {
      const response = await call('/api/validate', { method: 'POST', body: doc.serialize() });
      if (response.status === 503) {
        await new Promise((resolve) => setTimeout(resolve, BUSY_RETRY_MS));
        return generation === this.generation ? this.check(doc) : this.report;
      }
      body = await response.json();
      if (!response.ok) throw new Error(body.message || String(response.status));
    } catch (error) {
      if (generation === this.generation) this.onFailure(error.message);
      return null;
    }
    if (generation !== this.generation) return this.report;  // edited meanwhile
    const problems = (Array.isArray(body.problems) ? body.problems : []).map((p) => Object.assign(
      {}, p, { block: p.blockNavigation == null ? null : byNavigation.get(p.blockNavigation) }))
      .concat(this.more(doc));
    this.report = {
      doc, steps, generation, problems,
      errors: problems.filter((p) => p.severity === 'error').length,
      warnings: problems.filter((p) => p.severity !== 'error').length,
    };
    this.onReport(this.report);
    return this.report;
  }
}
