#include <algorithm>
#include <cstring>
#include <utility>

#include "dns/message.h"

namespace ovelin::dns {

namespace {

constexpr uint32_t do_flag = 0x8000;

void putOption(Bytes& out, uint16_t code, const uint8_t* data, size_t len) {
  uint8_t head[4] = {uint8_t(code >> 8), uint8_t(code), uint8_t(len >> 8), uint8_t(len)};
  out.insert(out.end(), head, head + 4);
  out.insert(out.end(), data, data + len);
}

}  // namespace

const Record* opt(const Message& m) {
  for (auto& r : m.additional)
    if (r.type == type::OPT) return &r;
  return nullptr;
}

Record* opt(Message& m) { return const_cast<Record*>(opt(std::as_const(m))); }

Record& addOpt(Message& m, uint16_t udpSize, bool doBit) {
  Record& r = m.additional.emplace_back();
  r.type = type::OPT;
  r.cls = udpSize;
  r.ttl = doBit ? do_flag : 0;
  return r;
}

uint16_t udpSize(const Record& opt) { return opt.cls; }

bool doBit(const Record& opt) { return opt.ttl & do_flag; }

void setDoBit(Record& opt, bool on) { opt.ttl = on ? opt.ttl | do_flag : opt.ttl & ~do_flag; }

Result<std::vector<Option>> options(const Record& opt) {
  std::vector<Option> out;
  const Bytes& d = opt.data;
  size_t pos = 0;
  while (pos < d.size()) {
    if (pos + 4 > d.size()) return fail("dns: malformed EDNS0 option");
    uint16_t code = uint16_t(d[pos] << 8 | d[pos + 1]);
    size_t len = size_t(d[pos + 2] << 8 | d[pos + 3]);
    if (pos + 4 + len > d.size()) return fail("dns: malformed EDNS0 option");
    out.push_back(Option{code, Bytes(d.begin() + pos + 4, d.begin() + pos + 4 + len)});
    pos += 4 + len;
  }
  return out;
}

void set_options(Record& opt, const std::vector<Option>& opts) {
  Bytes d;
  size_t n = 0;
  for (auto& o : opts) n += 4 + o.data.size();
  d.reserve(n);
  for (auto& o : opts) putOption(d, o.code, o.data.data(), o.data.size());
  opt.data = std::move(d);
}

void addOption(Record& opt, const Option& o) { putOption(opt.data, o.code, o.data.data(), o.data.size()); }

void removeOptions(Record& opt, std::initializer_list<uint16_t> codes) {
  // Compacts in place; a malformed tail is kept as it is.
  Bytes& d = opt.data;
  size_t r = 0, w = 0;
  while (r + 4 <= d.size()) {
    uint16_t code = uint16_t(d[r] << 8 | d[r + 1]);
    size_t len = 4 + size_t(d[r + 2] << 8 | d[r + 3]);
    if (r + len > d.size()) break;
    if (std::find(codes.begin(), codes.end(), code) == codes.end()) {
      if (w != r) std::memmove(d.data() + w, d.data() + r, len);
      w += len;
    }
    r += len;
  }
  if (w == r) return;
  std::memmove(d.data() + w, d.data() + r, d.size() - r);
  d.resize(w + d.size() - r);
}

size_t optCount(const Message& m) {
  size_t n = 0;
  for (auto& r : m.additional) n += r.type == type::OPT;
  return n;
}

std::vector<uint16_t> extendedErrors(const Message& m) {
  std::vector<uint16_t> out;
  const Record* o = opt(m);
  if (!o) return out;
  const Bytes& d = o->data;
  for (size_t pos = 0; pos + 4 <= d.size();) {
    uint16_t code = uint16_t(d[pos] << 8 | d[pos + 1]);
    size_t len = size_t(d[pos + 2] << 8 | d[pos + 3]);
    if (pos + 4 + len > d.size()) break;
    // INFO-CODE, then EXTRA-TEXT (RFC 8914 section 2).
    if (code == option::extended_error && len >= 2) out.push_back(uint16_t(d[pos + 4] << 8 | d[pos + 5]));
    pos += 4 + len;
  }
  return out;
}

}  // namespace ovelin::dns
