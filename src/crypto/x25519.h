#pragma once
// X25519 (RFC 7748) on raw 32-octet keys.
#include "crypto/bytes.h"

namespace ovelin::crypto {

inline constexpr std::size_t x25519KeySize = 32;

// A new random key pair.
Result<KeyPair> generateX25519();
// The public key of a 32-octet private key.
Result<Bytes> x25519PublicKey(ByteView privateKey);
// True for any 32-octet string: every one is a valid X25519 public key encoding.
bool validX25519PublicKey(ByteView publicKey);
// The Diffie-Hellman shared secret; an all-zero result (a small-order peer key) is an error.
Result<Bytes> x25519(ByteView privateKey, ByteView peerPublicKey);

}  // namespace ovelin::crypto
