// The main window: the switch and state on the left, the resolver list, options and detail view
// on the right. This file owns the page's state, its actions and the wiring; bridge.js talks to the
// program, i18n.js holds the texts, dom.js builds elements and view.js renders.
'use strict';

const REFRESH_MS = 1000;

const state = {
  catalog: [],
  oblivious: { relays: [], targets: [] },
  settings: { selection: [], mode: 'priority', protocol: 'auto', oblivious: false },
  chosen: {},
  speeds: {},
  status: emptyStatus(),
  busy: false,
  errorText: '',
  openId: null,
  recoveredDismissed: false, // the recovery notice goes after the first successful switch use
  probing: false,
  updating: false,
  signingIn: false, // a sign-in choice is on its way to the program
  refreshing: false,
  switchGen: 0, // bumped by every switch use, so an older status fetch cannot overwrite its answer
  detailGen: 0, // bumped by every open and close, so a late hide does not hide a newer detail
};

function saveSettings() {
  call('SaveSettings', settingsCopy()).catch(() => {});
}

function settingsCopy() {
  return {
    selection: state.settings.selection.slice(),
    mode: state.settings.mode,
    protocol: state.settings.protocol,
    oblivious: state.settings.oblivious,
  };
}

// ---- actions

function toggleUse(p) {
  const pos = posOf(p);
  if (pos >= 0) {
    if (state.status.connected && state.settings.selection.length === 1 && !state.settings.oblivious) {
      state.errorText = 'notice.keepOne';
      renderControl();
      return;
    }
    state.settings.selection.splice(pos, 1);
  } else {
    state.settings.selection.push(keyOf(p));
  }
  state.errorText = '';
  saveSettings();
  render();
}

function pickVariant(p, variantId) {
  const pos = posOf(p);
  state.chosen[p.id] = variantId;
  if (pos >= 0) {
    const key = keyOf(p);
    state.settings.selection[pos] = key;
    // The new key may already stand elsewhere in the list (a hand-edited file); keep one.
    state.settings.selection = state.settings.selection.filter((k, i) => k !== key || i === pos);
    saveSettings();
  }
  render();
}

function makeFirst(p) {
  const pos = posOf(p);
  if (pos <= 0) return;
  const [key] = state.settings.selection.splice(pos, 1);
  state.settings.selection.unshift(key);
  saveSettings();
  render();
}

function toggleOblivious() {
  if (state.settings.oblivious && state.status.connected && state.settings.selection.length === 0) {
    state.errorText = 'notice.keepOne';
    renderControl();
    return;
  }
  state.settings.oblivious = !state.settings.oblivious;
  state.errorText = '';
  saveSettings();
  render();
}

function openDetail(id) {
  state.openId = id;
  state.detailGen++;
  $('list-view').inert = true; // keyboard focus stays in the view on top
  $('detail-view').hidden = false;
  renderDetail();
  $('detail').scrollTop = 0;
  requestAnimationFrame(() => {
    if (state.openId !== null) $('pane').classList.add('pushed');
  });
  $('back').focus({ preventScroll: true });
}

function closeDetail() {
  if (state.openId === null) return;
  const was = state.openId;
  state.openId = null;
  const gen = ++state.detailGen;
  $('pane').classList.remove('pushed');
  $('list-view').inert = false;
  // Give the focus back to the row whose detail was shown.
  if ($('detail-view').contains(document.activeElement)) {
    const back = was === OBLIVIOUS ? $('obl').querySelector('.info')
      : document.querySelector('.prow[data-id="' + CSS.escape(was) + '"] > .info');
    if (back) back.focus({ preventScroll: true });
  }
  setTimeout(() => {
    if (gen === state.detailGen && state.openId === null) {
      $('detail-view').hidden = true;
      $('detail').replaceChildren();
    }
  }, 300);
}

async function refresh() {
  if (state.busy || state.refreshing) return;
  state.refreshing = true;
  const gen = state.switchGen;
  const wasConnected = state.status.connected;
  const wasActive = state.status.stats.active;
  try {
    const s = await call('GetStatus');
    if (state.busy || gen !== state.switchGen) return; // the switch's own answer is newer
    state.status = normStatus(s);
    renderControl();
    if (state.status.connected !== wasConnected || state.status.stats.active !== wasActive) renderList();
  } catch (_) {
    // the next tick tries again
  } finally {
    state.refreshing = false;
  }
}

async function onSwitch() {
  if (state.busy) return;
  state.busy = true;
  state.switchGen++;
  state.errorText = '';
  renderControl();
  const wasConnected = state.status.connected;
  try {
    const s = wasConnected ? await call('Disconnect') : await call('Connect', settingsCopy());
    state.status = normStatus(s);
    state.recoveredDismissed = true;
  } catch (e) {
    state.errorText = errText(e);
    try { state.status = normStatus(await call('GetStatus')); } catch (_) { /* keep the last state.status */ }
  }
  state.busy = false;
  render();
}

