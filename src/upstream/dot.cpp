#include "upstream/dot.h"

#include <array>

namespace ovelin::upstream {
namespace {

// The deadline of one use of a connection: the caller's, or 5 s from now when it has none.
Deadline use_deadline(Deadline ctx) { return ctx == Deadline::max() ? after(dot_round_trip_limit) : ctx; }

void close_conn(std::unique_ptr<net::TlsStream>& conn) {
  if (!conn) return;
  asio::error_code ec;
  conn->lowest_layer().close(ec);
  conn.reset();
}

// Whether an error means the server closed or cut the connection.
bool cut_by_peer(const std::error_code& ec) {
  return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe || ec == asio::error::connection_aborted;
}

// One framed query out, one framed reply in (2-octet big-endian length, then the message); `cut`
// tells whether it failed because the server closed the connection.
Task<Result<dns::Message>> exchange_framed(net::TlsStream& conn, const std::vector<uint8_t>& framed, bool& cut) {
  auto [werr, wn] = co_await asio::async_write(conn, asio::buffer(framed), use_nothrow);
  cut = cut_by_peer(werr);
  if (werr) co_return fail(from(werr));
  std::array<uint8_t, 2> len{};
  auto [lerr, ln] = co_await asio::async_read(conn, asio::buffer(len), use_nothrow);
  cut = cut_by_peer(lerr);
  if (lerr) co_return fail(from(lerr));
  std::vector<uint8_t> body((size_t(len[0]) << 8) | len[1]);
  auto [berr, bn] = co_await asio::async_read(conn, asio::buffer(body), use_nothrow);
  cut = cut_by_peer(berr);
  if (berr) co_return fail(from(berr));
  co_return dns::parse(body);
}

}  // namespace

std::unique_ptr<net::TlsStream> DotPool::take() {
  std::lock_guard lock(mu);
  if (idle.empty()) return nullptr;
  auto c = std::move(idle.back());
  idle.pop_back();
  return c;
}

bool DotPool::put(std::unique_ptr<net::TlsStream>& conn) {
  std::lock_guard lock(mu);
  if (idle.size() >= capacity) return false;
  idle.push_back(std::move(conn));
  return true;
}

std::vector<std::unique_ptr<net::TlsStream>> DotPool::drain() {
  std::lock_guard lock(mu);
  return std::exchange(idle, {});
}

size_t DotPool::size() {
  std::lock_guard lock(mu);
  return idle.size();
}

// Sends the message on conn and reads one reply. The connection is parked again only after it has
// carried a reply with the right ID; on every other way out it is closed.
Task<Result<dns::Message>> Client::roundTrip(Deadline ctx, std::unique_ptr<net::TlsStream> conn,
                                             const dns::Message& msg, bool* cut) {
  bool closed_by_peer = false;
  struct Report {
    bool* out;
    bool& value;
    ~Report() {
      if (out) *out = value;
    }
  } report{cut, closed_by_peer};
  auto wire = dns::pack(msg, false);
  if (!wire) {
    close_conn(conn);
    co_return fail(wire.error());
  }
  if (wire->size() > 0xffff) {
    close_conn(conn);
    co_return fail("DoT query too long");
  }
  std::vector<uint8_t> framed;
  framed.reserve(wire->size() + 2);
  framed.push_back(uint8_t(wire->size() >> 8));
  framed.push_back(uint8_t(wire->size()));
  framed.insert(framed.end(), wire->begin(), wire->end());
  // The deadline closes the socket under a pending read or write (TLS operations do not stop on a
  // cancellation signal of their own).
  struct Guard {
    bool done = false, expired = false;
  };
  auto guard = std::make_shared<Guard>();
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, use_deadline(ctx));
  net::TlsStream* raw = conn.get();
  timer.async_wait([guard, raw](std::error_code ec) {
    if (ec || guard->done) return;
    guard->expired = true;
    asio::error_code ignored;
    raw->lowest_layer().close(ignored);
  });
  auto op = exchange_framed(*conn, framed, closed_by_peer);
  auto reply = co_await std::move(op);
  guard->done = true;
  timer.cancel();
  if (guard->expired) {
    reply = fail(deadline_exceeded);
    closed_by_peer = false;
  }
  if (!reply) {
    close_conn(conn);
    co_return reply;
  }
  if (reply->header.id != msg.header.id) {
    close_conn(conn);
    co_return fail("DoT reply id mismatch");
  }
  if (!dotPool->put(conn)) close_conn(conn);
  co_return reply;
}

Task<Result<std::unique_ptr<net::TlsStream>>> Client::dialDoT(Deadline ctx) {
  auto sock = co_await dial(ctx, spec.DoTHost, dot_port);
  if (!sock) co_return fail(sock.error());
  std::vector<std::string> no_alpn;
  co_return co_await net::tls_connect(std::move(*sock), spec.DoTHost, std::move(no_alpn), ctx);
}

Task<Result<dns::Message>> Client::exchangeDoT(Deadline ctx, dns::Message prepared) {
  if (spec.DoTHost.empty()) co_return fail("DoT not supported");
  if (auto pooled = dotPool->take()) {
    auto reply = co_await roundTrip(ctx, std::move(pooled), prepared);
    if (reply) co_return reply;
    // A stale or broken pooled connection: it is closed; one fresh connection is tried.
  }
  // A server that closes a fresh connection with the query outstanding (a restart, an idle limit
  // reached meanwhile) gets the query once more on another fresh connection.
  for (int attempt = 0;; ++attempt) {
    auto fresh = co_await dialDoT(ctx);
    if (!fresh) co_return fail(fresh.error());
    bool cut = false;
    auto reply = co_await roundTrip(ctx, std::move(*fresh), prepared, &cut);
    if (reply || !cut || attempt > 0 || Clock::now() >= ctx) co_return reply;
  }
}

void Client::closeDoT() {
  auto idle = dotPool->drain();
  for (auto& c : idle) close_conn(c);
}

}  // namespace ovelin::upstream
