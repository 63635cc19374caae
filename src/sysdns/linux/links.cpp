/*
 * Finds the network links in use by joining two kernel views on the interface name: the /proc
 * route tables say which names carry a default route, and getifaddrs supplies flags, hardware type
 * and index. A link must pass both to be listed. The other functions stand apart from that path:
 * one cuts the words out of a line of resolvectl output, the other asks the kernel whether an
 * index is in use.
 */
#include "sysdns/linux/links.h"

#include "sysdns/addresses.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <net/if_arp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

namespace ovelin::sysdns {

namespace {

// Names of links that a default route (IPv4 0.0.0.0/0 or IPv6 ::/0) goes through.
std::set<std::string> defaultRouteLinks() {
  std::set<std::string> names;
  std::ifstream v4("/proc/self/net/route");
  std::string line;
  std::getline(v4, line);  // header
  while (std::getline(v4, line)) {
    std::istringstream in(line);
    std::string iface, dest, gateway, flags, refcnt, use, metric, mask;
    if (!(in >> iface >> dest >> gateway >> flags >> refcnt >> use >> metric >> mask)) continue;
    unsigned long f = std::strtoul(flags.c_str(), nullptr, 16);
    if (dest == "00000000" && mask == "00000000" && (f & 0x1)) names.insert(iface);  // RTF_UP
  }
  // Unlike the IPv4 table this one has no header line, so the first line read is already a route.
  // If the file cannot be opened, the loop adds nothing.
  std::ifstream v6("/proc/self/net/ipv6_route");
  while (std::getline(v6, line)) {
    std::istringstream in(line);
    std::string dest, dlen, src, slen, next, metric, refcnt, use, flags, iface;
    if (!(in >> dest >> dlen >> src >> slen >> next >> metric >> refcnt >> use >> flags >> iface)) continue;
    unsigned long f = std::strtoul(flags.c_str(), nullptr, 16);
    // RTF_UP, and not a reject route (the kernel's "unreachable" default on lo).
    if (dest == std::string(32, '0') && dlen == "00" && (f & 0x1) && !(f & 0x200) && iface != "lo") names.insert(iface);
  }
  return names;
}

}  // namespace

Result<std::vector<Link>> connectedLinks() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0)
    return fail(wrap("could not read network adapters: ", Error{std::strerror(errno), nullptr}));
  auto routed = defaultRouteLinks();
  std::vector<Link> out;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    // ifa_addr may be null for an interface, so it is tested before the family is read.
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_PACKET) continue;  // one AF_PACKET entry per link
    const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
    bool up = (a->ifa_flags & IFF_UP) && (a->ifa_flags & IFF_RUNNING);
    if (!up || ll->sll_hatype != ARPHRD_ETHER || !routed.count(a->ifa_name)) continue;
    // The name is copied into the Link's own string, so it outlives the list freed below.
    out.push_back(Link{ll->sll_ifindex, a->ifa_name});
  }
  ::freeifaddrs(list);
  std::sort(out.begin(), out.end(), [](const Link& x, const Link& y) { return x.Index < y.Index; });
  return out;
}

std::vector<std::string> linkWords(const std::string& out) {
  auto colon = out.find("):");
  if (colon == std::string::npos) return {};
  auto end = out.find('\n', colon);
  return split(out.substr(colon + 2, end == std::string::npos ? std::string::npos : end - colon - 2));
}

// Testing the sign first keeps a negative index from turning into a large unsigned one. The name
// buffer is there only because the call demands it.
bool linkExists(int index) {
  char name[IF_NAMESIZE];
  return index > 0 && ::if_indextoname(static_cast<unsigned>(index), name) != nullptr;
}

}  // namespace ovelin::sysdns
