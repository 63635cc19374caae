#pragma once
// What both HTTP fuzz targets ask of a response, chosen by the input's flags octet:
// bit 1 follow redirects, bit 2 a small body limit, bit 3 a head check refusing any status but 200.
#include <cstdint>

#include "net/http_internal.h"

namespace ovelin::net::http_internal {

inline Receiver fuzzReceiver(std::uint8_t flags) {
  Receiver rx;
  rx.limit = flags & 4 ? 100 : 1 << 20;
  rx.follow = flags & 2;
  if (flags & 8)
    rx.check = [](int status, const net::Headers&) -> Result<void> {
      if (status != 200) return fail("refused");
      return {};
    };
  return rx;
}

}  // namespace ovelin::net::http_internal
