#include "upstream/dot.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <span>
#include <deque>
#include <map>
#include <optional>
#include <unordered_map>

#include "core/bytes.h"
#include "crypto/random.h"
#include "upstream/dialer.h"

namespace ovelin::upstream {
namespace {

// The deadline of one exchange: the caller's, or 5 s from now when it has none.
Deadline useDeadline(Deadline ctx) { return ctx == Deadline::max() ? after(dot_round_trip_limit) : ctx; }

// Whether an error means the server closed or cut the connection.
bool cutByPeer(const std::error_code& ec) {
  return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe || ec == asio::error::connection_aborted;
}

// Writes of queued queries are gathered up to about this many octets.
constexpr size_t write_gather = 16 << 10;
// Answers are read in pieces of this many octets (more while one longer answer comes in).
constexpr size_t read_chunk = 16 << 10;

}  // namespace

// One DoT connection. Everything below `strand` runs on it: the reader, the writer and the queries
// waiting for their answers; `reserved` and `usable` belong to the transport's lock.
struct DotTransport::Conn : std::enable_shared_from_this<Conn> {
  // One query on this connection, from its caller's point of view.
  struct Query {
    Query(const runtime::Strand& s, Deadline d) : wake(s, d), deadline(d) {}
    asio::steady_timer wake;  // expires at the deadline; made to expire at once when the query ends
    const Deadline deadline;
    uint16_t id = 0;
    bool registered = false;  // has an ID in `pending`
    uint64_t seen = 0;        // answers the connection had read when the query was queued
    std::optional<Result<dns::Message>> result;
    bool retry = false;  // ended by the connection's end: may be sent again elsewhere
  };

  explicit Conn(std::weak_ptr<DotTransport> o) : owner(std::move(o)), idle(strand) {
    uint8_t r[2] = {0, 0};
    (void)crypto::fillRandom(r);
    next_id = get16(r);
  }

  runtime::Strand strand = runtime::strand();
  const std::weak_ptr<DotTransport> owner;
  SharedResult<bool> ready;  // the dial's outcome

  // Under the transport's mu_.
  size_t reserved = 0;  // queries given this connection, from acquire to release
  bool usable = true;   // takes new queries

  // On the strand.
  std::unique_ptr<net::TlsStream> tls;
  std::unordered_map<uint16_t, std::shared_ptr<Query>> pending;
  // IDs of queries given up on, kept out of use for a while: their late answers are dropped.
  std::map<uint16_t, Clock::time_point> abandoned;
  std::deque<std::pair<uint16_t, std::vector<uint8_t>>> outbox;  // framed queries not yet written
  std::vector<uint8_t> wbuf;                                     // what the writer is writing
  uint16_t next_id = 0;
  uint64_t received = 0;
  bool writing = false;
  bool dead = false;
  Error deadErr{"DoT connection closed", nullptr};
  asio::steady_timer idle;

  // Takes over the handshaken stream and starts reading; queries posted later find it running.
  void start(std::unique_ptr<net::TlsStream> s) {
    asio::post(strand, [self = shared_from_this(), s = std::move(s)]() mutable {
      if (self->dead) {
        asio::error_code ec;
        s->lowest_layer().close(ec);
        return;
      }
      self->tls = std::move(s);
      asio::co_spawn(self->strand, readLoop(self), asio::detached);
    });
  }

  // Any thread: ends the connection on its strand.
  void shutdown(Error why) {
    asio::post(strand, [self = shared_from_this(), why = std::move(why)]() mutable { self->failAll(std::move(why)); });
  }

  uint16_t allocate() {
    if (!abandoned.empty()) {
      auto now = Clock::now();
      std::erase_if(abandoned, [&](const auto& e) { return e.second + dot_abandoned_memory <= now; });
    }
    // pending and abandoned are bounded far below 65536, so this ends quickly.
    for (;;) {
      uint16_t id = next_id++;
      if (!pending.contains(id) && !abandoned.contains(id)) return id;
    }
  }

  static void finish(Query& q, Result<dns::Message> r, bool retry) {
    if (q.result) return;
    q.result = std::move(r);
    q.retry = retry;
    q.wake.expires_at(Clock::time_point::min());
  }

