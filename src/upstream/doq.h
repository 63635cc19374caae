#pragma once
// DNS over QUIC: the one shared connection of a resolver.
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "net/quic.h"
#include "upstream/client.h"

namespace ovelin::upstream {

inline constexpr auto doq_attempt_limit = 1200ms;  // per address, handshake included
inline constexpr size_t doq_max_addresses = 3;     // tried one after the other per dial
// Application error codes (RFC 9250 section 4.3).
inline constexpr uint64_t doq_no_error = 0;           // DOQ_NO_ERROR
inline constexpr uint64_t doq_protocol_error = 2;     // DOQ_PROTOCOL_ERROR
inline constexpr uint64_t doq_request_cancelled = 3;  // DOQ_REQUEST_CANCELLED

// Settings of every DoQ connection to `host`.
net::QuicSettings doqSettings(const std::string& host);

// The shared DoQ connection of a transport. While it is being dialled, later callers wait for the
// same dial instead of starting their own.
struct QuicConn {
  // The outcome of the dial: the connection, or the dial's error. Waits at most until the deadline.
  Task<Result<std::shared_ptr<net::QuicConnection>>> ready(Deadline ctx) { return dial.wait(ctx); }
  // Records the dial's outcome and wakes the callers waiting in ready.
  void finish(Result<std::shared_ptr<net::QuicConnection>> outcome);
  // True once the dial failed or the connection has ended.
  bool ended();
  // True once the dial has an outcome.
  bool finished();
  // Closes the connection with code 0 (at once if it is up, else as soon as the dial succeeds).
  void close();

 private:
  std::mutex mu;  // orders close against finish
  bool closing = false;
  SharedResult<std::shared_ptr<net::QuicConnection>> dial;
};

// The DoQ connection of one resolver, shared by every query on it. Any thread may call it.
class DoqTransport {
 public:
  // endpoint: "host:port", or empty when the resolver offers no DoQ.
  DoqTransport(std::string endpoint, std::shared_ptr<Dialer> dialer);
  ~DoqTransport();
  DoqTransport(const DoqTransport&) = delete;

  // Sends the prepared query on the shared connection (dialling one if needed) and returns the
  // reply with the prepared ID. A round trip that fails with time left is tried once more on a new
  // connection. A stream that times out while the server still speaks on the connection costs only
  // itself: it is reset with DOQ_REQUEST_CANCELLED and the connection stays. A reply whose message
  // ID is not 0 is refused and ends the connection with DOQ_PROTOCOL_ERROR.
  Task<Result<dns::Message>> exchange(Deadline ctx, dns::Message prepared);

  // Closes the connection (or the one being dialled, once it is up); the next query dials anew.
  void close();

  // Whether a connection is held: open, being dialled, or ended and not yet noticed.
  bool holdsConnection() const;
  // The address the latest successful dial connected to; empty before one.
  std::string lastGood() const;

 private:
  // The live shared connection, dialling one if needed (concurrent callers share one dial).
  Task<Result<std::shared_ptr<QuicConn>>> conn(Deadline ctx);
  // The dial of the caller that leads it (conn).
  Task<Result<std::shared_ptr<QuicConn>>> lead(Deadline ctx, std::shared_ptr<QuicConn> c, std::string good);
  // Drops c if it is still the shared connection.
  void forget(const std::shared_ptr<QuicConn>& c);

  struct DialGuard;

  const std::string endpoint_;
  const std::shared_ptr<Dialer> dialer_;
  mutable std::mutex mu_;  // guards conn_ and good_
  std::shared_ptr<QuicConn> conn_;
  std::string good_;
};

// One query on a new stream of conn: the framed query out, FIN, the framed reply in; a failed one
// resets its stream with DOQ_REQUEST_CANCELLED.
Task<Result<dns::Message>> doqRoundTrip(Deadline ctx, std::shared_ptr<net::QuicConnection> conn,
                                        std::vector<uint8_t> framed);

}  // namespace ovelin::upstream
