#pragma once
// The narrow plain-DNS door for a network with a sign-in page: the names systems and browsers look
// up to learn whether the network lets them out, and the rules of the window in which the portal's
// own names go to the network's resolver while the user signs in.
#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/guarded.h"
#include "core/time.h"

namespace ovelin::proxy {

using namespace std::chrono_literals;

inline constexpr auto window_limit = 10min;  // a sign-in window ends after this, online or not

// One connectivity check: the host systems or browsers look up and, for those this program asks
// itself, the plain-HTTP path and the answer the network gives when it lets the machine out.
struct ConnectivityCheck {
  std::string_view host;  // lower case, no final dot
  std::string_view path;  // "" for a name only others ask
  int status = 0;         // the expected status
  std::string_view body;  // the expected body when not empty
};

// The table, in one place: NetworkManager's and GNOME's, the distributions', Windows', the browsers'.
// The first with a path is the one this program asks.
std::span<const ConnectivityCheck> connectivityChecks();

// Whether a lower-case name with the final dot is one of the table's hosts.
bool isConnectivityCheck(std::string_view lname);

// What may go to the network's resolver in plain DNS besides the local zones.
enum class PlainRule : uint8_t {
  closed,  // nothing: every public name goes encrypted
  checks,  // the connectivity checks only (every member has failed for a while)
  portal,  // those, the portal's host and the names under its registrable domain
  all,     // every name, by the user's explicit choice
};

// "closed", "checks", "portal", "all".
std::string_view to_string(PlainRule r);

// The window as the status shows it.
struct WindowState {
  PlainRule rule = PlainRule::closed;
  std::string host;           // the portal's host ("" when it is an IP literal or unknown)
  std::string domain;         // its registrable domain ("" when it has none)
  Clock::time_point until{};  // the end of a portal or all window
};

// The window's rules, owned by the forwarder and driven by the engine. A query pays one branch for
// them while the door is shut.
class PlainWindow {
 public:
  using Now = Clock::time_point (*)();

  bool shut() const { return rule_.load(std::memory_order_acquire) == PlainRule::closed; }
  // The rule that lets this public name (lower case, final dot) go to the network now, or closed.
  // A window past its limit lets only the connectivity checks through.
  PlainRule allows(std::string_view lname) const;

  // Without an open window: the connectivity checks go plain (on) or nothing does (off).
  void checksOnly(bool on);
  // Opens a portal window for the portal's host (or an all window) until window_limit from now.
  void open(PlainRule rule, std::string host);
  // Ends an open window (the checks stay as they were before it); true when one was open.
  bool close();
  WindowState state() const;

  // Replaces the clock (tests).
  void setClock(Now now) { now_.store(now); }
  Clock::time_point now() const { return now_.load()(); }

 private:
  std::atomic<PlainRule> rule_{PlainRule::closed};
  Guarded<WindowState> state_;
  std::atomic<Now> now_{&Clock::now};
};

// The portal's host as the window takes it: lower case without a final dot, a host name of at most
// 253 octets; none for an IP literal or anything else.
std::string portalHost(std::string_view host);

}  // namespace ovelin::proxy
