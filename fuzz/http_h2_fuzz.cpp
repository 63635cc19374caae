// The HTTP/2 response path on arbitrary server octets: frames from a byte stream into our client
// session (nghttp2 with our callbacks) with one request open, handed over in pieces.
//   input: [piece size][flags][octets the server sends, its connection preface first...]
//   flags: bit 1 follow redirects, bit 2 a small body limit, bit 3 a head check
#include <cstdlib>

#include "http_receiver.h"

using namespace ovelin;
using namespace ovelin::net::http_internal;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  size_t piece = 1 + data[0] * 67u;
  const uint8_t flags = data[1];
  Receiver rx = fuzzReceiver(flags);
  auto st = h2Feed(std::span(data + 2, size - 2), piece, rx);
  if (rx.resp.body.size() > rx.limit) std::abort();
  if (st && rx.resp.status < 200) std::abort();
  if (rx.resp.headers.size() > 100) std::abort();  // the field cap
  return 0;
}
