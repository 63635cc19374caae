#pragma once
// Connecting to one of several addresses: staggered attempts, first success wins.
#include <string>
#include <vector>

#include "core/async.h"

namespace ovelin::net {

using tcp = asio::ip::tcp;

inline constexpr auto race_stagger = 250ms;
inline constexpr auto connect_limit = 4s;

// Connects by TCP to the first address (IP literal) that answers on `port`. The attempt for the
// address at position k starts k x 250 ms after the first; each is bounded by 4 s and the deadline.
// The first success wins, attempts still running are cancelled and late connections are closed.
// When every attempt fails, the first failure to arrive is returned. An empty list fails with
// "no addresses to dial".
Task<Result<tcp::socket>> race(std::vector<std::string> addresses, std::string port, Deadline deadline);

}  // namespace ovelin::net
