#include "crypto/ed25519.h"

#include <openssl/evp.h>

#include <memory>

#include "crypto/ossl.h"
#include "crypto/random.h"

namespace ovelin::crypto {
namespace {

using Pkey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

Result<Pkey> privateKeyOf(ByteView seed) {
  if (seed.size() != 32) return fail("ed25519: private key must be 32 octets");
  Pkey k(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()), EVP_PKEY_free);
  if (!k) return fail(detail::opensslError("ed25519: private key"));
  return k;
}

}  // namespace

bool ed25519Verify(ByteView publicKey, ByteView message, ByteView signature) {
  if (publicKey.size() != 32 || signature.size() != 64) return false;
  Pkey k(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.data(), publicKey.size()), EVP_PKEY_free);
  MdCtx ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  static const std::uint8_t none = 0;
  bool ok = k && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, k.get()) == 1 &&
            EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.empty() ? &none : message.data(),
                             message.size()) == 1;
  ERR_clear_error();
  return ok;
}

Result<Bytes> ed25519PublicKey(ByteView seed) {
  auto k = privateKeyOf(seed);
  if (!k) return fail(k.error());
  Bytes pk(32);
  size_t n = pk.size();
  if (EVP_PKEY_get_raw_public_key(k->get(), pk.data(), &n) != 1 || n != 32)
    return fail(detail::opensslError("ed25519: public key"));
  return pk;
}

Result<KeyPair> generateEd25519() {
  auto seed = randomBytes(32);
  if (!seed) return fail(seed.error());
  auto pk = ed25519PublicKey(*seed);
  if (!pk) return fail(pk.error());
  return KeyPair{std::move(*seed), std::move(*pk)};
}

Result<Bytes> ed25519Sign(ByteView seed, ByteView message) {
  auto k = privateKeyOf(seed);
  if (!k) return fail(k.error());
  MdCtx ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  Bytes sig(64);
  size_t n = sig.size();
  static const std::uint8_t none = 0;
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, k->get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &n, message.empty() ? &none : message.data(), message.size()) != 1 ||
      n != 64)
    return fail(detail::opensslError("ed25519: sign"));
  return sig;
}

}  // namespace ovelin::crypto
