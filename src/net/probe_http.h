#pragma once
// One small plain-HTTP request of a connectivity check, bounded in every way: one request, no
// redirect followed, no more than a few kilobytes read, one deadline for all of it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/async.h"
#include "core/result.h"

namespace ovelin::net {

inline constexpr size_t probe_read_limit = 8192;  // octets read of a response, head and body together
inline constexpr size_t probe_body_limit = 4096;  // octets of its body kept

// What a check's response said.
struct ProbeResponse {
  int status = 0;
  std::string location;  // the Location header as sent, "" when none (at most 2048 octets kept)
  std::string body;      // at most probe_body_limit octets, chunked framing removed
};

// Parses a response as read (possibly cut at probe_read_limit or by the server's close): the
// status line of HTTP/1.0 or 1.1, the headers, and the body by Content-Length, chunked framing or
// what there is. Errors for anything without a whole status line and header block.
Result<ProbeResponse> parseProbeResponse(std::string_view octets);

// GET http://host/path at ip:port: one request with "Connection: close", then read until the
// server closes, probe_read_limit octets are in or the deadline passes.
Task<Result<ProbeResponse>> probeGet(std::string ip, uint16_t port, std::string host, std::string path,
                                     Deadline deadline);

}  // namespace ovelin::net
