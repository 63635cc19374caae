/*
 * Generates a paced mix of DNS look-ups and records one result for each that ends. One thread
 * drives non-blocking UDP and TCP sockets to port 53 on loopback through epoll, building each
 * query, judging the reply against the question and keeping its own deadlines. A pacer thread
 * queues names that a pool of workers resolves through getaddrinfo, comparing resolv.conf before
 * and after. Results, kept names, queued jobs and the wanted burst are shared under one mutex,
 * while the stop, pause and in-flight values are atomics. Callers start once, may pause or ask for
 * bursts meanwhile, and take copies of the results at any time.
 */
#include "load.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <queue>
#include <set>
#include <sstream>
#include <unordered_map>

#include "dns/message.h"

namespace ovelin::soak {

namespace {

constexpr auto answer_limit = std::chrono::seconds(6);  // the forwarder's 5 s, and some
// Upper bound on waiting getaddrinfo jobs; the pacer drops what comes beyond it, and a dropped job
// leaves no record.
constexpr size_t glibc_queue = 2000;
constexpr int popular = 200;  // names asked again and again: mostly cache hits

// A file that cannot be opened gives an empty string, not an error.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string lower(std::string s) {
  // The cast matters: tolower is undefined for negative values, which a plain char above 127 can
  // be.
  for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

const char* kindName(Kind k) {
  switch (k) {
    case Kind::cached: return "cached";
    case Kind::fresh: return "new";
    case Kind::local: return "local";
    case Kind::large: return "large";
    case Kind::failing: return "failing";
    case Kind::burst: return "burst";
  }
  // Reached only by a value outside the enum. With no default case, compilers can warn when a new
  // kind is left out above.
  return "?";
}

const char* outcomeName(Outcome o) {
  switch (o) {
    case Outcome::answered: return "answered";
    case Outcome::servfail: return "SERVFAIL";
    case Outcome::timeout: return "no reply";
    case Outcome::refused: return "refused";
    case Outcome::wrong: return "wrong reply";
    case Outcome::other: return "other";
  }
  return "?";
}

// One direct look-up in flight: a UDP socket or a TCP connection of its own.
struct Load::Pending {
  int fd = -1;
  bool tcp = false, connected = false;
  Kind kind{};
  Path path{};
  int64_t startMs = 0;
  // Set once in make and kept across a retry over TCP. It also tells this look-up from an earlier
  // one that had the same descriptor number.
  Clock::time_point deadline;
  std::string name;
  uint16_t type = 0, id = 0;
  bool v6 = false;
  dns::Bytes wire;   // the query
  size_t sent = 0;   // TCP: octets of the frame written
  dns::Bytes frame;  // TCP: the framed query
  dns::Bytes in;     // TCP: octets read
};

Load::Load(LoadOptions o) : o_(std::move(o)) {}

Load::~Load() { stop(); }

int64_t Load::nowMs() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - o_.epoch).count();
}

// Takes mu_ itself, so it must not be called with the lock held. The list starts with one empty
// entry, so the first name kept gets index 1 and 0 stays free to mean "not kept".
uint32_t Load::keep(const std::string& name) {
  std::lock_guard lock(mu_);
  names_.push_back(name);
  return uint32_t(names_.size() - 1);
}

void Load::record(const Lookup& l) {
  std::lock_guard lock(mu_);
  done_.push_back(l);
}

std::vector<Lookup> Load::lookups() {
  std::lock_guard lock(mu_);
  return done_;
}

std::vector<std::string> Load::names() {
  std::lock_guard lock(mu_);
  return names_;
}

// Only adds to a counter; runDirect takes from it in portions. A burst asked for during a pause
// waits there until the load is resumed.
void Load::burst(int count) {
  std::lock_guard lock(mu_);
  burstWanted_ += count;
}

// To be called once: assigning to a std::thread that is still running ends the program, and stop_
// is never cleared again.
void Load::start() {
  direct_ = std::thread([this] { runDirect(); });
  pacer_ = std::thread([this] { runGlibcPacer(); });
  for (int i = 0; i < o_.glibcThreads; ++i) glibc_.emplace_back([this] { runGlibcWorker(); });
}

// Can be called repeatedly, as the destructor does after an explicit stop. A worker inside
// getaddrinfo sees stop_ only when that call returns, so the joins can take as long as the
// resolver does. Jobs still queued are not run.
void Load::stop() {
  stop_ = true;
  if (direct_.joinable()) direct_.join();
  if (pacer_.joinable()) pacer_.join();
  for (auto& t : glibc_)
    if (t.joinable()) t.join();
  glibc_.clear();
}

