#pragma once
// SHA-256, in one call or fed piece by piece (for hashing a download while it is written).
#include <array>
#include <memory>

#include "crypto/bytes.h"

namespace ovelin::crypto {

using Digest = std::array<std::uint8_t, 32>;

Digest sha256(ByteView data);

// Incremental SHA-256. Movable, not copyable.
struct Sha256 {
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  void update(ByteView data);
  // The digest of everything fed so far; the hash starts over afterwards.
  Digest finish();

 private:
  struct State;
  std::unique_ptr<State> state;
};

}  // namespace ovelin::crypto
