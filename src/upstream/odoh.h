#pragma once
// Oblivious DoH exchange state that lives beside the Client: the cached target key, the relay
// rotation, and the clock that dates keys.
#include <memory>

#include "core/async.h"
#include "upstream/client.h"
#include "upstream/odoh_wire.h"

namespace ovelin::upstream {

// A fetched key is used for this long.
inline constexpr Clock::duration odohKeyLifetime = std::chrono::hours(6);

// The clock that dates fetched keys and judges their age. Tests move it on; nullptr restores the
// steady clock. Set it only while no exchange runs.
using odohClockFn = Clock::time_point (*)();
void setODoHClock(odohClockFn clock);
Clock::time_point odohNow();

// The target's key: the cached one while it is younger than odohKeyLifetime (unless refresh is
// set), else fetched from the target's /.well-known/odohconfigs. Concurrent callers share one
// running fetch and its outcome. A failed fetch keeps the earlier key.
Task<Result<std::shared_ptr<const odohKey>>> odohKeyFor(Client& c, Deadline ctx, bool refresh);

// The current relay: Relays[orelay mod n]. The client must have at least one relay.
Relay odohRelay(Client& c);
// Moves the rotation on by one if `failed` (compared by URL) is still the current relay, so that
// exchanges failing on one relay at once move it by one step only.
void odohRelayFailed(Client& c, const Relay& failed);

}  // namespace ovelin::upstream
