#pragma once
// Which names belong to the network the machine is on, and which of its resolvers answer them.
// Computed from what the system already says (search domains, the resolvers in use before the
// switch-over, the machine's own subnets) plus the names public DNS never delegates.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/guarded.h"

namespace ovelin::proxy {

inline constexpr size_t max_network_zones = 32;  // zones a network may add (search domains, subnets)

// One adapter's resolvers and the domains the system says it owns; or, where the system does not
// tell adapters apart (a plain resolv.conf), the whole system's.
struct LocalSource {
  std::vector<std::string> servers;  // plain DNS servers, "ip", "ip:port" or "[ipv6]:port"
  std::vector<std::string> domains;  // search domains, routing-only ones with a leading "~"
};

// One subnet of the machine's own: an IP literal and its prefix length.
struct Subnet {
  std::string address;
  int prefix = 0;
};

struct LocalZone {
  std::string name;                  // lower case, no final dot ("corp.example", "168.192.in-addr.arpa")
  std::vector<std::string> servers;  // the servers that answer it; empty: every one of the route's
};

struct LocalRoute {
  std::vector<LocalZone> zones;  // no duplicates; the network's first, then the fixed ones
  // Every former server on the machine or its own networks (onLocalNetwork), each once, in order:
  // no local name ever goes in plain text to a public resolver.
  std::vector<std::string> servers;
};

// Whether name is zone or below it (both lower case, both with or both without the final dot).
bool inZone(std::string_view name, std::string_view zone);

// Whether a server ("ip", "ip:port", "[ipv6]:port", "fe80::1%2") has a private (RFC 1918, the
// shared address space of RFC 6598, unique local), link-local or loopback address: one on the
// machine or its own networks.
bool onLocalNetwork(std::string_view server);

// A domain as a local zone: lower case, without a leading "~" or a final dot; none for the root,
// a public suffix on its own ("com", "co.uk", "in-addr.arpa"), a name that is not a host name,
// and the names answered here ("localhost", "invalid", "onion" and below, "local" itself; a domain
// under "local" that a network announces is its own).
std::optional<std::string> localZoneName(std::string_view domain);

// The reverse zones wholly inside a subnet that holds the machine's address: the one of the
// octet (IPv4) or nibble (IPv6) boundary at or below the prefix; none for loopback, unspecified,
// host-sized or wider than /8 (IPv4) and /16 (IPv6) subnets.
std::optional<std::string> subnetZone(const Subnet& s);

// The fixed names: home.arpa, internal, lan, home, corp and the reverse zones of private and
// link-local address space.
const std::vector<std::string>& fixedZones();

// The route: each source's acceptable domains, each with the servers of the sources that claim it
// (only those on a local network: a domain whose source names only public resolvers is no local
// zone, as they answer it like any public name), the subnets' reverse zones not already covered,
// at most max_network_zones of them together; then the fixed zones, for every local server.
LocalRoute localRoute(const std::vector<LocalSource>& sources, const std::vector<Subnet>& subnets);

// The route in use, with its zones indexed by name for the lookup of every forwarded query.
class LocalRouting {
 public:
  // The fixed zones, with no server: answered NXDOMAIN until a route is set.
  LocalRouting();
  void set(LocalRoute route);
  // The servers for a name in a local zone (lower case, final dot; possibly none), the longest
  // matching zone's; nullopt for a public name.
  std::optional<std::vector<std::string>> serversFor(std::string_view lname) const;
  // The route's servers, every one on the machine or its own networks.
  std::vector<std::string> servers() const;
  // The zones' names in the route's order.
  std::vector<std::string> zoneNames() const;

 private:
  // Looked up by views of the asked name's suffixes, with no copy of each.
  struct ViewHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using Index = std::unordered_map<std::string, std::vector<std::string>, ViewHash, std::equal_to<>>;  // name + "."
  static Index indexOf(const LocalRoute& r);
  struct State {
    LocalRoute route;
    Index index;
  };
  Guarded<State> state_;
};

}  // namespace ovelin::proxy
