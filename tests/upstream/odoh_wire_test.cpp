/*
 * Checks the ODoH message formats without a network: the target's key list, the sealed query, the
 * sealed response and the relay request URL. Published vectors fix the exact bytes; round trips
 * and malformed inputs cover the rest. Both ends are played here: sealODoH gives a body and an
 * opener, openODoHQuery turns the body into the context and plaintext that sealODoHResponse needs,
 * and the opener reads the result. A response therefore opens only with the opener of its own
 * query. Helpers build key lists and responses by hand where a length or content has to be wrong.
 */
#include "upstream/odoh_wire.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "crypto/aead.h"
#include "crypto/hkdf.h"
#include "crypto/x25519.h"

namespace ovelin::upstream {
namespace {

using crypto::Bytes;
using crypto::hex;

Bytes h(std::string_view s) { return crypto::unhex(s).value(); }

// The Oblivious DoH vectors kept with the crypto tests (source named in the file).
const nlohmann::json& odohVectors() {
  // Read on the first call and then kept, so a missing or broken file fails the test that asks for
  // it and not the start of the program. The path starts at the source directory, so the working
  // directory doesn't matter.
  static const nlohmann::json j = [] {
    std::ifstream in(std::string(OVELIN_SOURCE_DIR) + "/tests/crypto/data/vectors.json");
    return nlohmann::json::parse(in).at("odoh");
  }();
  return j;
}
// at throws on a missing field, so a misspelt name can't pass as an empty value.
Bytes field(const nlohmann::json& j, const char* name) { return h(j.at(name).get<std::string>()); }

// The vectors give a seed, not the key pair, so the private key has to be derived before any query
// can be opened.
crypto::KeyPair vectorTargetKey() { return crypto::hpke::deriveKeyPair(field(odohVectors(), "key_seed")).value(); }

TEST(ODoHWire, VectorConfigsGiveKeyIdAndPublicKey) {
  auto target = vectorTargetKey();
  auto now = Clock::now();
  auto key = parseODoHConfigs(field(odohVectors(), "configs"), now);
  ASSERT_TRUE(key) << key.error().text;
  EXPECT_EQ(hex(key->id), hex(field(odohVectors(), "key_id")));
  EXPECT_EQ(hex(key->publicKey), hex(target.publicKey));
  // The fetch time is the one passed in, not a clock reading inside the parser.
  EXPECT_EQ(key->fetched, now);
  // The peers' document for that key is the published one.
  EXPECT_EQ(hex(odohConfigs(target.publicKey)), hex(field(odohVectors(), "configs")));
}

// The target opens each published query; the response sealed with the published nonce is the
// published response byte for byte; and the client's opener, holding the same HPKE secret and Q,
// opens it back to the DNS message.
TEST(ODoHWire, VectorTransactions) {
  auto target = vectorTargetKey();
  for (const auto& t : odohVectors().at("transactions")) {
    auto query = openODoHQuery(field(t, "oblivious_query"), target.privateKey);
    ASSERT_TRUE(query) << query.error().text;
    EXPECT_EQ(hex(query->keyId), hex(field(odohVectors(), "key_id")));
    EXPECT_EQ(hex(query->message), hex(field(t, "query")));

    Bytes sealed = field(t, "oblivious_response");
    // Octets 1 and 2, after the type, are the nonce length, high octet first; the nonce starts at
    // octet 3.
    std::size_t n = static_cast<std::size_t>(sealed[1] << 8 | sealed[2]);
    Bytes nonce(sealed.begin() + 3, sealed.begin() + 3 + static_cast<std::ptrdiff_t>(n));
    auto response =
        sealODoHResponse(*query, field(t, "response"), nonce, t.at("response_padding_length").get<std::size_t>());
    ASSERT_TRUE(response);
    EXPECT_EQ(hex(*response), hex(sealed));

    OdohOpener open{query->context, query->plaintext};
    auto message = open(sealed);
    ASSERT_TRUE(message) << message.error().text;
    EXPECT_EQ(hex(*message), hex(field(t, "response")));
  }
}

// A document of configurations: total length, then each (version, contents).
Bytes document(std::initializer_list<std::pair<std::uint16_t, Bytes>> configs, int totalAdjust = 0) {
  Bytes body;
  for (auto& [version, contents] : configs) {
    body.push_back(static_cast<std::uint8_t>(version >> 8));
    body.push_back(static_cast<std::uint8_t>(version));
    body.push_back(static_cast<std::uint8_t>(contents.size() >> 8));
    body.push_back(static_cast<std::uint8_t>(contents.size()));
    body.insert(body.end(), contents.begin(), contents.end());
  }
  // A negative adjustment wraps when cast and the sum wraps back: a body of 44 octets with -1
  // gives 43.
  std::size_t total = body.size() + static_cast<std::size_t>(totalAdjust);
  Bytes doc{static_cast<std::uint8_t>(total >> 8), static_cast<std::uint8_t>(total)};
  doc.insert(doc.end(), body.begin(), body.end());
  return doc;
}

// Contents of a version 1 configuration.
Bytes contents(std::uint16_t kem, std::uint16_t kdf, std::uint16_t aead, Bytes key, int lengthAdjust = 0) {
  // Only the length field is adjusted, the key itself is written whole: 32 octets with -1 are
  // announced as 31.
  std::size_t claimed = key.size() + static_cast<std::size_t>(lengthAdjust);
  // Four 2-octet fields, high octet first, so the key starts at octet 8 and contents with a
  // 32-octet key are 40 octets long.
  Bytes c{static_cast<std::uint8_t>(kem >> 8),     static_cast<std::uint8_t>(kem),
          static_cast<std::uint8_t>(kdf >> 8),     static_cast<std::uint8_t>(kdf),
          static_cast<std::uint8_t>(aead >> 8),    static_cast<std::uint8_t>(aead),
          static_cast<std::uint8_t>(claimed >> 8), static_cast<std::uint8_t>(claimed)};
  c.insert(c.end(), key.begin(), key.end());
  return c;
}

TEST(ODoHWire, ConfigsEdgeCases) {
  // Two different keys, so that the result shows which configuration was chosen.
  Bytes k1(32, 0x11), k2(32, 0x22);
  Bytes good1 = contents(0x20, 1, 1, k1), good2 = contents(0x20, 1, 1, k2);
  Bytes truncatedTail = document({{1, good1}});
  // Octets 0 and 1 are the total, 2 and 3 the version, 4 and 5 the length of the contents. The low
  // octet goes from 40 to 41 while 40 remain.
  truncatedTail[5] += 1;  // the last configuration claims one octet more than remains
  Bytes truncatedAfterGood = document({{1, good1}, {1, good2}});
  // Two configurations of 44 octets and the total make 90. One octet is cut, and the total is
  // lowered from 88 to 87 to agree.
  truncatedAfterGood.resize(truncatedAfterGood.size() - 1);
  truncatedAfterGood[1] -= 1;  // total length still right, the second configuration cut short

  // The cases separate three outcomes. A total that disagrees with the document's size rejects it
  // all, an unusable configuration is skipped, and one that is cut short ends the walk but leaves
  // an earlier usable one standing.
  struct Case {
    const char* name;
    Bytes doc;
    const char* error;  // null: the key is expected
    Bytes key;
  } cases[] = {
      {"one good", document({{1, good1}}), nullptr, k1},
      {"first kem 0x0010 skipped", document({{1, contents(0x10, 1, 1, Bytes(65, 4))}, {1, good2}}), nullptr, k2},
      {"first usable wins", document({{1, good1}, {1, good2}}), nullptr, k1},
      {"unsupported version skipped", document({{0xff03, good1}, {1, good2}}), nullptr, k2},
      {"kdf 2 skipped", document({{1, contents(0x20, 2, 1, k1)}, {1, good2}}), nullptr, k2},
      {"aead 3 skipped", document({{1, contents(0x20, 1, 3, k1)}, {1, good2}}), nullptr, k2},
      {"key length field off skipped", document({{1, contents(0x20, 1, 1, k1, -1)}, {1, good2}}), nullptr, k2},
      {"31-octet key skipped", document({{1, contents(0x20, 1, 1, Bytes(31, 1))}, {1, good2}}), nullptr, k2},
      {"contents under 8 octets skipped", document({{1, Bytes{0, 0x20, 0, 1, 0, 1, 0}}, {1, good2}}), nullptr, k2},
      {"cut tail after a usable one", truncatedAfterGood, nullptr, k1},
      {"total one too large", document({{1, good1}}, +1), odohMalformedKeyList, {}},
      {"total one too small", document({{1, good1}}, -1), odohMalformedKeyList, {}},
      {"empty document", Bytes{}, odohMalformedKeyList, {}},
      {"one octet", Bytes{0}, odohMalformedKeyList, {}},
      {"no configurations", Bytes{0, 0}, odohNoUsableKey, {}},
      {"only unusable", document({{1, contents(0x10, 1, 1, Bytes(65, 4))}}), odohNoUsableKey, {}},
      {"truncated last configuration", truncatedTail, odohNoUsableKey, {}},
      {"three stray octets after the walk", document({{1, contents(0x10, 1, 1, k1)}}, 0), odohNoUsableKey, {}},
  };
  // Three octets after the last configuration: too few for another header.
  cases[std::size(cases) - 1].doc.insert(cases[std::size(cases) - 1].doc.end(), {1, 2, 3});
  // The total goes from 44 to 47, so it is right and the stray octets alone are tested. The case
  // is found by its position, so it has to stay the last in the table.
  cases[std::size(cases) - 1].doc[1] += 3;

  for (const auto& c : cases) {
    auto key = parseODoHConfigs(c.doc);
    if (c.error) {
      ASSERT_FALSE(key) << c.name;
      EXPECT_EQ(key.error().text, c.error) << c.name;
    } else {
      ASSERT_TRUE(key) << c.name << ": " << key.error().text;
      EXPECT_EQ(key->publicKey, c.key) << c.name;
      EXPECT_EQ(key->id.size(), 32u) << c.name;
    }
  }
}

// The key id is over the contents of the configuration used, not the first one.
TEST(ODoHWire, KeyIdIsOfTheChosenConfiguration) {
  Bytes good = contents(0x20, 1, 1, Bytes(32, 0x22));
  auto alone = parseODoHConfigs(document({{1, good}})).value();
  auto second = parseODoHConfigs(document({{1, contents(0x10, 1, 1, Bytes(65, 4))}, {1, good}})).value();
  EXPECT_EQ(alone.id, second.id);
  // Computed here from the contents alone, without the version and length in front of them, so the
  // parser isn't only compared with itself.
  EXPECT_EQ(hex(alone.id),
            hex(crypto::hkdfExpand(crypto::hkdfExtract({}, good), crypto::view("odoh key id"), 32).value()));
}

// The key goes through the encoder and the parser, so it has the ID a client would have. target is
// declared first because key is built from it.
struct Fixture {
  crypto::KeyPair target = crypto::generateX25519().value();
  OdohKey key = parseODoHConfigs(odohConfigs(target.publicKey)).value();
  Bytes message = Bytes(128, 0xab);  // a padded DNS query's size
};

TEST(ODoHWire, SealOpenRoundTrip) {
  Fixture f;
  auto sealed = sealODoH(f.key, f.message);
  ASSERT_TRUE(sealed) << sealed.error().text;
  const Bytes& b = sealed->body;
  // 0x01, key id length 32, key id, encrypted length, enc (32), ciphertext of Q (128 + 4) and tag.
  ASSERT_EQ(b.size(), 1 + 2 + 32 + 2 + 32 + 132 + 16u);
  EXPECT_EQ(b[0], 0x01);
  EXPECT_EQ(b[1] << 8 | b[2], 32);
  EXPECT_EQ(Bytes(b.begin() + 3, b.begin() + 35), f.key.id);
  EXPECT_EQ(static_cast<std::size_t>(b[35] << 8 | b[36]), 32 + 132 + 16u);
  // Q is the message with a 2-octet length before it and a 2-octet padding length after it: 2 +
  // 128 + 2 = 132.
  EXPECT_EQ(Bytes(sealed->open.query.begin() + 2, sealed->open.query.end() - 2), f.message);
  // The padding length is zero: the message comes here already padded and the seal adds nothing.
  EXPECT_EQ(sealed->open.query.back(), 0);

  auto query = openODoHQuery(b, f.target.privateKey);
  ASSERT_TRUE(query) << query.error().text;
  EXPECT_EQ(query->message, f.message);
  EXPECT_EQ(query->keyId, f.key.id);

  Bytes answer(300, 0x5a);
  // The 20 octets of padding must not show up in the opened answer.
  auto response = sealODoHResponse(*query, answer, Bytes(16, 7), 20);
  ASSERT_TRUE(response);
  auto opened = sealed->open(*response);
  ASSERT_TRUE(opened) << opened.error().text;
  EXPECT_EQ(*opened, answer);
}

TEST(ODoHWire, EverySealIsFreshUnlessTheEphemeralKeyIsGiven) {
  Fixture f;
  auto a = sealODoH(f.key, f.message).value();
  auto b = sealODoH(f.key, f.message).value();
  EXPECT_NE(a.body, b.body);
  auto eph = crypto::generateX25519().value();
  // The ephemeral key is the only random input to a seal, so the same one gives the same bytes.
  EXPECT_EQ(sealODoH(f.key, f.message, eph).value().body, sealODoH(f.key, f.message, eph).value().body);
  // A response to one seal does not open with another's context.
  auto query = openODoHQuery(a.body, f.target.privateKey).value();
  auto response = sealODoHResponse(query, f.message, Bytes(16, 1)).value();
  // Same target key and same message, but b was sealed with another ephemeral key, so its response
  // keys differ.
  auto wrong = b.open(response);
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().is(crypto::authenticationFailed));
}

TEST(ODoHWire, SealRefusesAnOversizeQueryAndABadKey) {
  Fixture f;
  // Too long for the 2-octet length in front of the message, whatever is added later.
  auto big = sealODoH(f.key, Bytes(65536));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().text, odohQueryTooLong);
  // The encrypted message length is 2 octets too: Q plus enc and tag must fit.
  EXPECT_FALSE(sealODoH(f.key, Bytes(65535 - 32 - 16 - 4 + 1)));
  // 65483 octets, the longest that fits: with 4 for the lengths, 32 for enc and 16 for the tag it
  // comes to exactly 65535.
  EXPECT_TRUE(sealODoH(f.key, Bytes(65535 - 32 - 16 - 4)));
  OdohKey zero = f.key;
  zero.publicKey = Bytes(32);  // small order: no shared secret
  EXPECT_FALSE(sealODoH(zero, f.message));
}

