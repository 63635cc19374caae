// Screenshots of the main states in every language at the smallest and the default window size,
// into tests/frontend/out/ for a person to look at.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { Harness, row, connected, OUT } = require('./harness.js');

const h = new Harness();
before(() => h.start());
after(() => h.stop());

const probe = [
  { key: 'dnssb:unfiltered', doh: 31, dot: 24, doq: -1, error: '' },
  { key: 'ffmuc:unfiltered', doh: 18, dot: 22, doq: 15, error: '' },
  { key: 'ledns:unfiltered', doh: -1, dot: -1, doq: -1, error: 'DoQ: timeout' },
  { key: 'dnsforge:normal', doh: 27, dot: 29, doq: 26, error: '' },
  { key: 'adguard:default', doh: 44, dot: 41, doq: 39, error: '' },
];

const SIZES = [{ width: 720, height: 480 }, { width: 860, height: 580 }];
const LANGS = [['en', 'windows'], ['de', 'linux'], ['fr', 'darwin'], ['es', 'linux'], ['nl', 'windows']];

for (const [lang, os] of LANGS) for (const viewport of SIZES) {
  const size = `${viewport.width}x${viewport.height}`;
  test(`main states in ${lang} (${os}) at ${size}`, async () => {
    const names = [];
    const shot = async (p, name) => { await p.shot(`${lang}-${size}-${name}`); names.push(`${lang}-${size}-${name}.png`); };

    let p = await h.open({ storedLang: lang, probe, status: { os }, viewport });
    await p.until('speeds', () => p.text(row('ffmuc') + ' .speed'), (s) => s !== null);
    await shot(p, 'off');
    // The end of the list: the caveats, wrapped where they are long.
    await p.page.evaluate(() => { const s = document.getElementById('list-scroll'); s.scrollTop = s.scrollHeight; });
    await shot(p, 'caveats');
    await p.page.evaluate(() => { document.getElementById('list-scroll').scrollTop = 0; });
    // The keyboard focus on a middle row of a group, then on the options menu's first control.
    await p.page.focus(row('ffmuc') + ' .pick');
    await shot(p, 'focus');
    await p.page.focus('#options');
    await p.page.keyboard.press('Enter');
    await shot(p, 'menu-keyboard');
    await p.page.keyboard.press('Escape');
    await p.page.click('#options');
    await shot(p, 'menu');
    await p.page.keyboard.press('Escape');
    await p.page.click(row('dnsforge') + ' .info');
    await p.until('detail', () => p.page.getAttribute('#pane', 'class'), (c) => /pushed/.test(c));
    await shot(p, 'detail');
    await p.close();

    p = await h.open({
      storedLang: lang, probe, viewport,
      status: connected({
        os, warning: 'W_OVERRIDE|192.168.178.1', update: '0.4.0',
        localZones: ['corp.example', 'home.arpa', 'internal', 'lan', 'home', 'corp', '168.192.in-addr.arpa'], localAnswers: 12,
      }, { queries: 1234, cacheHits: 617 }),
    });
    await shot(p, 'connected');
    await p.close();

    p = await h.open({
      storedLang: lang, viewport,
      settings: { selection: ['dnssb:unfiltered'], mode: 'priority', protocol: 'auto', oblivious: true },
      status: connected({ os }, {
        active: 'oblivious:dnscrypt-fra',
        upstreams: [{ key: 'oblivious:dnscrypt-fra', label: 'odoh.test Frankfurt', served: 9, ms: 96.2, proto: 'ODoH', healthy: true, error: '' }],
      }),
    });
    await shot(p, 'oblivious');
    await p.page.click('#obl .info');
    await p.until('detail', () => p.page.getAttribute('#pane', 'class'), (c) => /pushed/.test(c));
    await shot(p, 'oblivious-detail');
    assert.deepEqual(p.errors.map(String), []);
    await p.close();

    for (const n of names) assert.ok(fs.statSync(path.join(OUT, n)).size > 10000, n);
  });
}
