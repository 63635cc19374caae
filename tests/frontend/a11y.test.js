// The page for keyboard and screen-reader users and for low vision: focus rings nothing clips, the
// options menu's focus, the variants as one radio group, what the accessibility tree says of the
// page and a provider row, the contrast of every text and of every part that shows a state, and
// forced colours.
'use strict';

const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { Harness, row, connected } = require('./harness.js');
const { MATERIAL, kitSource, focusRing, textColours, stateContrasts, noFaults } = require('./checks.js');

const h = new Harness();
before(() => h.start());
after(() => h.stop());

const SMALL = { width: 720, height: 480 };
const probe = [
  { key: 'dnssb:unfiltered', doh: 31, dot: 24, doq: -1, error: '' },
  { key: 'ffmuc:unfiltered', doh: -1, dot: -1, doq: -1, error: 'timeout' },
  { key: 'dns4eu:protective', doh: 40, dot: 38, doq: -1, error: '' },
];

async function withPage(opts, body) {
  const p = await h.open(opts);
  try {
    await body(p);
    assert.deepEqual(p.errors.map(String), []);
  } finally {
    await p.close();
  }
}

// Tabs through the page from the top until the focus comes round again; checks each stop.
async function tabRound(p, where) {
  await p.page.evaluate(() => document.activeElement && document.activeElement.blur());
  const seen = [];
  for (let i = 0; i < 80; i++) {
    await p.page.keyboard.press('Tab');
    const f = await p.page.evaluate(focusRing);
    if (!f) continue;
    if (seen.length && f.who === seen[0]) break;
    seen.push(f.who);
    assert.ok(f.visible && f.style !== 'none' && f.width >= 2, `${where}: ${f.who} shows no focus ring`);
    assert.deepEqual(f.cut, [], `${where}: the focus ring of ${f.who} is clipped`);
  }
  return seen;
}

