// Rendering: the page from the state that app.js owns. Rendering reads the state and writes the
// document only; what a click does is one of app.js's actions.
'use strict';

const PROTO_NAMES = { DoH: 'HTTPS', DoT: 'TLS', DoQ: 'QUIC' };
const OBLIVIOUS = '@oblivious';
const OBLIVIOUS_NAME = 'Oblivious DoH';

// ---- derived values

function variantOf(p) {
  const vs = p.variants || [];
  return vs.find((v) => v.id === state.chosen[p.id]) || vs[0] || null;
}

function keyOf(p) {
  return p.id + ':' + state.chosen[p.id];
}

function posOf(p) {
  return state.settings.selection.indexOf(keyOf(p));
}

function bestSpeed(key) {
  const r = state.speeds[key];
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


// ---- rendering

function render() {
  renderStatic();
  renderList();
  renderControl();
  if (state.openId !== null) renderDetail();
  // What was drawn around the focused control may have pushed it out of view.
  const f = document.activeElement;
  if (f && f !== document.body) reveal(f);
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
  $('probe').textContent = t(state.probing ? 'opt.testing' : 'opt.test');
}

function renderList() {
  const focusKey = document.activeElement && document.activeElement.dataset
    ? document.activeElement.dataset.focus : undefined;

  renderOblivious();

  const used = $('used');
  const rest = $('rest');
  const sel = state.catalog.filter((p) => posOf(p) >= 0).sort((a, b) => posOf(a) - posOf(b));
  const others = state.catalog.filter((p) => posOf(p) < 0);
  used.replaceChildren(...sel.map(listRow));
  rest.replaceChildren(...others.map(listRow));

  const obl = state.settings.oblivious;
  $('used-title').hidden = used.hidden = obl || sel.length === 0;
  $('rest-title').hidden = rest.hidden = obl || others.length === 0;
  $('used-title').textContent = t('inUse');
  $('rest-title').textContent = t(state.settings.selection.length ? 'available' : 'chooseOne');

  for (const seg of document.querySelectorAll('[data-setting]')) {
    const value = state.settings[seg.dataset.setting];
    seg.classList.toggle('disabled', obl);
    seg.setAttribute('aria-disabled', obl ? 'true' : 'false');
    for (const b of seg.querySelectorAll('button')) {
      b.setAttribute('aria-pressed', b.dataset.value === value ? 'true' : 'false');
      b.disabled = obl;
    }
  }

  // Rows are rebuilt on every rendering; keep the keyboard focus on the same row, in view where the
  // row has moved to.
  if (focusKey) {
    const again = document.querySelector('[data-focus="' + CSS.escape(focusKey) + '"]');
    if (again) focusOn(again);
  }
}

function listRow(p) {
  const key = keyOf(p);
  const pos = posOf(p);
  const selected = pos >= 0;
  const live = state.status.connected && state.status.stats.active === key;
  const v = variantOf(p);

  let mark = null;
  if (selected) mark = state.settings.mode === 'priority' && state.settings.selection.length > 1 ? String(pos + 1) : checkIcon();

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
  const on = state.settings.oblivious;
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
  const relays = (state.oblivious.relays || []).map((r, i) => el('div', { class: 'row' },
    flag(r.cc),
    el('div', { class: 'body' },
      el('div', { class: 'name', text: r.name }),
      el('div', { class: 'sub', text: t(i === 0 ? 'obl.relay.sees' : 'obl.relay.spare') }))));
  const targets = (state.oblivious.targets || []).map((tg) => {
    const live = state.status.connected && state.status.stats.active === 'oblivious:' + tg.id;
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
  if (state.openId === OBLIVIOUS) {
    renderObliviousDetail();
  } else {
    const p = state.catalog.find((x) => x.id === state.openId);
    box.replaceChildren(...(p ? providerDetail(p) : []));
  }
  box.scrollTop = top;
  // The focused control again, or where it went: "Move to first" is gone once the resolver is
  // first, and the switch above it is its neighbour.
  if (focusKey) {
    const again = box.querySelector('[data-focus="' + CSS.escape(focusKey) + '"]') || box.querySelector('[data-focus="use"]');
    if (again) focusOn(again);
  }
}

function providerDetail(p) {
  const key = keyOf(p);
  const pos = posOf(p);
  const v = variantOf(p);
  const out = [];

  out.push(el('div', { class: 'dhead' },
    flag(p.cc, 'large'),
    el('div', null,
      el('h2', { class: 'dname', text: p.name }),
      el('div', { class: 'dsub', text: t('country.' + p.cc) || p.country || '' }))));

  const use = el('div', { class: 'group', id: 'd-use' },
    el('div', { class: 'row' },
      el('span', { class: 'label', text: t('useThis') }),
      smallSwitch(t('useThis'), pos >= 0, () => toggleUse(p))));
  use.querySelector('.sw').dataset.focus = 'use';
  if (pos > 0 && state.settings.mode === 'priority') {
    const mf = el('div', { class: 'row tap linkrow', role: 'button', tabindex: 0, 'data-focus': 'first' },
      el('span', { class: 'label', text: t('moveFirst') }));
    onActivate(mf, () => makeFirst(p));
    use.append(mf);
  }
  out.push(use);

  const variants = p.variants || [];
  if (variants.length > 1) {
    // One Tab stop, the chosen variant; the arrow keys move the choice.
    out.push(el('h3', { class: 'gtitle', id: 'd-variants-title', text: t('variants') }));
    const group = el('div', { class: 'group', role: 'radiogroup', id: 'd-variants', 'aria-labelledby': 'd-variants-title' });
    for (const x of variants) {
      const on = v && x.id === v.id;
      const r = el('div', {
        class: 'row tap', role: 'radio', tabindex: on ? 0 : -1, 'aria-checked': on ? 'true' : 'false',
        'data-focus': 'v:' + x.id, 'data-id': x.id,
      },
      el('div', { class: 'body' },
        el('div', { class: 'name', text: variantName(x) }),
        el('div', { class: 'sub', text: filterText(x) })),
      el('span', { class: 'check' }, on ? checkIcon() : null));
      onActivate(r, () => pickVariant(p, x.id));
      group.append(r);
    }
    group.addEventListener('keydown', (e) => {
      const step = { ArrowDown: 1, ArrowRight: 1, ArrowUp: -1, ArrowLeft: -1 }[e.key];
      const at = variants.findIndex((x) => v && x.id === v.id);
      let next = -1;
      if (step) next = (at + step + variants.length) % variants.length;
      else if (e.key === 'Home') next = 0;
      else if (e.key === 'End') next = variants.length - 1;
      if (next < 0) return;
      e.preventDefault();
      const id = variants[next].id;
      pickVariant(p, id);
      const r = $('detail').querySelector('[data-focus="' + CSS.escape('v:' + id) + '"]');
      if (r) focusOn(r);
    });
    out.push(group);
  } else if (v) {
    out.push(el('p', { class: 'note', id: 'd-filter', text: filterText(v) + '.' }));
  }

  if (v) {
    const r = state.speeds[key];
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
    onActivate(link, () => openSite(p.website));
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
      smallSwitch(t('useThis'), state.settings.oblivious, toggleOblivious)));
  use.querySelector('.sw').dataset.focus = 'use';
  $('detail').replaceChildren(
    el('div', { class: 'dhead' },
      el('div', null,
        el('h2', { class: 'dname', text: OBLIVIOUS_NAME }),
        el('div', { class: 'dsub', text: t('obl.title') }))),
    use,
    ...[1, 2, 3, 4].map((i) => el('p', { class: 'note how', text: t('obl.how.' + i) })));
}

function renderControl() {
  const connected = state.status.connected;
  const stats = state.status.stats;
  $('app').dataset.state = state.busy ? 'busy' : connected ? 'on' : 'off';
  $('toggle').setAttribute('aria-checked', connected ? 'true' : 'false');
  $('toggle').setAttribute('aria-busy', state.busy ? 'true' : 'false');
  // A live region: "Connecting…" and what follows it are read out.
  const portal = connected && !state.busy && state.status.state === 'portal';
  setText($('state'), t(state.busy
    ? (connected ? 'state.disconnecting' : 'state.connecting')
    : (portal ? 'portal.needed' : connected ? 'state.on' : 'state.off')));
  renderPortal(portal);

  const via = $('via');
  via.replaceChildren();
  if (connected && !state.busy) {
    const up = stats.upstreams.find((u) => u.key === stats.active) || stats.upstreams.find((u) => u.healthy);
    if (up) {
      const key = String(up.key || '');
      const prov = state.catalog.find((p) => key.startsWith(p.id + ':'))
        || (state.oblivious.targets || []).find((tg) => key === 'oblivious:' + tg.id);
      const pieces = [prov ? prov.name : (up.label || key)];
      if (up.proto) pieces.push(up.proto === 'ODoH' ? t('obl.via') : (PROTO_NAMES[up.proto] || up.proto));
      if (typeof up.ms === 'number' && up.ms !== 0) pieces.push(fmtNum(Math.round(up.ms)) + ' ms');
      if (prov) via.append(flag(prov.cc, 'small'));
      via.append(el('span', { class: 'vtext', text: pieces.join(' · ') }));
    }
  }

  renderLocal(connected && !state.busy
    ? state.status.localZones.filter((z) => !/\.(in-addr|ip6)\.arpa$/.test(z)) : []);

  const notes = [];
  if (state.errorText) notes.push(codeText(state.errorText));
  if (state.status.warning) notes.push(warningText(state.status.warning));
  if (connected) {
    const down = stats.upstreams.filter((u) => u.healthy === false).map((u) => u.label || u.key);
    if (down.length) notes.push(t('notice.down', { names: down.join(', ') }));
  } else if (!state.errorText) {
    if (state.status.recovered && !state.recoveredDismissed) notes.push(t('notice.recovered'));
    if (state.status.replaced) notes.push(t('notice.replaced', { ip: state.status.replaced }));
  }
  // The notice is a live region that stays in place, empty when there is nothing to say.
  setText($('notice'), notes.filter(Boolean).join(' '));

  const tally = $('tally');
  tally.hidden = !(connected && stats.queries > 0);
  tally.textContent = tally.hidden ? '' : t('tally', {
    n: stats.queries,
    p: Math.round(100 * stats.cacheHits / stats.queries),
  });

  const ver = $('ver');
  ver.hidden = !state.status.version;
  if (state.status.version) {
    const notesLabel = t('version.notes', { v: state.status.version });
    ver.textContent = state.status.version;
    ver.title = notesLabel;
    ver.setAttribute('aria-label', notesLabel);
  }

  const upd = $('update');
  upd.hidden = !state.status.update;
  if (state.status.update && !state.updating) upd.textContent = t('update.available', { v: state.status.update });
}

// A network's sign-in page: "Sign in" and the choice to let every name through, each changing
// nothing until pressed; once a window is open, its time left, what the network saw and "Done".
function renderPortal(shown) {
  const box = $('portal');
  box.hidden = !shown;
  if (!shown) return;
  const p = state.status.portal;
  const open = p.window !== '';
  const left = Math.max(0, Math.round(p.left));
  const time = Math.floor(left / 60) + ':' + String(left % 60).padStart(2, '0');
  setText($('portal-text'), open ? t('portal.left', { time, n: p.windowNames }) : t('portal.why'));
  const had = document.activeElement;
  $('signin').hidden = open;
  $('signin-done').hidden = !open;
  $('signin-all').hidden = p.window === 'all';
  $('portal-warn').hidden = p.window === 'all';
  // The pressed button goes; the keyboard focus moves to the one in its place, not to the page.
  if (had && had.hidden && box.contains(had)) $(open ? 'signin-done' : 'signin').focus();
  for (const b of [$('signin'), $('signin-done'), $('signin-all')]) setBusy(b, state.signingIn);
}

// The names that stay on the network (reverse zones left out: they mean nothing to a reader).
// Two names and how many more; the whole list is read out, and shown on focus or under a pointer.
function renderLocal(zones) {
  const local = $('local');
  local.hidden = zones.length === 0;
  const n = state.status.localAnswers;
  const all = local.hidden ? '' : t('local', { zones: zones.join(', '), n });
  const few = zones.length > 3 ? t('local', { zones: zones.slice(0, 2).join(', ') + ' +' + fmtNum(zones.length - 2), n }) : all;
  if (local.dataset.all === all && local.dataset.few === few) return;
  local.dataset.all = all;
  local.dataset.few = few;
  if (few === all) {
    local.removeAttribute('tabindex');
    local.replaceChildren(all);
  } else {
    local.tabIndex = 0;
    local.replaceChildren(el('span', { class: 'few', 'aria-hidden': 'true', text: few }), el('span', { class: 'all vh', text: all }));
  }
}

