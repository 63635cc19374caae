#pragma once
// Oblivious DoH: the target's cached key, the relay rotation, and the clock that dates keys.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/async.h"
#include "upstream/client.h"
#include "upstream/odoh_wire.h"

namespace ovelin::upstream {

// A fetched key is used for this long.
inline constexpr Clock::duration odohKeyLifetime = std::chrono::hours(6);

// The oblivious exchanges of one target through its relays. Any thread may call it.
class OdohTransport {
 public:
  // The clock that dates fetched keys and judges their age.
  using ClockFn = Clock::time_point (*)();

  // target: the oblivious target URL; relays in order of preference; http: the client's, which
  // outlives this transport (nullptr when it has none). Without all three there is no ODoH.
  OdohTransport(std::string target, std::vector<Relay> relays, net::HttpClient* http);
  ~OdohTransport();
  OdohTransport(const OdohTransport&) = delete;

  // Seals the prepared query to the target's key, posts it through the current relay and returns
  // the opened reply with the prepared ID. A relay that fails hands the exchange to the next one.
  Task<Result<dns::Message>> exchange(Deadline ctx, dns::Message prepared);

  // The target's key: the cached one while it is younger than odohKeyLifetime (unless refresh is
  // set), else fetched from the target's /.well-known/odohconfigs. Concurrent callers share one
  // running fetch and its outcome. A failed fetch keeps the earlier key.
  Task<Result<std::shared_ptr<const OdohKey>>> key(Deadline ctx, bool refresh);

  // The current relay: relays[rotation mod n]. There must be at least one relay.
  Relay relay() const;
  // Moves the rotation on by one if `failed` (compared by URL) is still the current relay, so that
  // exchanges failing on one relay at once move it by one step only.
  void relayFailed(const Relay& failed);

  // Replaces the steady clock (tests move time on); nullptr restores it. Set it before the first
  // exchange.
  void setClock(ClockFn clock) { clock_.store(clock); }

 private:
  // One running key fetch; callers that arrive meanwhile wait for its outcome.
  using Fetch = SharedResult<std::shared_ptr<const OdohKey>>;
  struct FetchGuard;

  Clock::time_point keyNow() const;  // by the clock that dates keys
  Task<Result<std::shared_ptr<const OdohKey>>> fetchKey(Deadline ctx);

  const std::string target_;
  const std::vector<Relay> relays_;
  net::HttpClient* const http_;
  std::atomic<ClockFn> clock_{nullptr};

  mutable std::mutex mu_;  // guards key_, rotation_ and fetch_
  std::shared_ptr<const OdohKey> key_;
  int64_t rotation_ = 0;
  std::shared_ptr<Fetch> fetch_;  // present only while a fetch runs
};

}  // namespace ovelin::upstream
