/*
 * Collects the subnets of the machine's active interfaces and joins them with each network's
 * resolvers and search domains into one local route. currentRoute reads both afresh; routeFor then
 * parses the servers, drops those that would lead back to the forwarder and passes the rest to
 * proxy::localRoute. routeFor takes its networks and subnets as arguments, so it can be run on
 * made-up ones. No state is kept between calls, and a failed system query gives an empty subnet
 * list, not an error.
 */
#include "engine/localnet.h"

#ifdef __linux__
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#elif defined(_WIN32)
// winsock2 before windows.h; iphlpapi after both.
#define WIN32_LEAN_AND_MEAN
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#endif

#include <bit>

#include "sysdns/addresses.h"

namespace ovelin::engine {

namespace {
constexpr size_t max_subnets = 64;
}  // namespace

std::vector<proxy::Subnet> ownSubnets() {
  std::vector<proxy::Subnet> out;
#ifdef __linux__
  ifaddrs* all = nullptr;
  if (getifaddrs(&all) != 0) return out;
  for (ifaddrs* i = all; i && out.size() < max_subnets; i = i->ifa_next) {
    // An interface without an address has a null ifa_addr, so the pointers are tested before the
    // family is read.
    if (!i->ifa_addr || !i->ifa_netmask || !(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK)) continue;
    char text[INET6_ADDRSTRLEN] = {};
    int prefix = 0;
    if (i->ifa_addr->sa_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
      prefix = std::popcount(reinterpret_cast<sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr);
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr, text, sizeof text);
      for (uint8_t b : reinterpret_cast<sockaddr_in6*>(i->ifa_netmask)->sin6_addr.s6_addr) prefix += std::popcount(b);
    } else {
      continue;
    }
    out.push_back({text, prefix});
  }
  freeifaddrs(all);
#elif defined(_WIN32)
  // The adapters' unicast addresses with their on-link prefix lengths. The list is read at most
  // a few times over, as it grows between the size query and the read.
  ULONG size = 16384;
  std::vector<unsigned char> buf;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  // When the buffer is too small the call writes the needed size into size, and the next pass
  // allocates that much. If the fourth pass still overflows, rc is not NO_ERROR and the list stays
  // empty.
  for (int tries = 0; tries < 4 && rc == ERROR_BUFFER_OVERFLOW; ++tries) {
    buf.assign(size, 0);
    rc = GetAdaptersAddresses(
        AF_UNSPEC,
        GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER | GAA_FLAG_SKIP_FRIENDLY_NAME,
        nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  }
  if (rc != NO_ERROR) return out;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a; a = a->Next) {
    if (a->OperStatus != IfOperStatusUp || a->IfType == IF_TYPE_SOFTWARE_LOOPBACK) continue;
    for (auto* u = a->FirstUnicastAddress; u && out.size() < max_subnets; u = u->Next) {
      const sockaddr* sa = u->Address.lpSockaddr;
      char text[INET6_ADDRSTRLEN] = {};
      int prefix = u->OnLinkPrefixLength;
      if (!sa) continue;
      if (sa->sa_family == AF_INET && u->Address.iSockaddrLength >= int(sizeof(sockaddr_in)) && prefix <= 32) {
        if (!inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, text, sizeof text)) continue;
      } else if (sa->sa_family == AF_INET6 && u->Address.iSockaddrLength >= int(sizeof(sockaddr_in6)) &&
                 prefix <= 128) {
        if (!inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, text, sizeof text)) continue;
      } else {
        continue;
      }
      out.push_back({text, prefix});
    }
  }
#endif
  return out;
}

proxy::LocalRoute routeFor(const std::vector<sysdns::NetworkNames>& networks, const std::vector<proxy::Subnet>& subnets,
                           const std::string& forwarderHost, int forwarderPort) {
  std::vector<proxy::LocalSource> sources;
  for (const auto& n : networks) {
    proxy::LocalSource src;
    for (const auto& text : n.servers) {
      auto s = sysdns::parseServer(text);
      if (!s) continue;
      bool self =
          s->port == forwarderPort && (s->address == forwarderHost || s->address == "127.0.0.1" || s->address == "::1");
      if (self || s->address == "0.0.0.0" || s->address == "::") continue;
      src.servers.push_back(sysdns::endpointOf(*s));
    }
    src.domains = n.domains;
    // A network whose servers were all dropped is still passed on, with its domains and an empty
    // server list.
    sources.push_back(std::move(src));
  }
  return proxy::localRoute(sources, subnets);
}

proxy::LocalRoute currentRoute(const std::string& forwarderHost, int forwarderPort) {
  return routeFor(sysdns::currentNetworks(forwarderHost, forwarderPort), ownSubnets(), forwarderHost, forwarderPort);
}

std::string networksPrint(const std::vector<sysdns::NetworkNames>& networks) {
  std::string out;
  for (const auto& n : networks) {
    for (const auto& s : n.servers) out += s + ' ';
    out += '|';
    for (const auto& d : n.domains) out += ' ' + d;
    out += '\n';
  }
  return out;
}

}  // namespace ovelin::engine