  // Ends every outstanding query with `why` (each may be sent again elsewhere) and closes.
  void failAll(Error why) {
    if (dead) return;
    dead = true;
    deadErr = why;
    asio::error_code ec;
    if (tls) tls->lowest_layer().close(ec);
    idle.cancel();
    // Out of the transport first, so that the queries sent again do not come back here.
    if (auto o = owner.lock()) o->forget(this);
    auto queries = std::move(pending);
    pending.clear();
    outbox.clear();
    abandoned.clear();
    for (auto& [id, q] : queries) finish(*q, fail(why), true);
  }

  // Gives up on a query still waiting: its ID stays out of use while a late answer may come, unless
  // the query never left.
  void abandon(Query& q, Error why) {
    if (q.result) return;
    if (q.registered) {
      q.registered = false;
      pending.erase(q.id);
      auto queued = std::find_if(outbox.begin(), outbox.end(), [&](const auto& f) { return f.first == q.id; });
      if (queued != outbox.end())
        outbox.erase(queued);
      else
        abandoned[q.id] = Clock::now();
    }
    finish(q, fail(std::move(why)), false);
  }

  // On the strand: the caller gave up.
  void cancel(const std::shared_ptr<Query>& q) { abandon(*q, Error{canceled, nullptr}); }

  // A query leaves at once when the writer is idle; those that arrive while a write is under way
  // leave together after it, in one TLS record and one system call.
  void flush() {
    if (writing || dead || outbox.empty() || !tls) return;
    writing = true;
    writeSome();
  }

  // On the strand: writes what the outbox holds (about write_gather octets at a time) until it is
  // empty. A plain chain of completions: a coroutine per burst of queries would cost a frame and a
  // pass through the scheduler more.
  void writeSome() {
    if (dead || outbox.empty()) {
      writing = false;
      return;
    }
    wbuf.clear();
    while (!outbox.empty() && wbuf.size() < write_gather) {
      auto& f = outbox.front().second;
      wbuf.insert(wbuf.end(), f.begin(), f.end());
      outbox.pop_front();
    }
    asio::async_write(*tls, asio::buffer(wbuf),
                      asio::bind_executor(strand, [self = shared_from_this()](std::error_code ec, size_t) {
                        if (ec && !self->dead)
                          self->failAll(cutByPeer(ec) ? Error{"DoT connection closed by the server", nullptr}
                                                      : from(ec));
                        if (self->dead) {
                          self->writing = false;
                          return;
                        }
                        self->writeSome();
                      }));
  }

  void armIdle() {
    idle.expires_after(dot_idle_lifetime);
    idle.async_wait([w = weak_from_this()](std::error_code ec) {
      auto self = w.lock();
      if (ec || !self || self->dead || !self->pending.empty()) return;
      bool now = true;
      if (auto o = self->owner.lock()) {
        std::lock_guard lock(o->mu_);
        if (self->reserved > 0) return;  // a query is on its way here
        now = o->retireLocked(self.get());
      }
      if (now) self->failAll(Error{"DoT connection idle", nullptr});
    });
  }

  // Takes the connection out of use (no new queries) because it looks unhealthy; it closes once its
  // last query is released.
  void retire() {
    if (auto o = owner.lock()) {
      std::lock_guard lock(o->mu_);
      o->retireLocked(this);  // never closes here: the caller's own query is still reserved
    }
  }

  // One answer from the server.
  void deliver(std::span<const uint8_t> body) {
    if (body.size() < 12) {
      failAll(Error{"DoT reply too short", nullptr});
      return;
    }
    ++received;
    uint16_t id = get16(body.data());
    auto it = pending.find(id);
    if (it == pending.end()) {
      if (abandoned.erase(id)) return;  // the late answer to a query given up on
      // Nothing asked with this ID: the server and we disagree about the connection.
      failAll(Error{"DoT reply id mismatch", nullptr});
      return;
    }
    auto q = std::move(it->second);
    pending.erase(it);
    q->registered = false;
    auto reply = dns::parse(body);
    if (!reply)
      finish(*q, fail(wrap("DoT reply: ", reply.error())), false);
    else
      finish(*q, std::move(*reply), false);
  }

