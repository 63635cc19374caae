#pragma once
// One pool member: a resolver's client with its preferred transport, health and speed.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/async.h"
#include "core/guarded.h"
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

// What a member's exchanges have shown so far.
struct Health {
  double ms = 0;                     // moving average of the exchange times; 0 until the first success
  int64_t fails = 0;                 // consecutive failed exchanges
  Clock::time_point failingSince{};  // the first of those failures; the epoch while fails is 0
  Clock::time_point coolUntil{};
  uint64_t served = 0;
  // The transport tried first; becomes the transport of a success after a failed one.
  std::optional<upstream::Transport> firstTransport;
  std::optional<upstream::Transport> usedProto;  // of the latest success
  std::string lastErr;  // of the latest failure, or of a transport that failed before another answered
  std::optional<upstream::Transport> errProto;  // that transport; its success (or a failure of all) replaces lastErr
};

// How an exchange failed.
enum class FailureKind {
  transport,  // no transport brought a usable reply (unreachable, timed out, malformed)
  refused,    // the resolver refused the query and gave no reason about the name
};

// A transport that failed before another one answered the same query.
struct FailedLeg {
  upstream::Transport proto{};
  std::string error;
};

class Member : public std::enable_shared_from_this<Member> {
 public:
  static std::shared_ptr<Member> Make(std::string key, std::string label, std::shared_ptr<upstream::Client> client,
                                      std::optional<upstream::Transport> prefer = {});
  Member(std::string key, std::string label, std::shared_ptr<upstream::Client> client,
         std::optional<upstream::Transport> prefer);  // use Make

  // Set by the pool builder, never written afterwards.
  const std::string key;
  const std::string label;
  const std::shared_ptr<upstream::Client> client;
  const std::optional<upstream::Transport> prefer;  // none, DoH, DoT or DoQ

  // Picks the transport tried first: the preference when offered, else the fastest of a
  // measurement of every transport.
  Task<void> warm();
  // Sends the query (only read) through this member, the first transport first, then the others in
  // order, 2 s each; keeps the health up to date. When the member already has its bound of
  // exchanges in flight over a transport, the query waits for a place until `until`. A reply that
  // does not fit the query (replyFault) is a failure of its transport. A REFUSED without a reason
  // about the name is returned and counts as a failure; a SERVFAIL, or a REFUSED with such a reason
  // (finalReply), is returned and counts as neither.
  Task<Result<dns::Message>> exchange(std::shared_ptr<const dns::Message> query);
  Task<Result<dns::Message>> exchange(std::shared_ptr<const dns::Message> query, Deadline until);

  // The bookkeeping of one exchange, the only ways the health changes: a success by `proto` that
  // took `took` (the whole exchange, failed transports included), after `leg` failed if one did;
  // a failure of the given kind at time `now`.
  void recordSuccess(upstream::Transport proto, Clock::duration took, std::optional<FailedLeg> leg = {});
  void recordFailure(FailureKind kind, const Error& err, Clock::time_point now);
  // Makes `proto` the transport tried first (the warm-up's choice).
  void setFirstTransport(upstream::Transport proto);

  Health health() const;                      // a copy, read under the lock
  double speed() const;                       // health().ms
  bool healthy(Clock::time_point now) const;  // now strictly after coolUntil
  size_t inFlight() const;                    // exchanges holding a place now, every transport

 private:
  Guarded<Health> health_;
  Gate gate_{member_exchanges};         // DoH, DoQ, ODoH: multiplexed on shared connections
  Gate dotGate_{member_dot_exchanges};  // DoT
};

// Why a reply cannot be the answer to the query, or nullptr: it is no response, it answers another
// opcode or another question (name compared without case, type, class), or it has more than one
// OPT record.
const char* replyFault(const dns::Message& query, const dns::Message& reply);
// True for a SERVFAIL or REFUSED that ends a race at once, as no other resolver would answer it
// differently: a DNSSEC validation failure (Extended DNS Errors 6 to 12 of RFC 8914), or a name the
// resolver's policy blocks, censors or filters (15 to 17).
bool finalReply(const dns::Message& reply);
// True for a reply that should not end a race while other members may still answer: a REFUSED or
// SERVFAIL that is not final.
bool poorReply(const dns::Message& reply);

// The cool-down after `fails` consecutive failures: 2^min(fails, 5) seconds.
Clock::duration coolDown(int64_t fails);

}  // namespace ovelin::proxy
