// parseODoHConfigs on arbitrary documents: no read outside the input, and any key it returns is a
// 32-octet X25519 key with a 32-octet id.
#include <cstdlib>

#include "upstream/odoh_wire.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A copy of exactly the input's size, so that the sanitizer sees any read past its end.
  ovelin::crypto::Bytes doc(data, data + size);
  auto key = ovelin::upstream::parseODoHConfigs(doc);
  if (key && (key->publicKey.size() != 32 || key->id.size() != 32)) std::abort();
  return 0;
}
