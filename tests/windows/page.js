// node tests/windows/page.js URL SETTINGS_FILE: the page of the Windows program running under Wine,
// opened by Debian's Chromium at the address the program hands to Edge (URL), checked as the
// desktop test checks it in the program's own web view: the bridge's methods, an error's text, the
// switch connecting (dig then gets the test resolver's answer through 127.0.0.1:53) and
// disconnecting. Then the bridge's guards: without the secret, with a wrong Host, a cross-origin
// preflight (raw, and from a page of another origin in the same browser) and a request past the
// bound are refused (403, 400, 403, 413) and change nothing (SETTINGS_FILE is the program's saved
// settings, as a Linux path). Prints PASS/FAIL lines; the exit status is the number of failures.
'use strict';

const fs = require('node:fs');
const http = require('node:http');
const net = require('node:net');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { chromium } = require(path.join(__dirname, '../frontend/node_modules/playwright-core'));

const [url, settingsFile] = process.argv.slice(2);
const target = new URL(url);
const secret = target.hash.slice(1);
let failed = 0;

function check(what, ok, detail) {
  console.log(`${ok ? 'PASS' : 'FAIL'} page: ${what}${ok || detail === undefined ? '' : ` (${JSON.stringify(detail)})`}`);
  if (!ok) failed += 1;
}

async function until(fn, ms) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v || Date.now() > end) return v;
    await new Promise((r) => setTimeout(r, 200));
  }
}

// One raw request to the program's port; its status code (0 when the connection ends without one).
function raw(text) {
  return new Promise((resolve) => {
    const s = net.connect(Number(target.port), '127.0.0.1');
    let got = '';
    s.setTimeout(15000, () => s.destroy());
    s.on('data', (d) => { got += d.toString('latin1'); });
    s.on('close', () => resolve(Number((/^HTTP\/1\.1 (\d{3})/.exec(got) || [])[1] || 0)));
    s.on('error', () => {});
    s.write(text);
  });
}

function dig(name) {
  try {
    return execFileSync('dig', ['+short', '+time=5', '+tries=1', '@127.0.0.1', name, 'A'], { encoding: 'utf8' }).trim();
  } catch (e) {
    return `dig failed: ${e.message}`;
  }
}

