// The page for keyboard and screen-reader users and for the longer languages at the smallest
// window: focus rings nothing clips, the options menu's focus, warnings never cut, what the
// accessibility tree says of a provider row, and the contrast of every text on its background.
'use strict';

const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { Harness, row, connected, languageCodes } = require('./harness.js');

const h = new Harness();
before(() => h.start());
after(() => h.stop());

const SMALL = { width: 720, height: 480 };
const LANGS = languageCodes();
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

// The focused element's ring (its outline's outer edge) and every box that clips it: the
// viewport and each ancestor whose overflow is not visible (its padding box, without scroll bars).
// Returns a description of the element and the clipping boxes the ring leaves, if any.
function focusRing() {
  const e = document.activeElement;
  if (!e || e === document.body) return null;
  const cs = getComputedStyle(e);
  const width = parseFloat(cs.outlineWidth) || 0;
  const offset = parseFloat(cs.outlineOffset) || 0;
  const r = e.getBoundingClientRect();
  const grow = offset + width;
  const ring = { left: r.left - grow, top: r.top - grow, right: r.right + grow, bottom: r.bottom + grow };
  const who = e.id || e.dataset.focus || e.getAttribute('aria-label') || e.textContent.trim().slice(0, 30);
  const cut = [];
  const inside = (box, name) => {
    const tol = 0.5;
    if (ring.left < box.left - tol || ring.top < box.top - tol || ring.right > box.right + tol || ring.bottom > box.bottom + tol) {
      cut.push(name);
    }
  };
  inside({ left: 0, top: 0, right: innerWidth, bottom: innerHeight }, 'viewport');
  for (let a = e.parentElement; a; a = a.parentElement) {
    const s = getComputedStyle(a);
    if (s.overflowX === 'visible' && s.overflowY === 'visible' && s.clipPath === 'none') continue;
    const b = a.getBoundingClientRect();
    const left = b.left + a.clientLeft;
    const top = b.top + a.clientTop;
    inside({ left, top, right: left + a.clientWidth, bottom: top + a.clientHeight },
      (a.id ? '#' + a.id : a.className) + ` (overflow ${s.overflowX}/${s.overflowY})`);
  }
  return { who, style: cs.outlineStyle, width, cut, visible: e.matches(':focus-visible') };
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
    for (const viewport of [SMALL, { width: 860, height: 580 }]) {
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
        assert.ok(detail.includes('d-site') && detail.includes('use') && detail.includes('v:child'), detail.join());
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
});

