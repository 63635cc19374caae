// The main window against a scripted program, in headless Chromium.
'use strict';

const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { Harness, rows, row, connected, fixtures } = require('./harness.js');

const h = new Harness();
before(() => h.start());
after(() => h.stop());

// Opens a page, runs the body and always closes it; page errors fail the test.
async function withPage(opts, body) {
  const p = await h.open(opts);
  try {
    await body(p);
    assert.deepEqual(p.errors.map(String), []);
  } finally {
    await p.close();
  }
}

const lastSaved = async (p) => {
  const saves = await p.calls('SaveSettings');
  return saves.length ? saves[saves.length - 1].args[0] : null;
};

describe('start', () => {
  test('default settings: three providers numbered under "In use", the rest available', async () => {
    await withPage({}, async (p) => {
      const used = await rows(p, 'used');
      assert.deepEqual(used.map((r) => [r.id, r.mark, r.checked]),
        [['dnssb', '1', 'true'], ['ffmuc', '2', 'true'], ['ledns', '3', 'true']]);
      const rest = await rows(p, 'rest');
      assert.deepEqual(rest.map((r) => r.id), ['dnsforge', 'adguard', 'dnsbunker', 'appliedprivacy',
        'digitalcourage', 'dns4eu', 'nksc', 'certlv']);
      assert.ok(rest.every((r) => r.mark === '' && !r.check && r.checked === 'false'));
      assert.equal(await p.text('#used-title'), 'In use');
      assert.equal(await p.text('#rest-title'), 'Available');
      assert.equal(await p.text('#state'), 'Not connected');
      assert.equal(await p.page.title(), 'OvelinDNS');
      assert.equal(await p.page.getAttribute('html', 'data-os'), 'windows');
      assert.equal(await p.page.getAttribute('#app', 'data-state'), 'off');
      // filter texts and the short caveat in place of it
      const sub = Object.fromEntries(rest.map((r) => [r.id, r.sub]));
      assert.equal(sub.dnsforge, 'Blocks ads, trackers, malware');
      assert.equal(sub.digitalcourage, 'Unfiltered');
      assert.equal(sub.dns4eu, 'Court-ordered blocks apply');
      assert.ok(await p.page.$eval(row('dns4eu') + ' .sub', (e) => e.classList.contains('warn')));
      const methods = (await p.calls()).map((c) => c.method);
      for (const m of ['GetCatalog', 'GetSettings', 'GetStatus', 'GetOblivious', 'Probe', 'SetLanguage']) {
        assert.ok(methods.includes(m), m);
      }
      // the interface font is in use, both subsets loaded for names such as "užkarda" and "ugunsmūris"
      const faces = await p.page.evaluate(async () => {
        await document.fonts.ready;
        return [...document.fonts].filter((f) => f.family.includes('Ovelin Sans')).map((f) => f.status);
      });
      assert.deepEqual(faces, ['loaded', 'loaded']);
      // nothing but the page's own files is loaded
      assert.ok(p.requests.every((u) => u.startsWith(h.origin + '/')), p.requests.join(' '));
    });
  });

  test('nothing selected: no "In use" group, "Choose one or more"', async () => {
    await withPage({ settings: { selection: [], mode: 'priority', protocol: 'auto' } }, async (p) => {
      assert.equal(await p.visible('#used-title'), false);
      assert.equal(await p.visible('#used'), false);
      assert.equal(await p.text('#rest-title'), 'Choose one or more');
      assert.equal((await rows(p, 'rest')).length, 11);
    });
  });

  test('the os picks the platform variables; "darwin" becomes "mac"', async () => {
    for (const [os, want, rond] of [['darwin', 'mac', '65'], ['linux', 'linux', '45'], ['windows', 'windows', '15']]) {
      await withPage({ status: { os } }, async (p) => {
        assert.equal(await p.page.getAttribute('html', 'data-os'), want);
        const v = await p.page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--rond').trim());
        assert.equal(v, rond, os);
      });
    }
  });

  test('a failed first call leaves the markup as it is and polls nothing', async () => {
    await withPage({ fail: { GetSettings: 'boom' }, storedLang: 'de', waitStart: false }, async (p) => {
      await p.page.waitForTimeout(1800);
      assert.equal(await p.text('#state'), 'Not connected');
      assert.equal(await p.text('#title'), 'Resolvers');
      assert.equal(await p.page.$$eval('#used .row, #rest .row', (e) => e.length), 0);
      assert.equal((await p.calls('GetStatus')).length, 1);
      assert.equal((await p.calls('Probe')).length, 0);
    });
  });

  test('catalog and status texts are inserted as text, never as markup', async () => {
    const evil = '<img src=x onerror="window.__pwned=1">';
    const catalog = JSON.parse(JSON.stringify(fixtures.catalog));
    catalog[0].id = 'evil'; // no table texts under this id: the catalog's own words show
    catalog[0].name = evil;
    catalog[0].logging = evil;
    await withPage({
      catalog,
      status: connected({ warning: 'W_OVERRIDE|' + evil }, {
        upstreams: [{ key: 'x:y', label: evil, served: 0, ms: 0, proto: 'DoH', healthy: false, error: '' }],
        active: 'x:y',
      }),
    }, async (p) => {
      await p.page.click(row('evil') + ' .info');
      await p.untilText('#d-logging', evil);
      assert.equal(await p.text(row('evil') + ' .name'), evil);
      assert.match(await p.text('#notice'), /asks <img src=x onerror="window.__pwned=1"> first/);
      assert.match(await p.text('#via'), /^<img/);
      assert.equal(await p.page.$$eval('img', (e) => e.length), 0);
      assert.equal(await p.page.evaluate(() => window.__pwned), undefined);
    });
  });
});

