#pragma once
// A DNS over TLS server of our own (OpenSSL, a thread per connection) on a loopback address, with
// switches for the failures the client must survive: wrong reply ID, close after N queries, delay,
// and for pipelining: hold queries back and answer them in reverse order.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "peers/udp_dns.h"

namespace ovelin::peers {

struct DotServer {
  // Listens on address:port (853 needs root); the test PKI's default certificate.
  explicit DotServer(std::string address, unsigned port = 853,
                     UdpDns::Handler handler = answerWith({"192.0.2.1"}, {"2001:db8::1"}));
  ~DotServer();
  DotServer(const DotServer&) = delete;

  std::string address;
  unsigned port = 0;
  bool ok() const { return fd_ >= 0; }

  // Switches; they may change while the server runs.
  std::atomic<bool> wrongId{false};  // answer with an ID nobody asked: the query's, top bit flipped
  std::atomic<int> wrongIds{0};      // the same for the next this many answers only
  std::atomic<int> closeAfter{0};    // close a connection once it has answered this many (0: never)
  std::atomic<int> delayMs{0};       // answer this many milliseconds late
  std::atomic<int> dropQueries{0};   // close the connection instead of answering the next this many
  std::atomic<int> hold{0};    // read this many queries on a connection, then answer them last first (0: one by one)
  std::atomic<int> pieces{0};  // write each framed answer in TLS records of this many octets (0: one record)

  // What it saw.
  std::atomic<int> handshakes{0};              // TLS handshakes completed
  std::atomic<int> queries{0};                 // queries answered
  std::atomic<int> open{0};                    // connections open right now
  std::atomic<int> peakOpen{0};                // the most connections open at once
  std::vector<std::vector<uint8_t>> frames();  // every query as read: 2-octet length and message

 private:
  UdpDns::Handler handler_;
  void* ctx_ = nullptr;  // SSL_CTX
  int fd_ = -1;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::vector<uint8_t>> frames_;
  std::vector<int> connFds_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
  void acceptLoop();
  void serve(int fd);
};

// Relays TCP connections from address:port to target_address:target_port, so that a server on a
// port of its own (unbound's DoT) can be reached on a fixed port such as 853.
struct TcpRelay {
  TcpRelay(std::string address, unsigned port, std::string targetAddress, unsigned targetPort);
  ~TcpRelay();
  TcpRelay(const TcpRelay&) = delete;

  std::string address;
  bool ok() const { return fd_ >= 0; }
  std::atomic<int> connections{0};  // connections accepted

 private:
  std::string target_;
  unsigned targetPort_;
  int fd_ = -1;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<int> fds_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
  void pump(int a, int b);
};

// A loopback address of its own for this process and tag (127.x.y.z outside 127.0.0.0/24), so that
// test programs running at once can all listen on fixed ports such as 853.
std::string uniqueLoopback(unsigned tag);

}  // namespace ovelin::peers
