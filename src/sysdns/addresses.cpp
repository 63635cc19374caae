#include "sysdns/addresses.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <optional>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

namespace ovelin::sysdns {

namespace {

// An address as 16 bytes (IPv4 as IPv4-mapped IPv6); a zone ("%eth0") is allowed and ignored.
std::optional<std::array<unsigned char, 16>> parse(std::string_view text) {
  std::string s(text.substr(0, text.find('%')));
  if (s.empty()) return std::nullopt;
  std::array<unsigned char, 16> a{};
  unsigned char v4[4];
  if (s.find(':') == std::string::npos) {
    if (inet_pton(AF_INET, s.c_str(), v4) != 1) return std::nullopt;
    a[10] = a[11] = 0xff;
    std::memcpy(a.data() + 12, v4, 4);
    return a;
  }
  if (inet_pton(AF_INET6, s.c_str(), a.data()) != 1) return std::nullopt;
  return a;
}

bool mapped(const std::array<unsigned char, 16>& a) {
  return std::all_of(a.begin(), a.begin() + 10, [](unsigned char b) { return b == 0; }) && a[10] == 0xff &&
         a[11] == 0xff;
}

bool allowed(std::string_view s, std::string_view extra, std::size_t limit) {
  if (s.empty() || s.size() > limit || s.front() == '-' || s.front() == '.') return false;
  return std::all_of(s.begin(), s.end(), [&](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || extra.find(c) != std::string_view::npos;
  });
}

bool digitsOnly(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::optional<ServerAddress> parseServer(std::string_view text) {
  ServerAddress out;
  if (auto hash = text.find('#'); hash != std::string_view::npos) {
    out.name = std::string(text.substr(hash + 1));
    if (!allowed(out.name, "-.", 253)) return std::nullopt;
    text = text.substr(0, hash);
  }
  std::string_view host = text;
  std::string_view port;
  bool withPort = false;
  bool bracketed = !text.empty() && text.front() == '[';
  if (bracketed) {
    auto close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = text.substr(1, close - 1);
    std::string_view rest = text.substr(close + 1);
    if (rest.empty() || rest.front() != ':') return std::nullopt;  // brackets only around a port
    port = rest.substr(1);
    withPort = true;
  } else if (auto colon = text.find(':'); colon != std::string_view::npos && colon == text.rfind(':')) {
    // One colon: IPv4 with a port ("10.0.0.1:5353").
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    withPort = true;
  }
  // resolvectl writes the zone after the port too: "10.0.0.1:5353%eth0".
  bool zoned = false;
  if (auto pct = port.find('%'); pct != std::string_view::npos) {
    out.zone = std::string(port.substr(pct + 1));
    port = port.substr(0, pct);
    zoned = true;
  }
  if (auto pct = host.find('%'); pct != std::string_view::npos) {
    if (zoned) return std::nullopt;
    out.zone = std::string(host.substr(pct + 1));
    host = host.substr(0, pct);
    zoned = true;
  }
  if (zoned && !allowed(out.zone, "_-.", 15)) return std::nullopt;
  if (withPort) {
    if (!digitsOnly(port) || port.size() > 5) return std::nullopt;
    int p = std::stoi(std::string(port));
    if (p < 1 || p > 65535) return std::nullopt;
    out.port = p;
  }
  std::string h(host);
  unsigned char buf[16];
  bool v4 = inet_pton(AF_INET, h.c_str(), buf) == 1;
  bool v6 = !v4 && inet_pton(AF_INET6, h.c_str(), buf) == 1;
  if (!v4 && !v6) return std::nullopt;
  if (bracketed && !v6) return std::nullopt;
  out.address = std::move(h);
  return out;
}

std::string endpointOf(const ServerAddress& s) {
  std::string port = std::to_string(s.port);
  if (s.address.find(':') == std::string::npos) return s.address + ":" + port;
  return "[" + s.address + (s.zone.empty() ? "" : "%" + s.zone) + "]:" + port;
}

Result<void> checkServers(const std::vector<std::string>& servers) {
  for (const auto& s : servers)
    if (!parseServer(s)) return fail("invalid DNS server " + quote(s));
  return {};
}

std::vector<std::string> split(std::string_view text) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : text) {
    if (c == ',' || std::isspace(static_cast<unsigned char>(c))) {
      if (!cur.empty()) out.push_back(std::move(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

std::string family(std::string_view address) {
  auto a = parse(address);
  return a && !mapped(*a) ? "ipv6" : "ipv4";
}

std::vector<std::string> usable(const std::vector<std::string>& addresses) {
  std::vector<std::string> out;
  for (const auto& text : addresses) {
    auto server = parseServer(text);
    if (!server) continue;
    auto a = parse(server->address);
    if (!a) continue;
    bool unspecified = mapped(*a) ? std::all_of(a->begin() + 12, a->end(), [](unsigned char b) { return b == 0; })
                                  : std::all_of(a->begin(), a->end(), [](unsigned char b) { return b == 0; });
    bool loopback =
        mapped(*a) ? (*a)[12] == 127
                   : std::all_of(a->begin(), a->begin() + 15, [](unsigned char b) { return b == 0; }) && (*a)[15] == 1;
    if (unspecified || loopback) continue;
    bool v6 = server->address.find(':') != std::string::npos;
    std::string form = server->port != 53            ? endpointOf(*server)
                       : v6 && !server->zone.empty() ? server->address + "%" + server->zone
                                                     : server->address;
    if (std::find(out.begin(), out.end(), form) != out.end()) continue;
    out.push_back(form);
  }
  return out;
}

}  // namespace ovelin::sysdns
