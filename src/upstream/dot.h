#pragma once
// DNS over TLS: the pool of idle connections.
#include <memory>
#include <mutex>
#include <vector>

#include "net/tls.h"
#include "upstream/client.h"

namespace ovelin::upstream {

// The DoT port; fixed for every resolver.
inline constexpr const char* dot_port = "853";
// Bound of a round trip when the caller gives no deadline.
inline constexpr auto dot_round_trip_limit = 5s;

// Idle DoT connections, at most `capacity`. Put and take never wait.
struct DotPool {
  static constexpr size_t capacity = 4;

  std::mutex mu;
  std::vector<std::unique_ptr<net::TlsStream>> idle;

  // An idle connection, or null when there is none.
  std::unique_ptr<net::TlsStream> take();
  // Parks the connection; false (and the connection stays with the caller) when the pool is full.
  bool put(std::unique_ptr<net::TlsStream>& conn);
  // Takes every idle connection out.
  std::vector<std::unique_ptr<net::TlsStream>> drain();
  size_t size();
};

}  // namespace ovelin::upstream
