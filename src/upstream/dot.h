#pragma once
// DNS over TLS: a few connections per resolver, each carrying many queries at once (RFC 7766,
// RFC 7858 §3.3). Every query gets an ID of its own on its connection; one reader per connection
// hands each answer to the query with that ID, whatever the order.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/tls.h"
#include "upstream/client.h"

namespace ovelin::upstream {

// The DoT port; fixed for every resolver.
inline constexpr const char* dot_port = "853";
// Bound of a round trip when the caller gives no deadline.
inline constexpr auto dot_round_trip_limit = 5s;
// Connections per resolver: a new one opens only when every open one is at dot_max_in_flight.
inline constexpr size_t dot_max_connections = 4;
// Queries outstanding on one connection.
inline constexpr size_t dot_max_in_flight = 100;
// A connection without queries for this long is closed (as the HTTP client's idle connections).
inline constexpr auto dot_idle_lifetime = 90s;
// How long the ID of a query given up on is kept out of use: its late answer is ignored meanwhile.
inline constexpr auto dot_abandoned_memory = 30s;
// A connection with this many IDs given up on within dot_abandoned_memory takes no more queries.
inline constexpr size_t dot_max_abandoned = 256;

// A new, handshaken TLS connection to host port 853 through the dialer.
Task<Result<std::unique_ptr<net::TlsStream>>> dotConnect(std::shared_ptr<Dialer> dialer, std::string host,
                                                         Deadline ctx);

// The DoT connections of one resolver and the queries on them. Any thread may call it.
class DotTransport : public std::enable_shared_from_this<DotTransport> {
 public:
  // Makes a new, handshaken connection; called only from within exchange.
  using Connect = std::function<Task<Result<std::unique_ptr<net::TlsStream>>>(Deadline ctx)>;

  explicit DotTransport(Connect dial);
  ~DotTransport();
  DotTransport(const DotTransport&) = delete;

  // Sends the prepared query on a connection with room and returns its answer, with the query's
  // own ID. A query whose connection closes under it is sent once more on another one.
  Task<Result<dns::Message>> exchange(Deadline ctx, dns::Message prepared);

  // Takes every connection out of use: those without queries close now, the others once their
  // queries are done. The transport stays usable; the next query opens a new connection.
  void close();

  // Connections taking queries (open or being opened).
  size_t connections() const;

  struct Conn;

 private:
  // A ready connection with room, reserved, without waiting; none when acquire has to decide.
  std::shared_ptr<Conn> tryAcquire();
  Task<Result<std::shared_ptr<Conn>>> acquire(Deadline ctx, bool& retry);
  Task<Result<std::shared_ptr<Conn>>> lead(Deadline ctx, std::shared_ptr<Conn> c);
  void release(const std::shared_ptr<Conn>& c);
  // Takes c out of use and out of the count (under mu_); true when no query holds it any more, so
  // that it may close now.
  bool retireLocked(Conn* c);
  // A connection that ended leaves the transport.
  void forget(Conn* c);
  void wakeWaitersLocked();

  const Connect dial_;
  mutable std::mutex mu_;  // guards conns_, waiters_ and each Conn's reserved and usable
  std::vector<std::shared_ptr<Conn>> conns_;
  std::vector<std::shared_ptr<asio::steady_timer>> waiters_;  // queries waiting for room
};

}  // namespace ovelin::upstream
