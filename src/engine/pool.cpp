// Pool building: settings into pool members, each with a fresh upstream client.
#include "catalog/catalog.h"
#include "engine/engine.h"
#include "engine/pool.h"
#include "proxy/member.h"
#include "sysdns/sysdns.h"
#include "upstream/client.h"

namespace ovelin::engine {

upstream::Spec specOf(const catalog::Variant& v) {
  upstream::Spec spec;
  spec.DoH = v.DoH;
  spec.DoTHost = v.DoTHost;
  spec.DoQ = v.DoQ;
  spec.Bootstrap = v.Bootstrap;
  return spec;
}

std::vector<std::shared_ptr<proxy::Member>> buildPool(const Settings& s) {
  // One plain resolver over the servers from before the switch-over, shared by every client.
  upstream::Resolver fallback = upstream::PlainResolver(sysdns::originalServers());
  std::vector<std::shared_ptr<proxy::Member>> pool;

  if (s.Oblivious) {
    catalog::ObliviousList list = catalog::Oblivious();
    std::vector<upstream::Relay> relays;
    for (auto& r : list.Relays) relays.push_back(upstream::Relay{r.URL, r.Bootstrap});
    for (auto& t : list.Targets) {
      upstream::Spec spec;
      spec.Bootstrap = t.Bootstrap;
      spec.ODoH = t.ODoH;
      spec.Relays = relays;
      pool.push_back(
          proxy::Member::Make("oblivious:" + t.ID, t.Name, upstream::Client::New(std::move(spec), fallback)));
    }
    return pool;
  }

  // "auto" and anything unknown mean no preference; ODoH is the oblivious switch, not a choice here.
  std::optional<upstream::Transport> prefer = upstream::parseTransport(s.Protocol);
  if (prefer == upstream::Transport::ODoH) prefer.reset();
  for (auto& key : s.Selection) {
    auto found = catalog::Find(key);
    if (!found) continue;
    const auto& p = found->provider;
    const auto& v = found->variant;
    std::string label = p.Name;
    if (p.Variants.size() > 1) label += " \u00b7 " + v.Name;
    pool.push_back(proxy::Member::Make(key, std::move(label), upstream::Client::New(specOf(v), fallback), prefer));
  }
  return pool;
}

}  // namespace ovelin::engine
