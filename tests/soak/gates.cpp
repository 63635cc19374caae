/*
 * Relays TCP connections from front addresses to back addresses on the same port, and can cut,
 * mute or delay each relay on demand. One thread owns the listeners and the connections and drives
 * them from a single poll loop. add() and set() only edit the wanted list under the mutex and
 * write a byte to a pipe; the loop copies that list at the start of each round and brings its
 * sockets in line with it. Bytes read on one side are queued with a due time and written to the
 * other side once due. A gate is known by its index in the wanted list, which the live state and
 * the connections share.
 */
#include "gates.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <map>
#include <memory>

namespace ovelin::soak {

namespace {

using Clock = std::chrono::steady_clock;

sockaddr_in addressOf(const std::string& ip, unsigned port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  ::inet_pton(AF_INET, ip.c_str(), &sa.sin_addr);
  sa.sin_port = htons(uint16_t(port));
  return sa;
}

// Returns -1 when the address cannot be bound. The socket has to be non-blocking because the loop
// accepts until accept4 fails.
int listenOn(const std::string& ip, unsigned port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  auto sa = addressOf(ip, port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 256) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Closes with a reset, as a process that dies does to its peers.
void resetClose(int fd) {
  if (fd < 0) return;
  // Linger switched on with a time of zero makes close send a reset and discard unsent data.
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
}

struct Chunk {
  Clock::time_point due;
  std::string data;
};

struct Conn {
  size_t gate = 0;
  int client = -1, server = -1;
  // While this holds, the server side is polled only for the outcome of connect, and client bytes
  // wait in toServer.
  bool connecting = true;
  // Never cleared once set: a muted connection stays mute after its gate is up again, and only new
  // connections are relayed.
  bool quiet = false;  // swallows both ways
  std::deque<Chunk> toServer, toClient;
};

// What the loop last applied for a gate, compared with the wanted entry to notice a change of
// mode.
struct Live {
  int fd = -1;  // listening socket, -1 while down
  GateMode mode = GateMode::up;
  int delayMs = 0;
};

// Writes what is due; false when the socket failed.
bool flush(int fd, std::deque<Chunk>& q, Clock::time_point now) {
  while (!q.empty() && q.front().due <= now) {
    auto& c = q.front();
    ssize_t n = ::send(fd, c.data.data(), c.data.size(), MSG_NOSIGNAL);
    // A full socket buffer is no failure: the chunk stays in front for a later round.
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
    c.data.erase(0, size_t(n));
    // After a partial send the rest keeps its place, so order holds: if 10000 of 16384 bytes went
    // out, the last 6384 go first next time.
    if (!c.data.empty()) return true;
    q.pop_front();
  }
  return true;
}

}  // namespace

Gates::Gates() {
  // Without a pipe the loop still works: poll skips negative descriptors, and its 50 ms limit
  // picks up changes.
  if (::pipe2(wake_, O_NONBLOCK | O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
  thread_ = std::thread([this] { run(); });
}

Gates::~Gates() {
  stop_ = true;
  if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
  // The join comes before the pipe is closed, since the loop polls its read end until it finishes.
  if (thread_.joinable()) thread_.join();
  for (int fd : wake_)
    if (fd >= 0) ::close(fd);
}

bool Gates::add(const std::string& name, const std::string& frontIp, unsigned port, const std::string& backIp) {
  // Bound here once, so that a clash shows at once; the loop binds again after each down.
  int probe = listenOn(frontIp, port);
  if (probe < 0) return false;
  ::close(probe);
  std::lock_guard lock(mu_);
  wanted_.push_back(Wanted{name, frontIp, backIp, port, GateMode::up, 0});
  if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
  return true;
}

// Returns before the loop has applied the change. An unknown name changes nothing, and delayMs
// counts only in slow mode.
void Gates::set(const std::string& name, GateMode mode, int delayMs) {
  std::lock_guard lock(mu_);
  for (auto& w : wanted_)
    if (w.name == name) {
      w.mode = mode;
      w.delayMs = delayMs;
    }
  if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
}

void Gates::run() {
  std::vector<Live> live;
  std::vector<Wanted> wanted;
  std::map<int, std::unique_ptr<Conn>> conns;  // by client descriptor
  // Returns the iterator after the erased entry, so it can be used while walking the map.
  auto drop = [&](std::map<int, std::unique_ptr<Conn>>::iterator it, bool reset) {
    Conn& c = *it->second;
    if (reset) {
      resetClose(c.client);
      resetClose(c.server);
    } else {
      ::close(c.client);
      if (c.server >= 0) ::close(c.server);
    }
    return conns.erase(it);
  };

  while (!stop_) {
    {
      // Copied so that the lock is not held during poll.
      std::lock_guard lock(mu_);
      wanted = wanted_;
    }
    live.resize(wanted.size());
    for (size_t g = 0; g < wanted.size(); ++g) {
      auto& l = live[g];
      const auto& w = wanted[g];
      if (w.mode == GateMode::down) {
        if (l.fd >= 0) {
          ::close(l.fd);
          l.fd = -1;
        }
        for (auto it = conns.begin(); it != conns.end();) it = it->second->gate == g ? drop(it, true) : std::next(it);
      } else if (l.fd < 0) {
        // A failed bind leaves -1 here, so it is tried again next round.
        l.fd = listenOn(w.front, w.port);
      }
      // Only on the change into silent: open connections lose their queued bytes but stay open, so
      // neither peer sees a close.
      if (w.mode == GateMode::silent && l.mode != GateMode::silent)
        for (auto& [fd, c] : conns)
          if (c->gate == g) {
            c->quiet = true;
            c->toServer.clear();
            c->toClient.clear();
          }
      l.mode = w.mode;
      l.delayMs = w.mode == GateMode::slow ? w.delayMs : 0;
    }

    std::vector<pollfd> fds;
    std::vector<std::pair<int, int>> who;  // (kind, key): 0 wake, 1 listener g, 2 client fd, 3 server of client fd
    fds.push_back({wake_[0], POLLIN, 0});
    who.push_back({0, 0});
    for (size_t g = 0; g < live.size(); ++g)
      if (live[g].fd >= 0) {
        fds.push_back({live[g].fd, POLLIN, 0});
        who.push_back({1, int(g)});
      }
    auto now = Clock::now();
    // A round waits 50 ms at most, less if a chunk is due sooner: one due in 12 ms cuts the wait
    // to 12.
    auto next = now + std::chrono::milliseconds(50);
    for (auto& [fd, c] : conns) {
      // POLLOUT is asked for only when a chunk is due; otherwise an idle writable socket would end
      // every poll at once.
      short ce = POLLIN;
      if (!c->toClient.empty()) {
        if (c->toClient.front().due <= now)
          ce |= POLLOUT;
        else
          next = std::min(next, c->toClient.front().due);
      }
      fds.push_back({c->client, ce, 0});
      who.push_back({2, fd});
      if (c->server >= 0) {
        short se = c->connecting ? POLLOUT : POLLIN;
        if (!c->connecting && !c->toServer.empty()) {
          if (c->toServer.front().due <= now)
            se |= POLLOUT;
          else
            next = std::min(next, c->toServer.front().due);
        }
        fds.push_back({c->server, se, 0});
        who.push_back({3, fd});
      }
    }
    int wait = int(std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count());
    if (::poll(fds.data(), fds.size(), std::max(wait, 0)) < 0 && errno != EINTR) break;
    now = Clock::now();

    // Removal waits until the pass is over, as fds and who still refer to these connections. A key
    // may be listed twice, hence the lookup before the drop.
    std::vector<int> dead;
    for (size_t i = 0; i < fds.size(); ++i) {
      auto [kind, key] = who[i];
      short re = fds[i].revents;
      if (kind == 0) {
        if (re & POLLIN) {
          char buf[64];
          while (::read(wake_[0], buf, sizeof buf) > 0) {
          }
        }
        continue;
      }
      if (kind == 1) {
        if (!(re & POLLIN)) continue;
        size_t g = size_t(key);
        for (;;) {
          int cfd = ::accept4(live[g].fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
          if (cfd < 0) break;
          ++accepted;
          auto c = std::make_unique<Conn>();
          c->gate = g;
          // The client gets an established connection that never answers; no server socket is
          // opened.
          if (live[g].mode == GateMode::silent) {
            c->quiet = true;
          } else {
            c->server = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            int one = 1;
            ::setsockopt(c->server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            ::setsockopt(cfd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            auto sa = addressOf(wanted[g].back, wanted[g].port);
            if (::connect(c->server, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 && errno != EINPROGRESS) {
              resetClose(cfd);
              ::close(c->server);
              continue;
            }
          }
          c->client = cfd;
          conns.emplace(cfd, std::move(c));
        }
        continue;
      }
      auto it = conns.find(key);
      if (it == conns.end()) continue;
      Conn& c = *it->second;
      int delay = c.gate < live.size() ? live[c.gate].delayMs : 0;
      if (kind == 2) {
        if (re & (POLLIN | POLLHUP | POLLERR)) {
          char buf[16384];
          ssize_t n = ::recv(c.client, buf, sizeof buf, 0);
          // End of stream or an error on either side ends the whole pair.
          if (n <= 0 && !(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) {
            dead.push_back(key);
            continue;
          }
          // Quiet connections are still read, so the sender is not stalled. Requests are due at
          // once; only replies are delayed, so a delay of 200 adds 200 ms to a round trip, not
          // 400.
          if (n > 0 && !c.quiet) c.toServer.push_back({now, std::string(buf, size_t(n))});
        }
        if ((re & POLLOUT) && !flush(c.client, c.toClient, now)) dead.push_back(key);
      } else {
        if (c.connecting) {
          if (re & (POLLOUT | POLLERR | POLLHUP)) {
            int err = 0;
            socklen_t len = sizeof err;
            ::getsockopt(c.server, SOL_SOCKET, SO_ERROR, &err, &len);
            if (err != 0) {
              dead.push_back(key);  // the server behind is gone: the client sees a reset
              continue;
            }
            c.connecting = false;
          }
          continue;
        }
        if (re & (POLLIN | POLLHUP | POLLERR)) {
          char buf[16384];
          ssize_t n = ::recv(c.server, buf, sizeof buf, 0);
          if (n <= 0 && !(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) {
            dead.push_back(key);
            continue;
          }
          if (n > 0 && !c.quiet)
            c.toClient.push_back({now + std::chrono::milliseconds(delay), std::string(buf, size_t(n))});
        }
        if ((re & POLLOUT) && !flush(c.server, c.toServer, now)) dead.push_back(key);
      }
    }
    for (int key : dead)
      if (auto it = conns.find(key); it != conns.end()) drop(it, true);
  }
  // On shutdown the connections are closed without forcing a reset.
  for (auto it = conns.begin(); it != conns.end();) it = drop(it, false);
  for (auto& l : live)
    if (l.fd >= 0) ::close(l.fd);
}

}  // namespace ovelin::soak