void Load::runDirect() {
  std::mt19937_64 rng(o_.seed * 7919 + 1);
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  std::unordered_map<int, std::unique_ptr<Pending>> live;
  using Due = std::pair<Clock::time_point, int>;
  // Earliest deadline on top. Entries are not removed when a look-up ends; the expiry loop skips
  // the stale ones.
  std::priority_queue<Due, std::vector<Due>, std::greater<>> deadlines;
  auto started = Clock::now();
  double issued = 0;
  auto pausedFor = Clock::duration::zero();
  // The default time_point stands for "not paused".
  auto pausedAt = Clock::time_point{};
  // Goes into the unique names so that runs with different seeds ask for different ones, unless
  // the seeds are equal modulo 100000.
  const std::string tag = std::to_string(o_.seed % 100000);

  // The single way out for a registered look-up: records it, closes the socket and frees the
  // Pending. References to that Pending dangle afterwards, so callers must leave it alone once
  // this returns.
  auto finish = [&](int fd, Outcome out) {
    auto it = live.find(fd);
    if (it == live.end()) return;
    Pending& p = *it->second;
    Lookup l;
    l.startMs = p.startMs;
    l.latencyMs = int32_t(nowMs() - p.startMs);
    l.kind = p.kind;
    l.path = p.path;
    l.outcome = out;
    record(l);
    ::epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
    ::close(fd);
    live.erase(it);
    --inflight_;
  };

  auto open = [&](std::unique_ptr<Pending> p) {
    int family = p->v6 ? AF_INET6 : AF_INET;
    int fd = ::socket(family, (p->tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    // Nothing is registered yet, so the result is recorded directly; finish would find no entry
    // and inflight_ has not been raised.
    if (fd < 0) {
      Lookup l{p->startMs, 0, p->kind, p->path, Outcome::other};
      record(l);
      return;
    }
    sockaddr_storage sa{};
    socklen_t len = 0;
    if (p->v6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&sa);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      a->sin6_port = htons(53);
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&sa);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a->sin_port = htons(53);
      len = sizeof *a;
    }
    p->fd = fd;
    ++inflight_;
    // For UDP too: a connected datagram socket takes replies only from this peer and reports a
    // closed port as ECONNREFUSED on a later call.
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), len);
    // Saved at once, since the calls that follow may overwrite errno.
    int err = rc == 0 ? 0 : errno;
    epoll_event ev{};
    ev.data.fd = fd;
    if (p->tcp) {
      p->frame = dns::tcpFrame(p->wire);
      ev.events = EPOLLOUT | EPOLLIN;
      p->connected = rc == 0;
    } else {
      ev.events = EPOLLIN;
      if (rc == 0) (void)::send(fd, p->wire.data(), p->wire.size(), MSG_NOSIGNAL);
    }
    deadlines.push({p->deadline, fd});
    live[fd] = std::move(p);
    ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
    // Has to come after the entry is in live, because finish looks it up there. EINPROGRESS is the
    // normal start of a non-blocking TCP connect.
    if (rc != 0 && err != EINPROGRESS) finish(fd, Outcome::refused);
  };

  // Builds the query and hands it to open. A name that cannot be parsed or a message that cannot
  // be packed is dropped without a record.
  auto make = [&](Kind kind, std::string name, uint16_t type, bool tcp, bool edns) {
    auto p = std::make_unique<Pending>();
    p->kind = kind;
    p->tcp = tcp;
    p->path = tcp ? Path::tcp : Path::udp;
    p->startMs = nowMs();
    p->deadline = Clock::now() + answer_limit;
    p->name = lower(name) + ".";  // as the name reads in replies
    p->type = type;
    p->v6 = rng() % 5 == 0;
    p->id = uint16_t(rng());
    auto n = dns::Name::from(name);
    if (!n) return;
    dns::Message q = dns::query(*n, type, true);
    q.header.id = p->id;
    if (edns) dns::addOpt(q, 1232);
    auto w = dns::pack(q);
    if (!w) return;
    p->wire = std::move(*w);
    open(std::move(p));
  };

  // A reply that fits the question: its ID, question and the owners of its answer records.
  auto judge = [&](Pending& p, std::span<const uint8_t> bytes) -> std::optional<Outcome> {
    auto r = dns::parse(bytes);
    if (!r || r->header.id != p.id || !r->header.qr) return Outcome::wrong;
    if (r->question.size() != 1 || lower(r->question[0].name.text()) != p.name || r->question[0].type != p.type)
      return Outcome::wrong;
    // An empty result means only "truncated". It is tested before the response code and the
    // records, since a cut-off answer says little about either.
    if (r->header.tc) return std::nullopt;  // to be asked again over TCP
    if (r->header.rcode == dns::rcode::SERVFAIL) return Outcome::servfail;
    if (r->header.rcode == dns::rcode::NXDOMAIN) return Outcome::answered;
    if (r->header.rcode != dns::rcode::NOERROR) return Outcome::other;
    // Every answer record must be owned by the name asked for, so a reply that follows a CNAME to
    // another owner counts as wrong. NOERROR with no records passes as answered.
    for (auto& rec : r->answer)
      if (lower(rec.name.text()) != p.name) return Outcome::wrong;
    return Outcome::answered;
  };

  auto next = [&](Kind kind) {
    // One random number serves several choices by using different bits: r % 5 picks TCP for one in
    // five, and for cached names (r >> 8) % 3 asks for A in two of three cases.
    uint64_t r = rng();
    bool tcp = r % 5 == 0;
    switch (kind) {
      case Kind::cached:
        make(kind, "pop" + std::to_string(r % popular) + ".soak.example", (r >> 8) % 3 ? dns::type::A : dns::type::AAAA,
             tcp, (r >> 16) % 4 != 0);
        break;
      case Kind::fresh:
        make(kind, "u" + std::to_string(++seq_) + "-" + tag + ".soak.example", dns::type::A, tcp, true);
        break;
      case Kind::local:
        // Half forward names, half reverse ones. The last octet is r % 254 + 1, thus 1 to 254: a
        // remainder of 0 asks for 1.0.231.10.in-addr.arpa, the address 10.231.0.1.
        if ((r >> 8) % 2)
          make(kind, "host" + std::to_string(r % 50) + ".corp.test", dns::type::A, tcp, true);
        else
          make(kind, std::to_string(r % 254 + 1) + ".0.231.10.in-addr.arpa", dns::type::PTR, tcp, true);
        break;
      case Kind::large:
        // Over UDP without EDNS both come back truncated and are asked again over TCP.
        make(kind, (r >> 8) % 2 ? "big.example" : "many.example", (r >> 8) % 2 ? dns::type::TXT : dns::type::AAAA, tcp,
             false);
        break;
      case Kind::failing:
        make(kind, "x" + std::to_string(++seq_) + "-" + tag + ".nx.example", dns::type::A, tcp, true);
        break;
      case Kind::burst:
        make(kind, "b" + std::to_string(++seq_) + "-" + tag + ".soak.example", dns::type::A, false, true);
        break;
    }
  };

  std::vector<epoll_event> events(256);
  // After stop the loop still makes a pass while sockets are open, so that the code at its end can
  // record and close them.
  while (!stop_ || !live.empty()) {
    auto now = Clock::now();
    if (paused_) {
      if (pausedAt == Clock::time_point{}) pausedAt = now;
    } else if (pausedAt != Clock::time_point{}) {
      // Added before due is worked out, so the time spent paused is not made up for with a flood
      // on resuming.
      pausedFor += now - pausedAt;
      pausedAt = {};
    }
    if (!stop_ && !paused_) {
      // A running total, not an amount per pass, so rounding and late wake-ups do not add up. At
      // 240 a second, 10 s after the start with 2 s paused, 1920 should have been issued.
      double due = o_.directRate * std::chrono::duration<double>(now - started - pausedFor).count();
      // At most 64 a pass, so that replies are still read when the thread has fallen behind; the
      // remainder stays due for later passes.
      for (int n = 0; issued < due && n < 64; ++n, issued += 1) {
        uint64_t r = rng() % 100;
        // Shares in percent: 40 cached, 25 fresh, 10 local, 10 large and 15 failing.
        Kind k = r < 40   ? Kind::cached
                 : r < 65 ? Kind::fresh
                 : r < 75 ? Kind::local
                 : r < 85 ? Kind::large
                          : Kind::failing;
        next(k);
      }
      int burst = 0;
      {
        std::lock_guard lock(mu_);
        burst = std::min(burstWanted_, 500);  // 500 every 10 ms: 5,000 within a tenth of a second
        burstWanted_ -= burst;
      }
      // Outside the lock on purpose: next can reach record through open, which takes mu_ again,
      // and a std::mutex must not be locked twice by one thread.
      for (int i = 0; i < burst; ++i) next(Kind::burst);
    }
    // The 5 ms limit keeps the pacing and the deadlines going when no socket has anything to
    // report.
    int n = ::epoll_wait(ep, events.data(), int(events.size()), 5);
    for (int i = 0; i < n; ++i) {
      int fd = events[size_t(i)].data.fd;
      auto it = live.find(fd);
      if (it == live.end()) continue;
      Pending& p = *it->second;
      uint32_t ev = events[size_t(i)].events;
      if (!p.tcp) {
        uint8_t buf[65536];
        // Called whatever the event was: for a UDP socket with a pending error, recv is what
        // returns it.
        ssize_t got = ::recv(fd, buf, sizeof buf, 0);
        if (got < 0) {
          if (errno == EAGAIN) continue;
          finish(fd, errno == ECONNREFUSED ? Outcome::refused : Outcome::other);
          continue;
        }
        auto verdict = judge(p, std::span<const uint8_t>(buf, size_t(got)));
        if (verdict) {
          finish(fd, *verdict);
          continue;
        }
        // Truncated: the same question again over TCP, as a stub resolver does.
        auto again = std::make_unique<Pending>();
        *again = std::move(p);
        // The moved Pending keeps its ID, start time and deadline, so the latency covers both
        // attempts and the retry gets no extra time. Its path stays udp in the record, and the UDP
        // half adds no record of its own.
        again->tcp = true;
        again->fd = -1;
        ::epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
        ::close(fd);
        live.erase(it);
        --inflight_;
        open(std::move(again));
        continue;
      }
      // When data is readable as well, the reply is read first: a server may answer and close at
      // once.
      if (ev & (EPOLLERR | EPOLLHUP) && !(ev & EPOLLIN)) {
        // An error before the connection was seen to work counts as refused, a later one as other.
        finish(fd, p.connected || p.sent ? Outcome::other : Outcome::refused);
        continue;
      }
      // A frame may go out in pieces; sent marks where the next writable event continues.
      if ((ev & EPOLLOUT) && p.sent < p.frame.size()) {
        ssize_t w = ::send(fd, p.frame.data() + p.sent, p.frame.size() - p.sent, MSG_NOSIGNAL);
        if (w < 0 && errno != EAGAIN) {
          finish(fd, p.sent ? Outcome::other : Outcome::refused);
          continue;
        }
        if (w > 0) p.sent += size_t(w), p.connected = true;
        if (p.sent == p.frame.size()) {
          // Stops watching for writability once the query is out. A connected socket is nearly
          // always writable, so with level-triggered epoll each wait would otherwise return at
          // once.
          epoll_event mod{};
          mod.events = EPOLLIN;
          mod.data.fd = fd;
          ::epoll_ctl(ep, EPOLL_CTL_MOD, fd, &mod);
        }
      }
      if (ev & EPOLLIN) {
        uint8_t buf[16384];
        ssize_t got = ::recv(fd, buf, sizeof buf, 0);
        if (got <= 0) {
          if (got < 0 && errno == EAGAIN) continue;
          finish(fd, got < 0 && errno == ECONNREFUSED ? Outcome::refused : Outcome::other);
          continue;
        }
        p.in.insert(p.in.end(), buf, buf + got);
        if (p.in.size() >= 2) {
          // The two-octet length in network order: 0x01 0x2C gives 300, and the reply is complete
          // once 302 octets are in. Until then the socket stays open and later events append more.
          size_t len = size_t(p.in[0]) << 8 | p.in[1];
          if (p.in.size() >= 2 + len) {
            auto verdict = judge(p, std::span<const uint8_t>(p.in.data() + 2, len));
            finish(fd, verdict ? *verdict : Outcome::wrong);  // TC over TCP: nothing more to try
          }
        }
      }
    }
    now = Clock::now();
    while (!deadlines.empty() && deadlines.top().first <= now) {
      int fd = deadlines.top().second;
      auto d = deadlines.top().first;
      deadlines.pop();
      auto it = live.find(fd);
      // Descriptor numbers are reused, so the number alone could time out a newer look-up. The
      // deadline must match too; an entry left over from a finished one fails this test and is
      // dropped.
      if (it != live.end() && it->second->deadline == d) finish(fd, Outcome::timeout);
    }
    if (stop_)  // the remaining ones are given up at once
      while (!live.empty()) finish(live.begin()->first, Outcome::timeout);
  }
  ::close(ep);
}

