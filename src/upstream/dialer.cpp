/*
 * Decides which addresses an endpoint host may be reached at and opens TCP connections to it. The
 * constructor flattens the spec into an ordered host list that stays constant, so reading it needs
 * no lock; the stored look-up answers are the state that changes, and mu_ guards them. A dial
 * checks the host against that list, gathers bootstrap and then stored addresses, and leaves the
 * rest to dialWithFallback.
 */
#include "upstream/dialer.h"

#include "net/url.h"
#include "upstream/fallback_dial.h"

namespace ovelin::upstream {

namespace {

// The host name of a URL, or empty when it does not parse.
std::string urlHost(const std::string& url) {
  if (url.empty()) return {};
  auto u = net::parseUrl(url);
  return u ? u->host : std::string();
}

// The endpoint hosts in the order a host is matched against them: relays, DoT, DoQ, DoH, ODoH.
std::vector<std::pair<std::string, std::vector<std::string>>> endpointHosts(const Spec& spec) {
  std::vector<std::pair<std::string, std::vector<std::string>>> out;
  // An endpoint that is empty or does not parse adds no entry, so a dial to its host name is
  // refused.
  for (auto& r : spec.Relays)
    if (auto h = urlHost(r.URL); !h.empty()) out.emplace_back(std::move(h), r.Bootstrap);
  if (!spec.DoTHost.empty()) out.emplace_back(spec.DoTHost, spec.Bootstrap);
  if (!spec.DoQ.empty())
    if (auto hp = net::splitHostPort(spec.DoQ)) out.emplace_back(hp->first, spec.Bootstrap);
  for (auto* url : {&spec.DoH, &spec.ODoH})
    if (auto h = urlHost(*url); !h.empty()) out.emplace_back(std::move(h), spec.Bootstrap);
  return out;
}

}  // namespace

Dialer::Dialer(const Spec& spec, Resolver fallback) : hosts_(endpointHosts(spec)), fallback_(std::move(fallback)) {}

std::pair<std::vector<std::string>, bool> Dialer::bootstrap(const std::string& host) const {
  // The first match wins and lists are not merged: if a relay and DoH share a host, only the
  // relay's Bootstrap is returned. A listed host without addresses still yields true.
  for (auto& [h, addrs] : hosts_)
    if (h == host) return {addrs, true};
  return {{}, false};
}

void Dialer::addStored(const std::string& host, std::vector<std::string>& addrs) const {
  std::lock_guard lock(mu_);
  if (auto it = resolved_.find(host); it != resolved_.end())
    addrs.insert(addrs.end(), it->second.begin(), it->second.end());
}

std::vector<std::string> Dialer::known(const std::string& host) const {
  auto addrs = bootstrap(host).first;
  addStored(host, addrs);
  return addrs;
}

std::vector<std::string> Dialer::lookedUp(const std::string& host) const {
  std::lock_guard lock(mu_);
  auto it = resolved_.find(host);
  return it == resolved_.end() ? std::vector<std::string>{} : it->second;
}

Task<Result<std::vector<std::string>>> Dialer::lookUp(Deadline ctx, std::string host) {
  auto lookup = fallback_(ctx, host);
  auto found = co_await within(ctx, std::move(lookup));
  if (!found) co_return fail(found.error());
  auto fresh = net::capPerFamily(std::move(*found));
  // An empty answer keeps the addresses stored earlier; a non-empty one replaces them. The lock is
  // taken after the co_await, so it is never held across a suspension.
  if (!fresh.empty()) {
    std::lock_guard lock(mu_);
    resolved_[host] = fresh;
  }
  co_return fresh;
}

Task<Result<net::tcp::socket>> Dialer::dial(Deadline ctx, std::string host, std::string port) {
  std::vector<std::string> addrs;
  if (net::isIpLiteral(host)) {
    addrs.push_back(host);
    co_return co_await net::race(std::move(addrs), port, ctx);
  }
  auto boot = bootstrap(host);
  if (!boot.second) co_return fail("refusing to dial unexpected host " + quote(host));
  addrs = std::move(boot.first);
  // An address that is both bootstrap and stored appears twice.
  addStored(host, addrs);
  ConnectAny<net::tcp::socket> race = [port](std::vector<std::string> to, Deadline d) {
    return net::race(std::move(to), port, d);
  };
  co_return co_await dialWithFallback(ctx, weak_from_this(), std::move(host), std::move(addrs), std::move(race));
}

}  // namespace ovelin::upstream