describe('selection', () => {
  test('a click appends, a second removes; Space and Enter on the focused row do the same', async () => {
    await withPage({}, async (p) => {
      await p.page.click(row('adguard'));
      await p.until('adguard appended', () => rows(p, 'used'), (r) => r.length === 4);
      assert.deepEqual((await lastSaved(p)).selection,
        ['dnssb:unfiltered', 'ffmuc:unfiltered', 'ledns:unfiltered', 'adguard:default']);
      assert.equal((await rows(p, 'used'))[3].mark, '4');

      await p.page.focus(row('ffmuc') + ' .pick');
      await p.page.keyboard.press('Space');
      await p.until('ffmuc removed', () => rows(p, 'used'), (r) => r.map((x) => x.id).join() === 'dnssb,ledns,adguard');
      assert.deepEqual((await lastSaved(p)).selection, ['dnssb:unfiltered', 'ledns:unfiltered', 'adguard:default']);
      // the focus stays on the row after it was rebuilt
      assert.equal(await p.page.evaluate(() => document.activeElement.closest('.row').dataset.id), 'ffmuc');
      await p.page.keyboard.press('Enter');
      await p.until('ffmuc back at the end', () => rows(p, 'used'), (r) => r.length === 4 && r[3].id === 'ffmuc');

      // the info button opens the detail without toggling
      const saves = (await p.calls('SaveSettings')).length;
      await p.page.click(row('nksc') + ' .info');
      await p.untilText('#detail .dname', 'NKSC DNS užkarda');
      assert.equal((await p.calls('SaveSettings')).length, saves);
      assert.equal((await rows(p, 'rest')).some((r) => r.id === 'nksc'), true);
    });
  });

  test('fastest and spread show check marks and offer no "Move to first"', async () => {
    for (const mode of ['fastest', 'spread']) {
      await withPage({ settings: { ...fixtures.defaults, mode } }, async (p) => {
        const used = await rows(p, 'used');
        assert.ok(used.every((r) => r.mark === '' && r.check), mode);
        await p.page.click(row('ffmuc') + ' .info');
        await p.untilText('#detail .dname', 'FFMUC');
        assert.equal(await p.page.$('[data-focus="first"]'), null);
      });
    }
  });

  test('a single selected provider shows a check mark, not "1"', async () => {
    await withPage({ settings: { selection: ['ledns:unfiltered'], mode: 'priority', protocol: 'auto' } }, async (p) => {
      const used = await rows(p, 'used');
      assert.deepEqual(used.map((r) => [r.id, r.mark, r.check]), [['ledns', '', true]]);
    });
  });

  test('"Move to first" in priority mode moves the provider to the front', async () => {
    await withPage({}, async (p) => {
      await p.page.click(row('dnssb') + ' .info');
      await p.untilText('#detail .dname', 'dns.sb');
      assert.equal(await p.page.$('[data-focus="first"]'), null, 'already first');
      await p.page.click('#back');
      await p.page.click(row('ledns') + ' .info');
      await p.untilText('#detail .dname', 'le_dns');
      await p.page.click('[data-focus="first"]');
      await p.until('ledns first', () => rows(p, 'used'), (r) => r[0].id === 'ledns' && r[0].mark === '1');
      assert.deepEqual((await lastSaved(p)).selection, ['ledns:unfiltered', 'dnssb:unfiltered', 'ffmuc:unfiltered']);
      assert.equal(await p.page.$('[data-focus="first"]'), null);
    });
  });

  test('a variant chosen for an unselected provider is not saved; for a selected one it replaces in place', async () => {
    const settings = { selection: ['dnssb:unfiltered', 'adguard:family', 'ffmuc:unfiltered'], mode: 'priority', protocol: 'auto' };
    await withPage({ settings }, async (p) => {
      // the saved variant is the one shown
      assert.equal((await rows(p, 'used'))[1].sub, 'Blocks ads, trackers, family filter');
      await p.page.click(row('dnsforge') + ' .info');
      await p.untilText('#detail .dname', 'dnsforge');
      await p.page.click('#d-variants [data-id="hard"]');
      await p.until('hard chosen', () => p.page.getAttribute('#d-variants [data-id="hard"]', 'aria-checked'), (v) => v === 'true');
      assert.equal((await p.calls('SaveSettings')).length, 0);
      assert.equal(await p.text(row('dnsforge') + ' .sub'), 'Blocks ads, trackers, malware, strict lists');

      await p.page.click('#back');
      await p.page.click(row('adguard') + ' .info');
      await p.untilText('#detail .dname', 'AdGuard DNS');
      await p.page.focus('#d-variants [data-id="unfiltered"]');
      await p.page.keyboard.press('Enter');
      await p.until('saved', () => lastSaved(p), (s) => s !== null);
      assert.deepEqual((await lastSaved(p)).selection, ['dnssb:unfiltered', 'adguard:unfiltered', 'ffmuc:unfiltered']);
    });
    // after a restart the unselected provider shows its first variant again
    await withPage({ settings }, async (p) => {
      assert.equal(await p.text(row('dnsforge') + ' .sub'), 'Blocks ads, trackers, malware');
    });
  });

  test('detail view: header, variants with translated names, protocols with speeds, notes, website', async () => {
    const probe = [{ key: 'adguard:default', doh: 40, dot: -1, doq: 12, error: '' }];
    await withPage({ probe, storedLang: 'de' }, async (p) => {
      await p.until('probe done', () => rows(p, 'rest'), (r) => r.find((x) => x.id === 'adguard').speed !== null);
      await p.page.click(row('adguard') + ' .info');
      await p.untilText('#detail .dname', 'AdGuard DNS');
      assert.equal(await p.text('#detail .dsub'), 'Zypern');
      assert.deepEqual(await p.texts('#d-variants .name'), ['Standard', 'Ungefiltert', 'Familie']);
      assert.deepEqual(await p.texts('#d-protos .row'), ['HTTPS40 ms', 'TLSkeine Antwort', 'QUIC12 ms']);
      assert.equal(await p.text('#d-logging'), 'Keine Angabe zur Protokollierung auf der Seite des öffentlichen DNS.');
      assert.equal(await p.text('#d-site'), 'adguard-dns.test');
      await p.page.click('#d-site');
      await p.until('OpenURL', () => p.calls('OpenURL'), (c) => c.length === 1);
      assert.deepEqual((await p.calls('OpenURL'))[0].args, ['https://adguard-dns.test/']);

      // dnsforge keeps its own variant names; a single-variant provider shows a note instead
      await p.page.click('#back');
      await p.page.click(row('dnsforge') + ' .info');
      await p.untilText('#detail .dname', 'dnsforge');
      assert.deepEqual(await p.texts('#d-variants .name'), ['Normal', 'Clean', 'Hard', 'Blank']);
      assert.equal(await p.text('#d-site'), 'dnsforge.test');
      await p.page.click('#back');
      await p.page.click(row('certlv') + ' .info');
      await p.untilText('#detail .dname', 'CERT.LV DNS ugunsmūris');
      assert.equal(await p.text('#d-filter'), 'Blockiert Malware.');
      assert.match(await p.text('#d-caveat'), /^Wendet außerdem Sperrlisten/);
      assert.deepEqual(await p.texts('#d-protos .row'), ['HTTPS', 'TLS']);
    });
  });

  test('closing the detail view: back button, Escape, hidden 300 ms later', async () => {
    await withPage({}, async (p) => {
      await p.page.click(row('dnssb') + ' .info');
      await p.until('pushed', () => p.page.getAttribute('#pane', 'class'), (c) => /pushed/.test(c));
      assert.equal(await p.page.evaluate(() => document.activeElement.id), 'back');
      assert.equal(await p.page.evaluate(() => document.getElementById('list-view').inert), true);
      // Escape closes it; the view stays until it has slid out (read in the same task as the key)
      const hiddenAtOnce = await p.page.evaluate(() => {
        document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }));
        return document.getElementById('detail-view').hidden;
      });
      assert.equal(hiddenAtOnce, false);
      assert.doesNotMatch(await p.page.getAttribute('#pane', 'class'), /pushed/);
      // the focus goes back to the row's info button, and the list takes keys again
      assert.equal(await p.page.evaluate(() => document.activeElement.closest('[data-id]').dataset.id), 'dnssb');
      assert.equal(await p.page.evaluate(() => document.getElementById('list-view').inert), false);
      await p.until('hidden', () => p.page.getAttribute('#detail-view', 'hidden'), (v) => v !== null, 3000);
      // a detail opened again before the old one has slid out stays open
      await p.page.click(row('ffmuc') + ' .info');
      await p.page.evaluate(() => { document.getElementById('back').click(); openDetail('ledns'); });
      await p.page.waitForTimeout(600);
      assert.equal(await p.page.getAttribute('#detail-view', 'hidden'), null);
      assert.equal(await p.text('#detail .dname'), 'le_dns');
    });
  });
});

