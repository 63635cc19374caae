#pragma once
// The response cache's key and entries.
#include <cstdint>
#include <string>
#include <vector>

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
struct cacheEntry {
  dns::Bytes wire;
  std::vector<uint16_t> ttls;
  Clock::time_point stored;
  Clock::time_point expires;
};

// "name|type|class|do|edns|cd|rd": the first question's name in lower case, its type and class,
// then "1" or "0" for the DO flag, the presence of an OPT record, the CD bit and the RD bit.
std::string cacheKey(const dns::Message& query);

// The lifetime of a reply in seconds; 0 when it must not be stored.
uint32_t cacheLifetime(const dns::Message& reply);

// Offsets of the TTL fields of every record but OPT in a well-formed message in wire form.
std::vector<uint16_t> ttlOffsets(const dns::Bytes& wire);

}  // namespace ovelin::proxy
