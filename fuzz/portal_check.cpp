// A connectivity check's response as a server sends it (at most the octets the check reads): the
// parser keeps within its limits, and the verdict names a portal URL only of the kinds a browser
// may be sent to (http or https, not too long) with a host that is a plain host name.
#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "engine/portal.h"
#include "net/probe_http.h"
#include "proxy/portal.h"

using namespace ovelin;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), std::min(size, net::probe_read_limit));
  auto r = net::parseProbeResponse(in);
  if (!r) return 0;
  if (r->body.size() > net::probe_body_limit || r->status < 100) std::abort();
  const auto& check = proxy::connectivityChecks()[0];
  auto v = engine::judgeCheck(check, *r);
  if (!v.portal) return 0;
  if (v.url.size() > engine::portal_url_limit) std::abort();
  if (!(v.url.starts_with("http://") || v.url.starts_with("https://"))) std::abort();
  if (!v.host.empty() && proxy::portalHost(v.host) != v.host) std::abort();
  return 0;
}
