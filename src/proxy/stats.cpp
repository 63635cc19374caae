#include "proxy/stats.h"

#include <charconv>

#include "proxy/server.h"

namespace ovelin::proxy {

std::string jsonNumber(double v) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);  // shortest form that reads back the same
  return std::string(buf, r.ptr);
}

std::string toJson(const UpstreamStats& u) {
  std::string out = "{\"key\":" + jsonString(u.Key);
  out += ",\"label\":" + jsonString(u.Label);
  out += ",\"served\":" + std::to_string(u.Served);
  out += ",\"ms\":" + jsonNumber(u.Ms);
  out += ",\"proto\":" + jsonString(u.Proto);
  out += ",\"healthy\":";
  out += u.Healthy ? "true" : "false";
  out += ",\"error\":" + jsonString(u.Error);
  out += '}';
  return out;
}

std::string toJson(const Stats& s) {
  std::string out = "{\"queries\":" + std::to_string(s.Queries);
  out += ",\"cacheHits\":" + std::to_string(s.CacheHits);
  out += ",\"failures\":" + std::to_string(s.Failures);
  out += ",\"upstreams\":[";
  for (size_t i = 0; i < s.Upstreams.size(); ++i) {
    if (i) out += ',';
    out += toJson(s.Upstreams[i]);
  }
  out += "],\"active\":" + jsonString(s.Active);
  out += '}';
  return out;
}

Stats Server::Snapshot() const {
  Stats s;
  {
    std::lock_guard lock(smu);
    s.Queries = queries;
    s.CacheHits = cacheHits;
    s.Failures = failures;
    s.Active = active;
    s.LocalAnswers = localAnswers;
  }
  {
    std::lock_guard lock(lmu);
    for (const auto& z : local.zones) s.LocalZones.push_back(z.name);
  }
  std::vector<std::shared_ptr<Upstream>> pool;
  {
    std::shared_lock lock(mu);
    pool = upstreams;
  }
  auto t = Clock::now();
  s.Upstreams.reserve(pool.size());
  for (auto& u : pool) {
    std::lock_guard lock(u->mu);
    std::string proto = u->usedProto ? std::string(upstream::to_string(*u->usedProto)) : std::string();
    s.Upstreams.push_back({u->Key, u->Label, u->served, u->ewma, std::move(proto), t > u->coolUntil, u->lastErr});
  }
  return s;
}

}  // namespace ovelin::proxy
