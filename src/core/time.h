#pragma once
// Deadlines: an absolute time point passed down the call; every network wait is bounded by one.
#include <chrono>

namespace ovelin {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;
using namespace std::chrono_literals;

inline Deadline after(Clock::duration d) { return Clock::now() + d; }
inline Deadline earliest(Deadline a, Deadline b) { return a < b ? a : b; }

}  // namespace ovelin