describe('keep one', () => {
  test('the last provider cannot be removed while connected; the next change clears the notice', async () => {
    const settings = { selection: ['ffmuc:unfiltered'], mode: 'priority', protocol: 'auto' };
    await withPage({ settings, status: connected() }, async (p) => {
      await p.page.click(row('ffmuc'));
      await p.untilText('#notice', 'Keep at least one resolver while connected.');
      assert.equal((await p.calls('SaveSettings')).length, 0);
      assert.deepEqual((await rows(p, 'used')).map((r) => r.id), ['ffmuc']);
      // the detail view's switch is guarded the same way
      await p.page.click(row('ffmuc') + ' .info');
      await p.page.click('#d-use .sw');
      assert.equal((await p.calls('SaveSettings')).length, 0);
      await p.page.click('#back');
      await p.page.click(row('dnssb'));
      await p.until('notice cleared', () => p.visible('#notice'), (v) => v === false);
    });
  });

  test('oblivious cannot be turned off while connected with nothing selected; with it on, the last provider may go', async () => {
    const settings = { selection: [], mode: 'priority', protocol: 'auto', oblivious: true };
    await withPage({ settings, status: connected() }, async (p) => {
      await p.page.click('#obl .sw');
      await p.untilText('#notice', 'Keep at least one resolver while connected.');
      assert.equal(await p.page.getAttribute('#obl .sw', 'aria-checked'), 'true');
      assert.equal((await p.calls('SaveSettings')).length, 0);
    });
    await withPage({ settings: { ...settings, selection: ['ffmuc:unfiltered'] }, status: connected() }, async (p) => {
      await p.page.click('#obl .info');
      await p.untilText('#detail .dname', 'Oblivious DoH');
      await p.page.click('#d-use .sw');
      await p.until('oblivious off', () => lastSaved(p), (s) => s && s.oblivious === false);
      // and back on from the list's switch, then the last provider can be removed
      await p.page.click('#back');
      await p.page.click('#obl .sw');
      await p.until('oblivious on', () => lastSaved(p), (s) => s && s.oblivious === true);
      // the lists are hidden now, so reach the row's action directly
      await p.page.evaluate(() => toggleUse(state.catalog.find((x) => x.id === 'ffmuc')));
      assert.deepEqual((await lastSaved(p)).selection, []);
      assert.equal(await p.visible('#notice'), false);
    });
  });
});

