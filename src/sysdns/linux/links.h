#pragma once
// Linux adapters: links that are up and running, of Ethernet type (wired or wireless) and carry a
// default route. Tunnels, VPNs and loopback have other link types and are never listed.
#include <string>
#include <vector>

#include "core/result.h"

namespace ovelin::sysdns {

struct Link {
  int Index = 0;
  std::string Name;
};

// The connected links in interface-index order; an empty list when there are none. Read from the
// calling process's own network namespace (netlink and /proc/self/net, not /sys).
Result<std::vector<Link>> connectedLinks();

// The words after "Link N (name):" in resolvectl's per-link output ("resolvectl dns 2").
std::vector<std::string> linkWords(const std::string& out);

// Whether a link of this index exists now, whatever its state.
bool linkExists(int index);

}  // namespace ovelin::sysdns
