// The page under pressure, in every language, at the smallest and the default window and at 200 %
// zoom of each (half as many CSS pixels across and down, as the web view's zoom gives): with every
// notice shown, the big switch keeps its size and nothing is cut or squeezed; after each action
// that rebuilds or busies the focused control the focus stays on it, or on its neighbour, and in
// view; the accessibility engine finds nothing serious in any state, hovered ones included.
'use strict';

const { describe, test, before, after } = require('node:test');
const { Harness, row, connected, languageCodes } = require('./harness.js');
const { focusRing, layoutFaults, axeFaults, noFaults } = require('./checks.js');
const assert = require('node:assert/strict');

const h = new Harness();
before(() => h.start());
after(() => h.stop());

const SIZES = [
  { name: '720×480', width: 720, height: 480 },
  { name: '860×580', width: 860, height: 580 },
  { name: '720×480 at 200 %', width: 360, height: 240 },
  { name: '860×580 at 200 %', width: 430, height: 290 },
];

const probe = [
  { key: 'dnssb:unfiltered', doh: 31, dot: 24, doq: -1, error: '' },
  { key: 'ffmuc:unfiltered', doh: -1, dot: -1, doq: -1, error: 'timeout' },
  { key: 'dns4eu:protective', doh: 40, dot: 38, doq: -1, error: '' },
  { key: 'dnsforge:normal', doh: 27, dot: 29, doq: 26, error: '' },
];
const SELECTION = ['dnssb:unfiltered', 'ffmuc:unfiltered', 'dns4eu:protective'];

// Connected with everything the left pane can show: a warning, a resolver down, local names, the
// update offer, the tally; a failed update adds its error to the notice.
const status = connected({
  os: 'linux', warning: 'W_OVERRIDE|192.168.178.1', update: '0.4.0',
  localZones: ['corp.example', 'home.arpa', 'internal', 'lan', 'home', 'corp'], localAnswers: 12,
}, {
  queries: 1234, cacheHits: 617,
  upstreams: [
    { key: 'dnssb:unfiltered', label: 'dns.sb', served: 3, ms: 23.4, proto: 'DoH', healthy: true, error: '' },
    { key: 'ffmuc:unfiltered', label: 'FFMUC', served: 0, ms: 0, proto: '', healthy: false, error: 'timeout' },
    { key: 'dns4eu:protective', label: 'DNS4EU', served: 1, ms: 40, proto: 'DoT', healthy: true, error: '' },
  ],
});