describe('oblivious', () => {
  test('on: the relay path replaces the lists and the setting segments are disabled', async () => {
    const status = connected({}, {
      active: 'oblivious:dnscrypt-dus',
      upstreams: [{ key: 'oblivious:dnscrypt-dus', label: 'odoh.test Düsseldorf', served: 5, ms: 101.6, proto: 'ODoH', healthy: true, error: '' }],
    });
    await withPage({ settings: { ...fixtures.defaults, oblivious: true }, status }, async (p) => {
      for (const id of ['#used', '#rest', '#used-title', '#rest-title']) assert.equal(await p.visible(id), false, id);
      assert.deepEqual(await p.texts('#obl-relays .row'),
        ['NumaSees your IP address, not your lookups', 'sh2oUsed if the first relay fails']);
      assert.deepEqual(await p.texts('#obl-targets .name'), ['odoh.test Frankfurt', 'odoh.test Düsseldorf', 'odoh.test Amsterdam']);
      assert.equal(await p.page.getAttribute('[data-id="oblivious:dnscrypt-dus"]', 'class'), 'row used live');
      assert.equal(await p.text('#via'), 'odoh.test Düsseldorf · via relay · 102 ms');

      await p.page.click('#options');
      for (const s of ['mode', 'protocol']) {
        assert.equal(await p.page.getAttribute(`[data-setting="${s}"]`, 'aria-disabled'), 'true');
      }
      assert.equal(await p.page.isDisabled('[data-setting="mode"] [data-value="spread"]'), true);
      await p.page.click('[data-setting="mode"] [data-value="spread"]', { force: true });
      assert.equal((await p.calls('SaveSettings')).length, 0);
    });
  });

  test('the explanation: title, switch and four notes', async () => {
    await withPage({ storedLang: 'fr' }, async (p) => {
      await p.page.click('#obl .info');
      await p.untilText('#detail .dname', 'Oblivious DoH');
      assert.equal(await p.text('#detail .dsub'), 'Masquer mon adresse IP aux résolveurs');
      assert.equal((await p.texts('#detail .how')).length, 4);
      // "de" elides before a vowel, and only there
      assert.equal(await p.page.getAttribute('#obl .info', 'aria-label'), 'À propos d’Oblivious DoH');
      assert.equal(await p.page.getAttribute(row('adguard') + ' .info', 'aria-label'), 'À propos d’AdGuard DNS');
      assert.equal(await p.page.getAttribute(row('appliedprivacy') + ' .info', 'aria-label'), 'À propos d’Applied Privacy');
      assert.equal(await p.page.getAttribute(row('ffmuc') + ' .info', 'aria-label'), 'À propos de FFMUC');
      assert.equal(await p.page.getAttribute(row('dnssb') + ' .info', 'aria-label'), 'À propos de dns.sb');
      await p.page.click('#d-use .sw');
      await p.until('saved on', () => lastSaved(p), (s) => s && s.oblivious === true);
      assert.equal(await p.page.getAttribute('#d-use .sw', 'aria-checked'), 'true');
    });
  });
});

