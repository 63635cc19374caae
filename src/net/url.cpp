/*
 * Takes addresses and URLs apart and puts them back together as text; nothing here resolves a name
 * or opens a socket. parseUrl cuts a URL into scheme, authority and target, and keeps the host
 * without brackets and the port empty if none was written. Url's methods restore the brackets,
 * relying on a colon in the host to mean IPv6. Malformed input comes back as a failed Result that
 * quotes the text, and no state is shared between calls.
 */
#include "net/url.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

#include <algorithm>
#include <cctype>

#include "core/bytes.h"

namespace ovelin::net {

std::string joinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  out.append(":").append(port);
  return out;
}

std::string Url::authority(std::string_view default_port) const {
  return joinHostPort(host, port.empty() ? default_port : std::string_view(port));
}

std::string Url::hostAsWritten() const {
  if (!port.empty()) return joinHostPort(host, port);
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

Result<std::pair<std::string, std::string>> splitHostPort(std::string_view hp) {
  auto bad = [&](const char* why) { return fail(std::string("address ") + std::string(hp) + ": " + why); };
  if (hp.empty()) return bad("missing port in address");
  if (hp.front() == '[') {
    auto close = hp.find(']');
    if (close == std::string_view::npos) return bad("missing ']' in address");
    // The size test comes first so that the index stays in range when ']' ends the text. For
    // "[::1]:53" close is 4, which gives "::1" and "53".
    if (close + 1 >= hp.size() || hp[close + 1] != ':') return bad("missing port in address");
    return std::pair{std::string(hp.substr(1, close - 1)), std::string(hp.substr(close + 2))};
  }
  auto colon = hp.rfind(':');
  if (colon == std::string_view::npos) return bad("missing port in address");
  // First and last colon must be the same one, so a bare "::1" is refused rather than split at a
  // guess.
  if (hp.find(':') != colon) return bad("too many colons in address");
  return std::pair{std::string(hp.substr(0, colon)), std::string(hp.substr(colon + 1))};
}

bool isIpLiteral(std::string_view host) {
  std::string h(host);
  // Sixteen octets hold an IPv6 address, the larger of the two results; only the return value is
  // used.
  unsigned char buf[16];
  return inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

Result<Url> parseUrl(std::string_view text) {
  Url u;
  auto sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return fail("parse " + quote(text) + ": missing protocol scheme");
  u.scheme.assign(text.substr(0, sep));
  for (char& c : u.scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
      return fail("parse " + quote(text) + ": invalid scheme");
    c = asciiLower(c);
  }
  std::string_view rest = text.substr(sep + 3);
  auto pathAt = rest.find_first_of("/?#");
  std::string_view auth = rest.substr(0, pathAt);
  u.target = pathAt == std::string_view::npos ? "/" : std::string(rest.substr(pathAt));
  // The fragment stays with the client. "#top" leaves an empty target, which the next step turns
  // into "/", and "?a=1" becomes "/?a=1".
  if (auto hash = u.target.find('#'); hash != std::string::npos) u.target.resize(hash);
  if (u.target.empty() || u.target.front() == '?') u.target.insert(0, "/");
  if (auth.find('@') != std::string_view::npos)
    return fail("parse " + quote(text) + ": user information is not allowed");
  if (auth.empty()) return fail("parse " + quote(text) + ": missing host");
  // Checks the whole text, target included, so no space, CR or LF can reach a request line or
  // header built from the result.
  for (unsigned char c : text)
    if (c <= 0x20 || c == 0x7f) return fail("parse " + quote(text) + ": invalid character in URL");
  if (auth.front() == '[') {
    auto close = auth.find(']');
    if (close == std::string_view::npos) return fail("parse " + quote(text) + ": missing ']' in host");
    u.host.assign(auth.substr(1, close - 1));
    auto afterHost = auth.substr(close + 1);
    if (!afterHost.empty()) {
      if (afterHost.front() != ':') return fail("parse " + quote(text) + ": invalid port");
      u.port.assign(afterHost.substr(1));
    }
  } else {
    auto colon = auth.rfind(':');
    if (colon != std::string_view::npos) {
      u.host.assign(auth.substr(0, colon));
      u.port.assign(auth.substr(colon + 1));
    } else {
      u.host.assign(auth);
    }
  }
  if (u.host.empty()) return fail("parse " + quote(text) + ": missing host");
  // The order matters: std::stoul throws on non-digits or overflow, so it runs only on one to five
  // digits. "99999" passes the length test and fails the range test.
  if (!std::all_of(u.port.begin(), u.port.end(), [](char c) { return c >= '0' && c <= '9'; }) || u.port.size() > 5 ||
      (!u.port.empty() && std::stoul(u.port) > 65535))
    return fail("parse " + quote(text) + ": invalid port " + quote(":" + u.port) + " after host");
  return u;
}

std::string queryEscape(std::string_view s) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size() * 3);
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      // High four bits first: '/' is 0x2F and gives "%2F".
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace ovelin::net
