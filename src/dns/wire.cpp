// Walking a packed message without decoding it, for code that patches stored replies in place.
#include "dns/message.h"

namespace ovelin::dns {

namespace {

// Skips a possibly compressed name; false when it runs past the end.
bool skipName(std::span<const uint8_t> w, size_t& pos) {
  while (pos < w.size()) {
    uint8_t c = w[pos];
    if (c == 0) return ++pos, true;
    if ((c & 0xC0) == 0xC0) return pos += 2, pos <= w.size();
    pos += 1 + c;
  }
  return false;
}

}  // namespace

std::vector<uint16_t> ttlOffsets(std::span<const uint8_t> w) {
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
    if (type != type::OPT) out.push_back(uint16_t(pos + 4));
    pos += 10 + (size_t(w[pos + 8]) << 8 | w[pos + 9]);
  }
  return out;
}

}  // namespace ovelin::dns
