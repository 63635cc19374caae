#include "crypto/sha256.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstdlib>

namespace ovelin::crypto {

Digest sha256(ByteView data) {
  Digest d;
  SHA256(data.data(), data.size(), d.data());
  return d;
}

struct Sha256::State {
  EVP_MD_CTX* ctx = nullptr;
  ~State() { EVP_MD_CTX_free(ctx); }
  void init() {
    // SHA-256 on an allocated context fails only when memory runs out; nothing sensible remains then.
    if (!ctx) ctx = EVP_MD_CTX_new();
    if (!ctx || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) std::abort();
  }
};

Sha256::Sha256() : state(std::make_unique<State>()) { state->init(); }
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(ByteView data) {
  if (!state) {
    state = std::make_unique<State>();
    state->init();
  }
  if (!data.empty()) EVP_DigestUpdate(state->ctx, data.data(), data.size());
}

Digest Sha256::finish() {
  if (!state) {
    state = std::make_unique<State>();
    state->init();
  }
  Digest d;
  unsigned int n = 0;
  EVP_DigestFinal_ex(state->ctx, d.data(), &n);
  state->init();
  return d;
}

}  // namespace ovelin::crypto