describe('keyboard', () => {
  test('every focusable element shows a focus ring that nothing clips', async () => {
    // The two window sizes, and each at 200 % zoom (half the CSS pixels).
    for (const viewport of [SMALL, { width: 860, height: 580 }, { width: 360, height: 240 }, { width: 430, height: 290 }]) {
      const size = `${viewport.width}×${viewport.height}`;
      // The only selected provider is the only row of its group: its ring used to vanish.
      const settings = { selection: ['dnssb:unfiltered'], mode: 'priority', protocol: 'auto' };
      await withPage({ viewport, settings, probe, status: { version: '0.3.0' } }, async (p) => {
        await p.until('speeds', () => p.text(row('dnssb') + ' .speed'), (s) => s !== null);
        const list = await tabRound(p, `list at ${size}`);
        for (const want of ['toggle', 'p:dnssb', 'p:certlv', 'options', 'ver', 'obl']) {
          assert.ok(list.some((w) => w === want || w.startsWith(want)), `${want} not reached at ${size}: ${list}`);
        }
        // The detail view: variants, the switch, and the website link alone in its group.
        await p.page.focus(row('dns4eu') + ' .info');
        await p.page.keyboard.press('Enter');
        await p.until('detail', () => p.page.getAttribute('#pane', 'class'), (c) => /pushed/.test(c));
        const detail = await tabRound(p, `detail at ${size}`);
        assert.ok(detail.includes('d-site') && detail.includes('use') && detail.includes('v:protective'), detail.join());
        assert.equal(detail.filter((w) => w.startsWith('v:')).length, 1, 'the variants are one Tab stop');
      });
    }
  });

  test('the options menu takes the focus, keeps Tab inside and gives it back on Escape', async () => {
    await withPage({ viewport: SMALL }, async (p) => {
      await p.page.focus('#options');
      await p.page.keyboard.press('Enter');
      assert.equal(await p.visible('#menu'), true);
      const controls = await p.page.$$eval('#menu button', (bs) => bs.map((b) => b.textContent));
      assert.equal(controls.length, 13);
      const focused = () => p.page.evaluate(() => (document.getElementById('menu').contains(document.activeElement)
        ? document.activeElement.textContent : 'outside: ' + document.activeElement.id));
      assert.equal(await focused(), controls[0]);
      const order = [];
      for (let i = 0; i < controls.length; i++) {
        await p.page.keyboard.press('Tab');
        order.push(await focused());
      }
      assert.deepEqual(order, [...controls.slice(1), controls[0]], 'Tab goes round the menu');
      await p.page.keyboard.press('Shift+Tab');
      assert.equal(await focused(), controls[controls.length - 1]);
      const ring = await p.page.evaluate(focusRing);
      assert.deepEqual(ring.cut, []);
      assert.ok(ring.visible);
      // A control works from the keyboard and the menu stays open.
      await p.page.keyboard.press('Shift+Tab');
      await p.page.keyboard.press('Shift+Tab');
      assert.equal(await focused(), 'NL');
      await p.page.keyboard.press('Enter');
      await p.untilText('#title', 'Resolvers');
      assert.equal(await p.page.getAttribute('html', 'lang'), 'nl');
      assert.equal(await p.visible('#menu'), true);
      await p.page.keyboard.press('Escape');
      assert.equal(await p.visible('#menu'), false);
      assert.equal(await p.page.getAttribute('#options', 'aria-expanded'), 'false');
      assert.equal(await p.page.evaluate(() => document.activeElement.id), 'options');
      // Tab after closing goes on from the button into the list.
      await p.page.keyboard.press('Tab');
      assert.equal(await p.page.evaluate(() => document.activeElement.closest('#obl') !== null), true);
    });
    // With oblivious on the setting segments are disabled: the focus starts at the languages.
    await withPage({ viewport: SMALL, settings: { selection: [], mode: 'priority', protocol: 'auto', oblivious: true } }, async (p) => {
      await p.page.click('#options');
      assert.equal(await p.page.evaluate(() => document.activeElement.dataset.lang), 'en');
      await p.page.keyboard.press('Shift+Tab');
      assert.equal(await p.page.evaluate(() => document.activeElement.id), 'probe');
      await p.page.keyboard.press('Tab');
      assert.equal(await p.page.evaluate(() => document.activeElement.dataset.lang), 'en');
    });
  });
  test('the variants are one Tab stop; the arrow keys, Home and End move the choice', async () => {
    const settings = { selection: ['dns4eu:child'], mode: 'priority', protocol: 'auto' };
    await withPage({ settings }, async (p) => {
      await p.page.click(row('dns4eu') + ' .info');
      await p.until('detail', () => p.page.getAttribute('#pane', 'class'), (c) => /pushed/.test(c));
      const stops = () => p.page.$$eval('#d-variants [role="radio"]', (rs) => rs.filter((r) => r.tabIndex === 0).map((r) => r.dataset.id));
      assert.deepEqual(await stops(), ['child']);
      await p.page.focus('[data-focus="use"]');
      await p.page.keyboard.press('Tab');
      const focused = () => p.page.evaluate(() => document.activeElement.dataset.id);
      assert.equal(await focused(), 'child');
      const saved = async () => (await p.calls('SaveSettings')).map((c) => c.args[0].selection[0]);
      for (const [key, want] of [['ArrowDown', 'noads'], ['ArrowRight', 'child-noads'], ['ArrowDown', 'unfiltered'],
        ['ArrowDown', 'protective'], ['ArrowUp', 'unfiltered'], ['ArrowLeft', 'child-noads'], ['Home', 'protective'], ['End', 'unfiltered']]) {
        await p.page.keyboard.press(key);
        assert.equal(await focused(), want, key);
        assert.deepEqual(await stops(), [want], key);
        assert.equal(await p.page.getAttribute(`#d-variants [data-id="${want}"]`, 'aria-checked'), 'true', key);
        const s = await saved();
        assert.equal(s[s.length - 1], 'dns4eu:' + want, key);
      }
      // Tab leaves the group for the next control.
      await p.page.keyboard.press('Tab');
      assert.equal(await p.page.evaluate(() => document.activeElement.id), 'd-site');
    });
  });
});

