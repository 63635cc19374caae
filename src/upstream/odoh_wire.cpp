/*
 * Builds and takes apart the byte strings of Oblivious DoH for both ends of an exchange. On the
 * client's side a key list is parsed into a key and a packed query is sealed to it; the result
 * carries an opener holding the HPKE context and the query plaintext, because the reply's key is
 * derived from both. The target's side mirrors this: it builds a key list, opens a query and seals
 * the answer with what the opened query kept. Calls share no state, and an opener fits only the
 * reply to its own query.
 */
#include "upstream/odoh_wire.h"

#include "crypto/aead.h"
#include "crypto/hkdf.h"
#include "core/bytes.h"
#include "crypto/x25519.h"

namespace ovelin::upstream {
namespace {

using crypto::Bytes;
using crypto::ByteView;

constexpr std::uint8_t typeQuery = 0x01, typeResponse = 0x02;
constexpr std::uint16_t configVersion = 0x0001;
// Both ends pass this to the HPKE setup; a different string on one side gives another context, and
// the query no longer opens.
constexpr const char* queryInfo = "odoh query";

// Does no bounds check of its own: callers compare sizes before they read.
std::size_t get16(ByteView b, std::size_t at) { return ovelin::get16(b.data() + at); }

void append(Bytes& out, ByteView b) { out.insert(out.end(), b.begin(), b.end()); }

// ObliviousDoHMessagePlaintext: length, message, padding length, zero padding.
Result<Bytes> plaintextOf(ByteView message, std::size_t padding) {
  // Both lengths travel in 16-bit fields. A 50-byte message without padding becomes 2 + 50 + 2 =
  // 54 bytes.
  if (message.size() > 0xffff || padding > 0xffff) return fail(odohQueryTooLong);
  Bytes out;
  out.reserve(message.size() + padding + 4);
  put16(out, message.size());
  append(out, message);
  put16(out, padding);
  out.resize(out.size() + padding, 0);
  return out;
}

// The response's AEAD key and nonce (RFC 9230 §6.4), both ends alike.
struct ResponseKeys {
  Bytes key, nonce, aad;
};

Result<ResponseKeys> deriveResponseKeys(const crypto::hpke::Context& context, ByteView query, ByteView responseNonce) {
  auto secret = context.exportSecret(crypto::view("odoh response"), crypto::aesGcmKeySize);
  if (!secret) return fail(secret.error());
  // The salt ties the keys to one query and one nonce. It takes the whole query plaintext, length
  // fields and padding included, so both ends must keep that plaintext and not just the DNS
  // message inside it.
  Bytes salt(query.begin(), query.end());
  put16(salt, responseNonce.size());
  append(salt, responseNonce);
  Bytes prk = crypto::hkdfExtract(salt, *secret);
  auto key = crypto::hkdfExpand(prk, crypto::view("odoh key"), crypto::aesGcmKeySize);
  auto nonce = crypto::hkdfExpand(prk, crypto::view("odoh nonce"), crypto::aesGcmNonceSize);
  if (!key) return fail(key.error());
  if (!nonce) return fail(nonce.error());
  // A response body starts with these same bytes, so sealODoHResponse reuses them as its
  // beginning, and a changed type or nonce makes opening fail.
  Bytes aad{typeResponse};
  put16(aad, responseNonce.size());
  append(aad, responseNonce);
  return ResponseKeys{std::move(*key), std::move(*nonce), std::move(aad)};
}

// The ID covers the whole contents, algorithm IDs and key length included, not just the public
// key.
Bytes keyIdOf(ByteView contents) {
  return crypto::hkdfExpand(crypto::hkdfExtract({}, contents), crypto::view("odoh key id"), 32).value();
}

std::string percentDecode(std::string_view s) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // An incomplete or non-hex escape is copied as it stands. Decoding happens once: "%2541" gives
    // "%41", not "A".
    if (s[i] == '%' && i + 2 < s.size() && digit(s[i + 1]) >= 0 && digit(s[i + 2]) >= 0) {
      out += static_cast<char>(digit(s[i + 1]) << 4 | digit(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

Result<OdohSealed> seal(const OdohKey& key, ByteView packedQuery, Result<crypto::hpke::Sender> sender) {
  if (!sender) return fail(sender.error());
  auto q = plaintextOf(packedQuery, 0);
  if (!q) return fail(q.error());
  // Type, key ID length and key ID travel readable but authenticated; openODoHQuery passes the
  // same leading bytes of the body as its additional data.
  Bytes aad{typeQuery};
  put16(aad, key.id.size());
  append(aad, key.id);
  auto ct = sender->context.seal(aad, *q);
  if (!ct) return fail(ct.error());
  std::size_t encrypted = sender->enc.size() + ct->size();
  // The length field written below covers the encapsulated key and the ciphertext together, so the
  // sum has to fit 16 bits.
  if (key.id.size() > 0xffff || encrypted > 0xffff) return fail(odohQueryTooLong);
  Bytes body = std::move(aad);
  put16(body, encrypted);
  append(body, sender->enc);
  append(body, *ct);
  return OdohSealed{std::move(body), OdohOpener{std::move(sender->context), std::move(*q)}};
}

}  // namespace

Result<OdohKey> parseODoHConfigs(ByteView doc, Clock::time_point now) {
  // The leading field counts the bytes after itself. With one 32-byte key the contents take 8 + 32
  // = 40 bytes, the entry 44 and the document 46, so the field holds 44.
  if (doc.size() < 2 || get16(doc, 0) != doc.size() - 2) return fail(odohMalformedKeyList);
  // An entry is stepped over only once its length is known to fit, so at never passes doc.size()
  // and the unsigned subtraction cannot wrap.
  for (std::size_t at = 2; doc.size() - at >= 4;) {
    std::size_t version = get16(doc, at), length = get16(doc, at + 2);
    if (doc.size() - at - 4 < length) break;  // a configuration cut short ends the walk
    ByteView contents = doc.subspan(at + 4, length);
    at += 4 + length;
    // The position has already moved on, so a skipped entry leads to the next and the first usable
    // one wins. The length test also guards the four reads below.
    if (version != configVersion || length < 8) continue;
    if (get16(contents, 0) != crypto::hpke::kemId || get16(contents, 2) != crypto::hpke::kdfId ||
        get16(contents, 4) != crypto::hpke::aeadId || get16(contents, 6) != length - 8)
      continue;
    ByteView publicKey = contents.subspan(8);
    if (!crypto::validX25519PublicKey(publicKey)) continue;
    return OdohKey{keyIdOf(contents), Bytes(publicKey.begin(), publicKey.end()), now};
  }
  return fail(odohNoUsableKey);
}

Result<OdohSealed> sealODoH(const OdohKey& key, ByteView packedQuery) {
  return seal(key, packedQuery, crypto::hpke::setupBaseS(key.publicKey, crypto::view(queryInfo)));
}

// The pair must be new for each query: the same pair and target key give the same HPKE context,
// which would repeat the AEAD key and nonce.
Result<OdohSealed> sealODoH(const OdohKey& key, ByteView packedQuery, const crypto::KeyPair& ephemeral) {
  return seal(key, packedQuery, crypto::hpke::setupBaseS(key.publicKey, crypto::view(queryInfo), ephemeral));
}

Result<Bytes> OdohOpener::operator()(ByteView body) const {
  if (body.size() < 5 || body[0] != typeResponse) return fail(odohNotAResponse);
  std::size_t n = get16(body, 1);
  if (body.size() < n + 5) return fail(odohShortResponse);
  // With a 16-byte nonce the ciphertext starts at 21; a 91-byte body must then announce exactly 70
  // bytes, so trailing data is refused.
  if (get16(body, 3 + n) != body.size() - n - 5) return fail(odohMalformedResponse);
  auto keys = deriveResponseKeys(context, query, body.subspan(3, n));
  if (!keys) return fail(keys.error());
  auto plain = crypto::aesGcmOpen(keys->key, keys->nonce, keys->aad, body.subspan(5 + n));
  if (!plain) return fail(wrap(odohCannotOpen, plain.error()));
  if (plain->size() < 2 || get16(*plain, 0) > plain->size() - 2) return fail(odohMalformedAnswer);
  std::size_t m = get16(*plain, 0);
  return Bytes(plain->begin() + 2, plain->begin() + 2 + static_cast<std::ptrdiff_t>(m));
}

// The relay URL is used as given and gets a "?" appended, so it must not carry a query string
// itself.
std::string odohRequestURL(std::string_view relayURL, const net::Url& target) {
  // The host as a URL writes it: with brackets around an IPv6 literal, and its port when it names one.
  std::string host = target.hostAsWritten();
  std::string_view path = target.target;
  path = path.substr(0, path.find_first_of("?#"));
  // The path travels decoded and escaped once, so "%41" in the URL does not become "%2541".
  return std::string(relayURL) + "?targethost=" + net::queryEscape(host) +
         "&targetpath=" + net::queryEscape(percentDecode(path));
}

// Writes a list with a single entry, in the layout parseODoHConfigs reads.
Bytes odohConfigs(ByteView publicKey) {
  Bytes contents;
  put16(contents, crypto::hpke::kemId);
  put16(contents, crypto::hpke::kdfId);
  put16(contents, crypto::hpke::aeadId);
  put16(contents, publicKey.size());
  append(contents, publicKey);
  Bytes doc;
  put16(doc, contents.size() + 4);
  put16(doc, configVersion);
  put16(doc, contents.size());
  append(doc, contents);
  return doc;
}

Result<OdohQuery> openODoHQuery(ByteView body, ByteView privateKey) {
  if (body.size() < 3 || body[0] != typeQuery) return fail("ODoH: not a query");
  std::size_t idLength = get16(body, 1);
  if (body.size() < 3 + idLength + 2) return fail("ODoH: malformed query");
  ByteView keyId = body.subspan(3, idLength);
  std::size_t encrypted = get16(body, 3 + idLength);
  ByteView rest = body.subspan(5 + idLength);
  if (encrypted != rest.size() || rest.size() < crypto::hpke::encSize) return fail("ODoH: malformed query");
  auto context = crypto::hpke::setupBaseR(rest.first(crypto::hpke::encSize), privateKey, crypto::view(queryInfo));
  if (!context) return fail(wrap("ODoH: could not open the query: ", context.error()));
  auto q = context->open(body.first(3 + idLength), rest.subspan(crypto::hpke::encSize));
  if (!q) return fail(wrap("ODoH: could not open the query: ", q.error()));
  // Q: message length, message, padding length, padding of zeros.
  if (q->size() < 4) return fail("ODoH: malformed query");
  std::size_t m = get16(*q, 0);
  // The size test comes first because it keeps the read of the padding length at 2 + m inside the
  // plaintext.
  if (q->size() < m + 4 || get16(*q, 2 + m) != q->size() - m - 4) return fail("ODoH: malformed query");
  for (std::size_t i = m + 4; i < q->size(); ++i)
    if ((*q)[i] != 0) return fail("ODoH: malformed query");
  // Braced initialisers run left to right, so the message is copied out before the plaintext is
  // moved. Plaintext and context stay with the query because sealODoHResponse derives its keys
  // from them.
  return OdohQuery{Bytes(keyId.begin(), keyId.end()),
                   Bytes(q->begin() + 2, q->begin() + 2 + static_cast<std::ptrdiff_t>(m)), std::move(*q),
                   std::move(*context)};
}

// Sealing two different answers to one query with the same nonce would repeat the AES-GCM key and
// nonce, so each answer needs a new one.
Result<Bytes> sealODoHResponse(const OdohQuery& query, ByteView message, ByteView responseNonce, std::size_t padding) {
  if (responseNonce.size() > 0xffff) return fail("ODoH: response nonce too long");
  auto plain = plaintextOf(message, padding);
  if (!plain) return fail(plain.error());
  auto keys = deriveResponseKeys(query.context, query.plaintext, responseNonce);
  if (!keys) return fail(keys.error());
  auto ct = crypto::aesGcmSeal(keys->key, keys->nonce, keys->aad, *plain);
  if (!ct) return fail(ct.error());
  if (ct->size() > 0xffff) return fail("ODoH: response too long");
  Bytes body = std::move(keys->aad);
  put16(body, ct->size());
  append(body, *ct);
  return body;
}

}  // namespace ovelin::upstream
