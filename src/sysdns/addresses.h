#pragma once
// Address lists as the system stores them: cutting, classifying and filtering.
#include <string>
#include <string_view>
#include <vector>

namespace ovelin::sysdns {

// Cuts a server list at every comma and every blank; empty pieces are dropped, order kept.
std::vector<std::string> split(std::string_view text);

// "ipv6" for an IPv6 address that is not IPv4-mapped; "ipv4" for everything else, including texts
// that are not addresses.
std::string family(std::string_view address);

// The addresses that can serve as a plain fallback resolver: valid IP addresses, not loopback,
// not unspecified, each text once, in order.
std::vector<std::string> usable(const std::vector<std::string>& addresses);

}  // namespace ovelin::sysdns
