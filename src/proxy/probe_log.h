#pragma once
// The probe names the forwarder answered and the engine has not asked about yet.
#include <cstddef>
#include <deque>
#include <string>
#include <unordered_set>

#include "core/guarded.h"

namespace ovelin::proxy {

inline constexpr size_t max_probes = 256;  // probe names remembered at once; oldest go first

class ProbeLog {
 public:
  // Adds a name (lower case, final dot), forgetting the oldest beyond max_probes.
  void remember(std::string lname);
  // True when the name was remembered and not taken since; it is forgotten.
  bool take(const std::string& lname);
  size_t size() const;

 private:
  struct State {
    std::unordered_set<std::string> names;
    std::deque<std::string> order;  // insertion order, for the cap (may hold names already taken)
  };
  Guarded<State> state_;
};

}  // namespace ovelin::proxy
