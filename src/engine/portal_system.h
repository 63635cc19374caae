#pragma once
// What the system itself says about the network's way out, where it says it: NetworkManager's
// connectivity state over D-Bus on Linux, the Network List Manager on Windows. The reading is a
// seam (systemConnectivity); the mapping of each system's values is plain logic.
#include <cstdint>
#include <functional>
#include <string_view>

namespace ovelin::engine {

enum class SystemSays {
  unknown,  // the system does not tell (no NetworkManager, no answer, no network)
  portal,   // the network holds the machine at a sign-in page
  online,   // the system reached the internet itself
};

// NetworkManager's Connectivity property as busctl prints it ("u 2"): 2 (portal) and 4 (full) say
// so; 0 (unknown), 1 (none), 3 (limited) and anything else leave it to our own check.
SystemSays fromNetworkManager(std::string_view busctlOutput);

// The Network List Manager's connectivity flags (NLM_CONNECTIVITY) and whether a connected
// network's connection reports its web traffic hijacked: internet on either family is online, a
// hijacked connection without it a portal.
SystemSays fromNetworkList(uint32_t connectivity, bool hijacked);

// Asks the system; bounded (a few seconds), unknown when it cannot tell.
using SystemConnectivity = std::function<SystemSays()>;
SystemConnectivity systemConnectivity();

}  // namespace ovelin::engine
