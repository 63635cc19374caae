#pragma once
// The local names of the network the machine is on: its search domains and resolvers from before
// the switch-over and the machine's own subnets, turned into the forwarder's local route.
#include <string>
#include <vector>

#include "proxy/localzones.h"
#include "sysdns/sysdns.h"

namespace ovelin::engine {

// The subnets of the interfaces that are up (loopback left out); none where the system does not
// tell.
std::vector<proxy::Subnet> ownSubnets();

// The route for these adapters and subnets. Servers that are the forwarder itself (its host and
// port, and unspecified addresses) are dropped, so that no local name loops back to it.
proxy::LocalRoute routeFor(const std::vector<sysdns::NetworkNames>& networks, const std::vector<proxy::Subnet>& subnets,
                           const std::string& forwarderHost, int forwarderPort);

// The same from the system now (the backup's former servers, else the configuration in force).
proxy::LocalRoute currentRoute(const std::string& forwarderHost, int forwarderPort);

}  // namespace ovelin::engine
