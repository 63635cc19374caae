#pragma once
// Address lists as the system stores them: cutting, classifying and filtering.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace ovelin::sysdns {

// Cuts a server list at every comma and every blank; empty pieces are dropped, order kept.
std::vector<std::string> split(std::string_view text);

// "ipv6" for an IPv6 address that is not IPv4-mapped; "ipv4" for everything else, including texts
// that are not addresses.
std::string family(std::string_view address);

// A DNS server as the system, or the user's backup file, names it: an IP literal, or one of
// resolvectl's forms "1.1.1.1#dns.example", "10.0.0.1:5353", "[fe80::1%2]:53", "fe80::1%eth0"
// (port, zone and server name each optional; an IPv6 address with a port in brackets).
struct ServerAddress {
  std::string address;  // the bare IP literal
  std::string zone;     // the interface after "%", or ""
  int port = 53;
  std::string name;  // the server name after "#", or ""
};

// Strict: nothing but the forms above. Ports 1 to 65535 in decimal; a zone of at most 15 letters,
// digits, "_", "-" or "."; a name of at most 253 letters, digits, "-" or ".". Texts from the
// backup reach privileged commands, so every other byte is refused.
std::optional<ServerAddress> parseServer(std::string_view text);

// Where to send a query: "10.0.0.1:53", "[2001:db8::1]:5353", "[fe80::1%2]:53".
std::string endpointOf(const ServerAddress& s);

// Every text parses as a server; otherwise the error names the first that does not.
Result<void> checkServers(const std::vector<std::string>& servers);

// The addresses that can serve as a plain fallback resolver: valid IP addresses, not loopback,
// not unspecified, each once, in order. Servers in resolvectl's forms are reduced to the address,
// with its zone, or to "address:port" / "[address%zone]:port" when the port is not 53.
std::vector<std::string> usable(const std::vector<std::string>& addresses);

}  // namespace ovelin::sysdns
