#include <charconv>

#include "core/bytes.h"
#include "proxy/server.h"

namespace ovelin::proxy {

namespace {

// Skips a possibly compressed name; false when it runs past the end.
bool skipName(const dns::Bytes& w, size_t& pos) {
  while (pos < w.size()) {
    uint8_t c = w[pos];
    if (c == 0) return ++pos, true;
    if ((c & 0xC0) == 0xC0) return pos += 2, pos <= w.size();
    pos += 1 + c;
  }
  return false;
}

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

uint32_t secondsSince(const cacheEntry& e, Clock::time_point t) {
  return uint32_t(std::chrono::duration_cast<std::chrono::seconds>(t - e.stored).count());
}

// The stored reply as a message, its TTLs aged to time t.
std::optional<dns::Message> aged(const cacheEntry& e, Clock::time_point t) {
  auto m = dns::parse(e.wire);
  if (!m) return std::nullopt;
  uint32_t elapsed = secondsSince(e, t);
  for (auto* section : {&m->answer, &m->authority, &m->additional})
    for (auto& r : *section)
      if (r.type != dns::type::OPT) r.ttl = age(r.ttl, elapsed);
  return std::move(*m);
}

}  // namespace

std::string cacheKey(const dns::Message& q) {
  const auto& question = q.question.at(0);
  std::string key = question.name.lower_text();
  key.reserve(key.size() + 16);
  key += '|';
  appendNumber(key, question.type);
  key += '|';
  appendNumber(key, question.cls);
  key += '|';
  const dns::Record* o = dns::opt(q);
  key += o && dns::do_bit(*o) ? '1' : '0';
  key += '|';
  key += o ? '1' : '0';
  key += '|';
  key += q.header.cd ? '1' : '0';
  key += '|';
  key += q.header.rd ? '1' : '0';
  return key;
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

std::vector<uint16_t> ttlOffsets(const dns::Bytes& w) {
  std::vector<uint16_t> out;
  if (w.size() < 12) return out;
  size_t qd = size_t(w[4]) << 8 | w[5];
  size_t records = (size_t(w[6]) << 8 | w[7]) + (size_t(w[8]) << 8 | w[9]) + (size_t(w[10]) << 8 | w[11]);
  size_t pos = 12;
  for (size_t i = 0; i < qd; ++i)
    if (!skipName(w, pos) || (pos += 4) > w.size()) return {};
  out.reserve(records);
  for (size_t i = 0; i < records; ++i) {
    if (!skipName(w, pos) || pos + 10 > w.size()) return {};
    uint16_t type = uint16_t(w[pos] << 8 | w[pos + 1]);
    if (type != dns::type::OPT) out.push_back(uint16_t(pos + 4));
    pos += 10 + (size_t(w[pos + 8]) << 8 | w[pos + 9]);
  }
  return out;
}

namespace {

size_t charge(const std::string& key, const cacheEntry& e) {
  return key.size() + e.wire.size() + e.ttls.size() * sizeof(uint16_t) + cache_entry_overhead;
}

}  // namespace

void Server::cachePut(const std::string& key, const dns::Message& reply) { cachePut(key, reply, cacheGeneration()); }

uint64_t Server::cacheGeneration() const {
  std::lock_guard lock(cmu);
  return generation;
}

void Server::cacheDrop() {
  decltype(cache) dropped;  // freed after the lock is let go
  std::lock_guard lock(cmu);
  dropped.swap(cache);
  cacheUsed = 0;
  ++generation;
}

void Server::cachePut(const std::string& key, const dns::Message& reply, uint64_t gen) {
  uint32_t life = cacheLifetime(reply);
  if (life == 0) return;
  auto wire = dns::pack(reply, true);
  if (!wire || wire->size() > 65535) return;
  auto e = std::make_shared<cacheEntry>();
  e->ttls = ttlOffsets(*wire);
  e->wire = std::move(*wire);
  e->stored = now();
  e->expires = e->stored + std::chrono::seconds(life);
  size_t cost = charge(key, *e);
  std::shared_ptr<const cacheEntry> entry = std::move(e);

  std::vector<std::shared_ptr<const cacheEntry>> evicted;  // freed after the lock is released
  std::lock_guard lock(cmu);
  if (gen != generation) return;  // forwarded for a pool that has been replaced since
  if (auto it = cache.find(key); it != cache.end()) {
    cacheUsed -= charge(key, *it->second);
    evicted.push_back(std::move(it->second));
    cache.erase(it);
  }
  if (cache.size() >= cache_evict_at || cacheUsed + cost > cache_max_bytes) {
    evicted.reserve(cache.size());
    // Expired entries go first; then any, until below both low marks (a tenth of the byte budget
    // is freed, so that a cache full of large replies does not evict on every store).
    for (auto it = cache.begin(); it != cache.end();) {
      if (entry->stored > it->second->expires) {
        cacheUsed -= charge(it->first, *it->second);
        evicted.push_back(std::move(it->second));
        it = cache.erase(it);
      } else {
        ++it;
      }
    }
    size_t byteMark = cache_max_bytes - cache_max_bytes / 10;
    while (!cache.empty() && (cache.size() >= cache_evict_below || cacheUsed + cost > byteMark)) {
      auto it = cache.begin();
      cacheUsed -= charge(it->first, *it->second);
      evicted.push_back(std::move(it->second));
      cache.erase(it);
    }
  }
  cacheUsed += cost;
  cache.emplace(key, std::move(entry));
}

std::shared_ptr<const cacheEntry> Server::cacheFind(const std::string& key, Clock::time_point t) {
  std::lock_guard lock(cmu);
  auto it = cache.find(key);
  if (it == cache.end()) return nullptr;
  if (t > it->second->expires) {
    cacheUsed -= charge(it->first, *it->second);
    cache.erase(it);  // an expired entry is never served again
    return nullptr;
  }
  return it->second;
}

std::optional<dns::Message> Server::cacheGet(const std::string& key) {
  auto t = now();
  auto e = cacheFind(key, t);
  if (!e) return std::nullopt;
  return aged(*e, t);
}

size_t Server::cacheSize() const {
  std::lock_guard lock(cmu);
  return cache.size();
}

size_t Server::cacheBytes() const {
  std::lock_guard lock(cmu);
  return cacheUsed;
}

// A hit in wire form: the stored octets with the client's id and aged TTLs. Only a reply that
// does not fit the client's limit takes the slower way through the message and truncation.
std::optional<dns::Bytes> Server::cacheHitWire(const std::string& key, uint16_t id, size_t limit) {
  auto t = now();
  auto e = cacheFind(key, t);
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
