#pragma once
// The persistent 16-byte key of the spread mode ("spread.key" in the data directory).
#include <array>
#include <cstdint>

namespace ovelin::engine {

using SpreadKey = std::array<uint8_t, 16>;

// The saved key when spread.key holds exactly 16 bytes; otherwise a fresh random key, written to
// spread.key (0600, best effort). When the data directory cannot be made, a fresh key for this
// run only. Never fails.
SpreadKey spreadKey();

}  // namespace ovelin::engine
