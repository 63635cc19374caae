#pragma once
// Controllable DoH upstreams on loopback and a plain DNS client for the forwarder tests.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <mutex>

#include "peers/https_server.h"
#include "peers/pki.h"
#include "proxy/server.h"
#include "upstream/client.h"

namespace ovelin::test {

inline dns::Message query(const std::string& name, uint16_t type = dns::type::A, uint16_t id = 0x1234) {
  auto q = dns::query(*dns::Name::from(name), type, true);
  q.header.id = id;
  return q;
}

// A forwarder on a free loopback port with `pool` in priority order; `port` is where it listens.
inline std::shared_ptr<proxy::Server> serving(std::vector<std::shared_ptr<proxy::Member>> pool, uint16_t& port) {
  auto s = proxy::Server::New();
  s->SetPool(std::move(pool), proxy::PoolMode::priority);
  auto b = s->StartAt("127.0.0.1:0");
  EXPECT_TRUE(b) << (b ? "" : b.error().text);
  port = b ? b->port : 0;
  return s;
}

// What a shell command (a real client such as dig, kdig or nsupdate) writes to its standard output.
inline std::string shellOutput(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[512];
    while (fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
  }
  return out;
}

// A DoH resolver whose answers, delays and failures the test controls. By default it answers A
// queries with 192.0.2.1, TTL 60.
struct DohUpstream {
  using Answer = std::function<dns::Message(const dns::Message& q)>;
  peers::HttpsServer srv;
  std::atomic<int> delayMs{0};
  std::atomic<int> status{200};
  std::atomic<int> requests{0};
  std::mutex mu;
  Answer answer = [](const dns::Message& q) {
    auto r = dns::replyTo(q, dns::rcode::NOERROR);
    r.answer.push_back(dns::aRecord(q.question[0].name, 60, "192.0.2.1"));
    return r;
  };

  DohUpstream() {
    peers::trustTestCa();
    srv.handle("/dns-query", [this](const peers::HttpsRequest& req) {
      ++requests;
      peers::HttpsReply out;
      out.delay = std::chrono::milliseconds(delayMs.load());
      out.status = status.load();
      if (out.status != 200) return out;
      auto q = dns::parse(req.body);
      if (!q || q->question.empty()) return peers::HttpsReply{.status = 400};
      Answer a;
      {
        std::lock_guard lock(mu);
        a = answer;
      }
      out.body = *dns::pack(a(*q), true);
      return out;
    });
  }
  void setAnswer(Answer a) {
    std::lock_guard lock(mu);
    answer = std::move(a);
  }
  upstream::Spec spec() const { return {.DoH = srv.url("/dns-query", "doh.test"), .Bootstrap = {srv.address()}}; }
  std::shared_ptr<upstream::Client> client() const { return upstream::Client::New(spec(), nullptr); }
  // A pool member that prefers DoH, so that its warm-up sends nothing.
  std::shared_ptr<proxy::Member> member(const std::string& key) const {
    return proxy::Member::Make(key, "Label " + key, client(), upstream::Transport::DoH);
  }
};

// A plain DNS client socket on loopback.
struct UdpClient {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  explicit UdpClient(int timeout_ms = 8000) {
    timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~UdpClient() { close(fd); }
  // Sends the packet and returns the reply, or empty on timeout.
  dns::Bytes ask(uint16_t port, const dns::Bytes& packet) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    dns::Bytes buf(65535);
    ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    buf.resize(n > 0 ? size_t(n) : 0);
    return buf;
  }
};

inline int tcpConnect(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Sends one framed query on a new TCP connection and returns the framed reply's message, or empty
// when none came.
inline dns::Bytes askTcp(uint16_t port, const dns::Bytes& packet) {
  int fd = tcpConnect(port);
  if (fd < 0) return {};
  dns::Bytes framed = dns::tcpFrame(packet);
  dns::Bytes got;
  if (write(fd, framed.data(), framed.size()) == ssize_t(framed.size())) {
    uint8_t buf[4096];
    for (ssize_t n;
         (got.size() < 2 || got.size() < 2 + (size_t(got[0]) << 8 | got[1])) && (n = read(fd, buf, sizeof buf)) > 0;)
      got.insert(got.end(), buf, buf + n);
  }
  close(fd);
  if (got.size() < 2 || got.size() != 2 + (size_t(got[0]) << 8 | got[1])) return {};
  return dns::Bytes(got.begin() + 2, got.end());
}

inline std::chrono::milliseconds since(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t);
}

// A reply parsed, failing the test when it does not parse.
inline dns::Message parse(const dns::Bytes& b) {
  auto m = dns::parse(b);
  EXPECT_TRUE(m) << (m ? "" : m.error().text);
  return m ? *m : dns::Message{};
}

// The server's answer to one packet, as a listener would ask for it.
inline dns::Bytes handle(proxy::Server& s, const dns::Bytes& packet, proxy::Via via = proxy::Via::udp) {
  return runtime::run(s.handle(packet, via));
}
inline dns::Bytes handle(proxy::Server& s, const dns::Message& q, proxy::Via via = proxy::Via::udp) {
  return handle(s, *dns::pack(q), via);
}

}  // namespace ovelin::test
