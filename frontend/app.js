// The main window: the switch and state on the left, the resolver list, options and detail view
// on the right. The page reaches the program only through window.ovelin, whose methods return
// promises. Every text from the catalog or the program is inserted as text, never as markup.
'use strict';

const LANGS = ['en', 'fr', 'es', 'nl', 'de'];
const PROTO_NAMES = { DoH: 'HTTPS', DoT: 'TLS', DoQ: 'QUIC' };
const OBLIVIOUS = '@oblivious';
const OBLIVIOUS_NAME = 'Oblivious DoH';
const REFRESH_MS = 1000;
const SVG_NS = 'http://www.w3.org/2000/svg';

let catalog = [];
let oblivious = { relays: [], targets: [] };
let settings = { selection: [], mode: 'priority', protocol: 'auto', oblivious: false };
let chosen = {};
let speeds = {};
let status = emptyStatus();
let busy = false;
let errorText = '';
let openId = null;
let lang = pickLang();

let recoveredDismissed = false; // the recovery notice goes after the first successful switch use
let probing = false;
let updating = false;
let refreshing = false;
let switchGen = 0; // bumped by every switch use, so an older status fetch cannot overwrite its answer
let detailGen = 0; // bumped by every open and close, so a late hide does not hide a newer detail

const $ = (id) => document.getElementById(id);

// ---- talking to the program

function emptyStatus() {
  return {
    connected: false, listen: '', warning: '', since: 0, recovered: false, replaced: '',
    version: '', update: '', os: '',
    stats: { queries: 0, cacheHits: 0, failures: 0, upstreams: [], active: '' },
  };
}