describe('options', () => {
  test('the menu opens and closes; segments save the mode and the protocol', async () => {
    await withPage({}, async (p) => {
      assert.equal(await p.visible('#menu'), false);
      await p.page.click('#options');
      assert.equal(await p.visible('#menu'), true);
      assert.equal(await p.page.getAttribute('#options', 'aria-expanded'), 'true');
      await p.page.click('[data-setting="mode"] [data-value="fastest"]');
      await p.page.click('[data-setting="protocol"] [data-value="DoQ"]');
      assert.equal(await p.visible('#menu'), true, 'clicks inside keep it open');
      const saved = await lastSaved(p);
      assert.equal(saved.mode, 'fastest');
      assert.equal(saved.protocol, 'DoQ');
      assert.equal(await p.page.getAttribute('[data-value="DoQ"]', 'aria-pressed'), 'true');
      assert.equal(await p.page.getAttribute('[data-value="auto"]', 'aria-pressed'), 'false');
      assert.ok((await rows(p, 'used')).every((r) => r.check));
      await p.page.click('.control', { position: { x: 150, y: 400 } });
      assert.equal(await p.visible('#menu'), false);
      // Escape closes an open menu, and otherwise the detail view
      await p.page.click('#options');
      await p.page.keyboard.press('Escape');
      assert.equal(await p.visible('#menu'), false);
      await p.page.click(row('dnssb') + ' .info');
      await p.until('pushed', () => p.page.getAttribute('#pane', 'class'), (c) => /pushed/.test(c));
      await p.page.keyboard.press('Escape');
      assert.doesNotMatch(await p.page.getAttribute('#pane', 'class'), /pushed/);
    });
  });

  test('speed test: disabled while running, "no answer", the best time, failures keep old results', async () => {
    const probe = [
      { key: 'dnssb:unfiltered', doh: -1, dot: -1, doq: -1, error: 'DoT: timeout' },
      { key: 'ffmuc:unfiltered', doh: 40, dot: 25, doq: -1, error: '' },
    ];
    await withPage({ probe, hold: { Probe: true } }, async (p) => {
      await p.until('probe started', () => p.stub(() => window.__stub.held('Probe')), (n) => n === 1);
      assert.equal(await p.page.getAttribute('#probe', 'aria-disabled'), 'true');
      assert.equal(await p.text('#probe'), 'Testing…');
      await p.stub(() => window.__stub.release('Probe'));
      await p.until('speeds shown', () => rows(p, 'used'), (r) => r[0].speed !== null);
      const used = await rows(p, 'used');
      assert.deepEqual(used.map((r) => r.speed), ['no answer', '25 ms', null]);
      assert.equal(await p.page.getAttribute('#probe', 'aria-disabled'), null);
      assert.equal(await p.text('#probe'), 'Test speeds');

      await p.stub(() => { window.__stub.state.hold = {}; window.__stub.state.fail.Probe = 'probe failed'; });
      await p.page.click('#options');
      await p.page.click('#probe');
      await p.until('second probe', () => p.calls('Probe'), (c) => c.length === 2);
      await p.until('button back', () => p.text('#probe'), (t) => t === 'Test speeds');
      assert.deepEqual((await rows(p, 'used')).map((r) => r.speed), ['no answer', '25 ms', null]);
      assert.equal(await p.visible('#notice'), false);
    });
  });
});

