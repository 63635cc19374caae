#pragma once
// The system's cryptographic random source.
#include <cstddef>

#include "crypto/bytes.h"

namespace ovelin::crypto {

// n octets from the cryptographic random source.
Result<Bytes> randomBytes(std::size_t n);
// Fills out from the cryptographic random source.
Result<void> fillRandom(std::span<std::uint8_t> out);

}  // namespace ovelin::crypto
