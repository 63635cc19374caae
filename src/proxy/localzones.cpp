#include "proxy/localzones.h"

#include <algorithm>
#include <asio/ip/address.hpp>

#include "core/bytes.h"
#include "proxy/psl.h"

namespace ovelin::proxy {

namespace {

// Answered here whatever a network says: never a zone of its. Below "local" (mDNS's own) only a
// domain a network announces is a zone.
bool reservedHere(std::string_view name) {
  for (std::string_view z : {"localhost", "invalid", "onion"})
    if (inZone(name, z)) return true;
  return name == "local";
}

const char hexDigits[] = "0123456789abcdef";

}  // namespace

bool inZone(std::string_view name, std::string_view zone) {
  return name == zone ||
         (name.size() > zone.size() && name.ends_with(zone) && name[name.size() - zone.size() - 1] == '.');
}

bool onLocalNetwork(std::string_view server) {
  std::string_view host = server;
  if (!host.empty() && host.front() == '[') {
    auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    host = host.substr(1, close - 1);
  } else if (auto colon = host.find(':'); colon != std::string_view::npos && host.find(':', colon + 1) == host.npos) {
    host = host.substr(0, colon);  // IPv4 with a port
  }
  if (auto zone = host.find('%'); zone != std::string_view::npos) host = host.substr(0, zone);
  asio::error_code ec;
  auto ip = asio::ip::make_address(std::string(host), ec);
  if (ec) return false;
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) ip = asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
  if (ip.is_v4()) {
    auto b = ip.to_v4().to_bytes();
    return b[0] == 10 || b[0] == 127 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168) ||
           (b[0] == 169 && b[1] == 254) || (b[0] == 100 && (b[1] & 0xC0) == 64);
  }
  auto b = ip.to_v6().to_bytes();
  return ip.is_loopback() || (b[0] & 0xFE) == 0xFC || (b[0] == 0xFE && (b[1] & 0xC0) == 0x80);
}

std::optional<std::string> localZoneName(std::string_view d) {
  if (!d.empty() && d.front() == '~') d.remove_prefix(1);
  if (!d.empty() && d.back() == '.') d.remove_suffix(1);
  if (d.empty() || d.size() > 253) return std::nullopt;
  std::string out;
  out.reserve(d.size());
  size_t label = 0;
  for (char c : d) {
    if (c == '.') {
      if (label == 0) return std::nullopt;
      label = 0;
    } else {
      c = asciiLower(c);
      bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
      if (!ok || ++label > 63) return std::nullopt;
    }
    out += c;
  }
  if (label == 0 || reservedHere(out)) return std::nullopt;
  // Listed suffixes only: the implicit "*" rule would make every unlisted one-label name (lan,
  // localdomain) public, and those are exactly the names home networks use.
  const psl_ctx_t* ctx = pslContext();
  if (!ctx || psl_is_public_suffix2(ctx, out.c_str(), PSL_TYPE_ANY | PSL_TYPE_NO_STAR_RULE)) return std::nullopt;
  return out;
}

std::optional<std::string> subnetZone(const Subnet& s) {
  asio::error_code ec;
  auto ip = asio::ip::make_address(s.address, ec);
  if (ec || ip.is_unspecified() || ip.is_loopback()) return std::nullopt;
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) ip = asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
  std::string zone;
  if (ip.is_v4()) {
    if (s.prefix < 8 || s.prefix > 24) return std::nullopt;
    auto b = ip.to_v4().to_bytes();
    size_t octets = size_t(s.prefix + 7) / 8;
    for (size_t i = octets; i-- > 0;) zone += std::to_string(b[i]) + ".";
    return zone + "in-addr.arpa";
  }
  if (s.prefix < 16 || s.prefix > 124) return std::nullopt;
  auto b = ip.to_v6().to_bytes();
  size_t nibbles = size_t(s.prefix + 3) / 4;
  for (size_t i = nibbles; i-- > 0;) {
    uint8_t v = i % 2 ? b[i / 2] & 0x0F : b[i / 2] >> 4;
    zone += hexDigits[v];
    zone += '.';
  }
  return zone + "ip6.arpa";
}

