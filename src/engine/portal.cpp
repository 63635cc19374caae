#include "engine/portal.h"

#include "core/async.h"
#include "dns/message.h"
#include "net/url.h"
#include "proxy/server.h"

namespace ovelin::engine {

namespace {

const proxy::ConnectivityCheck& ourCheck() {
  for (const auto& c : proxy::connectivityChecks())
    if (!c.path.empty()) return c;
  return proxy::connectivityChecks()[0];
}

// The URL when a browser may be sent there: http or https, no longer than the limit, parsable.
std::optional<net::Url> usable(const std::string& url) {
  if (url.size() > portal_url_limit) return std::nullopt;
  auto u = net::parseUrl(url);
  if (!u || (u->scheme != "http" && u->scheme != "https")) return std::nullopt;
  return *u;
}

// The check host's first IPv4 address, as the forwarder resolves it.
Task<Result<std::string>> firstAddress(std::shared_ptr<proxy::Server> srv, std::string host) {
  auto name = dns::Name::from(host + ".");
  if (!name) co_return fail("bad name");
  auto task = srv->Resolve(dns::query(*name, dns::type::A, true));
  auto r = co_await std::move(task);
  if (!r || r->header.rcode != dns::rcode::NOERROR) co_return fail("no address");
  for (const auto& rec : r->answer)
    if (rec.type == dns::type::A && rec.data.size() == 4)
      co_return std::to_string(rec.data[0]) + "." + std::to_string(rec.data[1]) + "." + std::to_string(rec.data[2]) +
          "." + std::to_string(rec.data[3]);
  co_return fail("no address");
}

Task<Result<net::ProbeResponse>> ask(std::shared_ptr<proxy::Server> srv, proxy::ConnectivityCheck c, Deadline d) {
  auto lookup = within(d, firstAddress(std::move(srv), std::string(c.host)));
  auto ip = co_await std::move(lookup);
  if (!ip) co_return fail(ip.error());
  auto get = net::probeGet(*ip, 80, std::string(c.host), std::string(c.path), d);
  co_return co_await std::move(get);
}

}  // namespace

std::string checkUrl(const proxy::ConnectivityCheck& c) {
  return "http://" + std::string(c.host) + std::string(c.path);
}

PortalFinding judgeCheck(const proxy::ConnectivityCheck& c, const net::ProbeResponse& r) {
  if (r.status == c.status && (c.body.empty() || r.body == c.body)) return {};
  PortalFinding f{true, checkUrl(c), std::string(c.host)};
  if (r.status < 300 || r.status > 399) return f;
  // One redirect is read, never followed: its target is only shown to the browser.
  f.host.clear();
  std::string loc = r.location;
  if (loc.starts_with("/") && !loc.starts_with("//")) {
    loc = "http://" + std::string(c.host) + loc;
    if (usable(loc)) {
      f.url = loc;
      f.host = std::string(c.host);
    }
    return f;
  }
  if (auto u = usable(loc)) {
    f.url = loc;
    f.host = proxy::portalHost(u->host);
  }
  return f;
}

PortalFinding findPortal(proxy::Server& srv, const SystemConnectivity& system) {
  SystemSays says = system ? system() : SystemSays::unknown;
  if (says == SystemSays::online) return {};
  const auto& c = ourCheck();
  auto self = srv.shared_from_this();
  Result<net::ProbeResponse> r = fail("not asked");
  try {
    r = runtime::run(ask(self, c, after(portal_check_limit)));
  } catch (...) {
  }
  if (r) return judgeCheck(c, *r);
  if (says == SystemSays::portal) return PortalFinding{true, checkUrl(c), ""};
  return {};
}

}  // namespace ovelin::engine