describe('the smallest window in every language', () => {
  test('warnings wrap; a line cut short carries its whole text as a tooltip', async () => {
    for (const lang of LANGS) {
      const status = connected({ os: 'linux' }, {
        active: 'dns4eu:protective',
        upstreams: [{ key: 'dns4eu:protective', label: 'DNS4EU', served: 3, ms: 41.2, proto: 'DoQ', healthy: true, error: '' }],
      });
      const settings = { selection: ['dns4eu:protective', 'nksc:default', 'certlv:default'], mode: 'fastest', protocol: 'auto' };
      await withPage({ viewport: SMALL, storedLang: lang, settings, status, probe }, async (p) => {
        await p.page.evaluate(() => document.fonts.ready);
        await p.page.evaluate(() => new Promise(requestAnimationFrame));
        const check = () => p.page.evaluate(() => {
          const bad = [];
          for (const e of document.querySelectorAll('.sub.warn, .note.warn, #obl .name, #obl .sub')) {
            if (e.getClientRects().length === 0) continue;
            if (e.scrollWidth > e.clientWidth + 1 || e.scrollHeight > e.clientHeight + 1) bad.push('cut: ' + e.textContent);
          }
          for (const e of document.querySelectorAll('*')) {
            if (e.getClientRects().length === 0 || getComputedStyle(e).textOverflow !== 'ellipsis') continue;
            if (e.scrollWidth <= e.clientWidth + 1) continue;
            const label = e.getAttribute('aria-label');
            if (e.title !== e.textContent && e.title !== label) bad.push('no tooltip: ' + e.textContent);
          }
          return bad;
        });
        const warns = await p.page.$$eval('.sub.warn', (es) => es.map((e) => e.textContent));
        assert.equal(warns.length, 3, lang);
        assert.deepEqual(await check(), [], `${lang}, list`);
        await p.page.click(row('certlv') + ' .info');
        await p.until('detail', () => p.page.getAttribute('#pane', 'class'), (c) => /pushed/.test(c));
        assert.deepEqual(await check(), [], `${lang}, detail`);
      });
    }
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
});

// ---- contrast

// Where the left pane is translucent (Windows, macOS) it lies over the window's material; this is
// the lightest dark material assumed behind it, the worst case for light text.
const MATERIAL = [44, 44, 44];

// Every element with text of its own, its text colour and the colour beneath it, composited down
// the ancestors' backgrounds onto the material. Disabled controls are exempt, as in WCAG.
function textColours(material) {
  const parse = (c) => {
    const m = c.match(/rgba?\(([^)]+)\)/);
    if (!m) return null;
    const [r, g, b, a = '1'] = m[1].split(/[ ,/]+/).filter(Boolean);
    return [Number(r), Number(g), Number(b), Number(a)];
  };
  const over = (top, under) => top.slice(0, 3).map((v, i) => v * top[3] + under[i] * (1 - top[3]));
  const lum = (rgb) => {
    const [r, g, b] = rgb.map((v) => {
      const c = v / 255;
      return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * b;
  };
  const out = [];
  for (const e of document.querySelectorAll('body *')) {
    const own = [...e.childNodes].some((n) => n.nodeType === 3 && n.textContent.trim());
    if (!own || e.getClientRects().length === 0 || e.closest('[aria-hidden="true"], .vh')) continue;
    if (e.closest(':disabled, [aria-disabled="true"]')) continue;
    const cs = getComputedStyle(e);
    if (cs.visibility === 'hidden') continue;
    const layers = [];
    let opacity = 1;
    for (let a = e; a; a = a.parentElement) {
      const s = getComputedStyle(a);
      opacity *= Number(s.opacity);
      const bg = parse(s.backgroundColor);
      if (bg && bg[3] > 0) layers.push(bg);
    }
    if (opacity === 0) continue; // a view moved away
    let under = material;
    for (const l of layers.reverse()) under = over(l, under);
    const fg = parse(cs.color);
    fg[3] *= opacity;
    const text = over(fg, under);
    const l1 = lum(text);
    const l2 = lum(under);
    const ratio = (Math.max(l1, l2) + 0.05) / (Math.min(l1, l2) + 0.05);
    const size = parseFloat(cs.fontSize);
    const large = size >= 24 || (size >= 18.66 && Number(cs.fontWeight) >= 700);
    out.push({
      text: e.textContent.trim().slice(0, 24), cls: e.id || e.className, colour: cs.color,
      under: 'rgb(' + under.map(Math.round).join(',') + ')', size, ratio: Math.round(ratio * 100) / 100, large,
    });
  }
  return out;
}

describe('contrast', () => {
  test('every text reaches 4.5:1 on its background (3:1 when large), on each platform and in each state', async (t) => {
    const worst = new Map();
    const look = async (p, state) => {
      for (const c of await p.page.evaluate(textColours, MATERIAL)) {
        const need = c.large ? 3 : 4.5;
        assert.ok(c.ratio >= need, `${state}: "${c.text}" (${c.cls}) ${c.colour} on ${c.under}: ${c.ratio}:1 < ${need}:1`);
        const key = `${c.colour} on ${c.under}`;
        if (!worst.has(key) || worst.get(key).ratio > c.ratio) worst.set(key, { ...c, state });
      }
    };
    for (const os of ['windows', 'linux', 'darwin']) {
      await withPage({ probe, status: { os } }, async (p) => {
        await p.until('speeds', () => p.text(row('ffmuc') + ' .speed'), (s) => s !== null);
        await look(p, `${os} off`);
        await p.page.click('#options');
        await look(p, `${os} menu`);
        await p.page.keyboard.press('Escape');
        await p.page.click(row('dns4eu') + ' .info');
        await p.until('detail', () => p.page.getAttribute('#pane', 'class'), (c) => /pushed/.test(c));
        await look(p, `${os} detail`);
      });
      const status = connected({ os, warning: 'W_OVERRIDE|192.168.178.1', update: '0.4.0' }, { queries: 1234, cacheHits: 617 });
      await withPage({ status }, async (p) => {
        await p.untilText('#tally', /1,234/);
        await look(p, `${os} connected`);
      });
    }
    for (const [key, c] of [...worst].sort((a, b) => a[1].ratio - b[1].ratio)) {
      t.diagnostic(`${c.ratio}:1  ${key}  "${c.text}" ${c.size}px (${c.state})`);
    }
  });
});
