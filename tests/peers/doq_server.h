#pragma once
// A DNS over QUIC server of our own (ngtcp2's server API with GnuTLS) on a loopback address, with
// switches for the failures the client must survive. It runs on a thread of its own.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "peers/udp_dns.h"

namespace ovelin::peers {

struct DoqOptions {
  std::string address = "127.0.0.1";
  unsigned port = 0;                // 0: a free port
  std::string cert_file, key_file;  // empty: the test PKI's default certificate
  std::string alpn = "doq";
  // Returns the reply, or nothing to leave that stream unanswered (a stalled query).
  UdpDns::Handler handler = answerWith({"192.0.2.1"}, {"2001:db8::1"});
};

struct DoqServer {
  explicit DoqServer(DoqOptions o = {});
  ~DoqServer();
  DoqServer(const DoqServer&) = delete;

  std::string address;
  unsigned port = 0;
  std::string hostport() const;
  bool ok() const { return fd_ >= 0; }

  // Switches; they may change while the server runs.
  std::atomic<int> closeAfter{0};         // close a connection (code 0) once it has answered this many
  std::atomic<bool> wrongId{false};       // answer with ID 0x5151 instead of the query's
  std::atomic<int> delayMs{0};            // answer this many milliseconds late
  std::atomic<bool> refuse{false};        // fail every new handshake (no common application protocol)
  std::atomic<bool> silent{false};        // drop every datagram, as a dead address does
  std::atomic<bool> resetStreams{false};  // answer every query with RESET_STREAM (code 2)

  // What it saw.
  std::atomic<int> connections{0};               // connections accepted
  std::atomic<int> handshakes{0};                // handshakes completed
  std::atomic<int> queries{0};                   // queries answered
  std::atomic<int> maxOpenStreams{0};            // most query streams open at once on one connection
  std::atomic<int> dropped{0};                   // datagrams dropped while silent
  std::vector<std::vector<uint8_t>> payloads();  // every query stream's payload, in arrival order
  std::vector<uint64_t> cancelled();             // error codes of query streams the client gave up unanswered

  // Closes every connection now (code 0), as a server restart would.
  void closeAll();

  struct Impl;

 private:
  std::mutex mu_;
  std::vector<std::vector<uint8_t>> payloads_;
  std::vector<uint64_t> cancelled_;
  Impl* impl_ = nullptr;
  int fd_ = -1;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stop_{false};
  std::atomic<bool> closeAll_{false};
  std::thread thread_;
  void run();
  friend struct Impl;
};

}  // namespace ovelin::peers
