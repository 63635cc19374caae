#include "crypto/random.h"

#include <openssl/rand.h>

#include <climits>

#include "crypto/ossl.h"

namespace ovelin::crypto {

Result<void> fillRandom(std::span<std::uint8_t> out) {
  while (!out.empty()) {
    int n = out.size() > INT_MAX ? INT_MAX : static_cast<int>(out.size());
    if (RAND_bytes(out.data(), n) != 1) return fail(detail::opensslError("random"));
    out = out.subspan(static_cast<size_t>(n));
  }
  return {};
}

Result<Bytes> randomBytes(std::size_t n) {
  Bytes out(n);
  if (auto s = fillRandom(out); !s) return fail(s.error());
  return out;
}

}  // namespace ovelin::crypto