describe('switch and notices', () => {
  test('connect: busy state, one call with the page settings, then the live row and the via line', async () => {
    const after = connected({}, { queries: 1234, cacheHits: 617 });
    await withPage({ hold: { Connect: true }, connectedStatus: after }, async (p) => {
      await p.page.click('#toggle');
      await p.until('busy', () => p.page.getAttribute('#app', 'data-state'), (s) => s === 'busy');
      assert.equal(await p.text('#state'), 'Connecting…');
      await p.page.click('#toggle', { force: true });
      await p.page.waitForTimeout(1300); // a refresh tick passes without touching the busy state
      assert.equal(await p.page.getAttribute('#app', 'data-state'), 'busy');
      await p.stub(() => window.__stub.release('Connect'));
      await p.until('on', () => p.page.getAttribute('#app', 'data-state'), (s) => s === 'on');
      const connects = await p.calls('Connect');
      assert.equal(connects.length, 1);
      assert.deepEqual(connects[0].args[0], { ...fixtures.defaults, oblivious: false });
      assert.equal(await p.text('#state'), 'Connected');
      assert.equal(await p.page.getAttribute('#toggle', 'aria-checked'), 'true');
      assert.equal(await p.text('#via'), 'dns.sb · HTTPS · 23 ms');
      assert.equal(await p.text('#tally'), '1,234 lookups · 50% from cache');
      assert.equal(await p.page.getAttribute(row('dnssb'), 'class'), 'row tap prow used live');

      await p.stub(() => { window.__stub.state.hold = {}; });
      await p.page.click('#toggle');
      await p.until('off', () => p.page.getAttribute('#app', 'data-state'), (s) => s === 'off');
      assert.equal((await p.calls('Disconnect')).length, 1);
      assert.equal(await p.visible('#tally'), false);
      assert.equal(await p.text('#via'), '');
    });
  });

  test('local names: a line while connected, reverse zones left out, in every language', async () => {
    const status = connected({
      localZones: ['corp.example', 'home.arpa', '2.0.192.in-addr.arpa', 'd.f.ip6.arpa', 7, ''],
      localAnswers: 1234,
    });
    await withPage({ status }, async (p) => {
      await p.untilText('#local', 'Local names: corp.example, home.arpa — 1,234 answered by your network');
      assert.equal(await p.visible('#local'), true);
      assert.equal(await p.page.getAttribute('#local', 'tabindex'), null, 'nothing more to show');
      await p.page.click('#options');
      for (const [code, want] of [
        ['de', 'Lokale Namen: corp.example, home.arpa — 1.234 von deinem Netzwerk beantwortet'],
        ['fr', 'Noms locaux\u00a0: corp.example, home.arpa — 1\u202f234 résolus par votre réseau'],
        ['es', 'Nombres locales: corp.example, home.arpa — 1234 respondidos por tu red'],
        ['nl', 'Lokale namen: corp.example, home.arpa — 1.234 beantwoord door je netwerk'],
      ]) {
        await p.page.click(`#langs [data-lang="${code}"]`);
        await p.untilText('#local', want);
      }
    });
    // A long list: two names and how many more. The whole list is what a screen reader reads, and
    // what the line shows once it has the keyboard focus or the pointer.
    const many = ['corp.example', 'home.arpa', 'internal', 'lan', 'home', 'corp', '10.in-addr.arpa'];
    await withPage({ status: connected({ localZones: many, localAnswers: 0 }) }, async (p) => {
      const few = 'Local names: corp.example, home.arpa +4 — 0 answered by your network';
      const all = 'Local names: corp.example, home.arpa, internal, lan, home, corp — 0 answered by your network';
      await p.untilText('#local .few', few);
      assert.equal(await p.page.getAttribute('#local .few', 'aria-hidden'), 'true');
      assert.equal(await p.text('#local .all'), all);
      // Which of the two a sighted user sees: the short one, or the whole list.
      const shown = () => p.page.evaluate(() => {
        const seen = (s) => document.querySelector('#local ' + s).getBoundingClientRect().width > 1;
        return seen('.few') ? (seen('.all') ? 'both' : 'few') : (seen('.all') ? 'all' : 'none');
      });
      assert.equal(await shown(), 'few');
      await p.page.focus('#toggle');
      await p.page.keyboard.press('Tab');
      assert.equal(await p.page.evaluate(() => document.activeElement.id), 'local');
      assert.equal(await shown(), 'all');
      await p.page.keyboard.press('Tab');
      assert.equal(await shown(), 'few');
      await p.page.hover('#local');
      assert.equal(await shown(), 'all');
    });
    // Disconnected, or nothing but reverse zones: no line.
    for (const st of [{ ...status, connected: false }, connected({ localZones: ['10.in-addr.arpa'], localAnswers: 3 })]) {
      await withPage({ status: st }, async (p) => {
        await p.page.waitForTimeout(300);
        assert.equal(await p.visible('#local'), false);
      });
    }
  });

  test('a sign-in page: nothing changes until "Sign in"; then the time left, what the network saw and "Done"', async () => {
    const portal = { found: true, url: 'http://login.hotel.test/', window: '', left: 0, checkNames: 3, windowNames: 0 };
    await withPage({ status: connected({ state: 'portal', portal }) }, async (p) => {
      await p.untilText('#state', 'This network needs you to sign in');
      assert.equal(await p.visible('#signin'), true);
      assert.equal(await p.visible('#signin-done'), false);
      assert.equal(await p.text('#signin-all'), 'Allow all names in plain text until I am online (at most 10 minutes)');
      assert.equal(await p.text('#portal-warn'), 'The network then sees every name you look up.');
      assert.equal(await p.page.getAttribute('#signin-all', 'aria-describedby'), 'portal-warn');
      assert.deepEqual(await p.calls('SignIn'), [], 'nothing is asked before the user chooses');

      await p.page.click('#signin');
      await p.until('signed in', () => p.calls('SignIn'), (c) => c.length === 1);
      assert.deepEqual((await p.calls('SignIn'))[0].args, [false]);
      await p.untilText('#portal-text', '10:00 left · 0 names sent to the network');
      assert.equal(await p.visible('#signin'), false);
      assert.equal(await p.visible('#signin-done'), true);
      assert.equal(await p.visible('#signin-all'), true, 'a page with names elsewhere still needs the second choice');

      await p.page.evaluate(() => window.__stub.setStatus({ portal: {
        found: true, url: '', window: 'all', left: 61, checkNames: 3, windowNames: 1234 } }));
      await p.untilText('#portal-text', '1:01 left · 1,234 names sent to the network');
      assert.equal(await p.visible('#signin-all'), false);
      await p.page.click('#options');
      for (const [code, state, left] of [
        ['de', 'Dieses Netzwerk verlangt eine Anmeldung', 'Noch 1:01 · 1.234 Namen an das Netzwerk gesendet'],
        ['fr', 'Ce réseau vous demande de vous connecter', 'Encore 1:01 · 1\u202f234 noms envoyés au réseau'],
        ['es', 'Esta red te pide iniciar sesión', 'Quedan 1:01 · 1234 nombres enviados a la red'],
        ['nl', 'Dit netwerk vraagt je je aan te melden', 'Nog 1:01 · 1.234 namen naar het netwerk gestuurd'],
      ]) {
        await p.page.click(`#langs [data-lang="${code}"]`);
        await p.untilText('#state', state);
        await p.untilText('#portal-text', left);
      }
      await p.page.click('#options');
      await p.page.click('#signin-done');
      await p.until('done', () => p.calls('SignInDone'), (c) => c.length === 1);
      await p.until('"Anmelden" again', () => p.visible('#signin'), (v) => v === true);
      assert.equal(await p.visible('#signin-done'), false);
    });
    // The second choice, and a connected status without a portal: no box.
    await withPage({ status: connected({ state: 'portal', portal }) }, async (p) => {
      await p.untilText('#state', 'This network needs you to sign in');
      await p.page.click('#signin-all');
      await p.until('all', () => p.calls('SignIn'), (c) => c.length === 1);
      assert.deepEqual((await p.calls('SignIn'))[0].args, [true]);
    });
    await withPage({ status: connected({ state: 'connected', portal: { ...portal, found: false } }) }, async (p) => {
      await p.untilText('#state', 'Connected');
      assert.equal(await p.visible('#portal'), false);
    });
  });

  test('errors: a code becomes its sentence, any other text is shown as it comes', async () => {
    const cases = [
      ['en', 'E_NO_ANSWER', /^None of the selected resolvers answered/],
      ['de', 'E_DENIED', /^OvelinDNS durfte die DNS-Einstellungen nicht ändern\.$/],
      ['fr', 'E_PICK_ONE', /^Choisissez d’abord au moins un résolveur\.$/],
      ['de', 'listen udp 127.0.0.1:53: bind: address already in use', /^listen udp 127\.0\.0\.1:53: bind: address already in use$/],
    ];
    for (const [lang, err, want] of cases) {
      await withPage({ storedLang: lang, fail: { Connect: err } }, async (p) => {
        await p.page.click('#toggle');
        await p.untilText('#notice', want);
        assert.equal(await p.page.getAttribute('#app', 'data-state'), 'off');
        // the status is fetched again after the failure
        const methods = (await p.calls()).map((c) => c.method);
        assert.equal(methods[methods.indexOf('Connect') + 1], 'GetStatus');
      });
    }
  });

  test('warnings in the current language, with the address in place', async () => {
    const cases = [
      ['en', 'W_OVERRIDE|192.168.1.1', 'Another app is overriding DNS: the system still asks 192.168.1.1 first.'],
      ['fr', 'W_OVERRIDE|fd00::1', 'Une autre application remplace le DNS\u00a0: le système interroge toujours fd00::1 en premier.'],
      ['de', 'W_BYPASS', 'Anfragen erreichen OvelinDNS nicht:'],
      ['en', 'W_SOMETHING|1.2.3.4', 'W_SOMETHING|1.2.3.4'],
    ];
    for (const [lang, warning, start] of cases) {
      await withPage({ storedLang: lang, status: connected({ warning }) }, async (p) => {
        const text = await p.text('#notice');
        assert.ok(text.startsWith(start), `${lang} ${warning}: ${text}`);
      });
    }
  });

  test('unhealthy upstreams are named; the notice joins its pieces with one space', async () => {
    const status = connected({ warning: 'W_BYPASS' }, {
      upstreams: [
        { key: 'dnssb:unfiltered', label: 'dns.sb', served: 1, ms: 20, proto: 'DoT', healthy: false, error: 'x' },
        { key: 'ffmuc:unfiltered', label: 'FFMUC', served: 1, ms: 30, proto: 'DoQ', healthy: true, error: '' },
        { key: 'ledns:unfiltered', label: 'le_dns', served: 0, ms: 0, proto: '', healthy: false, error: 'y' },
      ],
      active: '',
    });
    await withPage({ status }, async (p) => {
      const text = await p.text('#notice');
      assert.ok(text.endsWith('for OvelinDNS to take effect. dns.sb, le_dns not answering. Using the others.'), text);
      // without an active key the first healthy upstream is shown
      assert.equal(await p.text('#via'), 'FFMUC · QUIC · 30 ms');
    });
  });

  test('the recovery notice goes after a successful switch use and does not come back', async () => {
    await withPage({ status: { recovered: true, replaced: '192.168.1.1' } }, async (p) => {
      assert.equal(await p.text('#notice'), 'OvelinDNS closed unexpectedly last time. Your previous DNS settings are back in place.'
        + ' Your previous DNS server (192.168.1.1) no longer answers, so your system is on automatic DNS instead.');
      await p.page.click('#toggle');
      await p.until('on', () => p.page.getAttribute('#app', 'data-state'), (s) => s === 'on');
      assert.equal(await p.visible('#notice'), false);
      await p.page.click('#toggle');
      await p.until('off', () => p.page.getAttribute('#app', 'data-state'), (s) => s === 'off');
      await p.page.waitForTimeout(1300);
      assert.equal(await p.visible('#notice'), false, await p.text('#notice'));
    });
  });

  test('the refresh follows changes made elsewhere within a second', async () => {
    await withPage({}, async (p) => {
      await p.stub((st) => window.__stub.setStatus(st), connected({}, { queries: 1234567, cacheHits: 1 }));
      await p.until('on', () => p.page.getAttribute('#app', 'data-state'), (s) => s === 'on', 6000);
      await p.untilText('#tally', '1,234,567 lookups · 0% from cache');
      assert.equal(await p.page.getAttribute(row('dnssb'), 'class'), 'row tap prow used live');
      // a failing poll changes nothing
      await p.stub(() => { window.__stub.state.fail.GetStatus = 'gone'; });
      await p.page.waitForTimeout(1300);
      assert.equal(await p.page.getAttribute('#app', 'data-state'), 'on');
    });
  });

  test('update button, version button', async () => {
    await withPage({ status: { update: '0.4.0' }, fail: { InstallUpdate: 'E_UPDATE_MANUAL' }, hold: { InstallUpdate: true } }, async (p) => {
      assert.equal(await p.text('#update'), 'Update to 0.4.0');
      await p.page.click('#update');
      await p.untilText('#update', 'Updating…');
      assert.equal(await p.page.getAttribute('#update', 'aria-disabled'), 'true');
      assert.equal(await p.page.evaluate(() => document.activeElement.id), 'update', 'the focus stays');
      await p.stub(() => window.__stub.release('InstallUpdate'));
      await p.untilText('#notice', 'The update could not be installed from here. The download page is open in your browser.');
      assert.equal(await p.text('#update'), 'Update to 0.4.0');
      assert.equal(await p.page.getAttribute('#update', 'aria-disabled'), null);

      assert.equal(await p.text('#ver'), '0.3.0');
      assert.equal(await p.page.getAttribute('#ver', 'title'), 'Version 0.3.0: release notes');
      await p.page.click('#ver');
      await p.until('OpenReleases', () => p.calls('OpenReleases'), (c) => c.length === 1);
    });
    await withPage({ status: { version: '' } }, async (p) => {
      assert.equal(await p.visible('#ver'), false);
      assert.equal(await p.visible('#update'), false);
    });
  });
});