  // Reads what the stream has, as much as fits, and answers every complete frame in it: a burst of
  // answers costs one read, not two per answer.
  static Task<void> readLoop(std::shared_ptr<Conn> self) {
    std::vector<uint8_t> buf(read_chunk);
    size_t have = 0;
    for (;;) {
      size_t at = 0;
      while (have - at >= 2) {
        size_t len = get16(buf.data() + at);
        if (have - at < 2 + len) break;
        self->deliver(std::span<const uint8_t>(buf.data() + at + 2, len));
        if (self->dead) co_return;
        at += 2 + len;
      }
      if (at > 0) {
        std::memmove(buf.data(), buf.data() + at, have - at);
        have -= at;
      }
      // Room for the whole of the frame that has begun (at most 2 + 65535 octets).
      if (have >= 2) buf.resize(std::max(buf.size(), 2 + size_t(get16(buf.data()))));
      auto [err, n] =
          co_await self->tls->async_read_some(asio::buffer(buf.data() + have, buf.size() - have), use_nothrow);
      if (self->dead) co_return;
      if (err) {
        self->failAll(cutByPeer(err) ? Error{"DoT connection closed by the server", nullptr} : from(err));
        co_return;
      }
      have += n;
      have += net::readBuffered(*self->tls, std::span<uint8_t>(buf.data() + have, buf.size() - have));
    }
  }

  // On the strand: sends the framed query with an ID of this connection's own and waits for its
  // answer until the query's deadline.
  static Task<Result<dns::Message>> query(std::shared_ptr<Conn> self, std::vector<uint8_t> framed,
                                          std::shared_ptr<Query> q) {
    auto& c = *self;
    if (q->result) co_return std::move(*q->result);  // cancelled before it began
    if (c.dead) {
      q->retry = true;
      co_return fail(c.deadErr);
    }
    q->id = c.allocate();
    q->registered = true;
    q->seen = c.received;
    put16(framed.data() + 2, q->id);
    c.pending.emplace(q->id, q);
    c.outbox.emplace_back(q->id, std::move(framed));
    c.idle.cancel();
    c.flush();
    while (!q->result) {
      co_await q->wake.async_wait(use_nothrow);
      if (q->result || Clock::now() < q->deadline) continue;
      // Nothing at all came back while this query waited: the connection is not to be trusted
      // with more. Likewise when too many queries went unanswered on it.
      bool silent = q->registered && c.received == q->seen;
      c.abandon(*q, Error{deadline_exceeded, nullptr});
      if (silent || c.abandoned.size() > dot_max_abandoned) c.retire();
    }
    if (c.pending.empty() && !c.dead) c.armIdle();
    co_return std::move(*q->result);
  }
};

DotTransport::DotTransport(Connect dial) : dial_(std::move(dial)) {}

DotTransport::~DotTransport() { close(); }

size_t DotTransport::connections() const {
  std::lock_guard lock(mu_);
  return conns_.size();
}

void DotTransport::wakeWaitersLocked() {
  // Every waiter looks again; those that find no room wait again.
  for (auto& t : waiters_) asio::post(t->get_executor(), [t] { t->expires_at(Clock::time_point::min()); });
  waiters_.clear();
}

bool DotTransport::retireLocked(Conn* c) {
  c->usable = false;
  std::erase_if(conns_, [c](const auto& p) { return p.get() == c; });
  wakeWaitersLocked();
  return c->reserved == 0;
}

void DotTransport::forget(Conn* c) {
  std::lock_guard lock(mu_);
  retireLocked(c);
}

void DotTransport::close() {
  std::vector<std::shared_ptr<Conn>> now;
  {
    std::lock_guard lock(mu_);
    for (auto& c : conns_) {
      c->usable = false;
      if (c->reserved == 0) now.push_back(c);
    }
    conns_.clear();
    wakeWaitersLocked();
  }
  for (auto& c : now) c->shutdown(Error{"DoT connection closed", nullptr});
}

void DotTransport::release(const std::shared_ptr<Conn>& c) {
  bool closeNow = false;
  {
    std::lock_guard lock(mu_);
    --c->reserved;
    closeNow = !c->usable && c->reserved == 0;
    wakeWaitersLocked();
  }
  if (closeNow) c->shutdown(Error{"DoT connection closed", nullptr});
}

Task<Result<std::shared_ptr<DotTransport::Conn>>> DotTransport::acquire(Deadline ctx, bool& retry) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    std::shared_ptr<Conn> c;
    std::shared_ptr<asio::steady_timer> wait;
    bool leader = false;
    {
      std::lock_guard lock(mu_);
      // The first connection with room; another only when all are full.
      for (auto& x : conns_) {
        if (x->usable && x->reserved < dot_max_in_flight) {
          c = x;
          break;
        }
      }
      if (!c && conns_.size() < dot_max_connections) {
        c = std::make_shared<Conn>(weak_from_this());
        conns_.push_back(c);
        leader = true;
      }
      if (c) {
        ++c->reserved;
      } else {
        wait = std::make_shared<asio::steady_timer>(ex, ctx);
        waiters_.push_back(wait);
      }
    }
    if (wait) {
      co_await wait->async_wait(use_nothrow);
      {
        std::lock_guard lock(mu_);
        std::erase(waiters_, wait);
      }
      if (Clock::now() >= ctx) co_return fail(deadline_exceeded);
      continue;
    }
    if (leader) co_return co_await lead(ctx, std::move(c));
    if (auto up = c->ready.peek(); up && *up) co_return c;
    auto r = co_await c->ready.wait(ctx);
    if (r) co_return c;
    release(c);
    // Another query's dial failed (its deadline is not this one's): this query may try once more.
    retry = true;
    co_return fail(r.error());
  }
}

