/*
 * Answers DNS queries over TLS on a loopback address, and separately relays raw TCP connections to
 * another port. In both, one acceptor thread polls the listening socket next to a wake pipe and
 * starts a worker thread per connection. The workers share a mutex with the owner, which guards
 * the list of live sockets and, in the DNS server, the log of query frames. Teardown needs a fixed
 * order: stop flag, wake byte, acceptor joined, live sockets shut down, workers joined, and only
 * then descriptors and TLS context released.
 */
#include "peers/dot_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "peers/pki.h"

namespace ovelin::peers {
namespace {

// SSL_read may return less than asked, for example when an answer spans records, so this loops
// until n octets are in. With n of 0 it succeeds without reading, and end of stream or an error
// gives false even after part of the data has arrived.
bool readFull(SSL* ssl, uint8_t* p, size_t n) {
  while (n > 0) {
    int r = SSL_read(ssl, p, static_cast<int>(n));
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

}  // namespace

std::string uniqueLoopback(unsigned tag) {
  // The process ID and the tag, mixed over all 24 bits: a linear mix let tags of one process land
  // on the addresses of another started a few IDs later (tag 200 of one on tag 1 of another three
  // IDs on), and two test programs running at once then met on the same address and port.
  uint64_t h = (uint64_t(getpid()) << 16) ^ tag;
  h ^= h >> 30;
  h *= 0xbf58476d1ce4e5b9ULL;
  h ^= h >> 27;
  h *= 0x94d049bb133111ebULL;
  h ^= h >> 31;
  return "127." + std::to_string(10 + (h >> 32) % 200) + "." + std::to_string((h >> 8) & 0xff) + "." +
         std::to_string((h >> 16) % 254 + 1);
}

// Each failure returns before fd_ is set, so ok() stays false and no thread runs. The destructor
// copes with such a half-built server because the pipe ends start at -1 and the acceptor is not
// joinable.
DotServer::DotServer(std::string addr, unsigned p, UdpDns::Handler handler)
    : address(std::move(addr)), handler_(std::move(handler)) {
  // A client that gave up closes its end; writing to it must not kill the test program.
  signal(SIGPIPE, SIG_IGN);
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  ctx_ = ctx;
  if (SSL_CTX_use_certificate_chain_file(ctx, pki().cert_file.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, pki().key_file.c_str(), SSL_FILETYPE_PEM) != 1)
    return;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
  sa.sin_port = htons(static_cast<uint16_t>(p));
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, 64) != 0 || pipe(wake_) != 0) {
    close(fd);
    return;
  }
  // With p of 0 the kernel picks the port, so the real one is read back from the socket.
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  port = ntohs(sa.sin_port);
  fd_ = fd;
  // The thread starts last because acceptLoop() reads fd_ and wake_ at once.
  acceptor_ = std::thread([this] { acceptLoop(); });
}

DotServer::~DotServer() {
  stop_ = true;
  if (wake_[1] >= 0) (void)!write(wake_[1], "x", 1);
  // Once the acceptor is joined, workers_ and connFds_ can gain no entries, so the loops below see
  // every connection.
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard lock(mu_);
    // Shutting the sockets down makes a worker blocked in SSL_read return. The lock must be
    // released before the joins, since serve() takes it to clean up.
    for (int f : connFds_) shutdown(f, SHUT_RDWR);
  }
  for (auto& t : workers_) t.join();
  if (fd_ >= 0) close(fd_);
  for (int f : wake_)
    if (f >= 0) close(f);
  SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

std::vector<std::vector<uint8_t>> DotServer::frames() {
  std::lock_guard lock(mu_);
  return frames_;
}

void DotServer::acceptLoop() {
  while (!stop_) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    if (stop_) break;
    if (!(fds[0].revents & POLLIN)) continue;
    int c = accept(fd_, nullptr, nullptr);
    if (c < 0) continue;
    // The lock spans both insertions, so even a connection that fails at once cannot reach its
    // cleanup in serve() before its descriptor is listed.
    std::lock_guard lock(mu_);
    connFds_.push_back(c);
    workers_.emplace_back([this, c] { serve(c); });
  }
}