async function main() {
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  const context = await browser.newContext({ viewport: { width: 860, height: 580 } });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.goto(url);
  const rows = await until(() => page.evaluate(() => document.querySelectorAll('#used .row, #rest .row').length), 60000);
  check('the page shows the catalog through the bridge', rows > 0, rows);
  check('the page title', await page.title() === 'OvelinDNS', await page.title());

  const api = await page.evaluate(() => [Object.isFrozen(window.ovelin), Object.keys(window.ovelin).sort().join()]);
  check('window.ovelin is frozen with the fifteen methods',
    api[0] && api[1] === 'Connect,Disconnect,GetCatalog,GetOblivious,GetSettings,GetStatus,InstallUpdate,' +
      'OpenReleases,OpenURL,Probe,SaveSettings,SetLanguage,ShowWindow,SignIn,SignInDone', api);
  const st = await page.evaluate(() => window.ovelin.GetStatus());
  check('GetStatus: windows, not connected', st.os === 'windows' && st.connected === false, st);
  const pick = await page.evaluate(async () => {
    try {
      await window.ovelin.Connect({ selection: [], mode: 'priority', protocol: 'auto' });
      return 'resolved';
    } catch (e) { return [typeof e, e]; }
  });
  check('an error arrives as its plain text', JSON.stringify(pick) === '["string","E_PICK_ONE"]', pick);
  const wrong = await page.evaluate(async () => {
    try { await window.ovelin.SetLanguage(); return 'resolved'; } catch (e) { return typeof e; }
  });
  check('a call with the wrong arguments is rejected with text', wrong === 'string', wrong);
  const three = await page.evaluate(async () => (await Promise.all([ovelin.GetStatus(), ovelin.GetCatalog(), ovelin.GetSettings()])).length);
  check('calls overlap', three === 3, three);

  // The switch.
  await page.click('#toggle');
  const on = await until(() => page.evaluate(async () => (await window.ovelin.GetStatus()).connected), 60000);
  const notice = await page.evaluate(() => document.getElementById('notice').textContent);
  check('the switch connects with the saved settings', on === true, notice);
  const shown = await until(() => page.evaluate(() => document.getElementById('app').dataset.state === 'on'), 10000);
  check('the page shows it', shown);
  const listen = await page.evaluate(async () => (await window.ovelin.GetStatus()).listen);
  check('listening on 127.0.0.1:53', listen === '127.0.0.1:53', listen);
  const answer = dig('example.com');
  check('dig through 127.0.0.1:53 gets the test resolver\'s answer', answer === '192.0.2.1', answer);
  await page.click('#toggle');
  const off = await until(() => page.evaluate(async () => !(await window.ovelin.GetStatus()).connected), 60000);
  check('the switch disconnects', off);
  const offShown = await until(() => page.evaluate(() => document.getElementById('app').dataset.state === 'off'), 10000);
  check('the page shows that too', offShown);
  check('no script errors', errors.length === 0, errors);

  // The guards: nothing below may change the saved settings or connect.
  const before = fs.readFileSync(settingsFile, 'utf8');
  const host = target.host;
  const body = JSON.stringify([{ selection: ['testdot:default'], mode: 'fastest', protocol: 'auto', oblivious: false }]);
  const post = (method, fields, payload) => `POST /call/${method} HTTP/1.1\r\n${fields.join('\r\n')}\r\n` +
    `Content-Length: ${Buffer.byteLength(payload)}\r\nConnection: close\r\n\r\n${payload}`;
  check('without the secret: 403', await raw(post('SaveSettings', [`Host: ${host}`], body)) === 403);
  check('with a wrong secret: 403',
    await raw(post('SaveSettings', [`Host: ${host}`, `X-Ovelin-Secret: ${'0'.repeat(32)}`], body)) === 403);
  check('with a wrong Host: 400',
    await raw(post('Connect', [`Host: localhost:${target.port}`, `X-Ovelin-Secret: ${secret}`], body)) === 400);
  check('a cross-origin preflight: 403', await raw(`OPTIONS /call/Connect HTTP/1.1\r\nHost: ${host}\r\n` +
    'Origin: http://evil.example\r\nAccess-Control-Request-Method: POST\r\n' +
    'Access-Control-Request-Headers: x-ovelin-secret\r\nConnection: close\r\n\r\n') === 403);
  const big = JSON.stringify(['x'.repeat(70000)]);
  check('a request past the bound: 413',
    await raw(post('SaveSettings', [`Host: ${host}`, `X-Ovelin-Secret: ${secret}`], big)) === 413);

  // A page of another origin in the same browser, which knows the secret even: its call needs a
  // preflight, which is refused, and a simple request without the header is refused too.
  const other = http.createServer((req, res) => res.end('<!doctype html><title>other</title>'));
  await new Promise((r) => other.listen(0, '127.0.0.1', r));
  const evil = await context.newPage();
  await evil.goto(`http://127.0.0.1:${other.address().port}/`);
  const cross = await evil.evaluate(async ([u, s, b]) => {
    const out = [];
    try {
      const r = await fetch(u + '/call/SaveSettings', { method: 'POST', headers: { 'X-Ovelin-Secret': s }, body: b });
      out.push('answered ' + r.status);
    } catch (e) { out.push('refused'); }
    try {
      await fetch(u + '/call/Connect', { method: 'POST', mode: 'no-cors', body: b });
      out.push('sent');
    } catch (e) { out.push('refused'); }
    return out;
  }, [target.origin, secret, body]);
  check('a page of another origin cannot call', cross[0] === 'refused', cross);
  other.close();

  const after = await page.evaluate(() => window.ovelin.GetStatus());
  check('nothing changed: not connected', after.connected === false, after);
  check('nothing changed: the settings file', fs.readFileSync(settingsFile, 'utf8') === before);
  await browser.close();
}

main().then(() => process.exit(Math.min(failed, 100)), (e) => {
  console.log(`FAIL page: ${e && e.stack ? e.stack : e}`);
  process.exit(1);
});
