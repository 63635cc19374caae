#pragma once
// Private to the crypto sources: OpenSSL's error queue as the system's Error.
#include <openssl/err.h>

#include <string>

#include "core/result.h"

namespace ovelin::crypto::detail {

// "what: " and OpenSSL's most recent error text (or "failed" when its queue is empty); clears the queue.
inline Error opensslError(const std::string& what) {
  unsigned long code = ERR_get_error();
  std::string text = what + ": ";
  if (code) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text += buf;
  } else {
    text += "failed";
  }
  ERR_clear_error();
  return Error{text, nullptr};
}

}  // namespace ovelin::crypto::detail
