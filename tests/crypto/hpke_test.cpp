#include "crypto/hpke.h"

#include <gtest/gtest.h>

#include "crypto/aead.h"
#include "crypto/x25519.h"
#include "vectors.h"

namespace ovelin::crypto {
namespace {

using testing::hexOf;
using testing::vectors;

const nlohmann::json& a11() { return vectors().at("rfc9180_a_1_1"); }

TEST(Hpke, DeriveKeyPairMatchesVectors) {
  auto e = hpke::deriveKeyPair(hexOf(a11(), "ikmE"));
  auto r = hpke::deriveKeyPair(hexOf(a11(), "ikmR"));
  ASSERT_TRUE(e && r);
  EXPECT_EQ(hex(e->privateKey), hex(hexOf(a11(), "skEm")));
  EXPECT_EQ(hex(e->publicKey), hex(hexOf(a11(), "pkEm")));
  EXPECT_EQ(hex(r->privateKey), hex(hexOf(a11(), "skRm")));
  EXPECT_EQ(hex(r->publicKey), hex(hexOf(a11(), "pkRm")));
}

TEST(Hpke, KeyScheduleMatchesVectors) {
  auto dh = x25519(hexOf(a11(), "skEm"), hexOf(a11(), "pkRm"));
  ASSERT_TRUE(dh);
  auto shared = hpke::sharedSecret(*dh, hexOf(a11(), "enc"), hexOf(a11(), "pkRm"));
  ASSERT_TRUE(shared);
  EXPECT_EQ(hex(*shared), hex(hexOf(a11(), "shared_secret")));
  auto ctx = hpke::keySchedule(*shared, hexOf(a11(), "info"));
  ASSERT_TRUE(ctx);
  EXPECT_EQ(hex(ctx->key), hex(hexOf(a11(), "key")));
  EXPECT_EQ(hex(ctx->baseNonce), hex(hexOf(a11(), "base_nonce")));
  EXPECT_EQ(hex(ctx->exporterSecret), hex(hexOf(a11(), "exporter_secret")));
}

// Sender and receiver both reproduce every published ciphertext at its sequence number; the
// numbers skip ahead (0, 1, 2, 255) by sealing and opening filler messages in between.
TEST(Hpke, SealAndOpenAtSequenceNumbers) {
  KeyPair ephemeral{hexOf(a11(), "skEm"), hexOf(a11(), "pkEm")};
  auto sender = hpke::setupBaseS(hexOf(a11(), "pkRm"), hexOf(a11(), "info"), ephemeral);
  ASSERT_TRUE(sender);
  EXPECT_EQ(hex(sender->enc), hex(hexOf(a11(), "enc")));
  auto receiver = hpke::setupBaseR(sender->enc, hexOf(a11(), "skRm"), hexOf(a11(), "info"));
  ASSERT_TRUE(receiver);
  for (const auto& v : a11().at("encryptions")) {
    auto seq = v.at("seq").get<std::uint64_t>();
    SCOPED_TRACE("seq " + std::to_string(seq));
    while (sender->context.seq < seq) {
      auto filler = sender->context.seal({}, {});
      ASSERT_TRUE(filler);
      ASSERT_TRUE(receiver->open({}, *filler));
    }
    EXPECT_EQ(hex(sender->context.nonceFor(seq)), hex(hexOf(v, "nonce")));
    auto ct = sender->context.seal(hexOf(v, "aad"), hexOf(v, "pt"));
    ASSERT_TRUE(ct);
    EXPECT_EQ(hex(*ct), hex(hexOf(v, "ct")));
    auto pt = receiver->open(hexOf(v, "aad"), hexOf(v, "ct"));
    ASSERT_TRUE(pt) << pt.error().text;
    EXPECT_EQ(hex(*pt), hex(hexOf(v, "pt")));
  }
}

TEST(Hpke, ExportMatchesVectorsOnBothSides) {
  KeyPair ephemeral{hexOf(a11(), "skEm"), hexOf(a11(), "pkEm")};
  auto sender = hpke::setupBaseS(hexOf(a11(), "pkRm"), hexOf(a11(), "info"), ephemeral);
  auto receiver = hpke::setupBaseR(hexOf(a11(), "enc"), hexOf(a11(), "skRm"), hexOf(a11(), "info"));
  ASSERT_TRUE(sender && receiver);
  for (const auto& v : a11().at("exports")) {
    auto ctx = unhex(v.at("context").get<std::string>()).value();
    auto length = v.at("length").get<std::size_t>();
    auto s = sender->context.exportSecret(ctx, length);
    auto r = receiver->exportSecret(ctx, length);
    ASSERT_TRUE(s && r);
    EXPECT_EQ(hex(*s), hex(hexOf(v, "value")));
    EXPECT_EQ(hex(*r), hex(hexOf(v, "value")));
  }
  EXPECT_FALSE(receiver->exportSecret({}, 255 * 32 + 1));
}

TEST(Hpke, RandomRoundTripAndFreshEphemeralKeys) {
  auto r = generateX25519();
  ASSERT_TRUE(r);
  auto info = bytes("odoh query");
  auto a = hpke::setupBaseS(r->publicKey, info);
  auto b = hpke::setupBaseS(r->publicKey, info);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->enc, b->enc);
  auto ct = a->context.seal(bytes("aad"), bytes("hello"));
  ASSERT_TRUE(ct);
  auto receiver = hpke::setupBaseR(a->enc, r->privateKey, info);
  ASSERT_TRUE(receiver);
  auto pt = receiver->open(bytes("aad"), *ct);
  ASSERT_TRUE(pt);
  EXPECT_EQ(*pt, bytes("hello"));
}

// What the receiver must refuse; a refused message leaves the sequence number where it was.
TEST(Hpke, OpenRefusesTamperedInput) {
  auto r = generateX25519();
  auto other = generateX25519();
  ASSERT_TRUE(r && other);
  auto s = hpke::setupBaseS(r->publicKey, bytes("info"));
  ASSERT_TRUE(s);
  auto ct = s->context.seal(bytes("aad"), bytes("message")).value();

  auto flipped = ct;
  flipped[0] ^= 1;
  auto fresh = [&](ByteView sk, ByteView info) { return hpke::setupBaseR(s->enc, sk, info).value(); };
  struct Case {
    const char* name;
    hpke::Context ctx;
    Bytes aad, ct;
  } cases[] = {
      {"wrong aad", fresh(r->privateKey, bytes("info")), bytes("aaD"), ct},
      {"flipped bit", fresh(r->privateKey, bytes("info")), bytes("aad"), flipped},
      {"wrong info", fresh(r->privateKey, bytes("other")), bytes("aad"), ct},
      {"wrong receiver", fresh(other->privateKey, bytes("info")), bytes("aad"), ct},
      {"shorter than a tag", fresh(r->privateKey, bytes("info")), bytes("aad"), Bytes(15)},
  };
  for (auto& c : cases) {
    auto pt = c.ctx.open(c.aad, c.ct);
    ASSERT_FALSE(pt) << c.name;
    EXPECT_EQ(pt.error().text, authenticationFailed) << c.name;
    EXPECT_EQ(c.ctx.seq, 0u) << c.name;
  }
  // A message opened out of order fails too: the nonce follows the sequence number.
  auto second = s->context.seal(bytes("aad"), bytes("two")).value();
  auto receiver = fresh(r->privateKey, bytes("info"));
  EXPECT_FALSE(receiver.open(bytes("aad"), second));
  EXPECT_TRUE(receiver.open(bytes("aad"), ct));
  EXPECT_TRUE(receiver.open(bytes("aad"), second));
}

TEST(Hpke, SetupRefusesBadKeys) {
  auto r = generateX25519().value();
  Bytes zeros(32);  // a small-order point: the shared secret would be all zero
  EXPECT_FALSE(hpke::setupBaseS(Bytes(31, 1), {}));
  EXPECT_FALSE(hpke::setupBaseS(zeros, {}));
  EXPECT_FALSE(hpke::setupBaseR(zeros, r.privateKey, {}));
  EXPECT_FALSE(hpke::setupBaseR(Bytes(33, 9), r.privateKey, {}));
  EXPECT_FALSE(hpke::setupBaseR(r.publicKey, Bytes(16), {}));
}

TEST(Hpke, SealStopsAtTheMessageLimit) {
  auto s = hpke::setupBaseS(generateX25519().value().publicKey, {}).value();
  s.context.seq = UINT64_MAX;
  auto ct = s.context.seal({}, bytes("x"));
  ASSERT_FALSE(ct);
  EXPECT_EQ(ct.error().text, "hpke: message limit reached");
}

}  // namespace
}  // namespace ovelin::crypto