describe('languages', () => {
  test('the language comes from local storage, then the web view, then English', async () => {
    const cases = [
      ['de', 'fr-FR', 'de', 'Nicht verbunden'],
      ['pt', 'fr-FR', 'fr', 'Non connecté'],
      [undefined, 'nl-BE', 'nl', 'Niet verbonden'],
      [undefined, 'ja-JP', 'en', 'Not connected'],
      ['xx', 'pt-BR', 'en', 'Not connected'],
    ];
    for (const [stored, locale, want, state] of cases) {
      await withPage({ storedLang: stored, locale }, async (p) => {
        assert.equal(await p.page.getAttribute('html', 'lang'), want, `${stored} ${locale}`);
        assert.equal(await p.text('#state'), state);
        await p.until('SetLanguage', () => p.calls('SetLanguage'), (c) => c.length > 0 && c[c.length - 1].args[0] === want);
      });
    }
  });

  test('choosing a language stores it, renders everything again and tells the program', async () => {
    await withPage({ status: connected({}, { queries: 1234, cacheHits: 617 }) }, async (p) => {
      assert.deepEqual(await p.texts('#langs button'), ['EN', 'FR', 'ES', 'NL', 'DE']);
      assert.deepEqual(await p.page.$$eval('#langs button', (b) => b.map((x) => x.title)),
        ['English', 'Français', 'Español', 'Nederlands', 'Deutsch']);
      await p.page.click('#options');
      await p.page.click('#langs [data-lang="de"]');
      await p.untilText('#state', 'Verbunden');
      assert.equal(await p.page.evaluate(() => localStorage.getItem('ovl.lang')), 'de');
      assert.equal(await p.page.getAttribute('#langs [data-lang="de"]', 'aria-pressed'), 'true');
      assert.equal(await p.page.getAttribute('#langs [data-lang="en"]', 'aria-pressed'), 'false');
      assert.equal(await p.text('#tally'), '1.234 Anfragen · 50% aus dem Cache');
      assert.equal(await p.text('#title'), 'Resolver');
      assert.equal(await p.text('[data-value="priority"]'), 'Nacheinander');
      assert.equal(await p.page.getAttribute('#eu', 'aria-label'), 'Entwickelt in der EU');
      const langs = await p.calls('SetLanguage');
      assert.equal(langs[langs.length - 1].args[0], 'de');
      await p.page.click('#langs [data-lang="fr"]');
      await p.untilText('#tally', '1\u202f234 requêtes · 50\u00a0% depuis le cache');
    });
  });

  test('German falls back to English for a missing or empty key', async () => {
    const route = {
      'lang/de.js': (src) => src.replace(/^ {2}"inUse": .*\n/m, '').replace(/"noAnswer": "[^"]*"/, '"noAnswer": ""'),
    };
    const probe = [{ key: 'dnssb:unfiltered', doh: -1, dot: -1, doq: -1, error: 'x' }];
    await withPage({ storedLang: 'de', route, probe }, async (p) => {
      assert.equal(await p.text('#used-title'), 'In use');
      assert.equal(await p.text('#rest-title'), 'Verfügbar');
      await p.until('speed', () => rows(p, 'used'), (r) => r[0].speed !== null);
      assert.equal((await rows(p, 'used'))[0].speed, 'no answer');
    });
  });

  test('"Non-filtering" reads "Unfiltered" in English and "Ungefiltert" in German', async () => {
    const settings = { selection: ['adguard:unfiltered'], mode: 'priority', protocol: 'auto' };
    for (const [lang, want] of [['en', 'Unfiltered'], ['de', 'Ungefiltert']]) {
      await withPage({ settings, storedLang: lang }, async (p) => {
        await p.page.click(row('adguard') + ' .info');
        await p.until('variants', () => p.texts('#d-variants .name'), (v) => v.length === 3);
        assert.equal((await p.texts('#d-variants .name'))[1], want);
      });
    }
  });
});

