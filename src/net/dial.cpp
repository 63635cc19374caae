#include "net/dial.h"

#include <charconv>
#include <deque>
#include <memory>

#include "net/url.h"

namespace ovelin::net {
namespace {

// Shared by the race and its attempts; everything runs on the caller's strand.
struct RaceState {
  explicit RaceState(const asio::any_io_executor& ex, size_t n) : wake(ex, Clock::time_point::max()), signals(n) {}
  struct Outcome {
    Result<tcp::socket> result;
    bool started;
  };
  std::deque<Outcome> results;  // in arrival order
  asio::steady_timer wake;      // cancelled to wake the race when a result arrives
  std::vector<asio::cancellation_signal> signals;
  bool settled = false;  // a winner was returned or the race gave up: late connections are closed
};

Task<Result<tcp::socket>> connectTo(std::string address, std::string port) {
  auto ex = co_await asio::this_coro::executor;
  std::string where = "dial tcp " + joinHostPort(address, port);
  auto ep = parseEndpoint(where, address, port, true);
  if (!ep) co_return fail(ep.error());
  asio::error_code ec;
  tcp::socket sock(ex);
  auto [cerr] = co_await sock.async_connect(tcp::endpoint(ep->ip, ep->port), use_nothrow);
  if (cerr) co_return fail(where + ": " + from(cerr).text);
  sock.set_option(tcp::no_delay(true), ec);
  co_return std::move(sock);
}

using Outcome = RaceState::Outcome;

Task<void> attempt(std::shared_ptr<RaceState> st, size_t k, std::string address, std::string port, Deadline start,
                   Deadline deadline) {
  Result<tcp::socket> r = fail(canceled);
  // An attempt whose turn comes at or after the deadline never starts; it reports only that it is
  // over, so that a race with nothing left to wait for ends at once.
  Deadline turn = start + k * race_stagger;
  bool started = false;
  if (k == 0 || (turn < deadline && co_await sleepUntil(turn))) {
    if (!st->settled) {
      started = true;
      r = co_await within(earliest(deadline, after(connect_limit)), connectTo(address, port));
    }
  }
  if (st->settled) {
    if (r) r->close();  // a late winner: nobody wants it
    co_return;
  }
  st->results.push_back(Outcome{std::move(r), started});
  st->wake.cancel();
}

}  // namespace

std::vector<std::string> capPerFamily(std::vector<std::string> addresses, size_t perFamily) {
  size_t v4 = 0, v6 = 0;
  std::erase_if(addresses, [&](const std::string& a) {
    asio::error_code ec;
    auto ip = asio::ip::make_address(a, ec);
    size_t& n = !ec && ip.is_v6() ? v6 : v4;
    return ++n > perFamily;
  });
  return addresses;
}

Result<Endpoint> parseEndpoint(const std::string& what, const std::string& address, const std::string& port,
                               bool zeroOk) {
  asio::error_code ec;
  auto ip = asio::ip::make_address(address, ec);
  if (ec) return fail(what + ": invalid IP address");
  unsigned p = 0;
  auto [end, err] = std::from_chars(port.data(), port.data() + port.size(), p);
  if (err != std::errc() || end != port.data() + port.size() || p > 65535 || (p == 0 && !zeroOk))
    return fail(what + ": invalid port");
  return Endpoint{ip, static_cast<uint16_t>(p)};
}

Task<Result<tcp::socket>> race(std::vector<std::string> addresses, std::string port, Deadline deadline) {
  if (addresses.empty()) co_return fail("no addresses to dial");
  auto ex = co_await asio::this_coro::executor;
  auto st = std::make_shared<RaceState>(ex, addresses.size());
  Deadline start = Clock::now();
  for (size_t k = 0; k < addresses.size(); ++k)
    asio::co_spawn(ex, attempt(st, k, addresses[k], port, start, deadline),
                   asio::bind_cancellation_slot(st->signals[k].slot(), asio::detached));

  auto settle = [&] {
    st->settled = true;
    for (auto& s : st->signals) s.emit(asio::cancellation_type::terminal);
  };
  std::optional<Error> firstFailure;
  size_t failures = 0;
  for (;;) {
    while (!st->results.empty()) {
      auto [r, started] = std::move(st->results.front());
      st->results.pop_front();
      if (r) {
        settle();
        co_return std::move(*r);
      }
      if (!firstFailure && started) firstFailure = r.error();
      if (++failures == addresses.size()) {
        settle();
        co_return fail(firstFailure.value_or(Error{canceled, nullptr}));
      }
    }
    if (Clock::now() >= deadline) {
      // Attempts still waiting or connecting are given up; what failed already says more.
      settle();
      co_return fail(firstFailure.value_or(Error{deadline_exceeded, nullptr}));
    }
    st->wake.expires_at(deadline);
    co_await st->wake.async_wait(use_nothrow);
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
      settle();
      co_return fail(canceled);
    }
  }
}

}  // namespace ovelin::net
