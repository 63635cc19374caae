#pragma once
// The forwarder's counters and the state of each pool member, as the status reports them.
#include <cstdint>
#include <string>
#include <vector>

#include "core/guarded.h"
#include "core/json.h"

namespace ovelin::proxy {

struct MemberStats {
  std::string Key;
  std::string Label;
  uint64_t Served = 0;
  double Ms = 0;
  std::string Proto;
  bool Healthy = true;
  std::string Error;
  bool operator==(const MemberStats&) const = default;
};

struct Stats {
  uint64_t Queries = 0;
  uint64_t CacheHits = 0;
  uint64_t Failures = 0;
  std::vector<MemberStats> Upstreams;
  std::string Active;
  uint64_t LocalAnswers = 0;            // replies of the network's own resolvers for local names
  std::vector<std::string> LocalZones;  // the local zones in use
  uint64_t CheckNames = 0;              // connectivity checks sent to the network's resolvers in plain DNS
  uint64_t WindowNames = 0;             // names sent to them in plain DNS in sign-in windows (checks not counted)
  bool operator==(const Stats&) const = default;
};

// The forwarder's counters: counted here only, under one lock.
class Counters {
 public:
  // A query answered from the cache.
  void hit();
  // A forwarded query, answered or not; `by` is the key of the member whose reply it was (null for
  // none, which keeps the active member).
  void forwarded(bool answered, const std::string* by);
  // A reply of the network's own resolvers.
  void localAnswer();
  // A public name sent to the network's resolvers in plain DNS: a connectivity check, or a name of
  // a sign-in window.
  void plainName(bool check);
  // Queries, CacheHits, Failures, Active, LocalAnswers, CheckNames and WindowNames.
  void fill(Stats& s) const;

 private:
  struct Values {
    uint64_t queries = 0, cacheHits = 0, failures = 0;
    uint64_t localAnswers = 0;
    uint64_t checkNames = 0, windowNames = 0;
    std::string active;
  };
  Guarded<Values> values_;
};

// JSON with the keys "key", "label", "served", "ms", "proto", "healthy", "error" in that order.
std::string toJson(const MemberStats& u);
// JSON with the keys "queries", "cacheHits", "failures", "upstreams" (never null), "active".
std::string toJson(const Stats& s);

// A JSON string literal with the escapes JSON needs (core's, named here for the status JSON).
using ovelin::jsonString;
// The shortest decimal form that reads back to the same double ("0", "36", "12.5").
std::string jsonNumber(double v);

}  // namespace ovelin::proxy
