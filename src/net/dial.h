#pragma once
// Connecting to one of several addresses: staggered attempts, first success wins.
#include <string>
#include <vector>

#include "core/async.h"

namespace ovelin::net {

using tcp = asio::ip::tcp;

// An IP literal and a port number, parsed. Failures read "<what>: invalid IP address" or
// "<what>: invalid port"; port 0 counts as invalid unless zero_ok.
struct Endpoint {
  asio::ip::address ip;
  uint16_t port = 0;
};
Result<Endpoint> parseEndpoint(const std::string& what, const std::string& address, const std::string& port,
                               bool zeroOk = false);

inline constexpr auto race_stagger = 250ms;
inline constexpr auto connect_limit = 4s;

// The list with at most per_family addresses of each family (IPv4, IPv6), in their order: a
// look-up that answers hundreds of records must not make a dial try them all.
inline constexpr size_t fallback_per_family = 8;
std::vector<std::string> capPerFamily(std::vector<std::string> addresses, size_t perFamily = fallback_per_family);

// Connects by TCP to the first address (IP literal) that answers on `port`. The attempt for the
// address at position k starts k x 250 ms after the first; each is bounded by 4 s and the deadline.
// The first success wins, attempts still running are cancelled and late connections are closed.
// When every attempt fails, the first failure to arrive is returned; at the deadline the race ends
// at once (attempts whose turn has not come never start) with the first failure so far, or
// "context deadline exceeded". An empty list fails with "no addresses to dial".
Task<Result<tcp::socket>> race(std::vector<std::string> addresses, std::string port, Deadline deadline);

}  // namespace ovelin::net
