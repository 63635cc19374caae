#pragma once
// DNS over QUIC: the one shared connection.
#include <memory>
#include <mutex>
#include <string>

#include "net/quic.h"
#include "upstream/client.h"

namespace ovelin::upstream {

inline constexpr auto doq_attempt_limit = 1200ms;  // per address, handshake included
inline constexpr size_t doq_max_addresses = 3;     // tried one after the other per dial
inline constexpr uint64_t doq_no_error = 0;        // DOQ_NO_ERROR

// Settings of every DoQ connection to `host`.
net::QuicSettings doq_settings(const std::string& host);

// The shared DoQ connection of a client. While it is being dialled, later callers wait for the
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

// One query on a new stream of conn: the framed query out, FIN, the framed reply in.
Task<Result<dns::Message>> doqRoundTrip(Deadline ctx, std::shared_ptr<net::QuicConnection> conn,
                                        std::vector<uint8_t> framed);

}  // namespace ovelin::upstream
