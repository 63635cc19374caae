#include <gtest/gtest.h>

#include <set>

#include "crypto/aead.h"
#include "crypto/base64.h"
#include "crypto/ed25519.h"
#include "crypto/hkdf.h"
#include "crypto/random.h"
#include "crypto/sha256.h"

namespace ovelin::crypto {
namespace {

Bytes h(std::string_view s) { return unhex(s).value(); }

TEST(Sha256, OneShotAndIncrementalAgree) {
  EXPECT_EQ(hex(sha256(view("abc"))), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hex(sha256({})), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  std::string text(100000, 'q');
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
  Sha256 inc;
  for (size_t at = 0, step = 1; at < text.size(); at += step, step = step * 3 % 4097 + 1)
    inc.update(view(std::string_view(text).substr(at, step)));
  EXPECT_EQ(inc.finish(), sha256(view(text)));
  // finish starts over, and a moved-from hash is usable again.
  inc.update(view("abc"));
  Sha256 moved = std::move(inc);
  EXPECT_EQ(moved.finish(), sha256(view("abc")));
  inc.update(view("abc"));
  EXPECT_EQ(inc.finish(), sha256(view("abc")));
}

// RFC 5869 A.1 and A.3 (empty salt and info).
TEST(Hkdf, Rfc5869Vectors) {
  struct {
    const char *salt, *info, *prk, *okm;
  } cases[] = {
      {"000102030405060708090a0b0c", "f0f1f2f3f4f5f6f7f8f9",
       "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"", "", "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (auto& c : cases) {
    auto prk = hkdfExtract(h(c.salt), Bytes(22, 0x0b));
    EXPECT_EQ(hex(prk), c.prk);
    auto okm = hkdfExpand(prk, h(c.info), 42);
    ASSERT_TRUE(okm);
    EXPECT_EQ(hex(*okm), c.okm);
  }
  EXPECT_TRUE(hkdfExpand(Bytes(32), {}, 255 * 32));
  EXPECT_FALSE(hkdfExpand(Bytes(32), {}, 255 * 32 + 1));
}

TEST(AesGcm, RoundTripAndChecks) {
  Bytes key(16, 7), nonce(12, 9);
  auto ct = aesGcmSeal(key, nonce, view("head"), view("body"));
  ASSERT_TRUE(ct);
  EXPECT_EQ(ct->size(), 4u + aesGcmTagSize);
  EXPECT_EQ(aesGcmOpen(key, nonce, view("head"), *ct).value(), bytes("body"));
  auto bad = aesGcmOpen(key, nonce, view("Head"), *ct);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text, authenticationFailed);
  EXPECT_FALSE(aesGcmSeal(Bytes(32), nonce, {}, {}));  // AES-256 key size
  EXPECT_FALSE(aesGcmSeal(key, Bytes(8), {}, {}));
  // An empty message still carries its tag.
  auto empty = aesGcmSeal(key, nonce, {}, {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), aesGcmTagSize);
  EXPECT_EQ(aesGcmOpen(key, nonce, {}, *empty).value(), Bytes{});
}

// RFC 8032 7.1, tests 1 and 2.
TEST(Ed25519, Rfc8032VectorsSignAndVerify) {
  struct {
    const char *seed, *pub, *msg, *sig;
  } cases[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe2"
       "4655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302ae"
       "eb00d291612bb0c00"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(hex(ed25519PublicKey(h(c.seed)).value()), c.pub);
    EXPECT_EQ(hex(ed25519Sign(h(c.seed), h(c.msg)).value()), c.sig);
    EXPECT_TRUE(ed25519Verify(h(c.pub), h(c.msg), h(c.sig)));
  }
}

TEST(Ed25519, VerifyRefusesEverythingElse) {
  auto k = generateEd25519().value();
  auto other = generateEd25519().value();
  auto msg = bytes("OvelinDNS 0.4.0 linux-amd64 00ff");
  auto sig = ed25519Sign(k.privateKey, msg).value();
  ASSERT_TRUE(ed25519Verify(k.publicKey, msg, sig));
  auto flippedSig = sig;
  flippedSig[10] ^= 4;
  auto flippedMsg = msg;
  flippedMsg.back() ^= 1;
  Bytes longSig = sig;
  longSig.push_back(0);
  EXPECT_FALSE(ed25519Verify(k.publicKey, msg, flippedSig));
  EXPECT_FALSE(ed25519Verify(k.publicKey, flippedMsg, sig));
  EXPECT_FALSE(ed25519Verify(other.publicKey, msg, sig));
  EXPECT_FALSE(ed25519Verify(k.publicKey, msg, Bytes(sig.begin(), sig.end() - 1)));
  EXPECT_FALSE(ed25519Verify(k.publicKey, msg, longSig));
  EXPECT_FALSE(ed25519Verify(Bytes(31), msg, sig));
  EXPECT_FALSE(ed25519Verify(k.publicKey, msg, {}));
}

// RFC 4648 section 10.
TEST(Base64, EncodesAndDecodesTheRfcVectors) {
  std::pair<const char*, const char*> cases[] = {{"", ""},
                                                 {"f", "Zg=="},
                                                 {"fo", "Zm8="},
                                                 {"foo", "Zm9v"},
                                                 {"foob", "Zm9vYg=="},
                                                 {"fooba", "Zm9vYmE="},
                                                 {"foobar", "Zm9vYmFy"}};
  for (auto [plain, encoded] : cases) {
    EXPECT_EQ(base64Encode(view(plain)), encoded);
    EXPECT_EQ(base64Decode(encoded).value(), bytes(plain)) << encoded;
  }
  Bytes all(256);
  for (int i = 0; i < 256; ++i) all[static_cast<size_t>(i)] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(base64Decode(base64Encode(all)).value(), all);
  EXPECT_EQ(base64Encode(Bytes{0xfb, 0xff}), "+/8=");
}

TEST(Base64, DecodeIsStrict) {
  std::pair<const char*, int> cases[] = {
      {"Zg", 0},                     // no padding
      {"Zg=", 0},                    // short padding
      {"Zh==", 1},                   // stray bits under the padding
      {"Zm9=", 2},                   // stray bits before one "="
      {"Z===", 1},                   // too much padding
      {"Zg==Zg==", 2},               // padding in the middle
      {"=Zm9", 0},                   // padding first
      {"Zm9v\n", 4},                 // line break
      {"Zm 9", 2},                   // space
      {"Zm9-", 3},                   // URL-safe alphabet
      {"Zm9_", 3},     {"Zg=A", 2},  // data after "="
  };
  for (auto [text, at] : cases) {
    auto r = base64Decode(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().text, "illegal base64 data at input byte " + std::to_string(at)) << text;
  }
}

TEST(Random, DrawsDiffer) {
  std::set<Bytes> seen;
  for (int i = 0; i < 8; ++i) {
    auto b = randomBytes(16);
    ASSERT_TRUE(b);
    ASSERT_EQ(b->size(), 16u);
    seen.insert(*b);
  }
  EXPECT_EQ(seen.size(), 8u);
  EXPECT_TRUE(randomBytes(0).value().empty());
}

TEST(Hex, DecodesEitherCaseAndRefusesJunk) {
  EXPECT_EQ(unhex("00aB").value(), (Bytes{0x00, 0xab}));
  EXPECT_EQ(hex(Bytes{0x00, 0xab}), "00ab");
  EXPECT_FALSE(unhex("abc"));
  EXPECT_FALSE(unhex("zz"));
}

}  // namespace
}  // namespace ovelin::crypto
