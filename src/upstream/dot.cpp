#include "upstream/dot.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <span>
#include <deque>
#include <functional>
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
  // How a query ended.
  struct Outcome {
    Result<dns::Message> reply;
    bool retry = false;  // ended by the connection's end: may be sent again elsewhere
  };

  // One query on this connection. The connection owns it until it ends; its caller holds only the
  // completion in `done`, so a connection torn down with queries outstanding frees their callers.
  struct Query {
    explicit Query(Deadline d) : deadline(d) {}
    const Deadline deadline;
    uint16_t id = 0;
    bool registered = false;  // has an ID in `pending`
    bool ended = false;
    uint64_t seen = 0;  // answers the connection had read when the query was queued
    std::move_only_function<void(Outcome)> done;
  };

  explicit Conn(std::weak_ptr<DotTransport> o) : owner(std::move(o)), idle(strand), expiry(strand) {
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
  DeadlineWatch expiry;  // wakes `expire` at the earliest deadline of the queries in `pending`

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

  // Ends a query: its place on the connection is given back, its caller resumes with `r`, and a
  // connection left without queries starts counting its idle time.
  void complete(Query& q, Result<dns::Message> r, bool retry) {
    if (q.ended) return;
    q.ended = true;
    auto done = std::move(q.done);
    if (auto o = owner.lock()) o->release(shared_from_this());
    if (done) done(Outcome{std::move(r), retry});
    if (pending.empty() && !dead) armIdle();
  }

  // Ends every outstanding query with `why` (each may be sent again elsewhere) and closes.
  void failAll(Error why) {
    if (dead) return;
    dead = true;
    deadErr = why;
    asio::error_code ec;
    if (tls) tls->lowest_layer().close(ec);
    idle.cancel();
    expiry.cancel();
    // Out of the transport first, so that the queries sent again do not come back here.
    if (auto o = owner.lock()) o->forget(this);
    auto queries = std::move(pending);
    pending.clear();
    outbox.clear();
    abandoned.clear();
    for (auto& [id, q] : queries) complete(*q, fail(why), true);
  }

  // Gives up on a query still waiting: its ID stays out of use while a late answer may come, unless
  // the query never left.
  void abandon(Query& q, Error why) {
    if (q.ended) return;
    if (q.registered) {
      q.registered = false;
      pending.erase(q.id);
      auto queued = std::find_if(outbox.begin(), outbox.end(), [&](const auto& f) { return f.first == q.id; });
      if (queued != outbox.end())
        outbox.erase(queued);
      else
        abandoned[q.id] = Clock::now();
    }
    complete(q, fail(std::move(why)), false);
  }

  // On the strand: the caller gave up.
  void cancel(Query& q) { abandon(q, Error{canceled, nullptr}); }

  void watch(Deadline d) { expiry.arm(d, weak_from_this(), &Conn::expire); }

  // Gives up on every query whose deadline has passed. Nothing at all came back while such a query
  // waited: the connection is not to be trusted with more. Likewise when too many queries went
  // unanswered on it.
  void expire() {
    expiry.fired();
    if (dead) return;
    auto now = Clock::now();
    Deadline next = Deadline::max();
    std::vector<std::shared_ptr<Query>> due;
    for (auto& [id, q] : pending) {
      if (q->deadline <= now)
        due.push_back(q);
      else
        next = std::min(next, q->deadline);
    }
    bool distrust = false;
    for (auto& q : due) distrust |= received == q->seen;
    // Out of use before its callers hear of it, so that none finds it still taking queries. It
    // cannot close here: the queries due still hold their places.
    if (distrust) retire();
    for (auto& q : due) abandon(*q, Error{deadline_exceeded, nullptr});
    if (dead) return;
    if (abandoned.size() > dot_max_abandoned) retire();
    if (next != Deadline::max()) watch(next);
  }

  // The writer starts after what the strand already has to run, so that queries arriving together
  // leave in one TLS record and one system call.
  void flush() {
    if (writing || dead || outbox.empty() || !tls) return;
    writing = true;
    asio::post(strand, [self = shared_from_this()] { self->writeSome(); });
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
    asio::async_write(
        *tls, asio::buffer(wbuf), asio::bind_executor(strand, [self = shared_from_this()](std::error_code ec, size_t) {
          if (ec && !self->dead)
            self->failAll(cutByPeer(ec) ? Error{"DoT connection closed by the server", nullptr} : from(ec));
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
  // last query is released, at once when none is.
  void retire() {
    bool now = false;
    if (auto o = owner.lock()) {
      std::lock_guard lock(o->mu_);
      now = o->retireLocked(this);
    }
    if (now) failAll(Error{"DoT connection retired", nullptr});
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
      complete(*q, fail(wrap("DoT reply: ", reply.error())), false);
    else
      complete(*q, std::move(*reply), false);
  }

  // Reads what the stream has, as much as fits, and answers every complete frame in it: a burst of
  // answers costs one read, not two per answer.
  //
  // A waiting query's completion holds (through its caller) the transport that holds this
  // connection: a cycle that the connection's end breaks. At exit the io_context destroys this
  // loop, suspended in its read, without ending anything; the queries go with it then.
  static Task<void> readLoop(std::shared_ptr<Conn> self) {
    struct DropQueriesAtTeardown {
      Conn& c;
      ~DropQueriesAtTeardown() { auto pending = std::move(c.pending); }
    } teardown{*self};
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

  // On the strand: sends the framed query with an ID of this connection's own; it ends with its
  // answer, its deadline, its caller giving up or the connection's end.
  void submit(std::vector<uint8_t> framed, std::shared_ptr<Query> q) {
    if (q->ended) return;  // given up on before it began
    if (dead) {
      complete(*q, fail(deadErr), true);
      return;
    }
    q->id = allocate();
    q->registered = true;
    q->seen = received;
    put16(framed.data() + 2, q->id);
    pending.emplace(q->id, q);
    outbox.emplace_back(q->id, std::move(framed));
    idle.cancel();
    watch(q->deadline);
    flush();
  }

  // Hands the query to the connection and waits for its outcome. Both hand-offs are dispatches:
  // each runs at once where its strand is free, so an answer resumes its caller without a pass
  // through the scheduler. A caller that gives up does so through `cancel` on the strand.
  static Task<Outcome> ask(std::shared_ptr<Conn> c, std::vector<uint8_t> framed, std::shared_ptr<Query> q) {
    auto token = asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable);
    return asio::async_initiate<decltype(token), void(Outcome)>(
        [](auto handler, std::shared_ptr<Conn> c, std::vector<uint8_t> framed, std::shared_ptr<Query> q) {
          q->done = [h = std::move(handler)](Outcome o) mutable {
            auto ex = asio::get_associated_executor(h);
            asio::dispatch(ex, [h = std::move(h), o = std::move(o)]() mutable { std::move(h)(std::move(o)); });
          };
          auto strand = c->strand;
          asio::dispatch(strand, [c = std::move(c), framed = std::move(framed), q = std::move(q)]() mutable {
            c->submit(std::move(framed), std::move(q));
          });
        },
        token, std::move(c), std::move(framed), std::move(q));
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

std::shared_ptr<DotTransport::Conn> DotTransport::tryAcquire() {
  std::lock_guard lock(mu_);
  for (auto& x : conns_) {
    if (!x->usable || x->reserved >= dot_max_in_flight) continue;
    // The first with room, as acquire would choose; one still being dialled is left to acquire.
    auto up = x->ready.peek();
    if (!up || !*up) return nullptr;
    ++x->reserved;
    return x;
  }
  return nullptr;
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

  auto cs = co_await asio::this_coro::cancellation_state;
  auto slot = cs.slot();
  Error last{"DoT: no attempt", nullptr};
  // A query whose connection ends under it (closed, cut, an answer nobody asked for) is sent once
  // more on another connection, within its own deadline.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto conn = tryAcquire();
    if (!conn) {
      bool retry = false;
      auto acquiring = acquire(ctx, retry);
      auto c = co_await std::move(acquiring);
      if (!c) {
        last = c.error();
        if (retry && Clock::now() < ctx) continue;
        break;
      }
      conn = std::move(*c);
    }
    // The connection releases its place when the query ends. Only weak references stay here, so
    // that nothing outlives a connection torn down with this query outstanding.
    auto q = std::make_shared<Conn::Query>(ctx);
    std::weak_ptr<Conn> wc = conn;
    std::weak_ptr<Conn::Query> wq = q;
    // A caller that gives up (a lost race) ends its query on the connection's strand.
    if (slot.is_connected())
      slot.assign([wc, wq](asio::cancellation_type) {
        if (auto conn = wc.lock())
          asio::post(conn->strand, [conn, wq] {
            if (auto q = wq.lock()) conn->cancel(*q);
          });
      });
    // 2-octet big-endian length, then the message; its ID is set by the connection.
    auto asking = Conn::ask(std::move(conn), dns::tcpFrame(*wire), std::move(q));
    auto out = co_await std::move(asking);
    if (slot.is_connected()) slot.clear();
    if (out.reply) {
      out.reply->header.id = callerId;
      co_return std::move(out.reply);
    }
    last = out.reply.error();
    if (!out.retry || Clock::now() >= ctx) break;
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
