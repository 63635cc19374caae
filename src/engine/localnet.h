#pragma once
// The local names of the networks the machine is on: their search domains and resolvers as they are
// now and the machine's own subnets, turned into the forwarder's local route.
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

// The same for the networks as they are now (sysdns::currentNetworks) and the subnets now.
proxy::LocalRoute currentRoute(const std::string& forwarderHost, int forwarderPort);

// The networks as one text, for noticing that they changed.
std::string networksPrint(const std::vector<sysdns::NetworkNames>& networks);

}  // namespace ovelin::engine
