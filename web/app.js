// The live view of the current task: its record, its block tree, its log, and the commands.
// Everything it shows comes from the service's API; every text that comes from a task document or
// a task's log goes into the page as text (textContent), never as markup.
'use strict';

(function () {
  const STATUS_WORDS = { 0: 'completed', 1: 'running', 2: 'paused', 3: 'canceled', 4: 'aborted' };
  // Children of a block drawn at a time; the rest wait behind a "show more" button.
  const CHUNK = 200;
  const LOG_LIMIT = 2000;
  const RECONNECT_MS = 3000;

  const $ = (id) => document.getElementById(id);
  const view = {
    connection: $('connection'),
    noTask: $('no-task'),
    details: $('task-details'),
    name: $('task-name'),
    badge: $('status-badge'),
    id: $('task-id'),
    status: $('task-status'),
    elapsed: $('task-elapsed'),
    block: $('task-block'),
    reason: $('task-reason'),
    pause: $('pause'),
    cont: $('continue'),
    cancel: $('cancel'),
    commandNote: $('command-note'),
    tree: $('tree'),
    treeNote: $('tree-note'),
    log: $('log'),
    viewing: $('viewing'),
    follow: $('follow'),
    history: $('history'),
    submitForm: $('submit-form'),
    submitDocument: $('submit-document'),
    submitNote: $('submit-note'),
    submitProblems: $('submit-problems'),
    submitTree: $('submit-tree'),
    submitFile: $('submit-file'),
    submitArgs: $('submit-args'),
    submitCheck: $('submit-check'),
    tokenDialog: $('token-dialog'),
    tokenForm: $('token-form'),
    tokenInput: $('token-input'),
    tokenNote: $('token-note'),
  };
  // What a block row can be marked with, in the order their notes are shown.
  const MARKS = ['ran', 'paused', 'failed', 'problem'];

  // What is shown: the task's record, its status as last reported, and its document.
  const shown = {
    task: null,
    status: null,
    documentFor: null,   // the task id whose document is loaded or loading
    appliedSeq: 0,       // the newest of the task's events shown
    ran: new Set(),      // the navigations of the blocks the task reported
  };
  let pinned = false;  // an earlier task is shown until "Back to the current task"
  let pendingNavigation = null;  // the block to highlight once the document is there
  let lastNavigation = null;  // the block the task last reported
  let lastSeq = null;
  let reachable = true;

  function text(element, value) {
    element.textContent = value == null ? '' : String(value);
  }

  function setReachable(ok, why) {
    reachable = ok;
    view.connection.hidden = ok;
    if (!ok) text(view.connection, why || 'The service cannot be reached; trying again…');
    updateButtons();
  }

  // -- Access -----------------------------------------------------------------------------------
  // A service started with a token file answers 401 to a request without its token: the page asks
  // for the token once, keeps it for this browser tab (sessionStorage) and sends it with every
  // request it makes.

  const TOKEN_KEY = 'dorvane.token';
  let asking = null;  // the question on screen, shared by every request that waits for it

  function askToken(refused) {
    if (!asking) {
      asking = new Promise((resolve) => {
        view.tokenNote.hidden = !refused;
        view.tokenInput.value = '';
        view.tokenForm.onsubmit = (submitEvent) => {
          submitEvent.preventDefault();
          sessionStorage.setItem(TOKEN_KEY, view.tokenInput.value.trim());
          view.tokenDialog.close();
          asking = null;
          resolve();
        };
        view.tokenDialog.showModal();
      });
    }
    return asking;
  }

  // fetch, with the token when there is one; asks for it as long as the service refuses.
  async function call(path, options = {}) {
    for (;;) {
      const token = sessionStorage.getItem(TOKEN_KEY);
      // The mark of the service's own page: a page of another site cannot send it.
      const headers = Object.assign({ 'X-Dorvane-Page': '1' }, options.headers);
      if (token) headers.Authorization = 'Bearer ' + token;
      const response = await fetch(path, Object.assign({ cache: 'no-store' }, options, { headers }));
      if (response.status !== 401) return response;
      await askToken(Boolean(token));
    }
  }

  async function getJson(path) {
    const response = await call(path);
    if (response.status === 404) return null;
    if (!response.ok) throw new Error(path + ': ' + response.status);
    return response.json();
  }

  // -- The task -----------------------------------------------------------------------------

  function statusWord(status) {
    return STATUS_WORDS[status] || (status == null ? 'unknown' : 'status ' + status);
  }

  function alive() {
    return shown.status === 1 || shown.status === 2;
  }

  function showTask(task) {
    const changed = !shown.task || shown.task.id !== task.id;
    shown.task = task;
    if (changed) {
      view.log.replaceChildren();
      text(view.block, '');
      text(view.commandNote, '');
      shown.appliedSeq = 0;
      shown.ran = new Set();
      pendingNavigation = null;
      lastNavigation = null;
    }
    view.noTask.hidden = true;
    view.details.hidden = false;
    text(view.name, task.label || task.taskName || 'task ' + task.id);
    text(view.id, task.id);
    // A record has its status once the task has ended; until then the stream tells it.
    let status = task.status;
    if (status == null && !task.endedAt) status = changed ? 1 : shown.status;
    setStatus(status, task.reason);
    if (changed || shown.documentFor !== task.id) loadDocument(task.id);
    if (changed) loadEvents(task.id).catch(() => {});
  }

  // What the task reported before the page saw it: its log and the block it is at.
  async function loadEvents(id) {
    const kept = await getJson('/api/tasks/' + id + '/events?limit=1000');
    if (!kept || !Array.isArray(kept.events) || !shown.task || shown.task.id !== id) return;
    for (const event of kept.events) {
      if (event.kind === 'status') onStatus(event, true);
    }
  }

  function setStatus(status, reason) {
    shown.status = status;
    const word = statusWord(status);
    text(view.badge, word);
    view.badge.className = 'badge ' + word;
    text(view.status, word);
    view.reason.hidden = !reason;
    text(view.reason, reason || '');
    if (!alive() && taskTree.current) taskTree.current.classList.remove('current');
    markOutcome();
    updateButtons();
    tick();
  }

  function updateButtons() {
    const live = reachable && shown.task != null;
    view.pause.disabled = !(live && shown.status === 1);
    view.cont.disabled = !(live && shown.status === 2);
    view.cancel.disabled = !(live && alive());
  }

  function formatElapsed(ms) {
    const seconds = Math.max(0, Math.floor(ms / 1000));
    const h = Math.floor(seconds / 3600);
    const m = Math.floor((seconds % 3600) / 60);
    const s = seconds % 60;
    const two = (n) => String(n).padStart(2, '0');
    return (h ? h + ':' + two(m) : String(m)) + ':' + two(s);
  }

  function tick() {
    const task = shown.task;
    if (!task) return;
    const start = Date.parse(task.startedAt || task.submittedAt);
    if (Number.isNaN(start)) return text(view.elapsed, '');
    const end = task.endedAt ? Date.parse(task.endedAt) : alive() ? Date.now() : null;
    text(view.elapsed, end == null ? '' : formatElapsed(end - start));
  }

  async function refreshTask() {
    refreshHistory();
    if (pinned && shown.task) return loadTask(shown.task.id);
    let task = await getJson('/api/tasks/current');
    if (task) {
      showTask(task);
      // Whether it is paused, and where it is, the task's last status report says.
      const reply = await getJson('/queryStatus');
      const info = reply && reply.taskInfo;
      if (info && shown.task && shown.task.id === task.id && !shown.task.endedAt &&
          (info.status === 1 || info.status === 2)) {
        if (info.blockNavigation) lastNavigation = info.blockNavigation;
        setStatus(info.status, null);
        if (info.blockNavigation) highlight(info.blockNavigation);
      }
      return;
    }
    // No task runs: the newest one, as it ended.
    const listing = await getJson('/api/tasks?limit=1');
    task = listing && listing.tasks && listing.tasks[0];
    if (task) {
      showTask(task);
    } else if (!shown.task) {
      view.noTask.hidden = false;
    }
  }

  async function loadTask(id) {
    const task = await getJson('/api/tasks/' + id);
    if (task) showTask(task);
  }

  // -- Block trees ------------------------------------------------------------------------------
  // A tree shows one task document. A block's children are drawn only when it is opened, CHUNK at
  // a time, so that a large document costs nothing until someone looks into it. What is known of a
  // block (it ran, it waits, it failed, a problem) is kept by its navigation ("1.3.5": ids from the
  // top block down) and applied whenever its row is drawn.

  function makeTree(list) {
    return { list, root: null, entries: new Map(), marks: new Map(), current: null };
  }

  function childItems(block) {
    const items = [];
    const children = block && block.children;
    if (children && typeof children === 'object') {
      for (const label of Object.keys(children)) {
        const list = children[label];
        if (!Array.isArray(list)) continue;
        for (const child of list) {
          if (child && typeof child === 'object') items.push({ label, block: child });
        }
      }
    }
    return items;
  }

  // "name = value" for each parameter: a Simple value as JSON, an Expression's text as code.
  function paramsLine(block) {
    const params = block.inputParams;
    if (!params || typeof params !== 'object' || Array.isArray(params)) return null;
    const names = Object.keys(params);
    if (names.length === 0) return null;
    const line = document.createElement('div');
    line.className = 'params';
    for (const name of names) {
      const param = params[name];
      const item = document.createElement('span');
      item.className = 'param';
      const key = document.createElement('span');
      text(key, name + ' = ');
      let value;
      if (param && typeof param === 'object' && param.type === 'Expression') {
        value = document.createElement('code');
        text(value, param.value);
      } else {
        value = document.createElement('span');
        const simple = param && typeof param === 'object' && 'value' in param ? param.value : param;
        text(value, JSON.stringify(simple));
      }
      item.append(key, value);
      line.append(item);
    }
    return line;
  }

  function blockEntry(tree, block, label, navigation) {
    const li = document.createElement('li');
    const row = document.createElement('div');
    row.className = 'row';
    const toggle = document.createElement('button');
    toggle.type = 'button';
    toggle.className = 'toggle';
    const name = document.createElement('span');
    name.className = 'block-name';
    text(name, block.name == null ? '(unnamed)' : block.name);
    const type = document.createElement('span');
    type.className = 'block-type';
    text(type, block.blockType);
    row.append(toggle, name, type);
    if (label && label !== 'default') {
      const labelSpan = document.createElement('span');
      labelSpan.className = 'block-label';
      text(labelSpan, '[' + label + ']');
      row.append(labelSpan);
    }
    const note = document.createElement('span');
    note.className = 'block-note';
    row.append(note);
    li.append(row);
    if (block.disabled) li.classList.add('disabled');
    const params = paramsLine(block);
    if (params) li.append(params);
    const entry = { li, row, note, toggle, list: null, drawn: 0, block, navigation, tree };
    entry.items = childItems(block);
    if (entry.items.length === 0) {
      toggle.classList.add('leaf');
      toggle.disabled = true;
    } else {
      setOpen(entry, false);
      toggle.addEventListener('click', () => setOpen(entry, entry.list == null || entry.list.hidden));
    }
    tree.entries.set(navigation, entry);
    applyMarks(entry);
    return entry;
  }

  function setOpen(entry, open) {
    text(entry.toggle, open ? '▾' : '▸');
    entry.toggle.setAttribute('aria-expanded', String(open));
    if (open && entry.list == null) {
      entry.list = document.createElement('ul');
      entry.li.append(entry.list);
      drawMore(entry, CHUNK);
    }
    if (entry.list) entry.list.hidden = !open;
  }

  function drawMore(entry, count) {
    const list = entry.list;
    const old = list.querySelector(':scope > li.more');
    if (old) old.remove();
    const end = Math.min(entry.items.length, entry.drawn + count);
    const fragment = document.createDocumentFragment();
    for (let i = entry.drawn; i < end; i++) {
      const item = entry.items[i];
      const navigation = entry.navigation + '.' + item.block.id;
      fragment.append(blockEntry(entry.tree, item.block, item.label, navigation).li);
    }
    entry.drawn = end;
    const left = entry.items.length - end;
    if (left > 0) {
      const li = document.createElement('li');
      li.className = 'more';
      const button = document.createElement('button');
      button.type = 'button';
      text(button, 'Show ' + Math.min(left, CHUNK) + ' more of ' + left);
      button.addEventListener('click', () => drawMore(entry, CHUNK));
      li.append(button);
      fragment.append(li);
    }
    list.append(fragment);
  }

  // Draws the document's top block, opened; null when root is no block.
  function drawTree(tree, root) {
    tree.list.replaceChildren();
    tree.entries = new Map();
    tree.marks = new Map();
    tree.current = null;
    tree.root = root && typeof root === 'object' ? root : null;
    if (!tree.root) return;
    const entry = blockEntry(tree, tree.root, null, String(tree.root.id));
    tree.list.append(entry.li);
    if (entry.items.length) setOpen(entry, true);
  }

  // The entry of the block at navigation, its ancestors opened and drawn as far as needed; null
  // when the document has no such block.
  function revealBlock(tree, navigation) {
    const ids = String(navigation).split('.');
    if (!tree.root || String(tree.root.id) !== ids[0]) return null;
    let entry = tree.entries.get(ids[0]);
    for (const id of ids.slice(1)) {
      if (!entry.list || entry.list.hidden) setOpen(entry, true);
      const index = entry.items.findIndex((item) => String(item.block.id) === id);
      if (index < 0) return null;
      if (index >= entry.drawn) drawMore(entry, index + 1 - entry.drawn);
      entry = tree.entries.get(entry.navigation + '.' + id);
    }
    return entry;
  }

  // Marks the block at navigation with a class (ran, paused, failed, problem) and, for some, a note
  // beside its name; drawn now if shown, else when it is.
  function mark(tree, navigation, cls, note) {
    const key = String(navigation);
    const marks = tree.marks.get(key) || {};
    marks[cls] = note == null ? '' : note;
    tree.marks.set(key, marks);
    const entry = tree.entries.get(key);
    if (entry) applyMarks(entry);
  }

  function unmark(tree, cls) {
    for (const [key, marks] of tree.marks) {
      if (!(cls in marks)) continue;
      delete marks[cls];
      const entry = tree.entries.get(key);
      if (entry) applyMarks(entry);
    }
  }

  function applyMarks(entry) {
    const marks = entry.tree.marks.get(entry.navigation) || {};
    for (const cls of MARKS) entry.row.classList.toggle(cls, cls in marks);
    text(entry.note, MARKS.map((cls) => marks[cls]).filter(Boolean).join(' · '));
  }

  function highlight(navigation) {
    pendingNavigation = navigation;
    const tree = taskTree;
    if (!tree.root) return;
    const entry = revealBlock(tree, navigation);
    if (tree.current) tree.current.classList.remove('current');
    tree.current = null;
    if (!entry) return;
    entry.row.classList.add('current');
    tree.current = entry.row;
    const box = tree.list.getBoundingClientRect();
    const at = entry.row.getBoundingClientRect();
    if (at.top < box.top || at.bottom > box.bottom) entry.row.scrollIntoView({ block: 'nearest' });
  }

  const taskTree = makeTree(view.tree);

  async function loadDocument(id) {
    shown.documentFor = id;
    drawTree(taskTree, null);
    text(view.treeNote, 'Loading…');
    let document_;
    try {
      document_ = await getJson('/api/tasks/' + id + '/document');
    } catch (error) {
      if (shown.documentFor === id) shown.documentFor = null;  // tried again later
      text(view.treeNote, 'The document could not be read.');
      return;
    }
    if (shown.documentFor !== id) return;  // another task came meanwhile
    const root = document_ && document_.rootBlock;
    if (!root || typeof root !== 'object') {
      text(view.treeNote, 'No document is kept for this task.');
      return;
    }
    text(view.treeNote, '');
    drawTree(taskTree, root);
    for (const navigation of shown.ran) mark(taskTree, navigation, 'ran');
    markOutcome();
    if (pendingNavigation != null) highlight(pendingNavigation);
  }

  // The block the task waits in says paused; the block that aborted it, why.
  function markOutcome() {
    unmark(taskTree, 'paused');
    unmark(taskTree, 'failed');
    if (lastNavigation == null) return;
    if (shown.status === 2) mark(taskTree, lastNavigation, 'paused', 'paused');
    if (shown.status === 4 && shown.task && shown.task.reason) {
      mark(taskTree, lastNavigation, 'failed', shown.task.reason);
    }
  }

  // -- The log --------------------------------------------------------------------------------

  function addLog(time, line) {
    const li = document.createElement('li');
    const stamp = document.createElement('time');
    if (time) {
      stamp.dateTime = time;
      text(stamp, new Date(time).toLocaleTimeString());
    }
    const message = document.createElement('span');
    text(message, line);
    li.append(stamp, message);
    const atBottom = view.log.scrollTop + view.log.clientHeight >= view.log.scrollHeight - 4;
    view.log.append(li);
    while (view.log.childElementCount > LOG_LIMIT) view.log.firstElementChild.remove();
    if (atBottom) view.log.scrollTop = view.log.scrollHeight;
  }

  // -- The live stream ------------------------------------------------------------------------

  function onEvent(message) {
    let event;
    try {
      event = JSON.parse(message.data);
    } catch (error) {
      return;
    }
    if (typeof event.seq === 'number') lastSeq = event.seq;
    const ours = shown.task && shown.task.id === event.taskId;
    switch (message.type) {
      case 'started':
        refreshHistory();
        if (!pinned) loadTask(event.taskId).catch(() => {});
        break;
      case 'status':
        if (!ours && !pinned) {
          loadTask(event.taskId).then(() => onStatus(event)).catch(() => {});
        } else {
          onStatus(event);
        }
        break;
      case 'ended':
        refreshHistory();
        if (ours) {
          shown.task.endedAt = event.time;
          setStatus(event.status, event.reason);
          loadTask(event.taskId).catch(() => {});
        }
        break;
      case 'pause':
      case 'continue':
      case 'cancel':
        if (ours) text(view.commandNote, message.type + ' asked at ' +
                       new Date(event.time).toLocaleTimeString());
        break;
    }
  }

  // replayed: an event of the history, which says nothing of the task's status now.
  function onStatus(event, replayed) {
    if (!shown.task || shown.task.id !== event.taskId) return;
    if (typeof event.seq === 'number') {
      if (event.seq <= shown.appliedSeq) return;
      shown.appliedSeq = event.seq;
    }
    if (event.blockNavigation) {
      lastNavigation = event.blockNavigation;
      shown.ran.add(event.blockNavigation);
      mark(taskTree, event.blockNavigation, 'ran');
      const path = Array.isArray(event.blockPath) ? event.blockPath : [];
      text(view.block, path.map((n) => (n == null ? '?' : n)).join(' › ') ||
           event.blockNavigation);
      if ((event.status === 1 || event.status === 2) && (!replayed || alive())) {
        highlight(event.blockNavigation);
      }
    }
    if (typeof event.log === 'string') addLog(event.time, event.log);
    if (replayed) {
      markOutcome();
    } else {
      setStatus(event.status, null);
    }
  }

  // The stream is read with fetch rather than EventSource, which cannot send the token. After
  // the stream ends it resumes after the last event seen (Last-Event-ID); while the service
  // cannot be reached, the page says so and tries again every RECONNECT_MS.
  let stream = null;  // the AbortController of the stream being read

  async function connect() {
    if (stream) stream.abort();
    const mine = new AbortController();
    stream = mine;
    const headers = lastSeq != null ? { 'Last-Event-ID': String(lastSeq) } : {};
    let delay = RECONNECT_MS;
    try {
      const response = await call('/api/events', { headers, signal: mine.signal });
      if (!response.ok) throw new Error('/api/events: ' + response.status);
      share({ kind: 'open' });
      await readEvents(response.body.getReader());
      delay = 0;  // cut off or closed by the service: at once, and see whether it is there
    } catch (error) {
      if (mine.signal.aborted) return;
      share({ kind: 'lost' });
    }
    if (stream === mine) setTimeout(connect, delay);
  }

  // A browser keeps at most 6 connections to one server and a stream holds one for good, so the
  // tabs of this page share one stream: the tab holding the lock reads it and hands on what it
  // reads; when that tab closes, another takes the lock and resumes after the last event it saw.
  const tabs = 'BroadcastChannel' in window && navigator.locks ?
    new BroadcastChannel('dorvane-events') : null;

  function receive(message) {
    if (message.kind === 'event') onEvent(message);
    if (message.kind === 'open') {
      setReachable(true);
      refreshTask().catch(() => {});
    }
    if (message.kind === 'lost') setReachable(false);
  }

  function share(message) {
    receive(message);
    if (tabs) tabs.postMessage(message);
  }

  function follow() {
    if (!tabs) return connect();
    tabs.onmessage = (message) => receive(message.data);
    refreshTask().catch(() => {});
    // Held for as long as this tab lives.
    navigator.locks.request('dorvane-events', () => new Promise(() => connect()));
  }

  // Hands each message of a Server-Sent Events body to onEvent as {type, data}.
  async function readEvents(reader) {
    const decoder = new TextDecoder();
    let buffer = '';
    let type = 'message';
    let data = [];
    for (;;) {
      const { value, done } = await reader.read();
      if (done) return;
      buffer += decoder.decode(value, { stream: true });
      let end;
      while ((end = buffer.indexOf('\n')) >= 0) {
        const line = buffer.slice(0, end).replace(/\r$/, '');
        buffer = buffer.slice(end + 1);
        if (line === '') {
          if (data.length) share({ kind: 'event', type, data: data.join('\n') });
          type = 'message';
          data = [];
        } else if (!line.startsWith(':')) {
          const colon = line.indexOf(':');
          const field = colon < 0 ? line : line.slice(0, colon);
          const fieldValue = colon < 0 ? '' : line.slice(colon + 1).replace(/^ /, '');
          if (field === 'event') type = fieldValue;
          if (field === 'data') data.push(fieldValue);
        }
      }
    }
  }

  // -- Earlier tasks --------------------------------------------------------------------------

  let historyTimer = null;

  // Reads the newest tasks again, once for a burst of calls.
  function refreshHistory() {
    if (historyTimer != null) return;
    historyTimer = setTimeout(() => {
      historyTimer = null;
      drawHistory().catch(() => {});
    }, 200);
  }

  async function drawHistory() {
    const listing = await getJson('/api/tasks?limit=20');
    const tasks = (listing && Array.isArray(listing.tasks)) ? listing.tasks : [];
    const fragment = document.createDocumentFragment();
    for (const task of tasks) {
      const li = document.createElement('li');
      li.dataset.taskId = task.id;
      if (shown.task && shown.task.id === task.id) li.className = 'selected';
      const button = document.createElement('button');
      button.type = 'button';
      const id = document.createElement('span');
      text(id, '#' + task.id);
      const name = document.createElement('span');
      name.className = 'task-name';
      text(name, task.label || task.taskName);
      const word = task.status == null && !task.endedAt ? 'running' : statusWord(task.status);
      const badge = document.createElement('span');
      badge.className = 'badge ' + word;
      text(badge, word);
      const when = document.createElement('span');
      when.className = 'task-when';
      const started = Date.parse(task.startedAt || task.submittedAt);
      text(when, Number.isNaN(started) ? '' : new Date(started).toLocaleString());
      button.append(id, name, badge, when);
      button.addEventListener('click', () => viewTask(task.id));
      li.append(button);
      fragment.append(li);
    }
    view.history.replaceChildren(fragment);
  }

  async function viewTask(id) {
    pinned = true;
    view.viewing.hidden = false;
    await loadTask(id);
    for (const li of view.history.children) {
      li.classList.toggle('selected', li.dataset.taskId === String(id));
    }
  }

  view.follow.addEventListener('click', () => {
    pinned = false;
    view.viewing.hidden = true;
    refreshTask().catch(() => {});
  });

  // -- Running a task ---------------------------------------------------------------------------
  // A file chosen or dropped is read into the form and checked at once: its tree is drawn with
  // the check's problems on their blocks, before anything runs. Run submits what the form holds.

  const previewTree = makeTree(view.submitTree);
  let checkedText = null;  // the form's text whose check is shown

  function showProblems(documentText, problems) {
    view.submitProblems.replaceChildren();
    let document_ = null;
    try {
      document_ = JSON.parse(documentText);
    } catch (error) { /* the problems say where */ }
    drawTree(previewTree, document_ && document_.rootBlock);
    for (const problem of problems) {
      const li = document.createElement('li');
      const where = [problem.line != null ? 'line ' + problem.line : null,
                     problem.blockName || problem.blockNavigation].filter(Boolean).join(', ');
      text(li, (where ? where + ': ' : '') + problem.message);
      view.submitProblems.append(li);
      if (problem.blockNavigation == null) continue;
      mark(previewTree, problem.blockNavigation, 'problem', problem.message);
      revealBlock(previewTree, problem.blockNavigation);
    }
  }

  async function checkForm() {
    const documentText = view.submitDocument.value;
    text(view.submitNote, 'Checking…');
    let report;
    try {
      const response = await call('/api/validate', { method: 'POST', body: documentText });
      report = await response.json();
      if (!response.ok) throw new Error(report.message || String(response.status));
    } catch (error) {
      text(view.submitNote, 'Not checked: ' + error.message);
      return;
    }
    if (view.submitDocument.value !== documentText) return;  // changed meanwhile
    checkedText = documentText;
    const problems = Array.isArray(report.problems) ? report.problems : [];
    showProblems(documentText, problems);
    text(view.submitNote, report.valid ? 'Valid: press Run to start it'
      : 'Not valid: ' + problems.length + (problems.length === 1 ? ' problem' : ' problems'));
  }

  async function readFile(file) {
    if (!file) return;
    view.submitDocument.value = await file.text();
    await checkForm();
  }

  view.submitFile.addEventListener('change', () => readFile(view.submitFile.files[0]));
  view.submitForm.addEventListener('dragover', (dragEvent) => {
    dragEvent.preventDefault();
    view.submitForm.classList.add('dropping');
  });
  view.submitForm.addEventListener('dragleave', () => view.submitForm.classList.remove('dropping'));
  view.submitForm.addEventListener('drop', (dropEvent) => {
    dropEvent.preventDefault();
    view.submitForm.classList.remove('dropping');
    readFile(dropEvent.dataTransfer.files[0]);
  });
  view.submitDocument.addEventListener('input', () => {
    if (checkedText !== null) {
      checkedText = null;
      drawTree(previewTree, null);
      view.submitProblems.replaceChildren();
    }
  });
  view.submitCheck.addEventListener('click', checkForm);

  view.submitForm.addEventListener('submit', async (submitEvent) => {
    submitEvent.preventDefault();
    const documentText = view.submitDocument.value;
    let request;
    try {
      request = { document: JSON.parse(documentText) };
    } catch (error) {
      text(view.submitNote, 'Not JSON: ' + error.message);
      return;
    }
    if (view.submitArgs.value.trim()) {
      try {
        request.args = JSON.parse(view.submitArgs.value);
      } catch (error) {
        text(view.submitNote, 'Arguments are not JSON: ' + error.message);
        return;
      }
    }
    text(view.submitNote, 'Sending…');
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
      text(view.submitNote, 'The service cannot be reached');
      return;
    }
    if (response.status === 201 && body) {
      text(view.submitNote, 'Started task ' + body.id);
      checkedText = null;
      drawTree(previewTree, null);
      view.submitProblems.replaceChildren();
      pinned = false;
      view.viewing.hidden = true;
      showTask(body);
      return;
    }
    if (body && Array.isArray(body.problems)) {
      text(view.submitNote, 'The task is not valid:');
      showProblems(documentText, body.problems);
      return;
    }
    text(view.submitNote, 'Not started: ' + ((body && body.message) || response.status));
  });

  // -- Commands -------------------------------------------------------------------------------

  async function command(path, label) {
    text(view.commandNote, label + '…');
    try {
      const response = await call(path, { method: 'POST' });
      if (!response.ok) {
        let message = String(response.status);
        try {
          const body = await response.json();
          if (body && body.message) message = body.message;
        } catch (error) { /* no JSON body */ }
        text(view.commandNote, label + ' failed: ' + message);
        return;
      }
      text(view.commandNote, label + ' sent');
    } catch (error) {
      setReachable(false);
      text(view.commandNote, label + ' failed: the service cannot be reached');
    }
  }

  view.pause.addEventListener('click', () => command('/pause', 'Pause'));
  view.cont.addEventListener('click', () => command('/continue', 'Continue'));
  view.cancel.addEventListener('click', () => command('/cancelTask-async', 'Cancel'));

  setInterval(tick, 1000);
  updateButtons();
  follow();
}());