describe('screen readers', () => {
  test("each provider row is a checkbox named by the provider and described by its caveat, filters and speed; the info button is its sibling", async () => {
    await withPage({ probe, settings: { selection: ['dnssb:unfiltered'], mode: 'priority', protocol: 'auto' } }, async (p) => {
      await p.until('speeds', () => p.text(row('dns4eu') + ' .speed'), (s) => s !== null);
      const cdp = await p.page.context().newCDPSession(p.page);
      const { nodes } = await cdp.send('Accessibility.getFullAXTree');
      const byId = new Map(nodes.map((n) => [n.nodeId, n]));
      const value = (n, k) => (n[k] && n[k].value) || '';
      const boxes = nodes.filter((n) => value(n, 'role') === 'checkbox' && !n.ignored);
      assert.equal(boxes.length, 11);
      const want = {
        'dns.sb': ['Unfiltered 24 ms', 'true'],
        FFMUC: ['Unfiltered no answer', 'false'],
        DNS4EU: ['Court-ordered blocks apply Blocks malware 38 ms', 'false'],
        'AdGuard DNS': ['Blocks ads, trackers', 'false'],
      };
      for (const [name, [description, checked]] of Object.entries(want)) {
        const n = boxes.find((b) => value(b, 'name') === name);
        assert.ok(n, name);
        assert.equal(value(n, 'description'), description, name);
        const state = (n.properties || []).find((x) => x.name === 'checked');
        assert.equal(state && String(state.value.value), checked, name);
        // Nothing inside the checkbox is a button.
        const below = [];
        const walk = (id) => { for (const c of byId.get(id).childIds || []) { below.push(byId.get(c)); walk(c); } };
        walk(n.nodeId);
        assert.ok(below.every((c) => value(c, 'role') !== 'button'), name);
      }
      const infos = nodes.filter((n) => value(n, 'role') === 'button' && /^About /.test(value(n, 'name')));
      assert.equal(infos.length, 12);
      for (const n of infos) {
        const focusable = (n.properties || []).find((x) => x.name === 'focusable');
        assert.equal(focusable && focusable.value.value, true, value(n, 'name'));
      }
      await cdp.detach();
    });
  });

  test('landmarks, headings, names of groups and language buttons, live regions', async () => {
    await withPage({ storedLang: 'de', status: connected() }, async (p) => {
      const tree = async () => {
        const cdp = await p.page.context().newCDPSession(p.page);
        const { nodes } = await cdp.send('Accessibility.getFullAXTree');
        await cdp.detach();
        const value = (n, k) => (n[k] && n[k].value) || '';
        return nodes.filter((n) => !n.ignored).map((n) => ({
          role: value(n, 'role'), name: value(n, 'name'), description: value(n, 'description'),
          props: Object.fromEntries((n.properties || []).map((x) => [x.name, x.value.value])),
        }));
      };
      let nodes = await tree();
      const roles = (r) => nodes.filter((n) => n.role === r).map((n) => n.name);
      assert.deepEqual(roles('main'), ['']);
      assert.deepEqual(roles('region'), ['Resolver']);
      assert.deepEqual(roles('contentinfo'), ['']);
      // The notice is in the tree while empty, so that filling it is announced; the state is live.
      const status = nodes.find((n) => n.role === 'status');
      assert.ok(status, 'the empty notice');
      assert.equal(status.props.live, 'polite');
      assert.equal(nodes.find((n) => n.role === 'heading' && n.name === 'Verbunden').props.live, 'polite');

      await p.page.click('#options');
      nodes = await tree();
      const groups = roles('group');
      assert.ok(groups.every(Boolean), groups.join());
      assert.deepEqual(groups.slice(-3), ['Verwendung', 'Protokoll', 'Sprache']);
      // A language button is named by what it shows and described by the language's own name.
      const langs = nodes.filter((n) => n.role === 'button' && /^[A-Z]{2}$/.test(n.name));
      assert.deepEqual(langs.map((n) => [n.name, n.description]),
        [['EN', 'English'], ['FR', 'Français'], ['ES', 'Español'], ['NL', 'Nederlands'], ['DE', 'Deutsch']]);
      assert.deepEqual(await p.page.$$eval('#langs button', (bs) => bs.map((b) => b.lang)), ['en', 'fr', 'es', 'nl', 'de']);
      await p.page.keyboard.press('Escape');

      // The detail view has a heading, and its variants a named radio group.
      await p.page.click(row('adguard') + ' .info');
      await p.until('detail', () => p.page.getAttribute('#pane', 'class'), (c) => /pushed/.test(c));
      nodes = await tree();
      assert.ok(nodes.some((n) => n.role === 'heading' && n.name === 'AdGuard DNS' && n.props.level === 2));
      // (Chromium names it by the title as shown, in capitals.)
      assert.deepEqual(roles('radiogroup').map((n) => n.toLowerCase()), ['filterung']);
      assert.equal(await p.page.getAttribute(row('adguard') + ' .info', 'aria-label'), 'Über AdGuard DNS');
    });
  });

  test('the switch is busy while connecting, and the state says so', async () => {
    await withPage({ storedLang: 'de', hold: { Connect: true } }, async (p) => {
      assert.equal(await p.page.getAttribute('#toggle', 'aria-busy'), 'false');
      await p.page.focus('#toggle');
      await p.page.keyboard.press('Space');
      await p.untilText('#state', 'Wird verbunden…');
      assert.equal(await p.page.getAttribute('#toggle', 'aria-busy'), 'true');
      assert.equal(await p.page.evaluate(() => document.activeElement.id), 'toggle');
      await p.stub(() => window.__stub.release('Connect'));
      await p.untilText('#state', 'Verbunden');
      assert.equal(await p.page.getAttribute('#toggle', 'aria-busy'), 'false');
      // The refresh sets the same words again: the live region is left alone.
      const changes = await p.page.evaluate(() => new Promise((resolve) => {
        let n = 0;
        const o = new MutationObserver((m) => { n += m.length; });
        for (const id of ['state', 'notice']) o.observe(document.getElementById(id), { childList: true, characterData: true, subtree: true });
        setTimeout(() => { o.disconnect(); resolve(n); }, 2300);
      }));
      assert.equal(changes, 0);
    });
  });
});

