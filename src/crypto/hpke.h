#pragma once
// HPKE base mode (RFC 9180) for the one suite the system speaks:
// KEM 0x0020 DHKEM(X25519, HKDF-SHA256), KDF 0x0001 HKDF-SHA256, AEAD 0x0001 AES-128-GCM.
#include <cstdint>

#include "crypto/bytes.h"

namespace ovelin::crypto::hpke {

inline constexpr std::uint16_t kemId = 0x0020, kdfId = 0x0001, aeadId = 0x0001;
// Lengths of the encapsulated key, the AEAD key and nonce, and the exporter secret.
inline constexpr std::size_t encSize = 32, keySize = 16, nonceSize = 12, secretSize = 32;

// The outcome of the key schedule, and the sequence number of the next message. A context is used
// by one task at a time; each exchange makes its own.
struct Context {
  Bytes key;             // AEAD key
  Bytes baseNonce;       // XORed with the sequence number for each message
  Bytes exporterSecret;  // source of exportSecret
  std::uint64_t seq = 0;

  // Encrypts with the nonce of the current sequence number, then moves to the next one.
  Result<Bytes> seal(ByteView aad, ByteView plaintext);
  // Decrypts with the nonce of the current sequence number and moves on only when it succeeds.
  Result<Bytes> open(ByteView aad, ByteView ciphertext);
  // RFC 9180's Export: length octets bound to exporterContext (at most 255 × 32).
  Result<Bytes> exportSecret(ByteView exporterContext, std::size_t length) const;
  // The nonce for a sequence number: baseNonce XOR the number, big-endian, right-aligned.
  Bytes nonceFor(std::uint64_t sequence) const;
};

struct Sender {
  Bytes enc;  // the encapsulated key, sent to the receiver
  Context context;
};

// DeriveKeyPair of the KEM: a key pair from input keying material (at least 32 octets advised).
Result<KeyPair> deriveKeyPair(ByteView ikm);

// The DHKEM shared secret and the key schedule, exposed for the published vectors.
Result<Bytes> sharedSecret(ByteView dh, ByteView enc, ByteView publicKeyR);
Result<Context> keySchedule(ByteView sharedSecret, ByteView info);

// SetupBaseS: encapsulates to the receiver's public key with a fresh ephemeral key pair.
Result<Sender> setupBaseS(ByteView publicKeyR, ByteView info);
// The same with a given ephemeral key pair (published vectors, reproducible tests).
Result<Sender> setupBaseS(ByteView publicKeyR, ByteView info, const KeyPair& ephemeral);
// SetupBaseR: the receiver's context from the encapsulated key and its private key.
Result<Context> setupBaseR(ByteView enc, ByteView privateKeyR, ByteView info);

}  // namespace ovelin::crypto::hpke
