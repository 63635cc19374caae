// Shared test harness: serves frontend/ on 127.0.0.1, drives Debian's Chromium through
// playwright-core and injects a scripted window.ovelin before the page's own scripts run.
'use strict';

const http = require('node:http');
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');
const assert = require('node:assert/strict');
const { chromium } = require('playwright-core');
const fixtures = require('./fixtures.js');

const ROOT = path.resolve(__dirname, '../../frontend');

// The page's language codes, in its order, from the one list the page and the tray read.
function languageCodes() {
  const sandbox = { window: {} };
  vm.createContext(sandbox);
  vm.runInContext(fs.readFileSync(path.join(ROOT, 'lang', 'languages.js'), 'utf8'), sandbox, { filename: 'languages.js' });
  return Array.from(sandbox.window.OVL_LANGS, (l) => l.code); // an array of this realm
}
const OUT = path.join(__dirname, 'out');
const TYPES = {
  '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8', '.woff2': 'font/woff2', '.txt': 'text/plain; charset=utf-8',
};

function serve() {
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://x');
    const rel = decodeURIComponent(url.pathname === '/' ? '/index.html' : url.pathname);
    const file = path.resolve(ROOT, '.' + rel);
    if (!file.startsWith(ROOT + path.sep)) { res.writeHead(403).end(); return; }
    fs.readFile(file, (err, data) => {
      if (err) { res.writeHead(404).end(); return; }
      res.writeHead(200, { 'content-type': TYPES[path.extname(file)] || 'application/octet-stream' });
      res.end(data);
    });
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

// Playwright gives every launch a new, empty --user-data-dir of its own and removes it on close.
function launch() {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
}

// The scripted stand-in of the program's fifteen methods. Runs inside the page before its
// scripts; `cfg` decides the answers. Every call is recorded in window.__stub.calls.
function installStub(cfg) {
  const clone = (x) => (x === undefined ? undefined : JSON.parse(JSON.stringify(x)));
  const zeroStats = () => ({ queries: 0, cacheHits: 0, failures: 0, upstreams: [], active: '' });
  const state = {
    catalog: cfg.catalog,
    oblivious: cfg.oblivious,
    settings: cfg.settings,
    status: Object.assign({
      connected: false, listen: '', warning: '', since: 0, recovered: false, replaced: '',
      version: '0.3.0', update: '', os: 'windows', stats: zeroStats(),
    }, cfg.status || {}),
    connectedStatus: cfg.connectedStatus || {},
    probe: cfg.probe || [],
    fail: cfg.fail || {},
    hold: cfg.hold || {},
  };
  const calls = [];
  const waiting = {};
  const stub = {
    calls, state,
    // Lets a held call go on: its answer is computed now.
    release(method) { const w = waiting[method] || []; delete waiting[method]; w.forEach((go) => go()); },
    held(method) { return (waiting[method] || []).length; },
    setStatus(patch) { Object.assign(state.status, patch); },
  };
  window.__stub = stub;

  function handle(method, args, answer) {
    calls.push({ method, args: clone(args) });
    const run = () => {
      if (state.fail[method] !== undefined) return Promise.reject(state.fail[method]);
      return Promise.resolve(clone(answer()));
    };
    if (state.hold[method]) {
      return new Promise((resolve) => { (waiting[method] = waiting[method] || []).push(resolve); }).then(run);
    }
    return run();
  }

  window.ovelin = {
    Connect: (s) => handle('Connect', [s], () => {
      Object.assign(state.status, { connected: true, listen: '127.0.0.1:53', since: 1700000000, replaced: '' },
        state.connectedStatus);
      return state.status;
    }),
    Disconnect: () => handle('Disconnect', [], () => {
      Object.assign(state.status, { connected: false, listen: '', warning: '', since: 0, stats: zeroStats() });
      return state.status;
    }),
    GetCatalog: () => handle('GetCatalog', [], () => state.catalog),
    GetOblivious: () => handle('GetOblivious', [], () => state.oblivious),
    GetSettings: () => handle('GetSettings', [], () => state.settings),
    GetStatus: () => handle('GetStatus', [], () => state.status),
    InstallUpdate: () => handle('InstallUpdate', [], () => undefined),
    OpenReleases: () => handle('OpenReleases', [], () => undefined),
    OpenURL: (u) => handle('OpenURL', [u], () => undefined),
    Probe: () => handle('Probe', [], () => state.probe),
    SaveSettings: (s) => handle('SaveSettings', [s], () => { state.settings = s; return undefined; }),
    SetLanguage: (l) => handle('SetLanguage', [l], () => undefined),
    ShowWindow: () => handle('ShowWindow', [], () => undefined),
    SignIn: (all) => handle('SignIn', [all], () => {
      if (state.status.portal && state.status.portal.found) {
        Object.assign(state.status.portal, { window: all ? 'all' : 'portal', left: 600 });
      }
      return state.status;
    }),
    SignInDone: () => handle('SignInDone', [], () => {
      if (state.status.portal) state.status.portal.window = '';
      return state.status;
    }),
  };
}

class Harness {
  async start() {
    this.server = await serve();
    this.origin = `http://127.0.0.1:${this.server.address().port}`;
    this.browser = await launch();
    fs.mkdirSync(OUT, { recursive: true });
  }

  async stop() {
    if (this.browser) await this.browser.close();
    if (this.server) await new Promise((r) => this.server.close(r));
  }

  // One browser context per locale, shared by the tests; each test gets a page of its own, whose
  // init scripts, routes and session storage are its own too.
  async contextFor(locale) {
    this.contexts = this.contexts || new Map();
    if (!this.contexts.has(locale)) {
      this.contexts.set(locale, await this.browser.newContext({ locale, viewport: { width: 860, height: 580 } }));
    }
    return this.contexts.get(locale);
  }

  // Opens the page with a scripted program. opts: settings, status, connectedStatus, probe, fail,
  // hold, catalog, oblivious, locale, storedLang, route (pattern -> body rewrite), reducedMotion,
  // viewport ({width, height}; 860×580 otherwise).
  async open(opts = {}) {
    const context = await this.contextFor(opts.locale || 'en-US');
    const page = await context.newPage();
    if (opts.viewport) await page.setViewportSize(opts.viewport);
    await page.emulateMedia({ reducedMotion: opts.reducedMotion || 'reduce' });
    const requests = [];
    page.on('request', (r) => requests.push(r.url()));
    const errors = [];
    page.on('pageerror', (e) => errors.push(e));
    const cfg = {
      catalog: opts.catalog || fixtures.catalog,
      oblivious: opts.oblivious || fixtures.oblivious,
      settings: opts.settings || fixtures.defaults,
      status: opts.status, connectedStatus: opts.connectedStatus, probe: opts.probe,
      fail: opts.fail, hold: opts.hold,
    };
    await page.addInitScript(installStub, cfg);
    // Local storage is shared by the context: seed (or clear) the language once per page.
    await page.addInitScript((code) => {
      if (sessionStorage.getItem('seeded')) return;
      sessionStorage.setItem('seeded', '1');
      if (code === null) localStorage.removeItem('ovl.lang');
      else localStorage.setItem('ovl.lang', code);
    }, opts.storedLang === undefined ? null : opts.storedLang);
    for (const [pattern, rewrite] of Object.entries(opts.route || {})) {
      await page.route(`**/${pattern}`, async (route) => {
        const res = await route.fetch();
        route.fulfill({ response: res, body: rewrite(await res.text()) });
      });
    }
    await page.goto(this.origin + '/');
    if (opts.waitStart !== false) await page.waitForFunction(() => document.querySelectorAll('#used .row, #rest .row').length > 0);
    return new Page(page, requests, errors);
  }
}

class Page {
  constructor(page, requests, errors) {
    this.page = page;
    this.requests = requests;
    this.errors = errors;
  }

  close() { return this.page.close(); }

  calls(method) {
    return this.page.evaluate((m) => window.__stub.calls.filter((c) => !m || c.method === m), method);
  }

  text(selector) {
    return this.page.evaluate((s) => {
      const e = document.querySelector(s);
      return e ? e.textContent : null;
    }, selector);
  }

  texts(selector) {
    return this.page.$$eval(selector, (els) => els.map((e) => e.textContent));
  }

  visible(selector) {
    return this.page.evaluate((s) => {
      const e = document.querySelector(s);
      if (!e || e.closest('[hidden]')) return false;
      const r = e.getBoundingClientRect();
      return r.width > 0 && r.height > 0;
    }, selector);
  }

  // Waits until fn(page) gives a value that passes check; fails with the last value seen.
  async until(what, get, check, timeout = 10000) {
    const end = Date.now() + timeout;
    let last;
    for (;;) {
      last = await get();
      if (check(last)) return last;
      if (Date.now() > end) assert.fail(`${what}: last seen ${JSON.stringify(last)}`);
      await new Promise((r) => setTimeout(r, 50));
    }
  }

  untilText(selector, expected, timeout) {
    const check = expected instanceof RegExp ? (v) => v !== null && expected.test(v) : (v) => v === expected;
    return this.until(`text of ${selector} to be ${expected}`, () => this.text(selector), check, timeout);
  }

  stub(fn, arg) {
    return this.page.evaluate(fn, arg);
  }

  async shot(name) {
    await this.page.evaluate(() => document.fonts.ready);
    await this.page.screenshot({ path: path.join(OUT, name + '.png') });
  }
}

// Rows of a group: provider id, mark text, whether checked.
function rows(page, group) {
  return page.page.$$eval(`#${group} .row`, (els) => els.map((e) => ({
    id: e.dataset.id,
    mark: e.querySelector('.mark').textContent,
    check: !!e.querySelector('.mark svg'),
    checked: e.querySelector('[role="checkbox"]').getAttribute('aria-checked'),
    sub: e.querySelector('.sub').textContent,
    speed: e.querySelector('.speed') ? e.querySelector('.speed').textContent : null,
  })));
}

// A provider row of the list; its checkbox and its info button are `${row(id)} .pick` and `.info`.
const row = (id) => `.prow[data-id="${id}"]`;

// A connected status answering through one upstream.
function connected(extra = {}, stats = {}) {
  return Object.assign({
    connected: true, listen: '127.0.0.1:53', since: 1700000000,
    stats: Object.assign({
      queries: 0, cacheHits: 0, failures: 0, active: 'dnssb:unfiltered',
      upstreams: [
        { key: 'dnssb:unfiltered', label: 'dns.sb', served: 3, ms: 23.4, proto: 'DoH', healthy: true, error: '' },
        { key: 'ffmuc:unfiltered', label: 'FFMUC', served: 0, ms: 0, proto: '', healthy: true, error: '' },
      ],
    }, stats),
  }, extra);
}

module.exports = { Harness, rows, row, connected, fixtures, languageCodes, OUT, ROOT };