// A response sealed by hand with the response keys, so that its plaintext can be malformed.
Bytes sealRaw(const OdohQuery& q, const Bytes& plaintext, const Bytes& nonce) {
  auto secret = q.context.exportSecret(crypto::view("odoh response"), 16).value();
  // The salt is the whole Q, then the nonce length and the nonce, which binds the response keys to
  // this one query.
  Bytes salt = q.plaintext;
  salt.push_back(static_cast<std::uint8_t>(nonce.size() >> 8));
  salt.push_back(static_cast<std::uint8_t>(nonce.size()));
  salt.insert(salt.end(), nonce.begin(), nonce.end());
  auto prk = crypto::hkdfExtract(salt, secret);
  // Type, nonce length and nonce are authenticated and also open the body, so a change to any of
  // them makes opening fail.
  Bytes aad{0x02, static_cast<std::uint8_t>(nonce.size() >> 8), static_cast<std::uint8_t>(nonce.size())};
  aad.insert(aad.end(), nonce.begin(), nonce.end());
  // Key and nonce come from the same prk and differ by their labels; 16 and 12 octets are the
  // sizes AES-128-GCM takes.
  auto ct = crypto::aesGcmSeal(crypto::hkdfExpand(prk, crypto::view("odoh key"), 16).value(),
                               crypto::hkdfExpand(prk, crypto::view("odoh nonce"), 12).value(), aad, plaintext)
                .value();
  Bytes body = aad;
  body.push_back(static_cast<std::uint8_t>(ct.size() >> 8));
  body.push_back(static_cast<std::uint8_t>(ct.size()));
  body.insert(body.end(), ct.begin(), ct.end());
  return body;
}

