#pragma once
// One pool member: a resolver's client with its preferred transport, health and speed.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/async.h"
#include "dns/message.h"

namespace ovelin::upstream {
class Client;
}

namespace ovelin::proxy {

inline constexpr auto exchange_limit = 2s;  // per transport attempt
inline constexpr auto warm_limit = 4s;      // per warm-up measurement (two exchanges)

// What one warm-up measurement reports: took is -1 when either exchange failed.
struct timing {
  std::string proto;
  Clock::duration took{-1};
};

struct Upstream : std::enable_shared_from_this<Upstream> {
  // Set by the pool builder, never written afterwards.
  std::string Key;
  std::string Label;
  std::shared_ptr<upstream::Client> Client;
  std::string Prefer;  // "", "DoH", "DoT" or "DoQ"

  mutable std::mutex mu;  // guards every field below
  double ewma = 0;        // ms; 0 until the first success
  int64_t fails = 0;      // consecutive failed exchanges
  Clock::time_point coolUntil{};
  uint64_t served = 0;
  std::string lastProto;  // tried first; sticky once set
  std::string usedProto;  // of the latest success
  std::string lastErr;    // of the latest failure; emptied by a success

  static std::shared_ptr<Upstream> Make(std::string key, std::string label,
                                        std::shared_ptr<upstream::Client> client, std::string prefer = {});

  // Picks the transport tried first: the preference when offered, else the fastest of a
  // measurement of every transport. Changes only lastProto.
  Task<void> warm();
  // Sends the query (only read) through this member, lastProto first, then the others in order,
  // 2 s each; keeps the health and speed fields up to date.
  Task<Result<dns::Message>> exchange(std::shared_ptr<const dns::Message> query);

  // The bookkeeping of one exchange: a success with its sample in ms, or a failure of every
  // transport at time `now`.
  void recordSuccess(const std::string& proto, double ms);
  void recordFailure(const Error& err, Clock::time_point now);

  double speed() const;                       // ewma, read under mu
  bool healthy(Clock::time_point now) const;  // now strictly after coolUntil
};

// The cool-down after `fails` consecutive failures: 2^min(fails, 5) seconds.
Clock::duration coolDown(int64_t fails);

}  // namespace ovelin::proxy
