#pragma once
// HMAC-SHA256 and HKDF-SHA256 (RFC 5869).
#include "crypto/bytes.h"

namespace ovelin::crypto {

Bytes hmacSha256(ByteView key, ByteView data);

// HKDF-Extract: a 32-octet pseudorandom key; an empty salt stands for 32 zero octets.
Bytes hkdfExtract(ByteView salt, ByteView ikm);
// HKDF-Expand: length octets of output keying material; at most 255 × 32.
Result<Bytes> hkdfExpand(ByteView prk, ByteView info, std::size_t length);

}  // namespace ovelin::crypto
