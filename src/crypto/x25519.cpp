#include "crypto/x25519.h"

#include <openssl/evp.h>

#include <memory>

#include "crypto/ossl.h"
#include "crypto/random.h"

namespace ovelin::crypto {
namespace {

using Pkey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;

Result<Pkey> privateKeyOf(ByteView sk) {
  if (sk.size() != x25519KeySize) return fail("x25519: private key must be 32 octets");
  Pkey k(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, sk.data(), sk.size()), EVP_PKEY_free);
  if (!k) return fail(detail::opensslError("x25519: private key"));
  return k;
}

}  // namespace

Result<KeyPair> generateX25519() {
  auto sk = randomBytes(x25519KeySize);
  if (!sk) return fail(sk.error());
  auto pk = x25519PublicKey(*sk);
  if (!pk) return fail(pk.error());
  return KeyPair{std::move(*sk), std::move(*pk)};
}

Result<Bytes> x25519PublicKey(ByteView privateKey) {
  auto k = privateKeyOf(privateKey);
  if (!k) return fail(k.error());
  Bytes pk(x25519KeySize);
  size_t n = pk.size();
  if (EVP_PKEY_get_raw_public_key(k->get(), pk.data(), &n) != 1 || n != x25519KeySize)
    return fail(detail::opensslError("x25519: public key"));
  return pk;
}

bool validX25519PublicKey(ByteView publicKey) {
  if (publicKey.size() != x25519KeySize) return false;
  Pkey k(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, publicKey.data(), publicKey.size()), EVP_PKEY_free);
  if (!k) ERR_clear_error();
  return k != nullptr;
}

Result<Bytes> x25519(ByteView privateKey, ByteView peerPublicKey) {
  auto k = privateKeyOf(privateKey);
  if (!k) return fail(k.error());
  if (peerPublicKey.size() != x25519KeySize) return fail("x25519: public key must be 32 octets");
  Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peerPublicKey.data(), peerPublicKey.size()),
            EVP_PKEY_free);
  if (!peer) return fail(detail::opensslError("x25519: public key"));
  PkeyCtx ctx(EVP_PKEY_CTX_new(k->get(), nullptr), EVP_PKEY_CTX_free);
  Bytes shared(x25519KeySize);
  size_t n = shared.size();
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), shared.data(), &n) != 1 || n != x25519KeySize) {
    ERR_clear_error();
    return fail("x25519: invalid shared secret");
  }
  // OpenSSL refuses an all-zero result already; RFC 9180 requires the check, so it is kept here too.
  static const std::uint8_t zeros[x25519KeySize] = {};
  if (equal(shared, ByteView(zeros, x25519KeySize))) return fail("x25519: invalid shared secret");
  return shared;
}

}  // namespace ovelin::crypto
