// The HTTP/1.1 response reader on arbitrary server octets: status line, headers, 1xx answers,
// Content-Length, chunked and read-to-close bodies, handed over in pieces of varying size.
//   input: [piece size][flags][octets the server sends...]
//   flags: bit 0 HEAD request, bit 1 follow redirects, bit 2 a small body limit, bit 3 a head check
#include <cstdlib>

#include "http_receiver.h"

using namespace ovelin;
using namespace ovelin::net::http_internal;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  H1Conn c;
  c.feedPiece = 1 + data[0] * 67u;
  c.feed = std::string_view(reinterpret_cast<const char*>(data + 2), size - 2);
  const uint8_t flags = data[1];
  Receiver rx = fuzzReceiver(flags);
  bool retryable = false, reusable = false;
  asio::io_context io;
  std::optional<Result<void>> done;
  asio::co_spawn(io, h1Response(c, flags & 1, rx, false, retryable, reusable),
                 [&](std::exception_ptr e, Result<void> st) {
                   if (e) std::abort();  // the reader reports errors as values, never by throwing
                   done = std::move(st);
                 });
  io.run();
  if (!done) std::abort();
  if (rx.resp.body.size() > rx.limit) std::abort();
  if (*done && rx.resp.status < 100) std::abort();
  if (rx.resp.headers.size() > (1u << 20)) std::abort();
  return 0;
}
