#include "proxy/cache.h"

#include <charconv>

#include "core/bytes.h"
#include "proxy/server.h"

namespace ovelin::proxy {

namespace {

void appendNumber(std::string& out, unsigned v) {
  char buf[12];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// The full response code, with the upper bits an OPT record carries.
unsigned fullRcode(const dns::Message& m) {
  unsigned rc = m.header.rcode;
  if (auto* o = dns::opt(m)) rc |= (o->ttl >> 24) << 4;
  return rc;
}

uint32_t age(uint32_t ttl, uint32_t elapsed) { return ttl > elapsed ? ttl - elapsed : 1; }

uint32_t secondsSince(const CacheEntry& e, Clock::time_point t) {
  return uint32_t(std::chrono::duration_cast<std::chrono::seconds>(t - e.stored).count());
}

// The stored reply as a message, its TTLs aged to time t.
std::optional<dns::Message> aged(const CacheEntry& e, Clock::time_point t) {
  auto m = dns::parse(e.wire);
  if (!m) return std::nullopt;
  uint32_t elapsed = secondsSince(e, t);
  for (auto* section : {&m->answer, &m->authority, &m->additional})
    for (auto& r : *section)
      if (r.type != dns::type::OPT) r.ttl = age(r.ttl, elapsed);
  return std::move(*m);
}

}  // namespace

std::string cacheKey(const dns::Message& q) { return cacheKey(q, q.question.at(0).name.lowerText()); }

std::string cacheKey(const dns::Message& q, std::string_view lname) {
  const auto& question = q.question.at(0);
  std::string key;
  key.reserve(lname.size() + 24);
  key += lname;
  key += '|';
  appendNumber(key, question.type);
  key += '|';
  appendNumber(key, question.cls);
  key += '|';
  const dns::Record* o = dns::opt(q);
  key += o && dns::doBit(*o) ? '1' : '0';
  key += '|';
  key += o ? '1' : '0';
  key += '|';
  key += q.header.cd ? '1' : '0';
  key += '|';
  key += q.header.rd ? '1' : '0';
  key += '|';
  key += q.header.ad ? '1' : '0';
  return key;
}

std::string_view keyName(std::string_view key) {
  // The seven fields after the name hold digits alone, so the name ends at the seventh '|' from the
  // end.
  size_t end = key.size();
  for (int field = 0; field < 7 && end != std::string_view::npos && end > 0; ++field) end = key.rfind('|', end - 1);
  return end == std::string_view::npos ? std::string_view() : key.substr(0, end);
}

uint32_t cacheLifetime(const dns::Message& r) {
  if (r.header.tc) return 0;
  unsigned rc = fullRcode(r);
  if (rc != dns::rcode::NOERROR && rc != dns::rcode::NXDOMAIN) return 0;
  uint32_t life = cache_max_ttl;
  for (auto* section : {&r.answer, &r.authority})
    for (auto& rec : *section) life = std::min(life, rec.ttl);
  if (r.answer.empty() && r.authority.empty()) life = cache_empty_ttl;
  if (r.answer.empty() && life > cache_max_negative) life = cache_max_negative;
  return life;
}

namespace {

size_t charge(const std::string& key, const CacheEntry& e) {
  return key.size() + e.wire.size() + e.ttls.size() * sizeof(uint16_t) + cache_entry_overhead;
}

}  // namespace

void Cache::put(const std::string& key, const dns::Message& reply) { put(key, reply, generation()); }

uint64_t Cache::generation() const {
  return state_.with([](const State& s) { return s.generation; });
}

void Cache::drop() {
  decltype(State::entries) dropped;  // freed after the lock is let go
  state_.with([&](State& s) {
    dropped.swap(s.entries);
    s.used = 0;
    ++s.generation;
  });
}

void Cache::put(const std::string& key, const dns::Message& reply, uint64_t gen) {
  uint32_t life = cacheLifetime(reply);
  if (life == 0) return;
  auto wire = dns::pack(reply, true);
  if (!wire || wire->size() > 65535) return;
  auto e = std::make_shared<CacheEntry>();
  e->ttls = dns::ttlOffsets(*wire);
  e->wire = std::move(*wire);
  e->stored = now_();
  e->expires = e->stored + std::chrono::seconds(life);
  size_t cost = charge(key, *e);
  std::shared_ptr<const CacheEntry> entry = std::move(e);

  std::vector<std::shared_ptr<const CacheEntry>> evicted;  // freed after the lock is released
  state_.with([&](State& s) {
    auto& cache = s.entries;
    if (gen != s.generation) return;  // forwarded for a pool that has been replaced since
    if (auto it = cache.find(key); it != cache.end()) {
      s.used -= charge(key, *it->second);
      evicted.push_back(std::move(it->second));
      cache.erase(it);
    }
    if (cache.size() >= cache_evict_at || s.used + cost > cache_max_bytes) {
      evicted.reserve(cache.size());
      // Expired entries go first; then any, until below both low marks (a tenth of the byte budget
      // is freed, so that a cache full of large replies does not evict on every store).
      for (auto it = cache.begin(); it != cache.end();) {
        if (entry->stored > it->second->expires) {
          s.used -= charge(it->first, *it->second);
          evicted.push_back(std::move(it->second));
          it = cache.erase(it);
        } else {
          ++it;
        }
      }
      size_t byteMark = cache_max_bytes - cache_max_bytes / 10;
      while (!cache.empty() && (cache.size() >= cache_evict_below || s.used + cost > byteMark)) {
        auto it = cache.begin();
        s.used -= charge(it->first, *it->second);
        evicted.push_back(std::move(it->second));
        cache.erase(it);
      }
    }
    s.used += cost;
    cache.emplace(key, std::move(entry));
  });
}

std::shared_ptr<const CacheEntry> Cache::find(const std::string& key, Clock::time_point t) {
  return state_.with([&](State& s) -> std::shared_ptr<const CacheEntry> {
    auto it = s.entries.find(key);
    if (it == s.entries.end()) return nullptr;
    if (t > it->second->expires) {
      s.used -= charge(it->first, *it->second);
      s.entries.erase(it);  // an expired entry is never served again
      return nullptr;
    }
    return it->second;
  });
}

std::optional<dns::Message> Cache::get(const std::string& key) {
  auto t = now_();
  auto e = find(key, t);
  if (!e) return std::nullopt;
  return aged(*e, t);
}

size_t Cache::size() const {
  return state_.with([](const State& s) { return s.entries.size(); });
}

size_t Cache::bytes() const {
  return state_.with([](const State& s) { return s.used; });
}

// Only a reply that does not fit the client's limit takes the slower way through the message and
// truncation.
std::optional<dns::Bytes> Cache::hitWire(const std::string& key, uint16_t id, size_t limit) {
  auto t = now_();
  auto e = find(key, t);
  if (!e) return std::nullopt;
  if (e->wire.size() > limit) {
    auto m = aged(*e, t);
    if (!m) return std::nullopt;
    m->header.id = id;
    auto w = fitReply(*m, limit);
    if (!w) return std::nullopt;
    return std::move(*w);
  }
  uint32_t elapsed = secondsSince(*e, t);
  dns::Bytes out = e->wire;
  out[0] = uint8_t(id >> 8);
  out[1] = uint8_t(id);
  for (uint16_t off : e->ttls) put32(out.data() + off, age(get32(out.data() + off), elapsed));
  return out;
}

}  // namespace ovelin::proxy
