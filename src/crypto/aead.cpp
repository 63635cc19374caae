#include "crypto/aead.h"

#include <openssl/evp.h>

#include <climits>
#include <memory>

#include "crypto/ossl.h"

namespace ovelin::crypto {
namespace {

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

Result<void> checkSizes(ByteView key, ByteView nonce, ByteView aad, std::size_t textSize) {
  if (key.size() != aesGcmKeySize) return fail("aes-gcm: key must be 16 octets");
  if (nonce.size() != aesGcmNonceSize) return fail("aes-gcm: nonce must be 12 octets");
  if (aad.size() > INT_MAX || textSize > INT_MAX - 32) return fail("aes-gcm: message too long");
  return {};
}

}  // namespace

Result<Bytes> aesGcmSeal(ByteView key, ByteView nonce, ByteView aad, ByteView plaintext) {
  if (auto s = checkSizes(key, nonce, aad, plaintext.size()); !s) return fail(s.error());
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  Bytes out(plaintext.size() + aesGcmTagSize);
  int n = 0, m = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, key.data(), nonce.data()) != 1 ||
      (!aad.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &n, aad.data(), static_cast<int>(aad.size())) != 1) ||
      (!plaintext.empty() &&
       EVP_EncryptUpdate(ctx.get(), out.data(), &n, plaintext.data(), static_cast<int>(plaintext.size())) != 1) ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + n, &m) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, aesGcmTagSize, out.data() + plaintext.size()) != 1)
    return fail(detail::opensslError("aes-gcm seal"));
  return out;
}

Result<Bytes> aesGcmOpen(ByteView key, ByteView nonce, ByteView aad, ByteView ciphertext) {
  if (auto s = checkSizes(key, nonce, aad, ciphertext.size()); !s) return fail(s.error());
  if (ciphertext.size() < aesGcmTagSize) return fail(authenticationFailed);
  std::size_t textSize = ciphertext.size() - aesGcmTagSize;
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  Bytes out(textSize);
  Bytes tag(ciphertext.begin() + static_cast<std::ptrdiff_t>(textSize), ciphertext.end());
  int n = 0, m = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, key.data(), nonce.data()) != 1 ||
      (!aad.empty() && EVP_DecryptUpdate(ctx.get(), nullptr, &n, aad.data(), static_cast<int>(aad.size())) != 1) ||
      (textSize && EVP_DecryptUpdate(ctx.get(), out.data(), &n, ciphertext.data(), static_cast<int>(textSize)) != 1) ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, aesGcmTagSize, tag.data()) != 1)
    return fail(detail::opensslError("aes-gcm open"));
  if (EVP_DecryptFinal_ex(ctx.get(), out.data() + n, &m) != 1) {
    ERR_clear_error();
    return fail(authenticationFailed);
  }
  return out;
}

}  // namespace ovelin::crypto
