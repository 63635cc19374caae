// Talking to the program: window.ovelin's methods return promises; answers are checked and
// filled here so that the rest of the page never trips over a missing member.
'use strict';

// The transport. In the program's own web view, window.ovelin is there before the page runs. In a
// browser's app window the program serves the page on 127.0.0.1 and hands the browser its address
// with a secret in the fragment, which no request carries: each method is then a POST to
// /call/<method> with the secret in a header of its own and the arguments as JSON; the answer is
// {"value": ...} or {"error": "text"}. A rejection carries the error's text as a plain string, as
// in the web view.
(() => {
  if (window.ovelin || location.protocol !== 'http:') return;
  const m = /^#([0-9a-f]{32})$/.exec(location.hash);
  if (!m) return;
  const secret = m[1];
  const methods = ['Connect', 'Disconnect', 'GetCatalog', 'GetOblivious', 'GetSettings', 'GetStatus',
    'InstallUpdate', 'OpenReleases', 'OpenURL', 'Probe', 'SaveSettings', 'SetLanguage', 'ShowWindow', 'SignIn',
    'SignInDone'];
  const text = (e) => (typeof e === 'string' ? e : (e && typeof e.message === 'string' ? e.message : String(e)));
  const api = {};
  for (const method of methods) {
    api[method] = (...args) => fetch('/call/' + method, {
      method: 'POST',
      cache: 'no-store',
      credentials: 'omit',
      referrerPolicy: 'no-referrer',
      headers: { 'X-Ovelin-Secret': secret, 'Content-Type': 'text/plain;charset=UTF-8' },
      body: JSON.stringify(args),
    }).then((r) => {
      if (!r.ok) throw 'HTTP ' + r.status;
      return r.json();
    }).then((o) => {
      if (o && typeof o === 'object' && 'error' in o) throw text(o.error);
      return o && typeof o === 'object' ? o.value : undefined;
    }, (e) => { throw text(e); });
  }
  Object.defineProperty(window, 'ovelin', { value: Object.freeze(api), writable: false, configurable: false });
})();

function emptyStatus() {
  return {
    connected: false, listen: '', warning: '', since: 0, recovered: false, replaced: '',
    version: '', update: '', os: '',
    stats: { queries: 0, cacheHits: 0, failures: 0, upstreams: [], active: '' },
    localZones: [], localAnswers: 0, state: 'disconnected',
    portal: { found: false, url: '', window: '', left: 0, checkNames: 0, windowNames: 0 },
  };
}

// Fills what a status lacks, so that rendering never trips over a missing member.
function normStatus(s) {
  const out = emptyStatus();
  if (!s || typeof s !== 'object') return out;
  for (const k of Object.keys(out)) if (k !== 'stats' && s[k] != null) out[k] = s[k];
  out.localZones = Array.isArray(s.localZones) ? s.localZones.filter((z) => typeof z === 'string' && z) : [];
  out.localAnswers = Number(s.localAnswers) || 0;
  const pt = s.portal && typeof s.portal === 'object' ? s.portal : {};
  out.portal = {
    found: pt.found === true,
    url: typeof pt.url === 'string' ? pt.url : '',
    window: pt.window === 'portal' || pt.window === 'all' ? pt.window : '',
    left: Math.max(0, Number(pt.left) || 0),
    checkNames: Number(pt.checkNames) || 0,
    windowNames: Number(pt.windowNames) || 0,
  };
  const st = s.stats && typeof s.stats === 'object' ? s.stats : {};
  out.stats = {
    queries: Number(st.queries) || 0,
    cacheHits: Number(st.cacheHits) || 0,
    failures: Number(st.failures) || 0,
    upstreams: Array.isArray(st.upstreams) ? st.upstreams.filter((u) => u && typeof u === 'object') : [],
    active: typeof st.active === 'string' ? st.active : '',
  };
  out.connected = s.connected === true;
  out.state = !out.connected ? 'disconnected' : s.state === 'portal' ? 'portal' : 'connected';
  return out;
}

function normSettings(s) {
  s = s && typeof s === 'object' ? s : {};
  return {
    selection: Array.isArray(s.selection) ? s.selection.filter((k) => typeof k === 'string') : [],
    mode: typeof s.mode === 'string' && s.mode ? s.mode : 'priority',
    protocol: typeof s.protocol === 'string' && s.protocol ? s.protocol : 'auto',
    oblivious: s.oblivious === true,
  };
}

// Calls one method of the program; a missing bridge or a synchronous throw becomes a rejection.
function call(method, ...args) {
  return new Promise((resolve, reject) => {
    const api = window.ovelin;
    if (!api || typeof api[method] !== 'function') {
      reject(new Error('window.ovelin.' + method + ' is not available'));
      return;
    }
    Promise.resolve(api[method](...args)).then(resolve, reject);
  });
}

function errText(e) {
  if (typeof e === 'string') return e;
  if (e && typeof e.message === 'string') return e.message;
  return String(e);
}