void DotServer::serve(int fd) {
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
  SSL_set_fd(ssl, fd);
  int nowOpen = ++open;
  // A failed exchange reloads p, so the loop ends as soon as the stored peak is at least nowOpen.
  // If one thread holds 3 and another has already stored 4, the first leaves the 4 alone.
  for (int p = peakOpen.load(); nowOpen > p && !peakOpen.compare_exchange_weak(p, nowOpen);) {
  }
  if (SSL_accept(ssl) == 1) {
    handshakes++;
    int answered = 0;
    bool done = false;
    std::vector<dns::Message> batch;
    while (!done) {
      // One query, or `hold` of them, answered last first.
      batch.clear();
      do {
        uint8_t len[2];
        if (!readFull(ssl, len, 2)) break;
        // The length prefix is big-endian: octets 1 and 44 announce a message of 300.
        std::vector<uint8_t> msg((size_t(len[0]) << 8) | len[1]);
        if (!readFull(ssl, msg.data(), msg.size())) break;
        {
          // Logged before parsing, so frames() also shows messages that dns::parse rejects.
          std::lock_guard lock(mu_);
          std::vector<uint8_t> frame(len, len + 2);
          frame.insert(frame.end(), msg.begin(), msg.end());
          frames_.push_back(std::move(frame));
        }
        auto q = dns::parse(msg);
        if (!q) break;
        batch.push_back(std::move(*q));
      } while (static_cast<int>(batch.size()) < hold.load());
      // A batch cut short by a closed connection or a bad message is not answered; the connection
      // ends instead. The minimum of 1 covers hold being 0, where the loop above still reads one
      // query.
      if (batch.empty() || static_cast<int>(batch.size()) < std::max(1, hold.load())) break;
      for (auto q = batch.rbegin(); q != batch.rend() && !done; ++q) {
        // The exchange takes one count off the counter atomically, so two connections cannot both
        // use up the same count.
        if (int d = dropQueries.load(); d > 0 && dropQueries.compare_exchange_strong(d, d - 1)) {
          done = true;
          break;
        }
        auto r = handler_(*q);
        if (!r) continue;
        // While wrongId is set the counter is not touched, because the condition stops before the
        // exchange. Flipping the top bit turns ID 0x1234 into 0x9234.
        if (int w = wrongIds.load(); wrongId || (w > 0 && wrongIds.compare_exchange_strong(w, w - 1)))
          r->header.id = static_cast<uint16_t>(q->header.id ^ 0x8000);
        auto wire = dns::pack(*r, false);
        if (!wire) {
          done = true;
          break;
        }
        if (int d = delayMs.load(); d > 0) std::this_thread::sleep_for(std::chrono::milliseconds(d));
        std::vector<uint8_t> out = {uint8_t(wire->size() >> 8), uint8_t(wire->size())};
        out.insert(out.end(), wire->begin(), wire->end());
        queries++;  // counted before the client can see the reply
        // Each SSL_write below makes a record of its own, so with pieces at 1 the two length
        // octets arrive in separate records.
        size_t piece = pieces.load() > 0 ? size_t(pieces.load()) : out.size();
        for (size_t at = 0; at < out.size() && !done; at += piece) {
          int n = static_cast<int>(std::min(piece, out.size() - at));
          if (SSL_write(ssl, out.data() + at, n) <= 0) done = true;
        }
        if (int n = closeAfter.load(); n > 0 && ++answered >= n) done = true;
      }
    }
  }
  SSL_free(ssl);
  {
    // SSL_free leaves the descriptor open, as SSL_set_fd does not hand over ownership. Closing and
    // unlisting under one lock keeps the destructor from shutting down a number the system has
    // already reused.
    std::lock_guard lock(mu_);
    shutdown(fd, SHUT_RDWR);
    close(fd);
    std::erase(connFds_, fd);
  }
  open--;
}

// Unlike DotServer, this does not read the bound port back, so the caller has to pass the port it
// will connect to.
TcpRelay::TcpRelay(std::string addr, unsigned port, std::string target, unsigned targetPort)
    : address(std::move(addr)), target_(std::move(target)), targetPort_(targetPort) {
  signal(SIGPIPE, SIG_IGN);
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, 64) != 0 || pipe(wake_) != 0) {
    close(fd);
    return;
  }
  fd_ = fd;
  acceptor_ = std::thread([this] {
    while (!stop_) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) continue;
      if (stop_) break;
      if (!(fds[0].revents & POLLIN)) continue;
      int a = accept(fd_, nullptr, nullptr);
      if (a < 0) continue;
      int b = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in t{};
      t.sin_family = AF_INET;
      inet_pton(AF_INET, target_.c_str(), &t.sin_addr);
      t.sin_port = htons(static_cast<uint16_t>(targetPort_));
      // The target is dialled before the client counts as a connection. If that fails, the client
      // just sees its connection close.
      if (connect(b, reinterpret_cast<sockaddr*>(&t), sizeof t) != 0) {
        close(a);
        close(b);
        continue;
      }
      connections++;
      std::lock_guard lock(mu_);
      fds_.push_back(a);
      fds_.push_back(b);
      workers_.emplace_back([this, a, b] { pump(a, b); });
    }
  });
}

// Serves both directions on one thread: what arrives on one socket goes to the other, index 1 - i.
// End of stream or an error on either side closes both, so a half-closed connection is not kept
// going.
void TcpRelay::pump(int a, int b) {
  std::vector<char> buf(16384);
  for (;;) {
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) break;
    bool done = false;
    for (int i = 0; i < 2 && !done; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      auto n = recv(fds[i].fd, buf.data(), buf.size(), 0);
      if (n <= 0 || send(fds[1 - i].fd, buf.data(), static_cast<size_t>(n), MSG_NOSIGNAL) != n) done = true;
    }
    if (done) break;
  }
  std::lock_guard lock(mu_);
  for (int f : {a, b}) {
    shutdown(f, SHUT_RDWR);
    close(f);
    std::erase(fds_, f);
  }
}

// Same order as in ~DotServer(). Shutting down the listed sockets wakes the pump() threads from
// their endless poll, and the lock is free again before they need it.
TcpRelay::~TcpRelay() {
  stop_ = true;
  if (wake_[1] >= 0) (void)!write(wake_[1], "x", 1);
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard lock(mu_);
    for (int f : fds_) shutdown(f, SHUT_RDWR);
  }
  for (auto& t : workers_) t.join();
  if (fd_ >= 0) close(fd_);
  for (int f : wake_)
    if (f >= 0) close(f);
}

}  // namespace ovelin::peers
