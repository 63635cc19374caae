#include "upstream/doq.h"

#include "core/bytes.h"
#include "net/url.h"
#include "upstream/dialer.h"
#include "upstream/fallback_dial.h"

namespace ovelin::upstream {

net::QuicSettings doqSettings(const std::string& host) {
  net::QuicSettings s;
  s.server_name = host;
  s.alpn = {"doq"};
  s.handshake_timeout = doq_attempt_limit;
  s.idleTimeout = 30s;
  s.keep_alive = 15s;
  return s;
}

void QuicConn::finish(Result<std::shared_ptr<net::QuicConnection>> outcome) {
  std::lock_guard lock(mu);
  if (outcome && closing) (*outcome)->close(doq_no_error);
  dial.finish(std::move(outcome));
}

bool QuicConn::finished() { return dial.peek().has_value(); }

bool QuicConn::ended() {
  auto r = dial.peek();
  return r && (!*r || (**r)->ended());
}

void QuicConn::close() {
  std::lock_guard lock(mu);
  closing = true;
  if (auto r = dial.peek(); r && *r) (**r)->close(doq_no_error);
}

Task<Result<dns::Message>> doqRoundTrip(Deadline ctx, std::shared_ptr<net::QuicConnection> conn,
                                        std::vector<uint8_t> framed) {
  auto trip = conn->exchange(std::move(framed), doq_no_error, doq_request_cancelled, ctx);
  auto body = co_await std::move(trip);
  if (!body) co_return fail(body.error());
  auto reply = dns::parse(*body);
  if (!reply) co_return fail(wrap("DoQ reply: ", reply.error()));
  co_return reply;
}

namespace {

using Dialed = std::pair<std::shared_ptr<net::QuicConnection>, std::string>;

// Tries at most doq_max_addresses of the addresses one after the other; the connection and the
// address that worked.
Task<Result<Dialed>> dialAddresses(Deadline ctx, std::vector<std::string> addrs, std::string host, std::string port) {
  Error last{"no addresses to dial", nullptr};
  size_t tried = 0;
  for (auto& a : addrs) {
    if (tried == doq_max_addresses || Clock::now() >= ctx) break;
    ++tried;
    auto op = net::QuicConnection::connect(a, port, doqSettings(host), earliest(ctx, after(doq_attempt_limit)));
    auto c = co_await std::move(op);
    if (c) co_return std::make_pair(std::move(*c), a);
    last = c.error();
    // A dial whose other leg has won stops here rather than trying the next address.
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
      co_return fail(canceled);
  }
  co_return fail(last);
}

}  // namespace

DoqTransport::DoqTransport(std::string endpoint, std::shared_ptr<Dialer> dialer)
    : endpoint_(std::move(endpoint)), dialer_(std::move(dialer)) {}

DoqTransport::~DoqTransport() = default;

bool DoqTransport::holdsConnection() const {
  std::lock_guard lock(mu_);
  return conn_ != nullptr;
}

std::string DoqTransport::lastGood() const {
  std::lock_guard lock(mu_);
  return good_;
}

void DoqTransport::forget(const std::shared_ptr<QuicConn>& c) {
  std::lock_guard lock(mu_);
  if (conn_ == c) conn_.reset();
}

// Ends the leader's dial on every way out, a cancelled or destroyed coroutine included: waiters
// are woken with "context canceled" and the unfinished connection is no longer the transport's, so
// that the next exchange dials afresh instead of waiting on a dial that will never end.
struct DoqTransport::DialGuard {
  DoqTransport& owner;
  std::shared_ptr<QuicConn> conn;
  ~DialGuard() {
    {
      std::lock_guard lock(owner.mu_);
      if (owner.conn_ == conn && !conn->finished()) owner.conn_.reset();
    }
    conn->finish(fail(canceled));  // does nothing when the dial finished
  }
};

Task<Result<std::shared_ptr<QuicConn>>> DoqTransport::conn(Deadline ctx) {
  // A caller that waited for another's dial and got its failure dials itself while it has time:
  // the other caller's deadline or cancellation is not its own.
  for (int round = 0;; ++round) {
    std::shared_ptr<QuicConn> c;
    bool leader = false;
    std::string good;
    {
      std::lock_guard lock(mu_);
      if (conn_ && !conn_->ended()) {
        c = conn_;
      } else {
        // This caller dials; callers arriving meanwhile wait for the same dial.
        c = std::make_shared<QuicConn>();
        conn_ = c;
        leader = true;
        good = good_;
      }
    }
    if (leader) co_return co_await lead(ctx, std::move(c), std::move(good));
    auto r = co_await c->ready(ctx);
    if (r) co_return c;
    if (round > 0 || Clock::now() >= ctx) co_return fail(r.error());
  }
}

Task<Result<std::shared_ptr<QuicConn>>> DoqTransport::lead(Deadline ctx, std::shared_ptr<QuicConn> c,
                                                           std::string good) {
  DialGuard guard{*this, c};
  auto hp = net::splitHostPort(endpoint_);
  if (!hp) {
    forget(c);
    c->finish(fail(hp.error()));
    co_return fail(hp.error());
  }
  auto [host, port] = *hp;
  std::vector<std::string> addrs = dialer_->known(host);
  // The address that worked last goes first (it may then appear twice).
  if (!good.empty()) addrs.insert(addrs.begin(), good);
  // As a TCP dial: the fallback look-up joins when these addresses are slow or absent.
  ConnectAny<Dialed> connect = [host, port](std::vector<std::string> to, Deadline d) {
    return dialAddresses(d, std::move(to), host, port);
  };
  auto dial = dialWithFallback(ctx, std::weak_ptr<Dialer>(dialer_), host, std::move(addrs), std::move(connect));
  auto r = co_await std::move(dial);
  if (!r) {
    forget(c);
    c->finish(fail(r.error()));
    co_return fail(r.error());
  }
  {
    std::lock_guard lock(mu_);
    good_ = r->second;
  }
  c->finish(r->first);
  co_return c;
}

Task<Result<dns::Message>> DoqTransport::exchange(Deadline ctx, dns::Message prepared) {
  if (endpoint_.empty()) co_return fail("DoQ not supported");
  uint16_t id = prepared.header.id;
  prepared.header.id = 0;  // DoQ queries carry ID 0
  auto wire = dns::pack(prepared, false);
  if (!wire) co_return fail(wire.error());
  if (wire->size() > 0xffff) co_return fail("DoQ query too long");
  std::vector<uint8_t> framed = dns::tcpFrame(*wire);

  Error last{"DoQ: no attempt", nullptr};
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto qc = co_await conn(ctx);
    if (!qc) co_return fail(qc.error());
    auto live = co_await (*qc)->ready(ctx);
    if (!live) co_return fail(live.error());
    auto trip = doqRoundTrip(ctx, *live, framed);
    auto reply = co_await std::move(trip);
    if (reply && reply->header.id != 0) {
      // The stream says which query a reply answers, and the ID must be 0 (RFC 9250 section
      // 4.2.1); another is a protocol error, which ends the connection (section 4.3.3).
      forget(*qc);
      (*live)->close(doq_protocol_error);
      co_return fail("DoQ reply with a message ID other than 0");
    }
    if (reply) {
      reply->header.id = id;
      co_return reply;
    }
    last = reply.error();
    // A server that took the query and did not answer in time has stalled on it alone: its stream
    // is reset, and the queries sharing the connection go on. One that never acknowledged it may be
    // gone: the connection is given up.
    if (last.is(net::quic_unanswered) && !(*live)->ended()) break;
    forget(*qc);
    (*qc)->close();
    if (Clock::now() >= ctx) break;
  }
  co_return fail(last);
}

void DoqTransport::close() {
  std::shared_ptr<QuicConn> c;
  {
    std::lock_guard lock(mu_);
    c = std::move(conn_);
    conn_.reset();
  }
  if (c) c->close();
}

}  // namespace ovelin::upstream
