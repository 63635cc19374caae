#pragma once
// QUIC client connections (ngtcp2 with GnuTLS), driven on the io_context: one UDP socket and one
// expiry timer per connection, on a strand of its own; any number of streams at once.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/async.h"

namespace ovelin::net {

struct QuicSettings {
  std::string server_name;        // SNI and certificate name (an IP literal is checked as an IP)
  std::vector<std::string> alpn;  // offered; the server must select one of them
  Clock::duration handshake_timeout = 1200ms;
  Clock::duration idleTimeout = 30s;
  Clock::duration keep_alive = 15s;
  // What the server may send on one stream, ever: a stream's window is never widened. A DNS over
  // QUIC answer is at most 65,535 octets after its 2-octet length.
  uint64_t maxStreamData = 65535 + 2;
};

// Trusts the certificates of a PEM file for QUIC connections in addition to the system's store.
Result<void> addQuicTrustAnchor(const std::string& pemFile);

// Wrapped in the deadline error of an exchange whose request the peer had acknowledged.
inline constexpr const char* quic_unanswered = "QUIC: the peer took the request and sent no answer in time";

class QuicConnection {
 public:
  struct State;  // quic.cpp

  // Opens a connection from a fresh UDP socket to address (IP literal) and port, TLS 1.3 only, and
  // completes the handshake before the deadline.
  static Task<Result<std::shared_ptr<QuicConnection>>> connect(std::string address, std::string port,
                                                               QuicSettings settings, Deadline deadline);
  explicit QuicConnection(std::shared_ptr<State> st);
  ~QuicConnection();  // closes with application code 0
  QuicConnection(const QuicConnection&) = delete;
  QuicConnection& operator=(const QuicConnection&) = delete;

  // A new bidirectional stream; waits for the peer's stream limit to allow one.
  Task<Result<int64_t>> openStream(Deadline deadline);
  // Queues data on the stream (and the end of the sending side with fin); done once handed to QUIC.
  Task<Result<void>> write(int64_t stream, std::vector<uint8_t> data, bool fin, Deadline deadline);
  // Exactly n octets from the stream; fails if the stream ends or is reset first.
  Task<Result<std::vector<uint8_t>>> read(int64_t stream, size_t n, Deadline deadline);
  // One message exchange on a new stream: sends `request` and ends the sending side, reads a
  // 2-octet length and that many octets, then abandons the receiving side with `stopCode`. The
  // octets after the length are returned. An exchange that fails (its deadline passed, say) resets
  // its stream both ways with `cancelCode` (RESET_STREAM and STOP_SENDING); the connection and its
  // other streams go on. When the deadline passes after the peer acknowledged the whole request,
  // the error (deadline_exceeded) wraps quic_unanswered: the peer is there, the answer is not.
  Task<Result<std::vector<uint8_t>>> exchange(std::vector<uint8_t> request, uint64_t stopCode, uint64_t cancelCode,
                                              Deadline deadline);
  // Abandons the receiving side with the given application code (STOP_SENDING) and forgets the
  // stream's state once QUIC is done with it.
  void stopReading(int64_t stream, uint64_t code);
  // Closes the connection with an application error code and reason; pending operations fail.
  void close(uint64_t code, std::string reason = {});
  // True once the connection has ended (closed by either side, idle timeout, failure).
  bool ended() const;

 private:
  std::shared_ptr<State> st_;
};

}  // namespace ovelin::net