for (const lang of languageCodes()) {
  describe(`in ${lang}`, () => {
    for (const size of SIZES) {
      test(`at ${size.name}`, async () => {
        const p = await h.open({
          storedLang: lang, viewport: { width: size.width, height: size.height }, probe, status,
          settings: { selection: SELECTION, mode: 'priority', protocol: 'auto' },
          fail: { InstallUpdate: 'E_UPDATE_MANUAL' },
        });
        const page = p.page;
        const where = (what) => `${lang} ${size.name}, ${what}`;
        const inView = async (what, want) => {
          const f = await page.evaluate(focusRing);
          assert.ok(f, `${where(what)}: the focus fell to the page`);
          if (want) assert.equal(f.who, want, where(what));
          assert.deepEqual(f.cut, [], `${where(what)}: ${f.who} is out of view`);
        };
        const look = async (what) => {
          noFaults(await page.evaluate(layoutFaults), where(what));
          noFaults(await axeFaults(page), where(what) + ', accessibility engine');
        };
        // Only the colours change under a pointer: the engine's contrast rule alone.
        const hover = async (selector, what) => {
          await page.hover(selector);
          noFaults(await axeFaults(page, ['color-contrast']), where(what + ' hovered'));
        };
        try {
          await p.until('speeds', () => p.text(row('ffmuc') + ' .speed'), (s) => s !== null);

          // A failed update: the focus stays on the button, the error joins the notice.
          await page.focus('#update');
          await page.keyboard.press('Enter');
          await p.until('error shown', () => page.evaluate(() => state.errorText), (e) => e === 'E_UPDATE_MANUAL');
          await inView('after a failed update', 'update');
          await look('connected with every notice');
          await hover('#update', 'update');
          await hover(row('ffmuc') + ' .pick', 'row without an answer');

          // Space on a provider at the end of the list moves it up into "In use", and back.
          await page.focus(row('certlv') + ' .pick');
          await page.keyboard.press('Space');
          await p.until('moved up', () => page.evaluate(() => !!document.querySelector('#used .prow[data-id="certlv"]')), (v) => v);
          await inView('after Space on a provider', 'p:certlv');
          await page.keyboard.press('Space');
          await p.until('moved back', () => page.evaluate(() => !!document.querySelector('#rest .prow[data-id="certlv"]')), (v) => v);
          await inView('after Space again', 'p:certlv');

          // The options menu from the keyboard, and "Test speeds".
          await page.focus('#options');
          await page.keyboard.press('Enter');
          await look('options menu');
          await hover('[data-setting="mode"] [aria-pressed="true"]', 'pressed segment');
          await hover('[data-setting="mode"] [aria-pressed="false"]', 'segment');
          await page.focus('#probe');
          await page.keyboard.press('Enter');
          await p.until('probe done', () => p.calls('Probe'), (c) => c.length === 2);
          await p.until('button back', () => page.getAttribute('#probe', 'aria-disabled'), (v) => v === null);
          await inView('after Test speeds', 'probe');
          await page.keyboard.press('Escape');

          // The detail view of a resolver with variants and a caveat, and "Move to first".
          await page.focus(row('dns4eu') + ' .info');
          await page.keyboard.press('Enter');
          await p.until('detail', () => page.getAttribute('#pane', 'class'), (c) => /pushed/.test(c));
          await look('detail view');
          await hover('#d-variants [aria-checked="false"]', 'variant');
          await page.focus('[data-focus="first"]');
          await page.keyboard.press('Enter');
          await p.until('moved first', () => page.$('[data-focus="first"]'), (v) => v === null);
          await inView('after Move to first', 'use');
          await page.keyboard.press('Escape');
          await p.until('detail gone', () => page.getAttribute('#detail-view', 'hidden'), (v) => v !== null);

          // Oblivious on: the relay path and its explanation.
          await page.evaluate(() => toggleOblivious());
          await look('oblivious');
          await page.click('#obl .info');
          await p.until('detail', () => page.getAttribute('#pane', 'class'), (c) => /pushed/.test(c));
          await look('oblivious detail');
          assert.deepEqual(p.errors.map(String), []);
        } finally {
          await p.close();
        }
      });
    }
  });
}

// A network's sign-in page, with its two choices and then with its window open, beside a warning
// and a resolver down: nothing cut or squeezed in any language or size.
const portalStatus = connected({
  os: 'linux', warning: 'W_BYPASS', state: 'portal',
  portal: { found: true, url: 'http://login.hotel.test/', window: '', left: 0, checkNames: 2, windowNames: 0 },
}, {
  queries: 98765, cacheHits: 12,
  upstreams: [
    { key: 'dnssb:unfiltered', label: 'dns.sb', served: 3, ms: 23.4, proto: 'DoH', healthy: false, error: 'timeout' },
  ],
});

for (const lang of languageCodes()) {
  describe(`sign-in page in ${lang}`, () => {
    for (const size of SIZES) {
      test(`at ${size.name}`, async () => {
        const p = await h.open({
          storedLang: lang, viewport: { width: size.width, height: size.height }, status: portalStatus,
          settings: { selection: ['dnssb:unfiltered'], mode: 'priority', protocol: 'auto' },
        });
        const page = p.page;
        const where = (what) => `${lang} ${size.name}, ${what}`;
        try {
          await p.until('portal shown', () => p.visible('#signin'), (v) => v === true);
          noFaults(await page.evaluate(layoutFaults), where('sign-in page'));
          noFaults(await axeFaults(page), where('sign-in page') + ', accessibility engine');
          await page.focus('#signin');
          await page.keyboard.press('Enter');
          await p.until('window open', () => p.visible('#signin-done'), (v) => v === true);
          const f = await page.evaluate(focusRing);
          assert.ok(f, `${where('after Sign in')}: the focus fell to the page`);
          noFaults(await page.evaluate(layoutFaults), where('sign-in window'));
          noFaults(await axeFaults(page), where('sign-in window') + ', accessibility engine');
          assert.deepEqual(p.errors.map(String), []);
        } finally {
          await p.close();
        }
      });
    }
  });
}
