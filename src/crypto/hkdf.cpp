#include "crypto/hkdf.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdlib>

namespace ovelin::crypto {

Bytes hmacSha256(ByteView key, ByteView data) {
  // HMAC pads a short key with zeros, so an empty key and 32 zero octets are the same key; OpenSSL
  // is given the latter because it refuses a null key pointer.
  static const std::uint8_t zeros[32] = {};
  const std::uint8_t* k = key.empty() ? zeros : key.data();
  int klen = key.empty() ? 32 : static_cast<int>(key.size());
  Bytes out(32);
  unsigned int n = 0;
  static const std::uint8_t none = 0;
  if (!HMAC(EVP_sha256(), k, klen, data.empty() ? &none : data.data(), data.size(), out.data(), &n) || n != 32)
    std::abort();  // HMAC-SHA256 over memory fails only when memory runs out
  return out;
}

Bytes hkdfExtract(ByteView salt, ByteView ikm) { return hmacSha256(salt, ikm); }

Result<Bytes> hkdfExpand(ByteView prk, ByteView info, std::size_t length) {
  if (length > 255 * 32) return fail("hkdf: requested length too large");
  Bytes out;
  out.reserve(length + 32);
  Bytes t;
  for (std::uint8_t i = 1; out.size() < length; ++i) {
    Bytes block = t;
    block.insert(block.end(), info.begin(), info.end());
    block.push_back(i);
    t = hmacSha256(prk, block);
    out.insert(out.end(), t.begin(), t.end());
  }
  out.resize(length);
  return out;
}

}  // namespace ovelin::crypto
