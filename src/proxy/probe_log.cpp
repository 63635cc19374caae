/*
 * Holds names that one caller adds and another takes once, with a queue beside the set choosing
 * which goes when there are too many.
 */
#include "proxy/probe_log.h"

namespace ovelin::proxy {

void ProbeLog::remember(std::string lname) {
  state_.with([&](State& s) {
    // A repeat still in the set keeps its first place in the queue.
    if (!s.names.insert(lname).second) return;
    s.order.push_back(std::move(lname));
    while (s.order.size() > max_probes) {
      s.names.erase(s.order.front());
      s.order.pop_front();
    }
  });
}

bool ProbeLog::take(const std::string& lname) {
  return state_.with([&](State& s) { return s.names.erase(lname) > 0; });
}

size_t ProbeLog::size() const {
  return state_.with([](const State& s) { return s.names.size(); });
}

}  // namespace ovelin::proxy
