#pragma once
// Octet strings as the crypto module passes them, and hexadecimal text.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace ovelin::crypto {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// A private key and its public key, raw octets (32 each for X25519 and Ed25519).
struct KeyPair {
  Bytes privateKey;
  Bytes publicKey;
};

// The octets of a text, without its terminator.
ByteView view(std::string_view s);
Bytes bytes(std::string_view s);

// a followed by b (and c).
Bytes concat(ByteView a, ByteView b);
Bytes concat(ByteView a, ByteView b, ByteView c);

// Lower-case hexadecimal.
std::string hex(ByteView b);
// Decodes hexadecimal of either case; an odd length or a non-hex digit is an error.
Result<Bytes> unhex(std::string_view s);

// Compares in time that depends only on the lengths.
bool equal(ByteView a, ByteView b);

}  // namespace ovelin::crypto