describe('marks', () => {
  test('the EU mark: twelve stars on a ring of 8.6, first at the top, clockwise', async () => {
    await withPage({}, async (p) => {
      const t = await p.page.$$eval('#eu path', (e) => e.map((x) => x.getAttribute('transform')));
      assert.equal(t.length, 12);
      assert.equal(t[0], 'translate(12.00 3.40) scale(1.7)');
      assert.equal(t[1], 'translate(16.30 4.55) scale(1.7)');
      assert.equal(t[3], 'translate(20.60 12.00) scale(1.7)');
      assert.equal(t[6], 'translate(12.00 20.60) scale(1.7)');
      assert.equal(await p.page.getAttribute('#eu', 'role'), 'img');
      assert.equal(await p.text('#eu title'), 'Made in the EU');
    });
  });

  test('flags: bands by country code, plain grey for an unknown one', async () => {
    const catalog = JSON.parse(JSON.stringify(fixtures.catalog));
    catalog[0].cc = 'QQ';
    await withPage({ catalog }, async (p) => {
      const fills = (id) => p.page.$eval(row(id) + ' .flag', (f) => [...f.querySelectorAll('rect,path')].map((s) => s.getAttribute('fill')));
      assert.deepEqual(await fills('ffmuc'), ['#111', '#d00', '#ffce00']);
      assert.deepEqual(await fills('ledns'), ['#0055a4', '#fff', '#ef4135']);
      assert.deepEqual(await fills('dns4eu'), ['#fff', '#d7141a', '#11457e']);
      assert.deepEqual(await fills('dnssb'), ['#555']);
      const size = await p.page.$eval(row('ffmuc') + ' .flag', (f) => [f.offsetWidth, getComputedStyle(f).borderRadius]);
      assert.deepEqual(size, [26, '50%']);
    });
  });
});
