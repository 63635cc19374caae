// The other side of the HPKE interoperability test: an independent implementation (@hpke/core with
// the pure-JavaScript X25519 of @hpke/dhkem-x25519) opens what our code sealed, checks our exports,
// and seals messages of its own for our code to open.
// Usage: node hpke_interop.mjs request.json  (prints the reply as JSON; exits 1 on any mismatch)
import { readFileSync } from "node:fs";
import { Aes128Gcm, CipherSuite, HkdfSha256 } from "@hpke/core";
import { DhkemX25519HkdfSha256 } from "@hpke/dhkem-x25519";

const unhex = (s) => Uint8Array.from(Buffer.from(s, "hex"));
const hex = (b) => Buffer.from(new Uint8Array(b)).toString("hex");

const req = JSON.parse(readFileSync(process.argv[2], "utf8"));
const suite = new CipherSuite({ kem: new DhkemX25519HkdfSha256(), kdf: new HkdfSha256(), aead: new Aes128Gcm() });
const info = unhex(req.info);
const failures = [];

// Ours to theirs: open every message in order and compare the exports.
const skR = await suite.kem.deserializePrivateKey(unhex(req.skR));
const recipient = await suite.createRecipientContext({ recipientKey: skR, enc: unhex(req.enc), info });
for (const [i, m] of req.messages.entries()) {
  try {
    const pt = await recipient.open(unhex(m.ct), unhex(m.aad));
    if (hex(pt) !== m.pt) failures.push(`message ${i}: plaintext differs`);
  } catch (e) {
    failures.push(`message ${i}: ${e}`);
  }
}
for (const x of req.exports) {
  const v = await recipient.export(unhex(x.context), x.length);
  if (hex(v) !== x.value) failures.push(`export ${x.context}/${x.length} differs`);
}

// Theirs to ours.
const pkR = await suite.kem.deserializePublicKey(unhex(req.pkR));
const sender = await suite.createSenderContext({ recipientPublicKey: pkR, info });
const messages = [];
for (const m of req.messages) {
  const ct = await sender.seal(unhex(m.pt), unhex(m.aad));
  messages.push({ aad: m.aad, pt: m.pt, ct: hex(ct) });
}
const exports = [];
for (const x of req.exports) {
  exports.push({ context: x.context, length: x.length, value: hex(await sender.export(unhex(x.context), x.length)) });
}
console.log(JSON.stringify({ failures, enc: hex(sender.enc), messages, exports }));
process.exit(failures.length ? 1 : 0);