// ---- contrast

describe('contrast', () => {
  test('every text reaches 4.5:1 on its background (3:1 when large), on each platform, in each state and under the pointer', async (t) => {
    const worst = new Map();
    const look = async (p, state) => {
      for (const c of await p.page.evaluate(textColours, [MATERIAL, kitSource])) {
        const need = c.large ? 3 : 4.5;
        assert.ok(c.ratio >= need, `${state}: "${c.text}" (${c.cls}) ${c.colour} on ${c.under}: ${c.ratio}:1 < ${need}:1`);
        const key = `${c.colour} on ${c.under}`;
        if (!worst.has(key) || worst.get(key).ratio > c.ratio) worst.set(key, { ...c, state });
      }
    };
    const hovered = async (p, selector, state) => {
      await p.page.hover(selector);
      await look(p, `${state}, ${selector} hovered`);
    };
    for (const os of ['windows', 'linux', 'darwin']) {
      await withPage({ probe, status: { os } }, async (p) => {
        await p.until('speeds', () => p.text(row('ffmuc') + ' .speed'), (s) => s !== null);
        await look(p, `${os} off`);
        await hovered(p, row('ffmuc') + ' .pick', os);
        await hovered(p, row('dns4eu') + ' .pick', os);
        await hovered(p, '#ver', os);
        await p.page.click('#options');
        await look(p, `${os} menu`);
        for (const b of ['[data-value="priority"]', '[data-value="fastest"]', '#probe']) await hovered(p, b, `${os} menu`);
        await p.page.keyboard.press('Escape');
        await p.page.click(row('dns4eu') + ' .info');
        await p.until('detail', () => p.page.getAttribute('#pane', 'class'), (c) => /pushed/.test(c));
        await look(p, `${os} detail`);
        await hovered(p, '#d-variants [data-id="child"]', `${os} detail`);
        await hovered(p, '#d-site', `${os} detail`);
      });
      const status = connected({ os, warning: 'W_OVERRIDE|192.168.178.1', update: '0.4.0' }, { queries: 1234, cacheHits: 617 });
      await withPage({ status }, async (p) => {
        await p.untilText('#tally', /1,234/);
        await look(p, `${os} connected`);
        await hovered(p, '#update', `${os} connected`);
        await hovered(p, row('dnssb') + ' .pick', `${os} connected`);
      });
    }
    for (const [key, c] of [...worst].sort((a, b) => a[1].ratio - b[1].ratio)) {
      t.diagnostic(`${c.ratio}:1  ${key}  "${c.text}" ${c.size}px (${c.state})`);
    }
  });

  test('the parts that show a state reach 3:1 against what lies beside them, on each platform, off and on', async (t) => {
    const worst = new Map();
    const look = async (p, state) => {
      const faults = [];
      for (const [what, ratio] of await p.page.evaluate(stateContrasts, [MATERIAL, kitSource])) {
        if (ratio < 3) faults.push(`${what}: ${ratio}:1`);
        const key = what.replace(/ of [a-z0-9-]+:/, ':');
        if (!worst.has(key) || worst.get(key).ratio > ratio) worst.set(key, { ratio, state });
      }
      noFaults(faults, state);
    };
    for (const os of ['windows', 'linux', 'darwin']) {
      for (const on of [false, true]) {
        const settings = { selection: ['dnssb:unfiltered', 'ffmuc:unfiltered'], mode: 'fastest', protocol: 'auto', oblivious: on };
        await withPage({ settings, status: on ? connected({ os }) : { os } }, async (p) => {
          const state = `${os} ${on ? 'on' : 'off'}`;
          await look(p, state);
          if (!on) { // the list is hidden while oblivious is on
            await p.page.hover(row('ffmuc') + ' .pick');
            await look(p, state + ', row hovered');
          }
          await p.page.focus('#toggle');
          await look(p, state + ', switch focused');
          await p.page.click('#options');
          await look(p, state + ', menu');
          await p.page.keyboard.press('Escape');
          await p.page.click(on ? '#obl .info' : row('ffmuc') + ' .info');
          await p.until('detail', () => p.page.getAttribute('#pane', 'class'), (c) => /pushed/.test(c));
          await look(p, state + ', detail');
        });
      }
    }
    for (const [key, c] of [...worst].sort((a, b) => a[1].ratio - b[1].ratio)) t.diagnostic(`${c.ratio}:1  ${key} (${c.state})`);
  });
});