const std::vector<std::string>& fixedZones() {
  static const std::vector<std::string> zones = [] {
    std::vector<std::string> z = {
        "home.arpa",           "internal", "lan", "home", "corp", "10.in-addr.arpa", "168.192.in-addr.arpa",
        "254.169.in-addr.arpa"};
    for (int i = 16; i < 32; ++i) z.push_back(std::to_string(i) + ".172.in-addr.arpa");
    for (const char* v6 : {"c.f", "d.f", "8.e.f", "9.e.f", "a.e.f", "b.e.f"})  // fc00::/7, fe80::/10
      z.push_back(std::string(v6) + ".ip6.arpa");
    return z;
  }();
  return zones;
}

LocalRoute localRoute(const std::vector<LocalSource>& sources, const std::vector<Subnet>& subnets) {
  LocalRoute r;
  auto addOnce = [](std::vector<std::string>& to, const std::string& s) {
    if (std::find(to.begin(), to.end(), s) == to.end()) to.push_back(s);
  };
  for (const auto& src : sources)
    for (const auto& s : src.servers)
      if (onLocalNetwork(s)) addOnce(r.servers, s);
  for (const auto& z : fixedZones()) r.zones.push_back({z, {}});
  size_t added = 0;
  auto find = [&](const std::string& name) {
    return std::find_if(r.zones.begin(), r.zones.end(), [&](const LocalZone& z) { return z.name == name; });
  };
  // A domain goes to the servers of the sources that claim it, those on a local network.
  for (const auto& src : sources) {
    std::vector<std::string> local;
    for (const auto& s : src.servers)
      if (onLocalNetwork(s)) addOnce(local, s);
    // Only public resolvers: they answer the domain as any public name, so it is none of ours.
    if (!src.servers.empty() && local.empty()) continue;
    for (const auto& d : src.domains) {
      auto name = localZoneName(d);
      if (!name) continue;
      auto it = find(*name);
      if (it == r.zones.end()) {
        if (added == max_network_zones) continue;
        ++added;
        r.zones.push_back({*name, local});
      } else if (!it->servers.empty()) {
        for (const auto& s : local) addOnce(it->servers, s);
      }
      // A zone of every server (fixed, or from an adapter without servers) stays one.
    }
  }
  for (const auto& s : subnets) {
    auto name = subnetZone(s);
    if (!name || added == max_network_zones) continue;
    bool covered = std::any_of(r.zones.begin(), r.zones.end(),
                               [&](const LocalZone& z) { return z.servers.empty() && inZone(*name, z.name); });
    if (covered) continue;
    ++added;
    r.zones.push_back({*name, {}});
  }
  // The network's own names lead, as the status shows them.
  std::rotate(r.zones.begin(), r.zones.begin() + std::ptrdiff_t(fixedZones().size()), r.zones.end());
  return r;
}

LocalRouting::LocalRouting() {
  auto route = localRoute({}, {});
  auto index = indexOf(route);
  state_.with([&](State& s) {
    s.route = std::move(route);
    s.index = std::move(index);
  });
}

LocalRouting::Index LocalRouting::indexOf(const LocalRoute& r) {
  Index index;
  for (const auto& z : r.zones) index.emplace(z.name + ".", z.servers.empty() ? r.servers : z.servers);
  return index;
}

void LocalRouting::set(LocalRoute route) {
  auto index = indexOf(route);
  state_.with([&](State& s) {  // the former route and index are freed after the lock is let go
    std::swap(s.route, route);
    s.index.swap(index);
  });
}

std::optional<std::vector<std::string>> LocalRouting::serversFor(std::string_view lname) const {
  return state_.with([&](const State& s) -> std::optional<std::vector<std::string>> {
    // Longest suffix first: the whole name, then without its first label, and so on.
    for (size_t at = 0; at < lname.size();) {
      if (auto it = s.index.find(lname.substr(at)); it != s.index.end()) return it->second;
      size_t dot = lname.find('.', at);
      if (dot == std::string::npos) break;
      at = dot + 1;
    }
    return std::nullopt;
  });
}

std::vector<std::string> LocalRouting::servers() const {
  return state_.with([](const State& s) { return s.route.servers; });
}

std::vector<std::string> LocalRouting::zoneNames() const {
  return state_.with([](const State& s) {
    std::vector<std::string> names;
    for (const auto& z : s.route.zones) names.push_back(z.name);
    return names;
  });
}

}  // namespace ovelin::proxy
