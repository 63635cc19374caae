#pragma once
// Standard Base64 (RFC 4648 §4) with "=" padding.
#include "crypto/bytes.h"

namespace ovelin::crypto {

std::string base64Encode(ByteView data);
// Strict: the standard alphabet only, padded to a multiple of 4 characters, no white space, and no
// stray bits in the last character. Fails with "illegal base64 data at input byte %d".
Result<Bytes> base64Decode(std::string_view text);

}  // namespace ovelin::crypto
