// Texts: the language tables listed in lang/languages.js, the current language and the lookup.
// The tables load here, in the list's order; `langsLoaded` settles once every one has run.
'use strict';

const LANGS = (window.OVL_LANGS || []).map((l) => l.code);

const langsLoaded = Promise.all(LANGS.map((code) => new Promise((resolve) => {
  const s = document.createElement('script');
  s.src = 'lang/' + code + '.js';
  s.async = false; // run in the list's order
  s.onload = s.onerror = () => resolve();
  document.head.append(s);
})));

let lang = pickLang();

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

// French elides "de", "le", "la" and "que" before a word that begins with a vowel: "À propos
// d’AdGuard DNS". Names from elsewhere that begin with "h" keep the full word, as an aspirated h
// does ("de Hurricane"); so do those beginning with "y" ("de Yandex").
const ELISION = {
  fr: { before: /(^|[\s(«\u00a0])(de|le|la|que) $/i, word: /^[aeiouàâäæéèêëîïôöœùûü]/i },
};

function elide(before, value) {
  const rule = ELISION[lang];
  if (!rule || !rule.before.test(before) || !rule.word.test(value)) return before;
  return before.slice(0, -2) + '’';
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
      const at = s.indexOf('{' + name + '}');
      if (at < 0) continue;
      s = elide(s.slice(0, at), text) + text + s.slice(at + name.length + 2);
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

// Makes a language the current one and keeps it for the next start.
function setLang(code) {
  lang = code;
  try { window.localStorage.setItem('ovl.lang', code); } catch (_) { /* not kept */ }
}
