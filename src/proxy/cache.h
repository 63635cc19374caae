#pragma once
// The response cache: replies stored in wire form by query key, aged on the way out, within a
// count and a byte budget, emptied with each new pool or route.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/guarded.h"
#include "core/time.h"
#include "dns/message.h"

namespace ovelin::proxy {

inline constexpr uint32_t cache_max_ttl = 3600;      // longest lifetime of an entry
inline constexpr uint32_t cache_max_negative = 300;  // reply without answer records
inline constexpr uint32_t cache_empty_ttl = 30;      // reply without answer and authority records
inline constexpr size_t cache_evict_at = 5000;       // a store first evicts at this many entries
inline constexpr size_t cache_evict_below = 4500;    // ... until fewer than this remain
inline constexpr size_t cache_max_bytes = 4 << 20;   // octets charged for all entries together
inline constexpr size_t cache_entry_overhead = 128;  // charged per entry for the map and control blocks

// A stored reply: its packed (compressed) wire form, never changed after it is stored, with the
// offsets of the TTL fields to age (every record except OPT).
struct CacheEntry {
  dns::Bytes wire;
  std::vector<uint16_t> ttls;
  Clock::time_point stored;
  Clock::time_point expires;
};

// "name|type|class|do|edns|cd|rd|ad": the first question's name in lower case, its type and class,
// then "1" or "0" for the DO flag, the presence of an OPT record, and the CD, RD and AD bits (a
// resolver sets AD in a reply only for a query with AD or DO, so the same name may get both).
std::string cacheKey(const dns::Message& query);
// The same for a query whose first question's name in lower case is `lname`.
std::string cacheKey(const dns::Message& query, std::string_view lname);
// The lower-case name a key begins with.
std::string_view keyName(std::string_view key);

// The lifetime of a reply in seconds; 0 when it must not be stored.
uint32_t cacheLifetime(const dns::Message& reply);

class Cache {
 public:
  using Now = Clock::time_point (*)();

  // The live entry for key as a message, its TTLs aged; none for a miss or an expired entry.
  std::optional<dns::Message> get(const std::string& key);
  // A hit in wire form: the stored octets with the client's id and aged TTLs, fitted to `limit`.
  std::optional<dns::Bytes> hitWire(const std::string& key, uint16_t id, size_t limit);

  // Stores a reply for its lifetime (nothing when that is 0), evicting to stay within bounds.
  void put(const std::string& key, const dns::Message& reply);
  // The same, only when no drop() happened since generation `gen` was read.
  void put(const std::string& key, const dns::Message& reply, uint64_t gen);
  uint64_t generation() const;
  // Forgets every entry and starts a new generation, so forwards begun before store nothing.
  void drop();

  size_t size() const;
  // Bytes in use (entries, keys and their bookkeeping), at most cache_max_bytes.
  size_t bytes() const;

  // Replaces the clock (tests); only before the cache is used.
  void setClock(Now now) { now_ = now; }

 private:
  struct State {
    std::unordered_map<std::string, std::shared_ptr<const CacheEntry>> entries;
    size_t used = 0;          // octets charged for the entries
    uint64_t generation = 0;  // bumped by drop(); a forward begun before it stores nothing
  };

  // The live entry for key at time t (an expired one is dropped), or nullptr.
  std::shared_ptr<const CacheEntry> find(const std::string& key, Clock::time_point t);

  Guarded<State> state_;
  Now now_ = &Clock::now;
};

}  // namespace ovelin::proxy