// Fills what a status lacks, so that rendering never trips over a missing member.
function normStatus(s) {
  const out = emptyStatus();
  if (!s || typeof s !== 'object') return out;
  for (const k of Object.keys(out)) if (k !== 'stats' && s[k] != null) out[k] = s[k];
  const st = s.stats && typeof s.stats === 'object' ? s.stats : {};
  out.stats = {
    queries: Number(st.queries) || 0,
    cacheHits: Number(st.cacheHits) || 0,
    failures: Number(st.failures) || 0,
    upstreams: Array.isArray(st.upstreams) ? st.upstreams.filter((u) => u && typeof u === 'object') : [],
    active: typeof st.active === 'string' ? st.active : '',
  };
  out.connected = s.connected === true;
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

function saveSettings() {
  call('SaveSettings', settingsCopy()).catch(() => {});
}

function settingsCopy() {
  return {
    selection: settings.selection.slice(),
    mode: settings.mode,
    protocol: settings.protocol,
    oblivious: settings.oblivious,
  };
}

// ---- texts

function pickLang() {
  let stored = null;
  try { stored = window.localStorage.getItem('ovl.lang'); } catch (_) { /* storage unavailable */ }
  if (LANGS.includes(stored)) return stored;
  const pref = String(navigator.language || 'en').slice(0, 2).toLowerCase();
  return LANGS.includes(pref) ? pref : 'en';
}

function fmtNum(n) {
  try { return new Intl.NumberFormat(lang).format(n); } catch (_) { return String(n); }
}

// The text of a key in the current language, else in English, else '' (the caller falls back).
// Each named value replaces the first "{name}"; numbers take the language's number format.
function t(key, vals) {
  const tables = window.OVL_LANG || {};
  let s = (tables[lang] || {})[key];
  if (typeof s !== 'string' || s === '') s = (tables.en || {})[key];
  if (typeof s !== 'string' || s === '') return '';
  if (vals) {
    for (const name of Object.keys(vals)) {
      const v = vals[name];
      const text = typeof v === 'number' ? fmtNum(v) : String(v == null ? '' : v);
      s = s.replace('{' + name + '}', () => text);
    }
  }
  return s;
}

// An error text or code the page shows: the sentence when the text is a key, else the text itself.
function codeText(code) {
  return t(code) || code;
}

// A warning: "CODE" or "CODE|value", the value filling "{ip}".
function warningText(w) {
  const bar = w.indexOf('|');
  const code = bar < 0 ? w : w.slice(0, bar);
  const value = bar < 0 ? '' : w.slice(bar + 1);
  return t(code, { ip: value }) || w;
}

// ---- derived values

function variantOf(p) {
  const vs = p.variants || [];
  return vs.find((v) => v.id === chosen[p.id]) || vs[0] || null;
}

function keyOf(p) {
  return p.id + ':' + chosen[p.id];
}

function posOf(p) {
  return settings.selection.indexOf(keyOf(p));
}

function bestSpeed(key) {
  const r = speeds[key];
  if (!r) return null;
  const vals = [r.doh, r.dot, r.doq].filter((x) => typeof x === 'number' && x >= 0);
  return vals.length ? Math.min(...vals) : -1;
}

function speedText(ms) {
  return ms < 0 ? t('noAnswer') : fmtNum(ms) + ' ms';
}

function filterText(v) {
  const f = Array.isArray(v && v.filters) ? v.filters : [];
  if (!f.length) return t('filter.none');
  const pieces = [];
  const kinds = [];
  for (const x of f) {
    if ((x === 'ads' || x === 'trackers' || x === 'malware') && !kinds.includes(x)) kinds.push(x);
  }
  if (kinds.length) pieces.push(t('filter.blocks', { list: kinds.map((k) => t('filter.' + k)).join(', ') }));
  if (f.includes('family')) pieces.push(t('filter.family'));
  if (f.includes('strict')) pieces.push(t('filter.strict'));
  const s = pieces.join(', ');
  return s.charAt(0).toUpperCase() + s.slice(1);
}

function variantName(v) {
  return t('variant.' + v.name) || v.name;
}

// ---- building elements

function el(tag, props, ...children) {
  const e = document.createElement(tag);
  if (props) {
    for (const [k, v] of Object.entries(props)) {
      if (v == null || v === false) continue;
      if (k === 'class') e.className = v;
      else if (k === 'text') e.textContent = v;
      else if (k.startsWith('on')) e.addEventListener(k.slice(2), v);
      else e.setAttribute(k, v === true ? '' : String(v));
    }
  }
  for (const c of children) {
    if (c == null || c === false) continue;
    e.append(c instanceof Node ? c : document.createTextNode(String(c)));
  }
  return e;
}

// An SVG from a list of [tag, attributes] shapes.
function svg(viewBox, shapes, props) {
  const s = document.createElementNS(SVG_NS, 'svg');
  s.setAttribute('viewBox', viewBox);
  s.setAttribute('aria-hidden', 'true');
  for (const [k, v] of Object.entries(props || {})) s.setAttribute(k, v);
  for (const [tag, attrs] of shapes) {
    const n = document.createElementNS(SVG_NS, tag);
    for (const [k, v] of Object.entries(attrs)) n.setAttribute(k, String(v));
    s.append(n);
  }
  return s;
}

const checkIcon = () => svg('0 0 24 24', [['path', { d: 'M5 12.5l4.5 4.5L19 7.5' }]]);
const infoIcon = () => svg('0 0 24 24', [
  ['circle', { cx: 12, cy: 12, r: 9 }],
  ['path', { d: 'M12 11v6' }],
  ['circle', { cx: 12, cy: 7.6, r: 0.6, fill: 'currentColor' }],
]);

const band = (y, h, fill) => ['rect', { x: 0, y, width: 24, height: h, fill }];
const col = (x, w, fill) => ['rect', { x, y: 0, width: w, height: 24, fill }];
const FLAGS = {
  DE: [band(0, 8, '#111'), band(8, 8, '#d00'), band(16, 8, '#ffce00')],
  FR: [col(0, 8, '#0055a4'), col(8, 8, '#fff'), col(16, 8, '#ef4135')],
  AT: [band(0, 24, '#ed2939'), band(8, 8, '#fff')],
  LT: [band(0, 8, '#fdb913'), band(8, 8, '#006a44'), band(16, 8, '#c1272d')],
  LV: [band(0, 24, '#9e3039'), band(9.6, 4.8, '#fff')],
  CZ: [band(0, 12, '#fff'), band(12, 12, '#d7141a'), ['path', { d: 'M0 0L12 12L0 24Z', fill: '#11457e' }]],
  NL: [band(0, 8, '#ae1c28'), band(8, 8, '#fff'), band(16, 8, '#21468b')],
  ES: [band(0, 24, '#aa151b'), band(6, 12, '#f1bf00')],
  CY: [
    band(0, 24, '#fff'),
    ['path', { d: 'M4.6 11.2c1.4-.5 2.6-1.3 4.1-1.4 1.7-.2 3 .4 4.6.2 1.5-.2 2.7-1 4.1-1.5 1-.4 2.2-.9 2.6-.4-.5.8-1.5 1.3-2.2 2-.9.9-1.6 2.1-2.8 2.6-1.4.6-2.9.2-4.4.4-1.4.2-2.6.9-4 .7-.9-.1-2-.6-2-1.6z', fill: '#d57800' }],
    ['path', { d: 'M7.5 17.2c1.5 1 3 1.4 4.5 1.4s3-.4 4.5-1.4', fill: 'none', stroke: '#4e5b31', 'stroke-width': 1.1, 'stroke-linecap': 'round' }],
  ],
};

function flag(cc, size) {
  const shapes = FLAGS[String(cc || '').toUpperCase()] || [band(0, 24, '#555')];
  return el('span', { class: 'flag' + (size ? ' ' + size : '') }, svg('0 0 24 24', shapes));
}

// A small switch: a button with the role switch, a label and a knob.
function smallSwitch(label, on, action) {
  return el('button', {
    class: 'sw', type: 'button', role: 'switch', 'aria-checked': on ? 'true' : 'false', 'aria-label': label,
    onclick: action,
  }, el('span', { class: 'knob' }));
}

function infoButton(name, open) {
  return el('button', {
    class: 'info', type: 'button', 'aria-label': t('about', { name }), title: t('about', { name }),
    onclick: open,
  }, infoIcon());
}

// A click on the element, or Enter and Space on the element itself, run the action; buttons inside
// it (info, switches) do their own thing.
function onActivate(node, action) {
  node.addEventListener('click', (e) => {
    const inner = e.target instanceof Element ? e.target.closest('button') : null;
    if (inner && inner !== node && node.contains(inner)) return;
    action();
  });
  node.addEventListener('keydown', (e) => {
    if (e.target !== node || (e.key !== 'Enter' && e.key !== ' ')) return;
    e.preventDefault();
    action();
  });
}

// ---- rendering

function render() {
  renderStatic();
  renderList();
  renderControl();
  if (openId !== null) renderDetail();
}

function renderStatic() {
  document.documentElement.lang = lang;
  const label = t('switch.label');
  $('toggle').setAttribute('aria-label', label);
  $('toggle').title = label;
  $('title').textContent = t('resolvers');
  $('back-label').textContent = t('resolvers');
  $('options').setAttribute('aria-label', t('options'));
  $('options').title = t('options');
  for (const node of document.querySelectorAll('[data-t]')) {
    const s = t(node.dataset.t);
    if (s) node.textContent = s;
  }
  const eu = t('eu');
  $('eu').setAttribute('aria-label', eu);
  const title = $('eu').querySelector('title');
  if (title) title.textContent = eu;
  for (const b of $('langs').querySelectorAll('button')) {
    b.setAttribute('aria-pressed', b.dataset.lang === lang ? 'true' : 'false');
  }
  $('probe').textContent = t(probing ? 'opt.testing' : 'opt.test');
  call('SetLanguage', lang).catch(() => {});
}

function renderList() {
  const focusKey = document.activeElement && document.activeElement.dataset
    ? document.activeElement.dataset.focus : undefined;

  renderOblivious();

  const used = $('used');
  const rest = $('rest');
  const sel = catalog.filter((p) => posOf(p) >= 0).sort((a, b) => posOf(a) - posOf(b));
  const others = catalog.filter((p) => posOf(p) < 0);
  used.replaceChildren(...sel.map(listRow));
  rest.replaceChildren(...others.map(listRow));

  const obl = settings.oblivious;
  $('used-title').hidden = used.hidden = obl || sel.length === 0;
  $('rest-title').hidden = rest.hidden = obl || others.length === 0;
  $('used-title').textContent = t('inUse');
  $('rest-title').textContent = t(settings.selection.length ? 'available' : 'chooseOne');

  for (const seg of document.querySelectorAll('[data-setting]')) {
    const value = settings[seg.dataset.setting];
    seg.classList.toggle('disabled', obl);
    seg.setAttribute('aria-disabled', obl ? 'true' : 'false');
    for (const b of seg.querySelectorAll('button')) {
      b.setAttribute('aria-pressed', b.dataset.value === value ? 'true' : 'false');
      b.disabled = obl;
    }
  }

  // Rows are rebuilt on every rendering; keep the keyboard focus on the same row.
  if (focusKey) {
    const again = document.querySelector('[data-focus="' + CSS.escape(focusKey) + '"]');
    if (again) again.focus({ preventScroll: true });
  }
  markCutLinesSoon();
}

function listRow(p) {
  const key = keyOf(p);
  const pos = posOf(p);
  const selected = pos >= 0;
  const live = status.connected && status.stats.active === key;
  const v = variantOf(p);

  let mark = null;
  if (selected) mark = settings.mode === 'priority' && settings.selection.length > 1 ? String(pos + 1) : checkIcon();

  const caveat = p.caveatShort ? (t('caveatShort.' + p.id) || p.caveatShort) : '';
  const filters = v ? filterText(v) : '';
  const best = bestSpeed(key);
  // What the row shows besides the name is its description to assistive technology: the caveat,
  // the filters (shown in place of the caveat otherwise) and the speed.
  const ids = { name: 'n-' + p.id, sub: 's-' + p.id, filters: 'f-' + p.id, speed: 'sp-' + p.id };
  const described = [ids.sub];
  if (caveat && filters) described.push(ids.filters);
  if (best !== null) described.push(ids.speed);

  // The checkbox and the info button are siblings: a button inside a checkbox is presentational
  // to some accessibility trees.
  const pick = el('div', {
    class: 'pick', role: 'checkbox', tabindex: 0, 'aria-checked': selected ? 'true' : 'false',
    'aria-labelledby': ids.name, 'aria-describedby': described.join(' '), 'data-focus': 'p:' + p.id,
  },
  el('span', { class: 'mark' }, mark),
  flag(p.cc),
  el('div', { class: 'body' },
    el('div', { class: 'name', id: ids.name, text: p.name }),
    el('div', { class: 'sub' + (caveat ? ' warn' : ''), id: ids.sub, text: caveat || filters }),
    caveat && filters ? el('span', { class: 'vh', id: ids.filters, text: filters }) : null),
  best === null ? null
    : el('span', { class: 'speed' + (best < 0 ? ' none' : ''), id: ids.speed, text: speedText(best) }));
  onActivate(pick, () => toggleUse(p));
  return el('div', {
    class: 'row tap prow' + (selected ? ' used' : '') + (live ? ' live' : ''), 'data-id': p.id,
  }, pick, infoButton(p.name, () => openDetail(p.id)));
}

function renderOblivious() {
  const on = settings.oblivious;
  const row = el('div', { class: 'row' },
    el('div', { class: 'body' },
      el('div', { class: 'name', text: t('obl.title') }),
      el('div', { class: 'sub', text: t('obl.sub') })),
    infoButton(OBLIVIOUS_NAME, () => openDetail(OBLIVIOUS)),
    smallSwitch(t('obl.title'), on, toggleOblivious));
  const sw = row.querySelector('.sw');
  sw.dataset.focus = 'obl';
  $('obl').replaceChildren(row);

  const path = $('obl-path');
  path.hidden = !on;
  if (!on) {
    path.replaceChildren();
    return;
  }
  const relays = (oblivious.relays || []).map((r, i) => el('div', { class: 'row' },
    flag(r.cc),
    el('div', { class: 'body' },
      el('div', { class: 'name', text: r.name }),
      el('div', { class: 'sub', text: t(i === 0 ? 'obl.relay.sees' : 'obl.relay.spare') }))));
  const targets = (oblivious.targets || []).map((tg) => {
    const live = status.connected && status.stats.active === 'oblivious:' + tg.id;
    return el('div', { class: 'row' + (live ? ' used live' : ''), 'data-id': 'oblivious:' + tg.id },
      el('span', { class: 'mark' }, live ? checkIcon() : null),
      flag(tg.cc),
      el('div', { class: 'body' },
        el('div', { class: 'name', text: tg.name }),
        el('div', { class: 'sub', text: t('obl.target.sees') })));
  });
  path.replaceChildren(
    el('h3', { class: 'gtitle', text: t('obl.relay') }),
    el('div', { class: 'group', id: 'obl-relays' }, ...relays),
    el('h3', { class: 'gtitle', text: t('resolvers') }),
    el('div', { class: 'group', id: 'obl-targets' }, ...targets));
}

function renderDetail() {
  const box = $('detail');
  const top = box.scrollTop;
  const focusKey = document.activeElement && box.contains(document.activeElement)
    ? document.activeElement.dataset.focus : undefined;
  if (openId === OBLIVIOUS) {
    renderObliviousDetail();
  } else {
    const p = catalog.find((x) => x.id === openId);
    box.replaceChildren(...(p ? providerDetail(p) : []));
  }
  box.scrollTop = top;
  if (focusKey) {
    const again = box.querySelector('[data-focus="' + CSS.escape(focusKey) + '"]');
    if (again) again.focus({ preventScroll: true });
  }
  markCutLinesSoon();
}

function providerDetail(p) {
  const key = keyOf(p);
  const pos = posOf(p);
  const v = variantOf(p);
  const out = [];

  out.push(el('div', { class: 'dhead' },
    flag(p.cc, 'large'),
    el('div', null,
      el('div', { class: 'dname', text: p.name }),
      el('div', { class: 'dsub', text: t('country.' + p.cc) || p.country || '' }))));

  const use = el('div', { class: 'group', id: 'd-use' },
    el('div', { class: 'row' },
      el('span', { class: 'label', text: t('useThis') }),
      smallSwitch(t('useThis'), pos >= 0, () => toggleUse(p))));
  use.querySelector('.sw').dataset.focus = 'use';
  if (pos > 0 && settings.mode === 'priority') {
    const mf = el('div', { class: 'row tap linkrow', role: 'button', tabindex: 0, 'data-focus': 'first' },
      el('span', { class: 'label', text: t('moveFirst') }));
    onActivate(mf, () => makeFirst(p));
    use.append(mf);
  }
  out.push(use);

  const variants = p.variants || [];
  if (variants.length > 1) {
    const group = el('div', { class: 'group', role: 'radiogroup', id: 'd-variants' });
    for (const x of variants) {
      const on = v && x.id === v.id;
      const r = el('div', {
        class: 'row tap', role: 'radio', tabindex: 0, 'aria-checked': on ? 'true' : 'false',
        'data-focus': 'v:' + x.id, 'data-id': x.id,
      },
      el('div', { class: 'body' },
        el('div', { class: 'name', text: variantName(x) }),
        el('div', { class: 'sub', text: filterText(x) })),
      el('span', { class: 'check' }, on ? checkIcon() : null));
      onActivate(r, () => pickVariant(p, x.id));
      group.append(r);
    }
    out.push(group);
  } else if (v) {
    out.push(el('p', { class: 'note', id: 'd-filter', text: filterText(v) + '.' }));
  }

  if (v) {
    const r = speeds[key];
    const protos = [['DoH', v.doh, 'doh'], ['DoT', v.dotHost, 'dot'], ['DoQ', v.doq, 'doq']];
    const rows = protos.filter(([, has]) => !!has).map(([name, , field]) => {
      const ms = r && typeof r[field] === 'number' ? r[field] : null;
      return el('div', { class: 'row', 'data-proto': name },
        el('span', { class: 'label', text: PROTO_NAMES[name] }),
        ms === null ? null : el('span', { class: 'value', text: speedText(ms) }));
    });
    if (rows.length) out.push(el('div', { class: 'group', id: 'd-protos' }, ...rows));
  }

  if (p.caveat) out.push(el('p', { class: 'note warn', id: 'd-caveat', text: t('caveat.' + p.id) || p.caveat }));
  out.push(el('p', { class: 'note', id: 'd-logging', text: t('logging.' + p.id) || p.logging || '' }));

  if (p.website) {
    const link = el('div', { class: 'row tap linkrow', role: 'link', tabindex: 0, id: 'd-site', 'data-focus': 'site' },
      el('span', { class: 'label', text: hostOf(p.website) }));
    onActivate(link, () => { call('OpenURL', p.website).catch(() => {}); });
    out.push(el('div', { class: 'group' }, link));
  }
  return out;
}

function hostOf(url) {
  let host = url;
  try { host = new URL(url).hostname; } catch (_) { /* shown as it is */ }
  return host.replace(/^www\./, '');
}

function renderObliviousDetail() {
  const use = el('div', { class: 'group', id: 'd-use' },
    el('div', { class: 'row' },
      el('span', { class: 'label', text: t('useThis') }),
      smallSwitch(t('useThis'), settings.oblivious, toggleOblivious)));
  use.querySelector('.sw').dataset.focus = 'use';
  $('detail').replaceChildren(
    el('div', { class: 'dhead' },
      el('div', null,
        el('div', { class: 'dname', text: OBLIVIOUS_NAME }),
        el('div', { class: 'dsub', text: t('obl.title') }))),
    use,
    ...[1, 2, 3, 4].map((i) => el('p', { class: 'note how', text: t('obl.how.' + i) })));
}

function renderControl() {
  const connected = status.connected;
  const stats = status.stats;
  $('app').dataset.state = busy ? 'busy' : connected ? 'on' : 'off';
  $('toggle').setAttribute('aria-checked', connected ? 'true' : 'false');
  $('state').textContent = t(busy
    ? (connected ? 'state.disconnecting' : 'state.connecting')
    : (connected ? 'state.on' : 'state.off'));

  const via = $('via');
  via.replaceChildren();
  if (connected && !busy) {
    const up = stats.upstreams.find((u) => u.key === stats.active) || stats.upstreams.find((u) => u.healthy);
    if (up) {
      const key = String(up.key || '');
      const prov = catalog.find((p) => key.startsWith(p.id + ':'))
        || (oblivious.targets || []).find((tg) => key === 'oblivious:' + tg.id);
      const pieces = [prov ? prov.name : (up.label || key)];
      if (up.proto) pieces.push(up.proto === 'ODoH' ? t('obl.via') : (PROTO_NAMES[up.proto] || up.proto));
      if (typeof up.ms === 'number' && up.ms !== 0) pieces.push(fmtNum(Math.round(up.ms)) + ' ms');
      if (prov) via.append(flag(prov.cc, 'small'));
      via.append(el('span', { class: 'vtext', text: pieces.join(' · ') }));
    }
  }

  const notes = [];
  if (errorText) notes.push(codeText(errorText));
  if (status.warning) notes.push(warningText(status.warning));
  if (connected) {
    const down = stats.upstreams.filter((u) => u.healthy === false).map((u) => u.label || u.key);
    if (down.length) notes.push(t('notice.down', { names: down.join(', ') }));
  } else if (!errorText) {
    if (status.recovered && !recoveredDismissed) notes.push(t('notice.recovered'));
    if (status.replaced) notes.push(t('notice.replaced', { ip: status.replaced }));
  }
  const notice = $('notice');
  notice.textContent = notes.filter(Boolean).join(' ');
  notice.hidden = notice.textContent === '';

  const tally = $('tally');
  tally.hidden = !(connected && stats.queries > 0);
  tally.textContent = tally.hidden ? '' : t('tally', {
    n: stats.queries,
    p: Math.round(100 * stats.cacheHits / stats.queries),
  });

  const ver = $('ver');
  ver.hidden = !status.version;
  if (status.version) {
    const notesLabel = t('version.notes', { v: status.version });
    ver.textContent = status.version;
    ver.title = notesLabel;
    ver.setAttribute('aria-label', notesLabel);
  }

  const upd = $('update');
  upd.hidden = !status.update;
  if (status.update && !updating) upd.textContent = t('update.available', { v: status.update });
  markCutLinesSoon();
}

// ---- actions

function toggleUse(p) {
  const pos = posOf(p);
  if (pos >= 0) {
    if (status.connected && settings.selection.length === 1 && !settings.oblivious) {
      errorText = 'notice.keepOne';
      renderControl();
      return;
    }
    settings.selection.splice(pos, 1);
  } else {
    settings.selection.push(keyOf(p));
  }
  errorText = '';
  saveSettings();
  render();
}

function pickVariant(p, variantId) {
  const pos = posOf(p);
  chosen[p.id] = variantId;
  if (pos >= 0) {
    const key = keyOf(p);
    settings.selection[pos] = key;
    // The new key may already stand elsewhere in the list (a hand-edited file); keep one.
    settings.selection = settings.selection.filter((k, i) => k !== key || i === pos);
    saveSettings();
  }
  render();
}

function makeFirst(p) {
  const pos = posOf(p);
  if (pos <= 0) return;
  const [key] = settings.selection.splice(pos, 1);
  settings.selection.unshift(key);
  saveSettings();
  render();
}

function toggleOblivious() {
  if (settings.oblivious && status.connected && settings.selection.length === 0) {
    errorText = 'notice.keepOne';
    renderControl();
    return;
  }
  settings.oblivious = !settings.oblivious;
  errorText = '';
  saveSettings();
  render();
}

function openDetail(id) {
  openId = id;
  detailGen++;
  $('list-view').inert = true; // keyboard focus stays in the view on top
  $('detail-view').hidden = false;
  renderDetail();
  $('detail').scrollTop = 0;
  requestAnimationFrame(() => {
    if (openId !== null) $('pane').classList.add('pushed');
  });
  $('back').focus({ preventScroll: true });
}

function closeDetail() {
  if (openId === null) return;
  const was = openId;
  openId = null;
  const gen = ++detailGen;
  $('pane').classList.remove('pushed');
  $('list-view').inert = false;
  // Give the focus back to the row whose detail was shown.
  if ($('detail-view').contains(document.activeElement)) {
    const back = was === OBLIVIOUS ? $('obl').querySelector('.info')
      : document.querySelector('.prow[data-id="' + CSS.escape(was) + '"] > .info');
    if (back) back.focus({ preventScroll: true });
  }
  setTimeout(() => {
    if (gen === detailGen && openId === null) {
      $('detail-view').hidden = true;
      $('detail').replaceChildren();
    }
  }, 300);
}

async function refresh() {
  if (busy || refreshing) return;
  refreshing = true;
  const gen = switchGen;
  const wasConnected = status.connected;
  const wasActive = status.stats.active;
  try {
    const s = await call('GetStatus');
    if (busy || gen !== switchGen) return; // the switch's own answer is newer
    status = normStatus(s);
    renderControl();
    if (status.connected !== wasConnected || status.stats.active !== wasActive) renderList();
  } catch (_) {
    // the next tick tries again
  } finally {
    refreshing = false;
  }
}

async function onSwitch() {
  if (busy) return;
  busy = true;
  switchGen++;
  errorText = '';
  renderControl();
  const wasConnected = status.connected;
  try {
    const s = wasConnected ? await call('Disconnect') : await call('Connect', settingsCopy());
    status = normStatus(s);
    recoveredDismissed = true;
  } catch (e) {
    errorText = errText(e);
    try { status = normStatus(await call('GetStatus')); } catch (_) { /* keep the last status */ }
  }
  busy = false;
  render();
}

async function runProbe() {
  if (probing) return;
  probing = true;
  const btn = $('probe');
  btn.disabled = true;
  btn.textContent = t('opt.testing');
  try {
    const results = await call('Probe');
    if (Array.isArray(results)) {
      const next = {};
      for (const r of results) if (r && typeof r.key === 'string') next[r.key] = r;
      speeds = next;
    }
  } catch (_) {
    // keep the previous results
  }
  probing = false;
  btn.disabled = false;
  btn.textContent = t('opt.test');
  render();
}

async function installUpdate() {
  if (updating) return;
  updating = true;
  const btn = $('update');
  btn.disabled = true;
  btn.textContent = t('update.working');
  try {
    await call('InstallUpdate');
  } catch (e) {
    errorText = errText(e);
  }
  updating = false;
  btn.disabled = false;
  render();
}

// The options popover: opening it moves the focus to its first control, Tab and Shift+Tab go
// round its controls, Escape closes it and gives the focus back to the button.
function setMenu(open) {
  $('menu').hidden = !open;
  $('options').setAttribute('aria-expanded', open ? 'true' : 'false');
  if (open) {
    const first = menuControls()[0];
    if (first) first.focus({ preventScroll: true });
  }
}

function menuControls() {
  return [...$('menu').querySelectorAll('button')].filter((b) => !b.disabled && b.getClientRects().length > 0);
}

function menuKey(e) {
  if (e.key === 'Escape') {
    setMenu(false);
    $('options').focus({ preventScroll: true });
    return;
  }
  if (e.key !== 'Tab') return;
  const items = menuControls();
  if (!items.length) return;
  e.preventDefault();
  const at = items.indexOf(document.activeElement);
  const step = e.shiftKey ? -1 : 1;
  const next = at < 0 ? (e.shiftKey ? items.length - 1 : 0) : (at + step + items.length) % items.length;
  items[next].focus();
}

// A line cut short with an ellipsis carries its whole text as a tooltip; the text itself stays
// whole for assistive technology. Lines that warn wrap instead and are never cut.
const CUT_LINES = '.row .name, .row .sub, .via .vtext, .seg button:not([data-lang])';

function markCutLines() {
  for (const e of document.querySelectorAll(CUT_LINES)) {
    if (e.scrollWidth > e.clientWidth + 1) e.title = e.textContent;
    else if (e.hasAttribute('title')) e.removeAttribute('title');
  }
}

let cutPending = false;
function markCutLinesSoon() {
  if (cutPending) return;
  cutPending = true;
  requestAnimationFrame(() => {
    cutPending = false;
    markCutLines();
  });
}

function chooseLang(code) {
  lang = code;
  try { window.localStorage.setItem('ovl.lang', code); } catch (_) { /* not kept */ }
  render();
}

// ---- the EU mark: twelve stars on a ring of radius 8.6, the first at the top, clockwise

function starPath() {
  const pts = [];
  for (let i = 0; i < 10; i++) {
    const r = i % 2 === 0 ? 1 : 0.382;
    const a = (Math.PI / 5) * i;
    pts.push((r * Math.sin(a)).toFixed(3) + ' ' + (-r * Math.cos(a)).toFixed(3));
  }
  return 'M' + pts.join('L') + 'Z';
}

function drawEuStars() {
  const mark = $('eu');
  const d = starPath();
  for (let i = 0; i < 12; i++) {
    const a = (Math.PI / 6) * i;
    const x = (12 + 8.6 * Math.sin(a)).toFixed(2);
    const y = (12 - 8.6 * Math.cos(a)).toFixed(2);
    const star = document.createElementNS(SVG_NS, 'path');
    star.setAttribute('d', d);
    star.setAttribute('transform', 'translate(' + x + ' ' + y + ') scale(1.7)');
    star.setAttribute('class', 'star');
    mark.append(star);
  }
}

// ---- wiring and start

function wire() {
  $('toggle').addEventListener('click', onSwitch);

  $('options').addEventListener('click', (e) => {
    e.stopPropagation();
    setMenu($('menu').hidden);
  });
  document.addEventListener('click', (e) => {
    if (!$('menu').hidden && !$('menu').contains(e.target) && !$('options').contains(e.target)) setMenu(false);
  });
  document.addEventListener('keydown', (e) => {
    if (!$('menu').hidden) menuKey(e);
    else if (e.key === 'Escape' && openId !== null) closeDetail();
  });
  window.addEventListener('resize', markCutLinesSoon);
  if (document.fonts) document.fonts.ready.then(markCutLinesSoon);

  for (const seg of document.querySelectorAll('[data-setting]')) {
    for (const b of seg.querySelectorAll('button')) {
      b.addEventListener('click', () => {
        if (settings.oblivious) return;
        settings[seg.dataset.setting] = b.dataset.value;
        saveSettings();
        render();
      });
    }
  }

  drawEuStars();
  $('probe').addEventListener('click', runProbe);

  const tables = window.OVL_LANG || {};
  for (const code of LANGS) {
    const own = (tables[code] && tables[code].name) || code;
    const b = el('button', {
      type: 'button', 'data-lang': code, 'aria-label': own, title: own, 'aria-pressed': 'false',
      onclick: () => chooseLang(code),
    }, code.toUpperCase());
    $('langs').append(b);
  }

  $('ver').addEventListener('click', () => { call('OpenReleases').catch(() => {}); });
  $('update').addEventListener('click', installUpdate);
  $('back').addEventListener('click', closeDetail);
}

async function init() {
  let cat, saved, st;
  try {
    [cat, saved, st] = await Promise.all([call('GetCatalog'), call('GetSettings'), call('GetStatus')]);
  } catch (_) {
    return; // the page keeps its initial content and is not refreshed
  }
  try {
    const o = await call('GetOblivious');
    oblivious = {
      relays: Array.isArray(o && o.relays) ? o.relays : [],
      targets: Array.isArray(o && o.targets) ? o.targets : [],
    };
  } catch (_) {
    // no oblivious lists
  }
  catalog = Array.isArray(cat) ? cat.filter((p) => p && typeof p.id === 'string') : [];
  settings = normSettings(saved);
  status = normStatus(st);
  const os = status.os === 'darwin' ? 'mac' : status.os;
  document.documentElement.dataset.os = os;
  for (const p of catalog) {
    const vs = Array.isArray(p.variants) ? p.variants : [];
    p.variants = vs;
    const v = vs.find((x) => settings.selection.includes(p.id + ':' + x.id)) || vs[0];
    chosen[p.id] = v ? v.id : '';
  }
  render();
  setInterval(refresh, REFRESH_MS);
  runProbe();
}

wire();
init();
