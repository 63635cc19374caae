#include "crypto/hpke.h"

#include <limits>

#include "core/bytes.h"
#include "crypto/aead.h"
#include "crypto/hkdf.h"
#include "crypto/x25519.h"

namespace ovelin::crypto::hpke {
namespace {

// suite_id of the KEM's own derivations, and of everything else.
Bytes kemSuite() {
  Bytes s = bytes("KEM");
  put16(s, kemId);
  return s;
}
Bytes hpkeSuite() {
  Bytes s = bytes("HPKE");
  put16(s, kemId);
  put16(s, kdfId);
  put16(s, aeadId);
  return s;
}

Bytes labeledExtract(ByteView suite, ByteView salt, std::string_view label, ByteView ikm) {
  Bytes input = concat(view("HPKE-v1"), suite, view(label));
  input.insert(input.end(), ikm.begin(), ikm.end());
  return hkdfExtract(salt, input);
}

Result<Bytes> labeledExpand(ByteView suite, ByteView prk, std::string_view label, ByteView info, std::size_t length) {
  if (length > 0xffff) return fail("hpke: requested length too large");
  Bytes labeled;
  put16(labeled, length);
  labeled.insert(labeled.end(), {'H', 'P', 'K', 'E', '-', 'v', '1'});
  labeled.insert(labeled.end(), suite.begin(), suite.end());
  auto l = view(label);
  labeled.insert(labeled.end(), l.begin(), l.end());
  labeled.insert(labeled.end(), info.begin(), info.end());
  return hkdfExpand(prk, labeled, length);
}

}  // namespace

Bytes Context::nonceFor(std::uint64_t sequence) const {
  Bytes nonce = baseNonce;
  for (std::size_t i = 0; i < 8 && i < nonce.size(); ++i)
    nonce[nonce.size() - 1 - i] ^= static_cast<std::uint8_t>(sequence >> (8 * i));
  return nonce;
}

Result<Bytes> Context::seal(ByteView aad, ByteView plaintext) {
  // The nonce space is 2^96, far beyond a 64-bit counter; the counter itself must not wrap.
  if (seq == std::numeric_limits<std::uint64_t>::max()) return fail("hpke: message limit reached");
  auto ct = aesGcmSeal(key, nonceFor(seq), aad, plaintext);
  if (ct) ++seq;
  return ct;
}

Result<Bytes> Context::open(ByteView aad, ByteView ciphertext) {
  if (seq == std::numeric_limits<std::uint64_t>::max()) return fail("hpke: message limit reached");
  auto pt = aesGcmOpen(key, nonceFor(seq), aad, ciphertext);
  if (pt) ++seq;
  return pt;
}

Result<Bytes> Context::exportSecret(ByteView exporterContext, std::size_t length) const {
  if (length > 255 * secretSize) return fail("hpke: export length too large");
  return labeledExpand(hpkeSuite(), exporterSecret, "sec", exporterContext, length);
}

Result<KeyPair> deriveKeyPair(ByteView ikm) {
  Bytes suite = kemSuite();
  Bytes prk = labeledExtract(suite, {}, "dkp_prk", ikm);
  auto sk = labeledExpand(suite, prk, "sk", {}, x25519KeySize);
  if (!sk) return fail(sk.error());
  auto pk = x25519PublicKey(*sk);
  if (!pk) return fail(pk.error());
  return KeyPair{std::move(*sk), std::move(*pk)};
}

Result<Bytes> sharedSecret(ByteView dh, ByteView enc, ByteView publicKeyR) {
  Bytes suite = kemSuite();
  Bytes prk = labeledExtract(suite, {}, "eae_prk", dh);
  return labeledExpand(suite, prk, "shared_secret", concat(enc, publicKeyR), secretSize);
}

Result<Context> keySchedule(ByteView shared, ByteView info) {
  Bytes suite = hpkeSuite();
  Bytes context{0x00};  // mode_base
  Bytes pskIdHash = labeledExtract(suite, {}, "psk_id_hash", {});
  Bytes infoHash = labeledExtract(suite, {}, "info_hash", info);
  context.insert(context.end(), pskIdHash.begin(), pskIdHash.end());
  context.insert(context.end(), infoHash.begin(), infoHash.end());
  Bytes secret = labeledExtract(suite, shared, "secret", {});
  auto key = labeledExpand(suite, secret, "key", context, keySize);
  auto nonce = labeledExpand(suite, secret, "base_nonce", context, nonceSize);
  auto exporter = labeledExpand(suite, secret, "exp", context, secretSize);
  if (!key) return fail(key.error());
  if (!nonce) return fail(nonce.error());
  if (!exporter) return fail(exporter.error());
  return Context{std::move(*key), std::move(*nonce), std::move(*exporter), 0};
}

Result<Sender> setupBaseS(ByteView publicKeyR, ByteView info, const KeyPair& ephemeral) {
  if (publicKeyR.size() != x25519KeySize) return fail("hpke: public key must be 32 octets");
  auto dh = x25519(ephemeral.privateKey, publicKeyR);
  if (!dh) return fail(dh.error());
  auto shared = sharedSecret(*dh, ephemeral.publicKey, publicKeyR);
  if (!shared) return fail(shared.error());
  auto ctx = keySchedule(*shared, info);
  if (!ctx) return fail(ctx.error());
  return Sender{ephemeral.publicKey, std::move(*ctx)};
}

Result<Sender> setupBaseS(ByteView publicKeyR, ByteView info) {
  auto ephemeral = generateX25519();
  if (!ephemeral) return fail(ephemeral.error());
  return setupBaseS(publicKeyR, info, *ephemeral);
}

Result<Context> setupBaseR(ByteView enc, ByteView privateKeyR, ByteView info) {
  if (enc.size() != encSize) return fail("hpke: encapsulated key must be 32 octets");
  auto dh = x25519(privateKeyR, enc);
  if (!dh) return fail(dh.error());
  auto pkR = x25519PublicKey(privateKeyR);
  if (!pkR) return fail(pkR.error());
  auto shared = sharedSecret(*dh, enc, *pkR);
  if (!shared) return fail(shared.error());
  return keySchedule(*shared, info);
}

}  // namespace ovelin::crypto::hpke
