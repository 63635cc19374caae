#pragma once
// One pool member: a resolver's client with its preferred transport, health and speed.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/async.h"
#include "dns/message.h"
#include "proxy/gate.h"
#include "upstream/transport.h"

namespace ovelin::upstream {
class Client;
}

namespace ovelin::proxy {

inline constexpr auto exchange_limit = 2s;      // per transport attempt
inline constexpr auto warm_limit = 4s;          // per warm-up measurement (two exchanges)
inline constexpr size_t member_exchanges = 64;  // exchanges in flight per member and transport; more wait
inline constexpr size_t member_dot_exchanges = member_exchanges;  // DoT: pipelined on a few connections

// What one warm-up measurement reports: took is -1 when either exchange failed.
struct Timing {
  upstream::Transport proto{};
  Clock::duration took{-1};
};

struct Member : std::enable_shared_from_this<Member> {
  // Set by the pool builder, never written afterwards.
  std::string key;
  std::string label;
  std::shared_ptr<upstream::Client> client;
  std::optional<upstream::Transport> prefer;  // none, DoH, DoT or DoQ

  mutable std::mutex mu;  // guards every field below
  double ewma = 0;        // ms; 0 until the first success
  int64_t fails = 0;      // consecutive failed exchanges
  Clock::time_point coolUntil{};
  uint64_t served = 0;
  std::optional<upstream::Transport> lastProto;  // tried first; becomes the transport of a success after a failed one
  std::optional<upstream::Transport> usedProto;  // of the latest success
  std::string lastErr;  // of the latest failure, or of a transport that failed before another answered
  std::optional<upstream::Transport> errProto;  // that transport; its success (or a failure of all) replaces lastErr

  Gate gate{member_exchanges};         // DoH, DoQ, ODoH: multiplexed on shared connections
  Gate dotGate{member_dot_exchanges};  // DoT

  static std::shared_ptr<Member> Make(std::string key, std::string label, std::shared_ptr<upstream::Client> client,
                                      std::optional<upstream::Transport> prefer = {});

  // Picks the transport tried first: the preference when offered, else the fastest of a
  // measurement of every transport. Changes only lastProto.
  Task<void> warm();
  // Sends the query (only read) through this member, lastProto first, then the others in order,
  // 2 s each; keeps the health and speed fields up to date. When the member already has its bound
  // of exchanges in flight over a transport, the query waits for a place until `until`. A reply that does not
  // match the question is a failure; a REFUSED is returned but counts as a failure, a SERVFAIL is
  // returned and counts as neither.
  Task<Result<dns::Message>> exchange(std::shared_ptr<const dns::Message> query);
  Task<Result<dns::Message>> exchange(std::shared_ptr<const dns::Message> query, Deadline until);

  // The bookkeeping of one exchange: a success with its sample in ms (the whole exchange, failed
  // transports included) and the error of a transport that failed before `proto` answered, or a
  // failure of every transport at time `now`.
  void recordSuccess(upstream::Transport proto, double ms, const std::string& legErr = {},
                     std::optional<upstream::Transport> legProto = {});
  void recordFailure(const Error& err, Clock::time_point now);

  double speed() const;                       // ewma, read under mu
  bool healthy(Clock::time_point now) const;  // now strictly after coolUntil
};

// True when a reply's question is not the query's (name compared without case, type, class).
bool mismatched(const dns::Message& query, const dns::Message& reply);
// True for a reply that should not end a race while other members may still answer: REFUSED or
// SERVFAIL.
bool poorReply(const dns::Message& reply);

// The cool-down after `fails` consecutive failures: 2^min(fails, 5) seconds.
Clock::duration coolDown(int64_t fails);

}  // namespace ovelin::proxy
