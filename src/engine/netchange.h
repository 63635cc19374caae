#pragma once
// Signs that the machine's network may have changed: a new set of interface addresses, another
// resolver configuration, or time spent asleep. The warm-up of the pool is then out of date.
#include <cstdint>
#include <string>

namespace ovelin::engine {

// The interfaces that are up with their addresses, sorted, then the content of `resolvConf`.
std::string networkPrint(const std::string& resolvConf = "/etc/resolv.conf");

// Milliseconds the machine has spent suspended since it started (boot time minus monotonic time);
// 0 where the system does not tell.
int64_t suspendedMs();

// Compares each pass with the one before: true when the network print changed or the machine
// slept more than a second in between.
struct NetworkWatch {
  std::string print;
  int64_t suspended = 0;
  bool primed = false;
  // Takes a new reading of the given print and suspended time; true when it differs as above.
  bool changed(std::string nowPrint, int64_t nowSuspended);
};

}  // namespace ovelin::engine
