#pragma once
// The public-suffix list, for the spread order's sites and for refusing a public suffix as a local zone.
#include <libpsl.h>

namespace ovelin::proxy {

// The newer of the built-in list and the system's copy; kept for the life of the process.
inline const psl_ctx_t* pslContext() {
  static const psl_ctx_t* ctx = [] {
    const psl_ctx_t* c = psl_latest(nullptr);
    return c ? c : psl_builtin();
  }();
  return ctx;
}

}  // namespace ovelin::proxy