TEST(ODoHWire, OpenerFailureTexts) {
  Fixture f;
  auto sealed = sealODoH(f.key, f.message).value();
  auto query = openODoHQuery(sealed.body, f.target.privateKey).value();
  Bytes nonce(16, 3);
  Bytes good = sealODoHResponse(query, Bytes{1, 2, 3}, nonce).value();
  // The unchanged response has to open first, or the failures below would prove nothing. The same
  // opener then serves every case.
  ASSERT_TRUE(sealed.open(good));

  // Works on a copy, so each case differs from the good response in one place only.
  auto with = [&](auto change) {
    Bytes b = good;
    change(b);
    return b;
  };
  std::string cannot = std::string(odohCannotOpen) + crypto::authenticationFailed;
  // The cases follow the layout from the front. Octet 20, 3 + 16 + 1, is the low octet of the
  // encrypted length. In {2, 0, 1, 0, 0} a 1-octet nonce leaves one octet where that length needs
  // two. {2, 0, 0, 0, 0} has consistent lengths and gets as far as the cipher, which finds no tag.
  struct Case {
    const char* name;
    Bytes body;
    std::string error;
  } cases[] = {
      {"empty", {}, odohNotAResponse},
      {"four octets", Bytes{2, 0, 0, 0}, odohNotAResponse},
      {"query type", with([](Bytes& b) { b[0] = 0x01; }), odohNotAResponse},
      {"nonce longer than the body", with([](Bytes& b) { b[1] = 0xff; }), odohShortResponse},
      {"nonce just past the end", Bytes{2, 0, 1, 0, 0}, odohShortResponse},
      {"encrypted length one more", with([](Bytes& b) { b[3 + 16 + 1] += 1; }), odohMalformedResponse},
      {"encrypted length one less", with([](Bytes& b) { b[3 + 16 + 1] -= 1; }), odohMalformedResponse},
      {"extra octet", with([](Bytes& b) { b.push_back(0); }), odohMalformedResponse},
      {"flipped ciphertext", with([](Bytes& b) { b.back() ^= 1; }), cannot},
      {"flipped nonce", with([](Bytes& b) { b[5] ^= 1; }), cannot},
      {"empty ciphertext", Bytes{2, 0, 0, 0, 0}, cannot},
      {"answer length past the end", sealRaw(query, Bytes{0, 4, 1, 2, 3}, nonce), odohMalformedAnswer},
      {"one-octet plaintext", sealRaw(query, Bytes{0}, nonce), odohMalformedAnswer},
  };
  for (const auto& c : cases) {
    auto r = sealed.open(c.body);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text, c.error) << c.name;
  }
  // The cipher's error stays retrievable; padding after the answer is ignored.
  EXPECT_EQ(sealed.open(with([](Bytes& b) { b.back() ^= 1; })).error().root().text, crypto::authenticationFailed);
  EXPECT_EQ(sealed.open(sealRaw(query, Bytes{0, 2, 9, 8, 0, 0, 0}, nonce)).value(), (Bytes{9, 8}));
  // An empty answer is valid, and so is a plaintext that ends without a padding length.
  EXPECT_EQ(sealed.open(sealRaw(query, Bytes{0, 0}, nonce)).value(), Bytes{});
}

