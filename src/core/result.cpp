#include "core/result.h"

#include <cstdio>

namespace ovelin {

bool Error::is(std::string_view t) const {
  for (const Error* e = this; e; e = e->cause.get())
    if (e->text == t) return true;
  return false;
}

const Error& Error::root() const {
  const Error* e = this;
  while (e->cause) e = e->cause.get();
  return *e;
}

Error wrap(std::string prefix, Error cause) {
  Error e{std::move(prefix) + cause.text, nullptr};
  e.cause = std::make_shared<const Error>(std::move(cause));
  return e;
}

std::string quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[5];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace ovelin
