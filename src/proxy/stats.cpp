#include "proxy/stats.h"

#include <charconv>

#include "proxy/server.h"

namespace ovelin::proxy {

std::string jsonNumber(double v) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);  // shortest form that reads back the same
  return std::string(buf, r.ptr);
}

std::string toJson(const MemberStats& u) {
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

void Counters::hit() {
  values_.with([](Values& v) {
    ++v.queries;
    ++v.cacheHits;
  });
}

void Counters::forwarded(bool answered, const std::string* by) {
  values_.with([&](Values& v) {
    ++v.queries;
    if (!answered) ++v.failures;
    if (by) v.active = *by;
  });
}

void Counters::localAnswer() {
  values_.with([](Values& v) { ++v.localAnswers; });
}

void Counters::plainName(bool check) {
  values_.with([&](Values& v) { ++(check ? v.checkNames : v.windowNames); });
}

void Counters::fill(Stats& s) const {
  values_.with([&](const Values& v) {
    s.Queries = v.queries;
    s.CacheHits = v.cacheHits;
    s.Failures = v.failures;
    s.Active = v.active;
    s.LocalAnswers = v.localAnswers;
    s.CheckNames = v.checkNames;
    s.WindowNames = v.windowNames;
  });
}

Stats Server::Snapshot() const {
  Stats s;
  counters_.fill(s);
  s.LocalZones = local_.zoneNames();
  auto pool = members();
  auto t = Clock::now();
  s.Upstreams.reserve(pool.size());
  for (auto& u : pool) {
    auto h = u->health();
    std::string proto = h.usedProto ? std::string(upstream::to_string(*h.usedProto)) : std::string();
    s.Upstreams.push_back({u->key, u->label, h.served, h.ms, std::move(proto), t > h.coolUntil, std::move(h.lastErr)});
  }
  return s;
}

}  // namespace ovelin::proxy
