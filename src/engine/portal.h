#pragma once
// Finding a network's sign-in page: the system's own verdict where it gives one, else one plain
// HTTP request of our own to a connectivity check whose answer is known.
#include <cstddef>
#include <string>

#include "engine/portal_system.h"
#include "net/probe_http.h"
#include "proxy/portal.h"

namespace ovelin::proxy {
class Server;
}

namespace ovelin::engine {

using namespace std::chrono_literals;

inline constexpr size_t portal_url_limit = 2048;  // a longer Location is not followed
inline constexpr auto portal_offline_after = 3s;  // every member failing this long opens the checks
inline constexpr auto portal_check_every = 60s;   // at most one check of our own in this time
inline constexpr auto portal_check_limit = 5s;    // the look-up and the request together

// What a check found: a portal and its page, or nothing.
struct PortalFinding {
  bool portal = false;
  std::string url;   // the page to open in the browser: http or https, at most portal_url_limit
  std::string host;  // the portal's host for the window ("" when an IP literal or unknown)
  bool operator==(const PortalFinding&) const = default;
};

// The check's URL: "http://" + host + path.
std::string checkUrl(const proxy::ConnectivityCheck& c);

// The verdict on a check's response: the expected status (and body, where the check has one) is
// no portal; a redirect is one whose page is the Location when that is a usable http or https URL
// (relative ones on the check's host), else the check's URL with no host; any other answer is one
// whose page and host are the check's.
PortalFinding judgeCheck(const proxy::ConnectivityCheck& c, const net::ProbeResponse& r);

// Asks the system, then (unless it says online) resolves the check's host through the forwarder
// (whose connectivity checks go to the network's resolvers) and requests it, within
// portal_check_limit. No answer from the network's resolvers or the check's server is no portal,
// unless the system says there is one. Blocks: never call from an io thread.
PortalFinding findPortal(proxy::Server& srv, const SystemConnectivity& system);

}  // namespace ovelin::engine