// ---- forced colours

// In the page: how many pixels of two screenshots (PNG, base64) differ clearly, as a share.
async function pixelsApart([a, b]) {
  const load = async (data) => {
    const img = await createImageBitmap(await (await fetch('data:image/png;base64,' + data)).blob());
    const c = new OffscreenCanvas(img.width, img.height);
    const g = c.getContext('2d');
    g.drawImage(img, 0, 0);
    return g.getImageData(0, 0, img.width, img.height).data;
  };
  const [x, y] = await Promise.all([load(a), load(b)]);
  if (x.length !== y.length) return 1;
  let apart = 0;
  for (let i = 0; i < x.length; i += 4) {
    if (Math.abs(x[i] - y[i]) + Math.abs(x[i + 1] - y[i + 1]) + Math.abs(x[i + 2] - y[i + 2]) > 96) apart++;
  }
  return apart / (x.length / 4);
}

describe('forced colours', () => {
  test('the switches, the chosen segment and a chosen provider show on and off apart', async () => {
    for (const os of ['windows', 'linux']) {
      const settings = { selection: ['dnssb:unfiltered'], mode: 'priority', protocol: 'auto' };
      await withPage({ settings, status: { os } }, async (p) => {
        await p.page.emulateMedia({ forcedColors: 'active' });
        assert.equal(await p.page.evaluate(() => matchMedia('(forced-colors: active)').matches), true);
        const shot = async (selector) => (await p.page.locator(selector).screenshot()).toString('base64');
        const apart = async (what, selector, change) => {
          const before = await shot(selector);
          await change();
          const share = await p.page.evaluate(pixelsApart, [before, await shot(selector)]);
          assert.ok(share > 0.1, `${os}, ${what}: only ${Math.round(share * 100)} % of the pixels change`);
        };
        // Connected as the program reports it, so that the next refresh keeps it.
        await apart('the big switch', '#toggle', async () => {
          await p.stub((st) => window.__stub.setStatus(st), connected({ os }));
          await p.until('on', () => p.page.getAttribute('#toggle', 'aria-checked'), (v) => v === 'true', 3000);
        });
        await apart('the small switch', '#obl .sw', async () => {
          await p.page.evaluate(() => { state.settings.oblivious = true; render(); });
        });
        await p.page.evaluate(() => { state.settings.oblivious = false; render(); });
        await apart('a provider', row('ffmuc') + ' .mark', () => p.page.click(row('ffmuc') + ' .pick'));
        await p.page.click('#options');
        await apart('a segment', '[data-value="spread"]', () => p.page.click('[data-value="spread"]'));
        await apart('a language', '[data-lang="fr"]', () => p.page.click('[data-lang="fr"]'));
      });
    }
  });
});
