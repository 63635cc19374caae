#pragma once
// Ed25519 (RFC 8032, pure: no context, no pre-hashing) on raw keys: 32-octet seeds and public keys,
// 64-octet signatures.
#include "crypto/bytes.h"

namespace ovelin::crypto {

// True only when sig is a valid signature of message under the 32-octet public key; a key or
// signature of the wrong length does not verify.
bool ed25519Verify(ByteView publicKey, ByteView message, ByteView signature);

// Signing, for the release tool and tests.
Result<KeyPair> generateEd25519();
Result<Bytes> ed25519PublicKey(ByteView seed);
Result<Bytes> ed25519Sign(ByteView seed, ByteView message);

}  // namespace ovelin::crypto
