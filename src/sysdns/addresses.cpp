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

}  // namespace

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
    auto a = parse(text);
    if (!a) continue;
    bool unspecified = mapped(*a) ? std::all_of(a->begin() + 12, a->end(), [](unsigned char b) { return b == 0; })
                                  : std::all_of(a->begin(), a->end(), [](unsigned char b) { return b == 0; });
    bool loopback = mapped(*a) ? (*a)[12] == 127
                               : std::all_of(a->begin(), a->begin() + 15, [](unsigned char b) { return b == 0; }) &&
                                     (*a)[15] == 1;
    if (unspecified || loopback) continue;
    if (std::find(out.begin(), out.end(), text) != out.end()) continue;
    out.push_back(text);
  }
  return out;
}

}  // namespace ovelin::sysdns