void Load::runGlibcPacer() {
  // Another multiplier and offset than in runDirect, so the two threads draw different sequences
  // from one seed.
  std::mt19937_64 rng(o_.seed * 104729 + 3);
  const std::string tag = std::to_string(o_.seed % 100000);
  auto last = Clock::now();
  double owed = 0;
  // Separate from the direct thread's counter; the prefixes g and gx keep these names apart from
  // its u, x and b ones.
  uint64_t seq = 0;
  while (!stop_) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    auto now = Clock::now();
    if (!paused_) owed += o_.glibcRate * std::chrono::duration<double>(now - last).count();
    // Moved on during a pause as well, so paused time is never owed.
    last = now;
    // Fractions carry over: at 60 a second a 10 ms sleep adds about 0.6, so some rounds queue
    // nothing and others one job.
    while (owed >= 1) {
      owed -= 1;
      uint64_t r = rng();
      uint64_t pick = r % 100;
      Kind k;
      std::string name;
      if (pick < 40) {
        k = Kind::cached;
        name = "pop" + std::to_string((r >> 8) % popular) + ".soak.example";
      } else if (pick < 60) {
        k = Kind::fresh;
        name = "g" + std::to_string(++seq) + "-" + tag + ".soak.example";
      } else if (pick < 75) {
        k = Kind::local;
        // A single label goes through the search list; home.arpa is local everywhere.
        name = (r >> 8) % 2 ? "printer" + std::to_string((r >> 16) % 20)
                            : "nas" + std::to_string((r >> 16) % 20) + ".home.arpa";
      } else if (pick < 85) {
        k = Kind::large;
        name = "many.example";
      } else {
        k = Kind::failing;
        name = "gx" + std::to_string(++seq) + "-" + tag + ".nx.example";
      }
      std::lock_guard lock(mu_);
      if (glibcJobs_.size() < glibc_queue) glibcJobs_.emplace_back(k, std::move(name));
    }
  }
}