namespace {

// Ends a dial on every way out, a cancelled or destroyed coroutine included: the connection
// leaves the transport and the queries waiting for it are woken with the failure.
template <class Fn>
struct DialGuard {
  Fn onFail;
  bool done = false;
  ~DialGuard() {
    if (!done) onFail(Error{canceled, nullptr});
  }
};

}  // namespace

Task<Result<std::shared_ptr<DotTransport::Conn>>> DotTransport::lead(Deadline ctx, std::shared_ptr<Conn> c) {
  auto failed = [this, c](Error why) {
    {
      std::lock_guard lock(mu_);
      c->usable = false;
      --c->reserved;
      std::erase(conns_, c);
      wakeWaitersLocked();
    }
    c->ready.finish(fail(std::move(why)));
  };
  DialGuard<decltype(failed)> guard{failed};
  auto dialing = dial_(ctx);
  auto s = co_await std::move(dialing);
  guard.done = true;
  if (!s) {
    failed(s.error());
    co_return fail(s.error());
  }
  c->start(std::move(*s));
  c->ready.finish(true);
  co_return c;
}

Task<Result<dns::Message>> DotTransport::exchange(Deadline ctx, dns::Message prepared) {
  auto self = shared_from_this();
  ctx = useDeadline(ctx);
  const uint16_t callerId = prepared.header.id;
  auto wire = dns::pack(prepared, false);
  if (!wire) co_return fail(wire.error());
  if (wire->size() > 0xffff) co_return fail("DoT query too long");
  // 2-octet big-endian length, then the message; its ID is set per connection.
  std::vector<uint8_t> framed = dns::tcpFrame(*wire);

  auto cs = co_await asio::this_coro::cancellation_state;
  auto slot = cs.slot();
  Error last{"DoT: no attempt", nullptr};
  // A query whose connection ends under it (closed, cut, an answer nobody asked for) is sent once
  // more on another connection, within its own deadline.
  for (int attempt = 0; attempt < 2; ++attempt) {
    bool retry = false;
    auto acquiring = acquire(ctx, retry);
    auto c = co_await std::move(acquiring);
    if (!c) {
      last = c.error();
      if (retry && Clock::now() < ctx) continue;
      break;
    }
    auto conn = std::move(*c);
    auto q = std::make_shared<Conn::Query>(conn->strand, ctx);
    // A caller that gives up (a lost race) ends its query on the connection's strand.
    if (slot.is_connected())
      slot.assign([conn, q](asio::cancellation_type) { asio::post(conn->strand, [conn, q] { conn->cancel(q); }); });
    auto reply = co_await asio::co_spawn(conn->strand, Conn::query(conn, framed, q),
                                         asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
    if (slot.is_connected()) slot.clear();
    release(conn);
    if (reply) {
      reply->header.id = callerId;
      co_return reply;
    }
    last = reply.error();
    if (!q->retry || Clock::now() >= ctx) break;
  }
  co_return fail(std::move(last));
}

Task<Result<std::unique_ptr<net::TlsStream>>> dotConnect(std::shared_ptr<Dialer> dialer, std::string host,
                                                         Deadline ctx) {
  auto sock = co_await dialer->dial(ctx, host, dot_port);
  if (!sock) co_return fail(sock.error());
  std::vector<std::string> noAlpn;
  co_return co_await net::tlsConnect(std::move(*sock), host, std::move(noAlpn), ctx);
}

}  // namespace ovelin::upstream
