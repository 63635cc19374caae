#include "proxy/portal.h"

#include <algorithm>
#include <array>

#include "core/bytes.h"
#include "proxy/localzones.h"
#include "proxy/psl.h"

namespace ovelin::proxy {

namespace {

// These names say only which system or browser this is; without them a system's own portal
// detection never sees the portal.
constexpr std::array<ConnectivityCheck, 15> checks = {{
    {"connectivitycheck.gstatic.com", "/generate_204", 204, ""},                            // browsers, Android
    {"connectivity-check.ubuntu.com", "/", 204, ""},                                        // NetworkManager on Ubuntu
    {"nmcheck.gnome.org", "/check_network_status.txt", 200, "NetworkManager is online\n"},  // GNOME
    {"network-test.debian.org", "/nm", 200, "NetworkManager is online\n"},                  // Debian
    {"fedoraproject.org", "/static/hotspot.txt", 200, "OK"},                                // Fedora
    {"conncheck.opensuse.org", "", 0, ""},
    {"networkcheck.kde.org", "", 0, ""},
    {"www.msftconnecttest.com", "/connecttest.txt", 200, "Microsoft Connect Test"},  // Windows
    {"ipv6.msftconnecttest.com", "", 0, ""},
    {"www.msftncsi.com", "/ncsi.txt", 200, "Microsoft NCSI"},
    {"dns.msftncsi.com", "", 0, ""},
    {"clients3.google.com", "/generate_204", 204, ""},
    {"connectivitycheck.android.com", "/generate_204", 204, ""},
    {"detectportal.firefox.com", "/success.txt", 200, "success\n"},
    {"captive.apple.com", "/hotspot-detect.html", 200,
     "<HTML><HEAD><TITLE>Success</TITLE></HEAD><BODY>Success</BODY></HTML>"},
}};

}  // namespace

std::span<const ConnectivityCheck> connectivityChecks() { return checks; }

bool isConnectivityCheck(std::string_view lname) {
  if (lname.empty() || lname.back() != '.') return false;
  lname.remove_suffix(1);
  return std::any_of(checks.begin(), checks.end(), [&](const ConnectivityCheck& c) { return c.host == lname; });
}

std::string_view to_string(PlainRule r) {
  switch (r) {
    case PlainRule::closed: return "closed";
    case PlainRule::checks: return "checks";
    case PlainRule::portal: return "portal";
    case PlainRule::all: return "all";
  }
  return {};
}

std::string portalHost(std::string_view host) {
  // localZoneName's rules for a host name, without its refusal of public suffixes and the names
  // answered here: a portal may well sit on a name like "portal.local" or under a public suffix.
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (host.empty() || host.size() > 253) return {};
  std::string out;
  size_t label = 0;
  bool digitsOnly = true;
  for (char c : host) {
    if (c == '.') {
      if (label == 0) return {};
      label = 0;
    } else {
      c = asciiLower(c);
      bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
      if (!ok || ++label > 63) return {};
      if (c < '0' || c > '9') digitsOnly = false;
    }
    out += c;
  }
  // An IPv4 literal needs no name look-up; IPv6 ones fail the character test above.
  if (label == 0 || digitsOnly) return {};
  return out;
}

PlainRule PlainWindow::allows(std::string_view lname) const {
  PlainRule rule = rule_.load(std::memory_order_acquire);
  if (rule == PlainRule::closed) return rule;
  if (rule == PlainRule::checks) return isConnectivityCheck(lname) ? rule : PlainRule::closed;
  auto t = now();
  return state_.with([&](const WindowState& s) {
    if (s.rule == PlainRule::portal || s.rule == PlainRule::all) {
      if (t < s.until) {
        if (s.rule == PlainRule::all) return s.rule;
        std::string_view bare = lname.substr(0, lname.empty() ? 0 : lname.size() - 1);
        if (!s.host.empty() && bare == s.host) return s.rule;
        if (!s.domain.empty() && inZone(bare, s.domain)) return s.rule;
      }
    }
    return isConnectivityCheck(lname) ? PlainRule::checks : PlainRule::closed;
  });
}

void PlainWindow::checksOnly(bool on) {
  state_.with([&](WindowState& s) {
    if (s.rule == PlainRule::portal || s.rule == PlainRule::all) return;
    s.rule = on ? PlainRule::checks : PlainRule::closed;
    rule_.store(s.rule, std::memory_order_release);
  });
}

void PlainWindow::open(PlainRule rule, std::string host) {
  if (rule != PlainRule::portal && rule != PlainRule::all) return;
  host = portalHost(host);
  std::string domain;
  if (!host.empty())
    if (const psl_ctx_t* ctx = pslContext())
      if (const char* reg = psl_registrable_domain(ctx, host.c_str())) domain = reg;
  auto until = now() + window_limit;
  state_.with([&](WindowState& s) {
    s = WindowState{rule, std::move(host), std::move(domain), until};
    rule_.store(rule, std::memory_order_release);
  });
}

bool PlainWindow::close() {
  return state_.with([&](WindowState& s) {
    bool was = s.rule == PlainRule::portal || s.rule == PlainRule::all;
    if (!was) return false;
    // The checks stay open: every member failed before the window and none has answered since.
    s = WindowState{PlainRule::checks, {}, {}, {}};
    rule_.store(s.rule, std::memory_order_release);
    return true;
  });
}

WindowState PlainWindow::state() const {
  return state_.with([](const WindowState& s) { return s; });
}

}  // namespace ovelin::proxy