TEST(ODoHWire, RequestURL) {
  struct Case {
    // Scheme, host, port and path. An empty port is left out of targethost, and an IPv6 host is
    // held without the brackets that the URL adds.
    net::Url target;
    const char* want;
  } cases[] = {
      {{"https", "odoh.example", "", "/dns-query"},
       "https://relay.example/proxy?targethost=odoh.example&targetpath=%2Fdns-query"},
      {{"https", "odoh.example", "8443", "/dns-query?x=1"},
       "https://relay.example/proxy?targethost=odoh.example%3A8443&targetpath=%2Fdns-query"},
      {{"https", "::1", "8443", "/q"}, "https://relay.example/proxy?targethost=%5B%3A%3A1%5D%3A8443&targetpath=%2Fq"},
      {{"https", "::1", "", "/q"}, "https://relay.example/proxy?targethost=%5B%3A%3A1%5D&targetpath=%2Fq"},
      {{"https", "odoh.example", "", "/a b/%7Eme&x"},
       "https://relay.example/proxy?targethost=odoh.example&targetpath=%2Fa+b%2F~me%26x"},
  };
  // The path is decoded before it is encoded again, so %7E comes out as ~ and not as %257E. A
  // space becomes + and & becomes %26, which keeps it from starting a new parameter. The target's
  // own query is dropped: /dns-query?x=1 gives %2Fdns-query.
  for (const auto& c : cases) EXPECT_EQ(odohRequestURL("https://relay.example/proxy", c.target), c.want);
}

