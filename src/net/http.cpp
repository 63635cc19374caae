/*
 * Sends HTTPS requests over connections pooled per host and port, follows redirects when asked,
 * and sends a request a second time when the first attempt reports it may be repeated. A call is
 * turned into a checked route, then run makes one pass per redirect hop: it takes an HTTP/2
 * connection with room, or goes through roundTrip, which reuses an idle HTTP/1.1 connection, waits
 * for another request's dial, or dials itself. Each hop's response lands in a fresh Receiver,
 * which applies the limit, the header check and the sink. One mutex guards the pool, and a timer
 * loop on its own strand closes connections that stay idle too long.
 */
#include "net/http.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <limits>
#include <map>
#include <mutex>
#include <optional>

#include "core/bytes.h"
#include "net/http_internal.h"
#include "net/tls.h"
#include "net/url.h"

namespace ovelin::net {

using namespace http_internal;

namespace {

constexpr int max_redirects = 10;
// A redirect's body is counted up to 65536 octets but not kept; past that, Receiver::data reports
// the body as cut.
constexpr size_t redirect_body_limit = 64 << 10;

// 300 and 304 are left out, so they reach the caller as final responses.
bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The authority as the URL wrote it: the Host header and :authority.
std::string hostHeader(const Url& u) { return u.hostAsWritten(); }

// Resolves a Location header against the URL that answered with it.
Result<std::string> resolveLocation(const Url& base, const std::string& loc) {
  if (loc.find("://") != std::string::npos) return loc;
  // Scheme-relative: the location brings its own host, so just the scheme is added.
  if (loc.starts_with("//")) return "https:" + loc;
  std::string prefix = "https://" + hostHeader(base);
  if (loc.starts_with("/")) return prefix + loc;
  // The query goes first, since a slash inside it would mislead the search for the last directory.
  // With the target "/a/b?x=1", the location "c" gives "/a/c" and "?y=2" gives "/a/b?y=2".
  std::string dir = base.target.substr(0, base.target.find('?'));
  // Without a slash rfind returns npos, and npos + 1 wraps to 0, so dir becomes empty and the next
  // line makes it the root.
  dir = dir.substr(0, dir.rfind('/') + 1);
  if (dir.empty()) dir = "/";
  if (loc.starts_with("?")) return prefix + base.target.substr(0, base.target.find('?')) + loc;
  return prefix + dir + loc;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Pool of connections per "host:port".

struct HttpClient::Impl : std::enable_shared_from_this<HttpClient::Impl> {
  struct HostPool {
    std::vector<std::unique_ptr<H1Conn>> idle;  // most recently used last
    std::vector<std::shared_ptr<H2Conn>> h2;
    bool dialing = false;    // a request is connecting and will tell whether the host speaks h2
    bool knownH1 = false;    // the host picked HTTP/1.1: no reason to wait for a dial
    uint32_t h2Limit = 100;  // the server's last stream limit, assumed for its new connections
    std::vector<std::pair<asio::any_io_executor, std::shared_ptr<asio::steady_timer>>> waiters;

    // An entry with knownH1 set is never empty, so the sweeps keep it even without connections;
    // erasing it would make the next burst of requests queue behind one dial again.
    bool empty() const { return idle.empty() && h2.empty() && !dialing && waiters.empty() && !knownH1; }
  };

  // Ends a request's turn at dialing a host (on every way out) and wakes those waiting for it.
  struct DialGate {
    Impl* impl = nullptr;
    std::string key;
    DialGate() = default;
    DialGate(Impl* i, std::string k) : impl(i), key(std::move(k)) {}
    // The moved-from gate has a null impl, so its destructor neither locks nor ends the turn a
    // second time.
    DialGate(DialGate&& o) noexcept : impl(std::exchange(o.impl, nullptr)), key(std::move(o.key)) {}
    // The swap hands the old turn to the temporary, whose destructor would lock mu. roundTrip
    // assigns while holding mu, which works because its gate is still empty at that point;
    // assigning over an active gate there would deadlock.
    DialGate& operator=(DialGate&& o) noexcept {
      std::swap(impl, o.impl);
      std::swap(key, o.key);
      return *this;
    }
    ~DialGate() {
      if (!impl) return;
      std::lock_guard lock(impl->mu);
      endLocked();
    }
    // The caller holds mu. A second call, or a call on a gate that never had a turn, does nothing,
    // so roundTrip may call it on success and still leave the destructor to cover the failures.
    void endLocked() {
      if (!impl) return;
      auto& hp = impl->hosts[key];
      hp.dialing = false;
      // A timer must not be used from two threads at once, so each is cancelled on its waiter's
      // executor. The copied pointer keeps the timer alive after the list is cleared.
      for (auto& [ex, t] : hp.waiters) asio::post(ex, [t = t] { t->cancel(); });
      hp.waiters.clear();
      impl = nullptr;
    }
  };

  HttpOptions opt;
  // Guards hosts, closed, pruneArmed, active and nextActive, and also the reserved and idleSince
  // members of pooled HTTP/2 connections.
  std::mutex mu;
  std::map<std::string, HostPool> hosts;
  bool closed = false;
  // True from the moment a prune loop is posted until that loop decides, under mu, to end; this
  // keeps a second loop from using the same timer.
  bool pruneArmed = false;
  // HTTP/1.1 exchanges in flight, with the executor they run on, so that closing the client can
  // end them there.
  struct Active {
    asio::any_io_executor ex;
    // Not owned: roundTrip holds the connection and removes the entry before it pools or destroys
    // it.
    H1Conn* conn;
  };
  std::map<uint64_t, Active> active;
  uint64_t nextActive = 0;
  // The prune loop and every cancel of its timer run on this strand, so the timer is never touched
  // by two threads at once.
  runtime::Strand pruneStrand = runtime::strand();
  std::shared_ptr<asio::steady_timer> pruneTimer = std::make_shared<asio::steady_timer>(pruneStrand);

  explicit Impl(HttpOptions o) : opt(std::move(o)) {}

  static Result<std::shared_ptr<const HttpRoute>> redirect(const HttpRoute& from, std::vector<uint8_t>& body,
                                                           const Receiver& rx);
  // Static with a shared self, so that the coroutine's frame keeps the pool alive even if the
  // HttpClient is destroyed while a request is running.
  static Task<Result<HttpResponse>> run(std::shared_ptr<Impl> self, Result<std::shared_ptr<const HttpRoute>> to,
                                        std::vector<uint8_t> body, Deadline deadline, size_t limit, BodySink sink,
                                        HeadCheck check);
  // `req` is read for everything but its body: `body` is what is sent.
  Task<Result<void>> roundTrip(const HttpRequest& req, const std::vector<uint8_t>& body, const Url& u, Receiver& rx,
                               Deadline d, int firstAttempt);
  // The caller must already hold a reservation on conn, taken by pickH2Locked or when the
  // connection was made; this call gives it back. On return, retryable tells whether the request
  // was refused and may be sent again.
  Task<Result<void>> viaH2(std::shared_ptr<H2Conn> conn, const HttpRequest& req, const std::vector<uint8_t>& body,
                           const Url& u, Receiver& rx, Deadline d, bool& retryable);

  // Under mu.
  std::shared_ptr<H2Conn> pickH2Locked(const std::string& key);
  void armPruneLocked();
  std::optional<Clock::time_point> pruneLocked(Clock::time_point now, std::vector<std::unique_ptr<H1Conn>>& drop,
                                               std::vector<std::shared_ptr<H2Conn>>& close);

  void putIdle(const std::string& key, std::unique_ptr<H1Conn> c);
  void releaseH2(const std::shared_ptr<H2Conn>& c);
  void forgetH2(const std::string& key, const H2Conn* c);
  void closeIdle(bool everything);
  static Task<void> pruneLoop(std::weak_ptr<Impl> w, std::shared_ptr<asio::steady_timer> timer);
};

// The connection's owner is held weakly, so a connection that ends after the pool is gone has
// nothing to update.
void forgetH2Conn(const std::weak_ptr<HttpClient::Impl>& owner, const std::string& key, const H2Conn* c) {
  if (auto im = owner.lock()) im->forgetH2(key, c);
}

// Returns the first usable connection with room, with one stream already reserved on it. Counting
// under mu keeps parallel requests from overbooking: with a limit of 100 and 99 reserved, one more
// caller gets this connection and the next is passed on. Every reservation must be returned
// through releaseH2.
std::shared_ptr<H2Conn> HttpClient::Impl::pickH2Locked(const std::string& key) {
  auto it = hosts.find(key);
  if (it == hosts.end()) return nullptr;
  for (auto& c : it->second.h2) {
    if (c->usable.load() && c->reserved < static_cast<int>(c->max_streams.load())) {
      ++c->reserved;
      return c;
    }
  }
  return nullptr;
}

void HttpClient::Impl::armPruneLocked() {
  if (pruneArmed || closed) return;
  pruneArmed = true;
  // Posted: co_spawn could start the loop right here, under mu.
  asio::post(pruneStrand, [w = weak_from_this(), t = pruneTimer, s = pruneStrand] {
    asio::co_spawn(s, pruneLoop(w, t), asio::detached);
  });
}

// Moves expired connections out to the caller, erases hosts with nothing left to remember, and
// returns the earliest expiry still ahead, or nothing when no idle connection remains. With a
// lifetime of 90 s, connections idle since 0 s and 30 s, seen at 90 s, give one drop and a next
// expiry of 120 s.
std::optional<Clock::time_point> HttpClient::Impl::pruneLocked(Clock::time_point now,
                                                               std::vector<std::unique_ptr<H1Conn>>& drop,
                                                               std::vector<std::shared_ptr<H2Conn>>& close) {
  std::optional<Clock::time_point> next;
  auto consider = [&](Clock::time_point expiry) {
    if (!next || expiry < *next) next = expiry;
  };
  for (auto it = hosts.begin(); it != hosts.end();) {
    auto& idle = it->second.idle;
    for (auto c = idle.begin(); c != idle.end();) {
      if ((*c)->idleSince + opt.idleLifetime <= now) {
        drop.push_back(std::move(*c));
        c = idle.erase(c);
      } else {
        consider((*c)->idleSince + opt.idleLifetime);
        ++c;
      }
    }
    auto& h2 = it->second.h2;
    for (auto c = h2.begin(); c != h2.end();) {
      if ((*c)->reserved == 0 && (*c)->idleSince + opt.idleLifetime <= now) {
        close.push_back(std::move(*c));
        c = h2.erase(c);
      } else {
        // A connection in use sets no expiry; releaseH2 stamps it and arms the loop again when its
        // last stream ends.
        if ((*c)->reserved == 0) consider((*c)->idleSince + opt.idleLifetime);
        ++c;
      }
    }
    if (it->second.empty())
      it = hosts.erase(it);
    else
      ++it;
  }
  return next;
}

Task<void> HttpClient::Impl::pruneLoop(std::weak_ptr<Impl> w, std::shared_ptr<asio::steady_timer> timer) {
  for (;;) {
    std::vector<std::unique_ptr<H1Conn>> drop;
    std::vector<std::shared_ptr<H2Conn>> close;
    {
      // The strong reference lives just for this block. Held across the wait below, it would keep
      // the pool alive for as long as the timer runs.
      auto self = w.lock();
      if (!self) co_return;
      std::lock_guard lock(self->mu);
      auto next = self->pruneLocked(Clock::now(), drop, close);
      if (!next || self->closed) {
        // Cleared under the same lock as the decision to stop, so a connection pooled just
        // afterwards finds the flag down and starts a new loop.
        self->pruneArmed = false;
        next.reset();
      } else {
        // Connections pooled during the sleep need no earlier wake-up: the lifetime is the same
        // for all, so they expire after the ones already seen.
        timer->expires_at(*next);
      }
      for (auto& c : close) c->shutdown(Error{"http: idle connection closed", nullptr});
      if (!next) co_return;
    }
    // Closes the sockets before the sleep and outside the lock; the vector lives in the
    // coroutine's frame and would otherwise hold them open until the next round.
    drop.clear();
    auto [ec] = co_await timer->async_wait(use_nothrow);
    if (ec == asio::error::operation_aborted) {
      auto self = w.lock();
      if (!self) co_return;
      std::lock_guard lock(self->mu);
      // The timer is cancelled when the client closes. As closed is set before the cancel is
      // posted to this strand, the loop either sees the flag before it waits or is woken from the
      // wait.
      if (self->closed) co_return;
    }
  }
}

void HttpClient::Impl::putIdle(const std::string& key, std::unique_ptr<H1Conn> c) {
  // Declared before the lock, so that a connection turned away is closed after mu is released.
  std::unique_ptr<H1Conn> drop;
  std::lock_guard lock(mu);
  if (closed || opt.maxIdlePerHost == 0) {
    drop = std::move(c);
    return;
  }
  auto& idle = hosts[key].idle;
  if (idle.size() >= opt.maxIdlePerHost) {
    drop = std::move(c);
    return;
  }
  c->idleSince = Clock::now();
  idle.push_back(std::move(c));
  armPruneLocked();
}

// Returns one reservation and notes the server's current stream limit for the host's next
// connection. The host's entry may be gone by now, which is why the count is kept on the
// connection itself.
void HttpClient::Impl::releaseH2(const std::shared_ptr<H2Conn>& c) {
  std::lock_guard lock(mu);
  if (auto it = hosts.find(c->key); it != hosts.end()) {
    uint32_t m = c->max_streams.load();
    if (m != it->second.h2Limit) it->second.h2Limit = m;
  }
  if (--c->reserved == 0) {
    c->idleSince = Clock::now();
    armPruneLocked();
  }
}

void HttpClient::Impl::forgetH2(const std::string& key, const H2Conn* c) {
  std::lock_guard lock(mu);
  auto it = hosts.find(key);
  if (it == hosts.end()) return;
  // Requests still holding the connection keep their reservations and return them later; from here
  // on, no new request can pick it.
  std::erase_if(it->second.h2, [c](const auto& p) { return p.get() == c; });
  if (it->second.empty()) hosts.erase(it);
}

// With everything false, HTTP/2 connections that have streams reserved stay pooled. With true,
// closed is set first, under mu, so that no later request can take or add a connection, and
// running HTTP/1.1 exchanges are ended too.
void HttpClient::Impl::closeIdle(bool everything) {
  std::vector<std::unique_ptr<H1Conn>> drop;
  std::lock_guard lock(mu);
  if (everything) closed = true;
  for (auto it = hosts.begin(); it != hosts.end();) {
    for (auto& c : it->second.idle) drop.push_back(std::move(c));
    it->second.idle.clear();
    std::erase_if(it->second.h2, [&](const std::shared_ptr<H2Conn>& c) {
      if (!everything && c->reserved > 0) return false;
      c->shutdown(Error{everything ? "http: client closed" : "http: idle connection closed", nullptr});
      return true;
    });
    if (it->second.empty())
      it = hosts.erase(it);
    else
      ++it;
  }
  if (everything) {
    asio::post(pruneStrand, [t = pruneTimer] { t->cancel(); });
    for (auto& [id, a] : active) {
      // Closed on the exchange's own executor, where it may touch the socket.
      asio::post(a.ex, [w = weak_from_this(), id = id] {
        auto self = w.lock();
        if (!self) return;
        std::lock_guard lock(self->mu);
        // The exchange may have finished between the post and this run, so it is looked up again
        // by id. Ids just count up, so an old one can't find a newer exchange.
        auto it = self->active.find(id);
        if (it == self->active.end()) return;
        std::error_code ec;
        it->second.conn->tls->lowest_layer().close(ec);
      });
    }
  }
  // The idle sockets close here, after the lock is released.
}

// ---------------------------------------------------------------------------------------------
// One request.

Task<Result<void>> HttpClient::Impl::viaH2(std::shared_ptr<H2Conn> conn, const HttpRequest& req,
                                           const std::vector<uint8_t>& body, const Url& u, Receiver& rx, Deadline d,
                                           bool& retryable) {
  auto stream = std::make_shared<H2Stream>(&rx, d);
  // A caller that gives up (a lost race, its own deadline) ends its stream on the connection's
  // strand. Only weak references stay with the slot: the connection owns the stream.
  auto cs = co_await asio::this_coro::cancellation_state;
  auto slot = cs.slot();
  if (slot.is_connected()) {
    slot.assign([wc = std::weak_ptr<H2Conn>(conn), ws = std::weak_ptr<H2Stream>(stream)](asio::cancellation_type) {
      if (auto c = wc.lock())
        asio::post(c->strand, [c, ws] {
          if (auto s = ws.lock()) c->cancel(s);
        });
    });
  }
  H2Request r{req.method, "https", hostHeader(u), u.target, req.headers, body};
  // While the request waits, its completion is the connection's (in the stream) and this frame is
  // the completion's: holding the connection here too would make a cycle that lives as long as the
  // connection's read loop does.
  std::weak_ptr<H2Conn> held = conn;
  auto asking = H2Conn::ask(std::move(conn), std::move(stream), std::move(r));
  auto out = co_await std::move(asking);
  // The handler is removed once the answer is in, so that a later cancellation of the caller does
  // not reach this finished stream.
  if (slot.is_connected()) slot.clear();
  // If the connection is already gone, its count went with it and there is nothing to return.
  if (auto c = held.lock()) releaseH2(c);
  retryable = out.refused;
  co_return std::move(out.result);
}

// Makes at most two attempts in all. run passes firstAttempt 1 when it has already sent the
// request once, which leaves one attempt here; with 0, a retryable failure is followed by one more
// pass that looks for a connection afresh.
Task<Result<void>> HttpClient::Impl::roundTrip(const HttpRequest& req, const std::vector<uint8_t>& body, const Url& u,
                                               Receiver& rx, Deadline d, int firstAttempt) {
  const std::string key = u.authority("443");
  for (int attempt = firstAttempt;; ++attempt) {
    std::shared_ptr<H2Conn> h2;
    std::unique_ptr<H1Conn> h1;
    bool reused = false;
    // Declared outside the locked blocks below, so on an early return the lock is released before
    // the gate's destructor takes mu again.
    DialGate gate;
    // Take a connection with room, or wait while another request finds out whether the host
    // speaks h2 (so that a burst of first requests opens one connection, not one each).
    for (;;) {
      std::shared_ptr<asio::steady_timer> wait;
      asio::any_io_executor ex = co_await asio::this_coro::executor;
      {
        std::lock_guard lock(mu);
        if (closed) co_return fail("http: client closed");
        h2 = pickH2Locked(key);
        if (h2) break;
        auto& hp = hosts[key];
        auto now = Clock::now();
        // Takes the most recently used connection first. If that one has expired, the older ones
        // behind it have too, and the loop empties the list.
        while (!hp.idle.empty() && !h1) {
          auto c = std::move(hp.idle.back());
          hp.idle.pop_back();
          if (c->idleSince + opt.idleLifetime > now) h1 = std::move(c);
        }
        if (h1) {
          reused = true;
          break;
        }
        // The first request to an unknown host takes the dialing turn and later ones wait. Once
        // the host is known to pick HTTP/1.1, where a connection carries one exchange at a time,
        // everyone dials at once without a gate.
        if (!hp.dialing || hp.knownH1) {
          if (!hp.knownH1) {
            hp.dialing = true;
            gate = DialGate{this, key};
          }
          break;
        }
        // This timer never expires by itself; it serves as a signal that endLocked gives by
        // cancelling it.
        wait = std::make_shared<asio::steady_timer>(ex, Clock::time_point::max());
        hp.waiters.emplace_back(ex, wait);
      }
      co_await wait->async_wait(use_nothrow);
      auto cs = co_await asio::this_coro::cancellation_state;
      // A wake-up from the gate and a cancelled caller both end the wait the same way, so the
      // cancellation state tells them apart. After a plain wake-up the loop looks again: it finds
      // room on the new connection, dials freely, or, if the dial failed, competes for the next
      // turn.
      if (cs.cancelled() != asio::cancellation_type::none) {
        std::lock_guard lock(mu);
        std::erase_if(hosts[key].waiters, [&](const auto& w) { return w.second == wait; });
        co_return fail(canceled);
      }
    }
    if (!h2 && !h1) {
      if (!opt.dial) co_return fail("http: no dial function");
      auto sock = co_await opt.dial(key, d);
      if (!sock) co_return fail(sock.error());
      std::vector<std::string> alpn;  // named first: see core/async.h on g++ 12
      alpn.push_back("h2");
      alpn.push_back("http/1.1");
      auto tls = co_await tlsConnect(std::move(*sock), u.host, std::move(alpn), d);
      if (!tls) co_return fail(tls.error());
      // Any other outcome, including a server that selected no protocol, is treated as HTTP/1.1.
      if (alpnSelected(**tls) == "h2") {
        std::lock_guard lock(mu);
        auto& hp = hosts[key];
        auto fresh = H2Conn::start(std::move(*tls), weak_from_this(), key, hp.h2Limit);
        if (closed) {
          fresh->shutdown(Error{"http: client closed", nullptr});
          co_return fail("http: client closed");
        }
        // Reserved before the connection is visible in the pool, so neither the pruner nor
        // closeIdle(false) can take it for idle. The waiters are woken after it is listed, so they
        // can find it.
        ++fresh->reserved;
        hp.h2.push_back(fresh);
        h2 = fresh;
        gate.endLocked();
      } else {
        std::lock_guard lock(mu);
        hosts[key].knownH1 = true;
        gate.endLocked();
        h1 = std::make_unique<H1Conn>();
        h1->tls = std::move(*tls);
      }
    }
    bool retryable = false;
    Result<void> st;
    if (h2) {
      st = co_await viaH2(h2, req, body, u, rx, d, retryable);
    } else {
      bool reusable = false;
      uint64_t id;
      asio::any_io_executor ex = co_await asio::this_coro::executor;
      {
        std::lock_guard lock(mu);
        id = ++nextActive;
        active[id] = Active{ex, h1.get()};
      }
      st = co_await h1Exchange(*h1, req, body, hostHeader(u), u.target, rx, reused, retryable, reusable);
      {
        std::lock_guard lock(mu);
        // Must come before h1 is pooled or destroyed, because closeIdle's posted handler follows
        // the raw pointer in this entry.
        active.erase(id);
      }
      if (st && reusable) putIdle(key, std::move(h1));
    }
    // A repeat needs a failure marked retryable and no earlier attempt; the receiver is then
    // emptied so that nothing of the first response is left in the second.
    if (st || !retryable || attempt > 0) co_return st;
    rx.reset();
  }
}

Task<Result<HttpResponse>> HttpClient::Impl::run(std::shared_ptr<Impl> self,
                                                 Result<std::shared_ptr<const HttpRoute>> to, std::vector<uint8_t> body,
                                                 Deadline deadline, size_t limit, BodySink sink, HeadCheck check) {
  if (!to) co_return fail(to.error());
  std::shared_ptr<const HttpRoute> route = std::move(*to);
  // Computed once, so that all redirects and retries share a single time budget.
  const Deadline d = earliest(deadline, after(self->opt.timeout));
  for (int redirects = 0;; ++redirects) {
    // These references point into route, which must therefore not be replaced before the hop is
    // done.
    const HttpRequest& req = route->head;
    const Url& u = route->url;
    Receiver rx;
    rx.limit = limit;
    rx.sink = sink;
    rx.check = check;
    rx.follow = self->opt.followRedirects;
    rx.keepHeaders = req.keepHeaders;
    // An HTTP/2 connection with room is the common case: its exchange is bounded by the deadline
    // already, so it needs no deadline group around it (and no coroutine of its own). Dials and
    // HTTP/1.1 exchanges do.
    std::shared_ptr<H2Conn> h2;
    {
      std::lock_guard lock(self->mu);
      if (self->closed) co_return fail("http: client closed");
      h2 = self->pickH2Locked(u.authority("443"));
    }
    int attempt = 0;  // of the round trip below: 1 when a first went out on the connection picked here
    Result<void> st;
    bool settled = false;
    if (h2) {
      bool retryable = false;
      st = co_await self->viaH2(std::move(h2), req, body, u, rx, d, retryable);
      settled = st || !retryable;
      if (!settled) {
        rx.reset();
        attempt = 1;
      }
    }
    if (!settled) st = co_await within(d, self->roundTrip(req, body, u, rx, d, attempt));
    if (!st) co_return fail(st.error());
    if (!rx.redirect) co_return std::move(rx.resp);
    // The first request runs with redirects at 0, so up to 11 requests go out: ten redirects are
    // followed and the eleventh is refused.
    if (redirects == max_redirects) co_return fail("stopped after 10 redirects");
    auto next = redirect(*route, body, rx);
    if (!next) co_return fail(next.error());
    route = std::move(*next);
  }
}

// The route for the redirect `rx` received (`body` is dropped where the method becomes GET). Kept
// out of the coroutine above, so that its frame holds no second request for the exchanges that are
// not redirected.
Result<std::shared_ptr<const HttpRoute>> HttpClient::Impl::redirect(const HttpRoute& from, std::vector<uint8_t>& body,
                                                                    const Receiver& rx) {
  const Url& u = from.url;
  auto next = resolveLocation(u, *rx.location);
  if (!next) return fail(next.error());
  HttpRequest req = from.head;
  int status = rx.resp.status;
  // A POST answered with 302 goes on as a GET with no body and no Content-Type, while 307 and 308
  // repeat the method and the body. HEAD stays HEAD.
  if ((status == 301 || status == 302 || status == 303) && req.method != "GET" && req.method != "HEAD") {
    req.method = "GET";
    body.clear();
    std::erase_if(req.headers, [](const auto& h) { return lower(h.first) == "content-type"; });
  }
  auto nu = parseUrl(*next);
  // A location that doesn't parse is passed over here, because route below parses it again and
  // returns the error.
  if (nu && nu->host != u.host) {
    // Credentials stay with the host they were meant for.
    std::erase_if(req.headers, [](const auto& h) {
      auto n = lower(h.first);
      return n == "authorization" || n == "cookie" || n == "www-authenticate";
    });
  }
  req.url = *next;
  // Going through route again puts the new URL under the same checks, so a redirect to a scheme
  // other than https fails.
  return HttpClient::route(std::move(req));
}

// ---------------------------------------------------------------------------------------------

HttpClient::HttpClient(HttpOptions options) : impl_(std::make_shared<Impl>(std::move(options))) {}

// Requests still running hold their own reference to the pool, so it may outlive this object;
// marking it closed makes them fail instead of opening new connections.
HttpClient::~HttpClient() { impl_->closeIdle(true); }

Result<std::shared_ptr<const HttpRoute>> HttpClient::route(HttpRequest head) {
  if (auto v = validateHeaders(head.headers); !v) return fail(v.error());
  auto u = parseUrl(head.url);
  if (!u) return fail(u.error());
  if (u->scheme != "https") return fail("unsupported protocol scheme " + quote(u->scheme));
  // The body travels separately, so a shared route never carries one.
  head.body.clear();
  return std::make_shared<const HttpRoute>(HttpRoute{std::move(head), std::move(*u)});
}

Task<Result<HttpResponse>> HttpClient::request(HttpRequest req, Deadline deadline, size_t bodyLimit) {
  // Taken out first: as arguments of one call, moving req and moving its body would have no fixed
  // order.
  auto body = std::move(req.body);
  return Impl::run(impl_, route(std::move(req)), std::move(body), deadline, bodyLimit, nullptr, nullptr);
}

Task<Result<HttpResponse>> HttpClient::send(std::shared_ptr<const HttpRoute> to, std::vector<uint8_t> body,
                                            Deadline deadline, size_t bodyLimit) {
  return Impl::run(impl_, std::move(to), std::move(body), deadline, bodyLimit, nullptr, nullptr);
}

Task<Result<HttpResponse>> HttpClient::stream(HttpRequest req, Deadline deadline, BodySink sink, HeadCheck check) {
  // Without a sink the receiver would store the body, here with no limit on its size; this one
  // discards it.
  if (!sink) sink = [](std::span<const uint8_t>) -> Result<void> { return {}; };
  auto body = std::move(req.body);
  return Impl::run(impl_, route(std::move(req)), std::move(body), deadline, std::numeric_limits<size_t>::max(),
                   std::move(sink), std::move(check));
}

void HttpClient::closeIdle() { impl_->closeIdle(false); }

// ---------------------------------------------------------------------------------------------
// Shared helpers.

namespace http_internal {

std::string lower(std::string s) { return asciiLower(s); }

// Names must be non-empty and made of token characters. Values may not contain CR, LF or NUL,
// since a line break would end the field early and let the rest pass as another header.
Result<void> validateHeaders(const Headers& headers) {
  auto token = [](unsigned char c) {
    return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
  };
  for (const auto& [name, value] : headers) {
    if (name.empty() || !std::all_of(name.begin(), name.end(), token))
      return fail("http: invalid header field name " + quote(name));
    for (unsigned char c : value)
      if (c == '\r' || c == '\n' || c == 0) return fail("http: invalid header field value for " + quote(name));
  }
  return {};
}

// The name must already be in lower case, as the comparisons are exact.
bool skipRequestHeader(const std::string& lname, const std::string& value) {
  // Framing is ours; an empty User-Agent means "send none".
  return lname == "host" || lname == "content-length" || lname == "connection" || lname == "transfer-encoding" ||
         lname == "keep-alive" || lname == "proxy-connection" || lname == "upgrade" || lname == "te" ||
         (lname == "user-agent" && value.empty());
}

// A POST, PUT or PATCH with an empty body still counts, while a GET counts just when it has a
// body.
bool wantsContentLength(const std::string& method, size_t bodySize) {
  return bodySize > 0 || method == "POST" || method == "PUT" || method == "PATCH";
}

// Decides whether the response is a redirect to follow or a final one. Field names must arrive in
// lower case, and the last Location wins. A redirect status without Location, or with following
// turned off, is final and goes through the check.
Result<void> Receiver::begin(int status, Headers headers) {
  resp.status = status;
  resp.headers = std::move(headers);
  redirect = false;
  location.reset();
  if (follow && isRedirect(status)) {
    for (const auto& [n, v] : resp.headers)
      if (n == "location") location = v;
    redirect = location.has_value();
  }
  if (!redirect && check) {
    if (auto c = check(resp.status, resp.headers); !c) return c;
  }
  // Cleared after the check has seen the headers and the location has been copied out.
  if (!keepHeaders && !redirect) resp.headers.clear();
  return {};
}

// Returns false when part of the piece did not fit. With a limit of 10 and 8 octets received, a
// piece of 5 has 2 taken and gives false; a piece of 2 fits exactly and gives true.
Result<bool> Receiver::data(std::span<const uint8_t> d) {
  size_t lim = redirect ? redirect_body_limit : limit;
  size_t take = std::min(lim - got, d.size());
  if (!redirect && take > 0) {
    if (sink) {
      if (auto s = sink(d.first(take)); !s) return fail(s.error());
    } else {
      resp.body.insert(resp.body.end(), d.begin(), d.begin() + static_cast<ptrdiff_t>(take));
    }
  }
  got += take;
  return take == d.size();
}

// Clears what a response filled in, and leaves the limit, sink, check and flags for the next
// attempt.
void Receiver::reset() {
  resp = HttpResponse{};
  got = 0;
  redirect = false;
  location.reset();
}

}  // namespace http_internal
}  // namespace ovelin::net
