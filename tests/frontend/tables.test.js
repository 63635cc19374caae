// The language tables: same keys in the same order, placeholders kept, the fixed rows.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');
const { ROOT, fixtures, languageCodes } = require('./harness.js');

const LANGS = languageCodes();

// Loads the table files into one sandbox, in the page's order, the way the page does.
function loadTables() {
  const sandbox = { window: {} };
  vm.createContext(sandbox);
  for (const code of LANGS) {
    vm.runInContext(fs.readFileSync(path.join(ROOT, 'lang', code + '.js'), 'utf8'), sandbox, { filename: code + '.js' });
  }
  return sandbox.window.OVL_LANG;
}

const KEYS = ['name', 'state.off', 'state.on', 'state.connecting', 'state.disconnecting', 'switch.label',
  'tally', 'local', 'resolvers', 'inUse', 'available', 'chooseOne', 'options', 'opt.use', 'opt.inOrder',
  'opt.fastest', 'opt.spread', 'obl.title', 'obl.sub', 'obl.relay', 'obl.relay.sees', 'obl.relay.spare',
  'obl.target.sees', 'obl.via', 'obl.how.1', 'obl.how.2', 'obl.how.3', 'obl.how.4', 'opt.protocol',
  'opt.auto', 'opt.language', 'opt.test', 'opt.testing', 'about', 'noAnswer', 'useThis', 'moveFirst',
  'variants', 'filter.none', 'filter.blocks', 'filter.ads', 'filter.trackers', 'filter.malware', 'filter.family',
  'filter.strict', 'update.available', 'update.working', 'version.notes', 'eu', 'notice.keepOne',
  'notice.down', 'notice.recovered', 'notice.replaced', 'E_PICK_ONE', 'E_NO_ANSWER', 'E_DENIED',
  'E_NO_RESTORE', 'E_NO_RESOLVED', 'E_UPDATE_MANUAL', 'W_OVERRIDE', 'W_BYPASS', 'portal.needed', 'portal.why',
  'portal.signIn', 'portal.done', 'portal.all', 'portal.allWarn', 'portal.left', 'country.DE', 'country.FR', 'country.CY',
  'country.AT', 'country.CZ', 'country.LT', 'country.LV', 'variant.Unfiltered', 'variant.Default',
  'variant.Non-filtering', 'variant.Family', 'variant.Protective', 'variant.Protective + child',
  'variant.Protective + no ads', 'variant.Protective + child + no ads', 'caveatShort.dns4eu',
  'caveatShort.nksc', 'caveatShort.certlv', 'caveat.dns4eu', 'caveat.nksc', 'caveat.certlv',
  'logging.dnssb', 'logging.dnsforge', 'logging.ledns', 'logging.adguard', 'logging.dnsbunker',
  'logging.appliedprivacy', 'logging.ffmuc', 'logging.digitalcourage', 'logging.dns4eu', 'logging.nksc',
  'logging.certlv'];

const tables = loadTables();
const placeholders = (s) => (s.match(/\{[a-z]+\}/g) || []).sort();

test('every table has the same 100 keys in the same order, none empty', () => {
  assert.equal(KEYS.length, 100);
  assert.deepEqual(Object.keys(tables), LANGS);
  for (const code of LANGS) {
    assert.deepEqual(Object.keys(tables[code]), KEYS, code);
    for (const [k, s] of Object.entries(tables[code])) {
      assert.equal(typeof s, 'string', `${code} ${k}`);
      assert.notEqual(s.trim(), '', `${code} ${k}`);
    }
  }
});

test('every table file is in the language list, and every row has seven tray texts', () => {
  const files = fs.readdirSync(path.join(ROOT, 'lang')).filter((f) => f !== 'languages.js').sort();
  assert.deepEqual(files, LANGS.map((c) => c + '.js').sort());
  const sandbox = { window: {} };
  vm.createContext(sandbox);
  vm.runInContext(fs.readFileSync(path.join(ROOT, 'lang', 'languages.js'), 'utf8'), sandbox);
  for (const row of sandbox.window.OVL_LANGS) {
    assert.equal(row.tray.length, 7, row.code);
    for (const s of row.tray) assert.notEqual(String(s).trim(), '', row.code);
  }
});

test('translations keep every placeholder exactly once, and only the reference ones', () => {
  for (const k of KEYS) {
    const want = placeholders(tables.en[k]);
    for (const code of LANGS) {
      assert.deepEqual(placeholders(tables[code][k]), want, `${code} ${k}`);
    }
  }
  assert.deepEqual(placeholders(tables.en.tally), ['{n}', '{p}']);
  assert.deepEqual(placeholders(tables.en.W_OVERRIDE), ['{ip}']);
  assert.deepEqual(placeholders(tables.en.local), ['{n}', '{zones}']);
});

