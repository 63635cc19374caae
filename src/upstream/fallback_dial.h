#pragma once
// The dial that TCP transports and DoQ share: a connection attempt over the addresses already known
// for a host, joined by the fallback look-up (and an attempt over what it finds) when those are
// slow or absent. Only upstream's own sources include this.
#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "upstream/dialer.h"

namespace ovelin::upstream {

// Connects to one of addrs before the deadline. The returned task must not refer to the callable.
template <class T>
using ConnectAny = std::function<Task<Result<T>>(std::vector<std::string> addrs, Deadline ctx)>;

namespace fallbackDetail {

// The two legs of a dial on the caller's strand: the attempt over the known addresses, and the
// fallback look-up with an attempt over what it finds. The first connection wins.
template <class T>
struct TwoLegs {
  explicit TwoLegs(const asio::any_io_executor& ex) : wake(ex, Clock::time_point::max()) {}
  std::optional<Result<T>> known, lookedUp;
  asio::steady_timer wake;
  asio::cancellation_signal knownStop, lookupStop;
};

template <class T>
Task<void> knownLeg(std::shared_ptr<TwoLegs<T>> st, ConnectAny<T> connect, std::vector<std::string> addrs,
                    Deadline ctx) {
  auto r = co_await connect(std::move(addrs), ctx);
  st->known = std::move(r);
  st->wake.cancel();
}

template <class T>
Task<void> lookupLeg(std::shared_ptr<TwoLegs<T>> st, std::weak_ptr<Dialer> weak, ConnectAny<T> connect,
                     std::string host, std::vector<std::string> known, Deadline ctx) {
  Result<T> r = fail("no addresses to dial");
  if (auto self = weak.lock()) {
    auto lookup = self->lookUp(ctx, host);
    auto found = co_await std::move(lookup);
    if (!found) {
      r = fail(found.error());
    } else {
      auto fresh = std::move(*found);
      // The addresses the other leg is trying already are not tried twice.
      std::erase_if(fresh,
                    [&](const std::string& a) { return std::find(known.begin(), known.end(), a) != known.end(); });
      self.reset();
      if (!fresh.empty()) r = co_await connect(std::move(fresh), ctx);
    }
  }
  st->lookedUp = std::move(r);
  st->wake.cancel();
}

}  // namespace fallbackDetail

// A connection to host through `known` (bootstrap addresses, stored look-ups) and the dialer's
// fallback look-up. The look-up starts at once when nothing is known, when the known addresses have
// all failed, or when they have not connected within fallback_delay; whichever leg connects first
// wins and the other is cancelled. Without a fallback, only the known addresses are tried.
template <class T>
Task<Result<T>> dialWithFallback(Deadline ctx, std::weak_ptr<Dialer> weak, std::string host,
                                 std::vector<std::string> known, ConnectAny<T> connect) {
  bool hasFallback = false;
  if (auto self = weak.lock()) hasFallback = self->hasFallback();
  if (!hasFallback) co_return co_await connect(std::move(known), ctx);

  using namespace fallbackDetail;
  auto ex = co_await asio::this_coro::executor;
  auto st = std::make_shared<TwoLegs<T>>(ex);
  bool knownRunning = !known.empty(), lookupStarted = false;
  if (knownRunning)
    asio::co_spawn(ex, knownLeg<T>(st, connect, known, ctx),
                   asio::bind_cancellation_slot(st->knownStop.slot(), asio::detached));
  const Deadline startLookup = earliest(ctx, after(fallback_delay));
  auto stopAll = [&] {
    if (knownRunning) st->knownStop.emit(asio::cancellation_type::terminal);
    if (lookupStarted) st->lookupStop.emit(asio::cancellation_type::terminal);
  };
  for (;;) {
    if (st->known && knownRunning) {
      knownRunning = false;
      if (*st->known) {
        stopAll();
        co_return std::move(*st->known);
      }
    }
    if (st->lookedUp && lookupStarted) {
      if (*st->lookedUp) {
        stopAll();
        co_return std::move(*st->lookedUp);
      }
      if (!knownRunning) break;
    }
    if (!lookupStarted && (!knownRunning || Clock::now() >= startLookup)) {
      lookupStarted = true;
      asio::co_spawn(ex, lookupLeg<T>(st, weak, connect, host, known, ctx),
                     asio::bind_cancellation_slot(st->lookupStop.slot(), asio::detached));
      continue;
    }
    if (Clock::now() >= ctx) break;
    st->wake.expires_at(lookupStarted ? ctx : startLookup);
    co_await st->wake.async_wait(use_nothrow);
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) {
      stopAll();
      co_return fail(canceled);
    }
  }
  stopAll();
  // Both failed (or the deadline came): the known addresses' failure says more when there were any.
  if (st->known && !*st->known) co_return std::move(*st->known);
  if (st->lookedUp && !*st->lookedUp) co_return std::move(*st->lookedUp);
  co_return fail(deadline_exceeded);
}

}  // namespace ovelin::upstream
