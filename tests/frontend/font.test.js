// The shipped interface font: WOFF2 files whose variation axes are weight 100-900, "ROND" and "opsz",
// with the licence beside them. Reads the font's "fvar" table straight from the WOFF2 container.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const zlib = require('node:zlib');
const { ROOT } = require('./harness.js');

const FONTS = path.join(ROOT, 'fonts');
// The WOFF2 known-table list, up to "fvar" (index 47).
const KNOWN = ['cmap', 'head', 'hhea', 'hmtx', 'maxp', 'name', 'OS/2', 'post', 'cvt ', 'fpgm', 'glyf', 'loca',
  'prep', 'CFF ', 'VORG', 'EBDT', 'EBLC', 'gasp', 'hdmx', 'kern', 'LTSH', 'PCLT', 'VDMX', 'vhea', 'vmtx', 'BASE',
  'GDEF', 'GPOS', 'GSUB', 'EBSC', 'JSTF', 'MATH', 'CBDT', 'CBLC', 'COLR', 'CPAL', 'SVG ', 'sbix', 'acnt', 'avar',
  'bdat', 'bloc', 'bsln', 'cvar', 'fdsc', 'feat', 'fmtx', 'fvar'];

function axesOf(file) {
  const b = fs.readFileSync(file);
  assert.equal(b.toString('latin1', 0, 4), 'wOF2', file);
  const numTables = b.readUInt16BE(12);
  const compressed = b.readUInt32BE(20);
  let at = 48;
  const base128 = () => {
    let v = 0;
    for (let i = 0; i < 5; i++) {
      const x = b[at++];
      v = v * 128 + (x & 0x7f);
      if (!(x & 0x80)) return v;
    }
    throw new Error('bad UIntBase128');
  };
  const tables = [];
  for (let i = 0; i < numTables; i++) {
    const flags = b[at++];
    let tag;
    if ((flags & 0x3f) === 0x3f) { tag = b.toString('latin1', at, at + 4); at += 4; } else tag = KNOWN[flags & 0x3f] || '?';
    const version = flags >> 6;
    const orig = base128();
    const transformed = (tag === 'glyf' || tag === 'loca') ? version === 0 : version !== 0;
    const length = transformed ? base128() : orig;
    tables.push({ tag, length });
  }
  const data = zlib.brotliDecompressSync(b.subarray(at, at + compressed));
  let off = 0;
  for (const t of tables) {
    if (t.tag === 'fvar') {
      const f = data.subarray(off, off + t.length);
      const axesAt = f.readUInt16BE(4);
      const count = f.readUInt16BE(8);
      const size = f.readUInt16BE(10);
      const axes = {};
      for (let i = 0; i < count; i++) {
        const a = axesAt + i * size;
        axes[f.toString('latin1', a, a + 4)] = [f.readInt32BE(a + 4) / 65536, f.readInt32BE(a + 12) / 65536];
      }
      return axes;
    }
    off += t.length;
  }
  return null;
}

test('both subsets are variable fonts with weight 100-900, roundness and optical size', () => {
  const files = fs.readdirSync(FONTS).filter((f) => f.endsWith('.woff2'));
  assert.deepEqual(files.sort(), ['google-sans-flex-latin-ext.woff2', 'google-sans-flex-latin.woff2']);
  for (const f of files) {
    const axes = axesOf(path.join(FONTS, f));
    assert.deepEqual(axes.wght, [100, 900], f);
    assert.deepEqual(axes.ROND, [0, 100], f);
    assert.ok(axes.opsz && axes.opsz[0] <= 13 && axes.opsz[1] >= 32, f);
  }
  assert.match(fs.readFileSync(path.join(FONTS, 'OFL.txt'), 'utf8'), /SIL OPEN FONT LICENSE Version 1\.1/);
});

test('the style sheet names exactly the shipped font files', () => {
  const css = fs.readFileSync(path.join(ROOT, 'style.css'), 'utf8');
  const urls = [...css.matchAll(/url\("([^"]+)"\)/g)].map((m) => m[1]);
  assert.deepEqual(urls, ['fonts/google-sans-flex-latin.woff2', 'fonts/google-sans-flex-latin-ext.woff2']);
  for (const u of urls) assert.ok(fs.existsSync(path.join(ROOT, u)), u);
});
