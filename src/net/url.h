#pragma once
// The few URL operations the clients need: split an https URL, escape a query component.
#include <string>
#include <string_view>

#include "core/result.h"

namespace ovelin::net {

struct Url {
  std::string scheme;  // lower case: "https"
  std::string host;    // without brackets for IPv6 literals
  std::string port;    // as written, or empty when the URL names none
  std::string target;  // path and query as written, "/" when empty

  // "host:port" with brackets around an IPv6 host, using default_port when the URL names none.
  std::string authority(std::string_view default_port = "443") const;
  // The host as a URL writes it: brackets around an IPv6 host, and ":port" only when the URL
  // names one (the Host header, :authority, a URL built from this one).
  std::string hostAsWritten() const;
};

// Parses an absolute URL ("https://host[:port]/path?query"). Errors name what is wrong.
Result<Url> parseUrl(std::string_view text);

// Query-component escaping: A-Z a-z 0-9 - _ . ~ stay, a space becomes "+", every other octet is
// written as %XX (upper-case hex), so "/" becomes "%2F".
std::string queryEscape(std::string_view s);

// Splits "host:port" or "[v6]:port" into host and port; errors like "missing port in address".
Result<std::pair<std::string, std::string>> splitHostPort(std::string_view hostport);
// Joins host and port, bracketing a host that contains a colon.
std::string joinHostPort(std::string_view host, std::string_view port);

// True when the text is an IPv4 or IPv6 address literal.
bool isIpLiteral(std::string_view host);

}  // namespace ovelin::net