test('the fixed rows', () => {
  const rows = {
    'name': ['English', 'Français', 'Español', 'Nederlands', 'Deutsch'],
    'state.off': ['Not connected', 'Non connecté', 'Desconectado', 'Niet verbonden', 'Nicht verbunden'],
    'state.on': ['Connected', 'Connecté', 'Conectado', 'Verbonden', 'Verbunden'],
    'switch.label': ['Encrypted DNS', 'DNS chiffré', 'DNS cifrado', 'Versleutelde DNS', 'Verschlüsseltes DNS'],
    'opt.inOrder': ['In order', 'Dans l’ordre', 'En orden', 'Op volgorde', 'Nacheinander'],
    'noAnswer': ['no answer', 'pas de réponse', 'sin respuesta', 'geen antwoord', 'keine Antwort'],
    'eu': ['Made in the EU', 'Fabriqué dans l’UE', 'Hecho en la UE', 'Gemaakt in de EU', 'Entwickelt in der EU'],
    'opt.auto': ['Auto', 'Auto', 'Auto', 'Auto', 'Auto'],
    'variant.Non-filtering': ['Unfiltered', 'Sans filtre', 'Sin filtro', 'Ongefilterd', 'Ungefiltert'],
    // What goes on: German says it without a person doing it.
    'state.connecting': ['Connecting…', 'Connexion…', 'Conectando…', 'Verbinden…', 'Wird verbunden…'],
    'state.disconnecting': ['Disconnecting…', 'Déconnexion…', 'Desconectando…', 'Verbinding verbreken…', 'Wird getrennt…'],
    'opt.testing': ['Testing…', 'Test en cours…', 'Probando…', 'Testen…', 'Wird getestet…'],
    'update.working': ['Updating…', 'Mise à jour…', 'Actualizando…', 'Bijwerken…', 'Wird aktualisiert…'],
  };
  for (const [k, want] of Object.entries(rows)) {
    assert.deepEqual(LANGS.map((c) => tables[c][k]), want, k);
  }
  assert.equal(tables.en.tally, '{n} lookups · {p}% from cache');
  assert.equal(tables.en.W_OVERRIDE.startsWith('Another app is overriding DNS: the system still asks {ip} first.'), true);
  assert.equal(tables.nl['obl.relay'], 'Relay');
  assert.equal(tables.nl['filter.trackers'], 'trackers');
});

test('French puts a no-break space before "%" and ":", never a plain one', () => {
  for (const [k, s] of Object.entries(tables.fr)) {
    assert.doesNotMatch(s, / [%:]/, k);
    assert.doesNotMatch(s, /[^\u00a0][%:]/, k);
  }
  assert.match(tables.fr.tally, /\{p\}\u00a0%/);
});

// The built-in catalog document, when this tree has it; the test fixture otherwise.
function builtinCatalog() {
  const file = path.resolve(__dirname, '../../src/catalog/providers.json');
  return fs.existsSync(file) ? JSON.parse(fs.readFileSync(file, 'utf8')) : fixtures.catalog;
}

test('English per-provider notes repeat the catalog with the transports spelled out', () => {
  const catalog = builtinCatalog();
  assert.equal(catalog.length, 11);
  for (const p of catalog) {
    const spelled = (s) => s.replace(/\bDoH\b/g, 'DNS over HTTPS').replace('DNS-over-TLS', 'DNS over TLS');
    assert.equal(tables.en['logging.' + p.id], spelled(p.logging), p.id);
    if (p.caveat) {
      assert.equal(tables.en['caveat.' + p.id], spelled(p.caveat), p.id);
      assert.equal(tables.en['caveatShort.' + p.id], p.caveatShort, p.id);
    }
  }
});

test('every catalog country and variant name has its text, except the names kept as they are', () => {
  for (const p of builtinCatalog()) {
    assert.ok(tables.en['country.' + p.cc], p.cc);
    assert.equal(tables.en['country.' + p.cc], p.country, p.cc);
    for (const v of p.variants) {
      if (['Normal', 'Clean', 'Hard', 'Blank'].includes(v.name)) assert.equal(tables.en['variant.' + v.name], undefined);
      else assert.ok(tables.en['variant.' + v.name], v.name);
    }
  }
});
