// How the page reaches the service: every request it makes goes through call, which marks it as
// the page's own, adds the token once the service asked for one, and says when the service
// cannot be reached.
//
// A service started with a token file answers 401 to a request without its token: the page asks
// for the token once, keeps it for this browser tab (sessionStorage) and sends it with every
// request it makes.

import { byId, text } from './dom.js';

const TOKEN_KEY = 'dorvane.token';
// The mark of the service's own page: a page of another site cannot send it.
const PAGE_HEADER = 'X-Dorvane-Page';

const view = {
  connection: byId('connection'),
  tokenDialog: byId('token-dialog'),
  tokenForm: byId('token-form'),
  tokenInput: byId('token-input'),
  tokenNote: byId('token-note'),
};

let asking = null;  // the question on screen, shared by every request that waits for it
let reachable = true;
const reachabilityListeners = [];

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

// fetch, marked and with the token when there is one; asks for it as long as the service
// refuses.
export async function call(path, options = {}) {
  for (;;) {
    const token = sessionStorage.getItem(TOKEN_KEY);
    const headers = Object.assign({ [PAGE_HEADER]: '1' }, options.headers);
    if (token) headers.Authorization = 'Bearer ' + token;
    const response = await fetch(path, Object.assign({ cache: 'no-store' }, options, { headers }));
    if (response.status !== 401) return response;
    // A token given while this request was on its way is tried before anyone is asked again:
    // the question says "refused" only of a token the service refused.
    if (sessionStorage.getItem(TOKEN_KEY) !== token) continue;
    await askToken(Boolean(token));
  }
}

// The JSON at path; null for 404.
export async function getJson(path) {
  const response = await call(path);
  if (response.status === 404) return null;
  if (!response.ok) throw new Error(path + ': ' + response.status);
  return response.json();
}

export function isReachable() {
  return reachable;
}

// Says on the page whether the service can be reached (why not, when it cannot).
export function setReachable(ok, why) {
  reachable = ok;
  view.connection.hidden = ok;
  if (!ok) text(view.connection, why || 'The service cannot be reached; trying again…');
  for (const listener of reachabilityListeners) listener(ok);
}

export function onReachability(listener) {
  reachabilityListeners.push(listener);
}