void Load::runGlibcWorker() {
  while (!stop_) {
    std::pair<Kind, std::string> job;
    {
      std::lock_guard lock(mu_);
      if (!glibcJobs_.empty()) {
        job = std::move(glibcJobs_.front());
        glibcJobs_.pop_front();
      }
    }
    // An empty name means the queue was empty, as the pacer never queues one.
    if (job.second.empty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    ++inflight_;
    std::string before = readAll("/etc/resolv.conf");
    Lookup l;
    l.startMs = nowMs();
    l.kind = job.first;
    l.path = Path::glibc;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_CANONNAME;  // as getent ahosts asks
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(job.second.c_str(), nullptr, &hints, &res);
    l.latencyMs = int32_t(nowMs() - l.startMs);
    std::string after = readAll("/etc/resolv.conf");
    // The whole text must equal the expected one at both ends; a change on either side marks the
    // look-up as possibly answered by another server.
    l.viaForwarder = before == o_.ours && after == o_.ours;
    if (rc == 0) {
      // many.example has 30 addresses of each family: all of them, or the look-up lost some.
      std::set<std::string> v4, v6;
      for (auto* a = res; a; a = a->ai_next) {
        char text[INET6_ADDRSTRLEN] = {};
        if (a->ai_family == AF_INET)
          ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr, text, sizeof text),
              v4.insert(text);
        else if (a->ai_family == AF_INET6)
          ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr, text, sizeof text),
              v6.insert(text);
      }
      ::freeaddrinfo(res);
      // many.example has 30 addresses of each family: none of them (an upstream without the name,
      // then the search list's answer) or all of them; a part is a look-up that lost some.
      size_t many4 =
          std::count_if(v4.begin(), v4.end(), [](auto& a) { return a.rfind("192.0.2.", 0) == 0 && a != "192.0.2.50"; });
      size_t many6 = std::count_if(v6.begin(), v6.end(), [](auto& a) { return a.rfind("2001:db8::", 0) == 0; });
      // Each family is judged alone: 30 and 0 pass as whole, 29 and 30 do not. Other kinds are not
      // counted.
      bool whole = job.first != Kind::large || ((many4 == 0 || many4 == 30) && (many6 == 0 || many6 == 30));
      l.outcome = whole ? Outcome::answered : Outcome::wrong;
    } else if (rc == EAI_NONAME) {
      l.outcome = Outcome::answered;  // NXDOMAIN
    } else if (rc == EAI_AGAIN) {
      l.outcome = Outcome::servfail;  // no usable reply in glibc's time: SERVFAIL or none
    } else {
      l.outcome = Outcome::other;
    }
    // Kept before the record is stored, so a copy from names() taken after one from lookups()
    // covers each index in it.
    if (!l.viaForwarder) l.name = keep(lower(job.second));
    record(l);
    --inflight_;
  }
}

}  // namespace ovelin::soak
