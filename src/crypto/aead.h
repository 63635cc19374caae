#pragma once
// AES-128-GCM with a 16-octet key, a 12-octet nonce and a 16-octet tag appended to the ciphertext.
#include "crypto/bytes.h"

namespace ovelin::crypto {

inline constexpr std::size_t aesGcmKeySize = 16, aesGcmNonceSize = 12, aesGcmTagSize = 16;

// The text of a ciphertext that fails authentication.
inline constexpr const char* authenticationFailed = "message authentication failed";

Result<Bytes> aesGcmSeal(ByteView key, ByteView nonce, ByteView aad, ByteView plaintext);
// Fails with "message authentication failed" when the tag does not match (a ciphertext shorter
// than the tag included).
Result<Bytes> aesGcmOpen(ByteView key, ByteView nonce, ByteView aad, ByteView ciphertext);

}  // namespace ovelin::crypto