// The user's answer to a network's sign-in page (all: every name), and "Done".
async function signIn(method, ...args) {
  if (state.busy || state.signingIn) return;
  state.signingIn = true;
  renderControl();
  try {
    state.status = normStatus(await call(method, ...args));
  } catch (e) {
    state.errorText = errText(e);
  }
  state.signingIn = false;
  renderControl();
}

// A button that is busy says so and ignores clicks, but stays focusable: disabling it would drop
// the keyboard focus to the page.
function setBusy(btn, busy) {
  if (busy) btn.setAttribute('aria-disabled', 'true');
  else btn.removeAttribute('aria-disabled');
}

async function runProbe() {
  if (state.probing) return;
  state.probing = true;
  const btn = $('probe');
  setBusy(btn, true);
  btn.textContent = t('opt.testing');
  try {
    const results = await call('Probe');
    if (Array.isArray(results)) {
      const next = {};
      for (const r of results) if (r && typeof r.key === 'string') next[r.key] = r;
      state.speeds = next;
    }
  } catch (_) {
    // keep the previous results
  }
  state.probing = false;
  setBusy(btn, false);
  btn.textContent = t('opt.test');
  render();
}

async function installUpdate() {
  if (state.updating) return;
  state.updating = true;
  const btn = $('update');
  setBusy(btn, true);
  btn.textContent = t('update.working');
  try {
    await call('InstallUpdate');
  } catch (e) {
    state.errorText = errText(e);
  }
  state.updating = false;
  setBusy(btn, false);
  render();
}

// The options popover: opening it moves the focus to its first control, Tab and Shift+Tab go
// round its controls, Escape closes it and gives the focus back to the button.
function setMenu(open) {
  $('menu').hidden = !open;
  $('options').setAttribute('aria-expanded', open ? 'true' : 'false');
  if (open) {
    reveal($('menu')); // zoomed in, the page scrolls: the whole menu comes into view
    const first = menuControls()[0];
    if (first) focusOn(first);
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

function chooseLang(code) {
  setLang(code);
  tellLanguage();
  render();
}

// The program follows the page's language (the tray's texts).
function tellLanguage() {
  call('SetLanguage', lang).catch(() => {});
}

function openSite(url) {
  call('OpenURL', url).catch(() => {});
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
    else if (e.key === 'Escape' && state.openId !== null) closeDetail();
  });

  for (const seg of document.querySelectorAll('[data-setting]')) {
    for (const b of seg.querySelectorAll('button')) {
      b.addEventListener('click', () => {
        if (state.settings.oblivious) return;
        state.settings[seg.dataset.setting] = b.dataset.value;
        saveSettings();
        render();
      });
    }
  }

  drawEuStars();
  $('probe').addEventListener('click', runProbe);

  // Each language button is named by the code it shows (what speech control hears) and described
  // by the language's own name, in that language.
  const tables = window.OVL_LANG || {};
  for (const code of LANGS) {
    const own = (tables[code] && tables[code].name) || code;
    const b = el('button', {
      type: 'button', 'data-lang': code, lang: code, title: own, 'aria-pressed': 'false',
      onclick: () => chooseLang(code),
    }, code.toUpperCase());
    $('langs').append(b);
  }

  $('ver').addEventListener('click', () => { call('OpenReleases').catch(() => {}); });
  $('update').addEventListener('click', installUpdate);
  $('signin').addEventListener('click', () => signIn('SignIn', false));
  $('signin-all').addEventListener('click', () => signIn('SignIn', true));
  $('signin-done').addEventListener('click', () => signIn('SignInDone'));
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
    state.oblivious = {
      relays: Array.isArray(o && o.relays) ? o.relays : [],
      targets: Array.isArray(o && o.targets) ? o.targets : [],
    };
  } catch (_) {
    // no oblivious lists
  }
  state.catalog = Array.isArray(cat) ? cat.filter((p) => p && typeof p.id === 'string') : [];
  state.settings = normSettings(saved);
  state.status = normStatus(st);
  const os = state.status.os === 'darwin' ? 'mac' : state.status.os;
  document.documentElement.dataset.os = os;
  for (const p of state.catalog) {
    const vs = Array.isArray(p.variants) ? p.variants : [];
    p.variants = vs;
    const v = vs.find((x) => state.settings.selection.includes(p.id + ':' + x.id)) || vs[0];
    state.chosen[p.id] = v ? v.id : '';
  }
  render();
  tellLanguage();
  setInterval(refresh, REFRESH_MS);
  runProbe();
}

// The language buttons carry each table's own name: start once the tables have run.
langsLoaded.then(() => {
  wire();
  init();
});

