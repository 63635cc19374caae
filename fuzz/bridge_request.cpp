// The window bridge's request heads: any octets are refused with a status or parsed; a request the
// guards let through to a method names the address exactly, carries the secret, comes by POST
// with a bounded body and from no other origin; and no answer ever allows another origin in.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/bridge.h"

using namespace ovelin::app;

namespace {

constexpr std::string_view host = "127.0.0.1:49152";
constexpr std::string_view secret = "00112233445566778899aabbccddeeff";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  BridgeHead head = parseBridgeHead(text);
  if (!head.request) {
    if (head.status < 400 || head.status > 505) std::abort();
    return 0;
  }
  if (text.size() > bridge_head_limit) std::abort();
  static const BridgeRoutes routes{std::string(host), std::string(secret)};
  const BridgeRequest& r = *head.request;
  BridgeRoutes::Decision d = routes.decide(r);
  if (!d.answer) {
    if (d.method.empty() || r.host != host || r.method != "POST" || !r.secret || *r.secret != secret ||
        !r.contentLength || *r.contentLength > bridge_body_limit || r.preflight ||
        (r.origin && *r.origin != "http://" + std::string(host)))
      std::abort();
    return 0;
  }
  std::string out = serializeBridge(*d.answer);
  if (out.find("Access-Control-") != std::string::npos) std::abort();
  if (d.answer->status == 200 && (r.host != host || (r.method != "GET" && r.method != "HEAD"))) std::abort();
  return 0;
}