TEST(ODoHWire, TargetRefusesMalformedQueries) {
  Fixture f;
  auto body = sealODoH(f.key, f.message).value().body;
  auto other = crypto::generateX25519().value();
  auto flipped = body;
  // The last octet belongs to the tag, so the lengths stay right and only the authentication
  // fails.
  flipped.back() ^= 1;
  auto longer = body;
  longer.push_back(0);
  // {1, 0, 40, 0} has the right type but announces a 40-octet key ID with one octet left. An extra
  // octet at the end is malformed too, as the lengths must use up the whole body.
  std::pair<Bytes, const char*> cases[] = {
      {Bytes{}, "ODoH: not a query"},
      {Bytes{2, 0, 0, 0, 0}, "ODoH: not a query"},
      {Bytes{1, 0, 40, 0}, "ODoH: malformed query"},
      {longer, "ODoH: malformed query"},
      {flipped, "ODoH: could not open the query: message authentication failed"},
  };
  for (auto& [b, text] : cases) {
    auto q = openODoHQuery(b, f.target.privateKey);
    ASSERT_FALSE(q) << text;
    EXPECT_EQ(q.error().text, text);
  }
  // The body is well formed, but another target's private key can't open it.
  EXPECT_FALSE(openODoHQuery(body, other.privateKey));
}

}  // namespace
}  // namespace ovelin::upstream
