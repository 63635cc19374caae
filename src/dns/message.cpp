#include <array>
#include <cstring>
#include <random>

#include "core/bytes.h"
#include "dns/message.h"

namespace ovelin::dns {

namespace {

constexpr size_t header_size = 12, max_name = 255, maxMessage = 65535;

// ---------------------------------------------------------------------------------------------
// RDATA layouts of the types whose RDATA holds domain names that a sender may compress (RFC 1035
// and the types RFC 3597 section 4 lists). Every other type's RDATA is opaque.

enum class Field : uint8_t { end, name, fixed2, fixed4, fixed6, fixed18, fixed20, text, rest };

const Field* layout(uint16_t t) {
  using enum Field;
  static constexpr Field oneName[] = {name, end};
  static constexpr Field soa[] = {name, name, fixed20, end};
  static constexpr Field prefName[] = {fixed2, name, end};  // MX, AFSDB, RT
  static constexpr Field twoNames[] = {name, name, end};    // MINFO, RP
  static constexpr Field px[] = {fixed2, name, name, end};
  static constexpr Field srv[] = {fixed6, name, end};
  static constexpr Field naptr[] = {fixed4, text, text, text, name, end};
  static constexpr Field sig[] = {fixed18, name, rest, end};
  static constexpr Field nxt[] = {name, rest, end};
  switch (t) {
    case 2:
    case 3:
    case 4:
    case 5:
    case 7:
    case 8:
    case 9:
    case 12:  // NS MD MF CNAME MB MG MR PTR
      return oneName;
    case 6: return soa;
    case 15:
    case 18:
    case 21: return prefName;  // MX AFSDB RT
    case 14:
    case 17: return twoNames;  // MINFO RP
    case 26: return px;
    case 33: return srv;
    case 35: return naptr;
    case 24: return sig;
    case 30: return nxt;
    default: return nullptr;
  }
}

size_t fixedSize(Field f) {
  switch (f) {
    case Field::fixed2: return 2;
    case Field::fixed4: return 4;
    case Field::fixed6: return 6;
    case Field::fixed18: return 18;
    case Field::fixed20: return 20;
    default: return 0;
  }
}

// ---------------------------------------------------------------------------------------------
// Parsing.

// Reads the possibly compressed name at `pos` of `m` into `out` (uncompressed, at most 255
// octets) and returns its length; `next` becomes the position after the name where it is stored.
// Pointers must point strictly before the start of the label sequence that holds them, so every
// hop goes backwards and no loop is possible.
Result<size_t> readName(std::span<const uint8_t> m, size_t pos, uint8_t* out, size_t& next) {
  size_t p = pos, floor = pos, len = 0;
  bool jumped = false;
  for (;;) {
    if (p >= m.size()) return fail("dns: name runs past the end of the message");
    uint8_t c = m[p];
    if (c == 0) {
      out[len++] = 0;
      if (!jumped) next = p + 1;
      return len;
    }
    switch (c & 0xC0) {
      case 0x00:
        if (p + 1 + c > m.size()) return fail("dns: name runs past the end of the message");
        if (len + 1 + c + 1 > max_name) return fail("dns: name longer than 255 octets");
        std::memcpy(out + len, m.data() + p, 1 + c);
        len += 1 + c;
        p += 1 + c;
        break;
      case 0xC0: {
        if (p + 1 >= m.size()) return fail("dns: name runs past the end of the message");
        size_t target = size_t(c & 0x3F) << 8 | m[p + 1];
        if (target >= floor) return fail("dns: compression pointer does not point backwards");
        if (!jumped) next = p + 2;
        jumped = true;
        floor = p = target;
        break;
      }
      default: return fail("dns: bad label type (label longer than 63 octets)");
    }
  }
}

Result<Name> parseName(std::span<const uint8_t> m, size_t& pos) {
  uint8_t buf[max_name];
  auto len = readName(m, pos, buf, pos);
  if (!len) return fail(len.error());
  // Built with its wire at once: a default Name would allocate the root first.
  return Name{Bytes(buf, buf + *len)};
}

// Copies the RDATA at [pos, end) of `m` into `out`, expanding compressed names of the layout.
Result<void> expandRdata(std::span<const uint8_t> m, size_t pos, size_t end, const Field* f, Bytes& out) {
  out.reserve(end - pos + 32);
  for (; *f != Field::end; ++f) {
    switch (*f) {
      case Field::name: {
        uint8_t buf[max_name];
        size_t next = 0;
        auto len = readName(m.first(end), pos, buf, next);
        if (!len) return fail(len.error());
        out.insert(out.end(), buf, buf + *len);
        pos = next;
        break;
      }
      case Field::text: {
        if (pos >= end || pos + 1 + m[pos] > end) return fail("dns: record data too short");
        out.insert(out.end(), m.data() + pos, m.data() + pos + 1 + m[pos]);
        pos += 1 + m[pos];
        break;
      }
      case Field::rest:
        out.insert(out.end(), m.data() + pos, m.data() + end);
        pos = end;
        break;
      default: {
        size_t n = fixedSize(*f);
        if (pos + n > end) return fail("dns: record data too short");
        out.insert(out.end(), m.data() + pos, m.data() + pos + n);
        pos += n;
      }
    }
  }
  if (pos != end) return fail("dns: record data longer than its fields");
  return {};
}

// One resource record at `pos`, built from its parsed fields (no default name to replace).
Result<Record> parseRecord(std::span<const uint8_t> m, size_t& pos) {
  auto name = parseName(m, pos);
  if (!name) return fail(name.error());
  if (pos + 10 > m.size()) return fail("dns: record runs past the end of the message");
  const uint8_t* p = m.data() + pos;
  Record r{std::move(*name), get16(p), get16(p + 2), get32(p + 4), {}};
  size_t rdlen = get16(p + 8);
  pos += 10;
  if (pos + rdlen > m.size()) return fail("dns: record data runs past the end of the message");
  const Field* f = rdlen ? layout(r.type) : nullptr;
  if (f) {
    if (auto s = expandRdata(m, pos, pos + rdlen, f, r.data); !s) return fail(s.error());
  } else {
    r.data.assign(m.data() + pos, m.data() + pos + rdlen);
  }
  pos += rdlen;
  return r;
}

// ---------------------------------------------------------------------------------------------
// Packing.

// Checks that `wire` is a well-formed uncompressed name of at most 255 octets.
Result<void> checkName(const Bytes& wire) {
  if (wire.size() > max_name) return fail("dns: name longer than 255 octets");
  size_t i = 0;
  while (i < wire.size() && wire[i] != 0) {
    if (wire[i] > 63) return fail("dns: malformed name");
    i += 1 + wire[i];
  }
  if (i + 1 != wire.size()) return fail("dns: malformed name");
  return {};
}

// Offsets of earlier names in the output, keyed by their uncompressed wire form. Open addressing
// in a small inline table that moves to the heap only for large messages.
class Compressor {
 public:
  Compressor() { slots_ = inline_.data(); }
  Compressor(const Compressor&) = delete;
  Compressor& operator=(const Compressor&) = delete;

  // The output offset of an earlier copy of the suffix [p, p+len), or -1.
  int find(const uint8_t* p, size_t len, uint32_t hash) const {
    for (size_t i = hash & mask_;; i = (i + 1) & mask_) {
      const Entry& e = slots_[i];
      if (!e.p) return -1;
      if (e.hash == hash && e.len == len && e.off < limit_ && std::memcmp(e.p, p, len) == 0) return e.off;
    }
  }
  // Records the suffix [p, p+len) at output offset `off` (pointers reach 14 bits only). The
  // bytes must outlive the compressor.
  void add(const uint8_t* p, size_t len, uint32_t hash, size_t off) {
    if (off > 0x3FFF) return;
    if ((count_ + 1) * 2 > mask_ + 1) grow();
    size_t i = hash & mask_;
    while (slots_[i].p) i = (i + 1) & mask_;
    slots_[i] = Entry{p, hash, uint16_t(len), uint16_t(off)};
    ++count_;
  }
  // Output from `off` on was taken back: entries there may no longer be pointed at.
  void forgetFrom(size_t off) { limit_ = std::min(limit_, off); }

 private:
  struct Entry {
    const uint8_t* p = nullptr;
    uint32_t hash = 0;
    uint16_t len = 0, off = 0;
  };
  void grow() {
    std::vector<Entry> bigger((mask_ + 1) * 4);
    size_t mask = bigger.size() - 1;
    for (size_t i = 0; i <= mask_; ++i) {
      const Entry& e = slots_[i];
      if (!e.p) continue;
      size_t j = e.hash & mask;
      while (bigger[j].p) j = (j + 1) & mask;
      bigger[j] = e;
    }
    heap_ = std::move(bigger);
    slots_ = heap_.data();
    mask_ = mask;
  }

  std::array<Entry, 64> inline_{};
  std::vector<Entry> heap_;
  Entry* slots_;
  size_t mask_ = 63, count_ = 0, limit_ = SIZE_MAX;
};

class Writer {
 public:
  Writer(bool compress, size_t reserve) : compress_(compress) { out.reserve(reserve); }

  Bytes out;

  void put16(uint16_t v) { ovelin::put16(out, v); }

  // Writes a name (checked first), compressed when asked, and records its suffixes.
  Result<void> name(const Bytes& wire) {
    if (auto s = checkName(wire); !s) return s;
    if (!compress_ || wire.size() == 1) {
      size_t at = out.size();
      out.insert(out.end(), wire.begin(), wire.end());
      if (compress_) remember(wire.data(), wire.size(), at);
      return {};
    }
    uint8_t starts[128];
    uint32_t hashes[128];
    size_t n = suffixes(wire.data(), starts, hashes);
    for (size_t k = 0; k < n; ++k) {
      int at = comp_.find(wire.data() + starts[k], wire.size() - starts[k], hashes[k]);
      if (at < 0) continue;
      size_t base = out.size();
      out.insert(out.end(), wire.begin(), wire.begin() + starts[k]);
      put16(uint16_t(0xC000 | at));
      for (size_t j = 0; j < k; ++j)
        comp_.add(wire.data() + starts[j], wire.size() - starts[j], hashes[j], base + starts[j]);
      return {};
    }
    size_t base = out.size();
    out.insert(out.end(), wire.begin(), wire.end());
    for (size_t j = 0; j < n; ++j)
      comp_.add(wire.data() + starts[j], wire.size() - starts[j], hashes[j], base + starts[j]);
    return {};
  }

  // Records the names inside RDATA written at `at` as targets for later pointers.
  void rdataNames(uint16_t type, const Bytes& data, size_t at) {
    if (!compress_ || data.empty()) return;
    const Field* f = layout(type);
    if (!f) return;
    size_t pos = 0;
    for (; *f != Field::end; ++f) {
      if (*f == Field::name) {
        size_t i = pos;
        while (i < data.size() && data[i] != 0 && data[i] <= 63) i += 1 + data[i];
        if (i >= data.size() || data[i] != 0 || i + 1 - pos > max_name) return;
        remember(data.data() + pos, i + 1 - pos, at + pos);
        pos = i + 1;
      } else if (*f == Field::text) {
        if (pos >= data.size()) return;
        pos += 1 + data[pos];
      } else if (*f == Field::rest) {
        return;
      } else {
        pos += fixedSize(*f);
      }
      if (pos > data.size()) return;
    }
  }

  void forgetFrom(size_t off) {
    if (compress_) comp_.forgetFrom(off);
  }

 private:
  // Label starts of a name (not the root) and the hash of the suffix from each.
  static size_t suffixes(const uint8_t* w, uint8_t* starts, uint32_t* hashes) {
    size_t n = 0;
    for (size_t i = 0; w[i] != 0; i += 1 + w[i]) starts[n++] = uint8_t(i);
    // Each suffix's hash extends the next shorter one's by its first label, 8 octets at a time.
    constexpr uint64_t k = 0x9E3779B97F4A7C15ull;
    uint64_t h = 0;
    for (size_t j = n; j-- > 0;) {
      const uint8_t* p = w + starts[j];
      size_t len = 1 + size_t(*p);
      for (; len >= 8; p += 8, len -= 8) {
        uint64_t x;
        std::memcpy(&x, p, 8);
        h = (h ^ x) * k;
      }
      if (len) {
        uint64_t x = 0;
        std::memcpy(&x, p, len);
        h = (h ^ x) * k;
      }
      hashes[j] = uint32_t(h >> 32 ^ h);
    }
    return n;
  }
  void remember(const uint8_t* w, size_t size, size_t at) {
    uint8_t starts[128];
    uint32_t hashes[128];
    size_t n = suffixes(w, starts, hashes);
    for (size_t j = 0; j < n; ++j) {
      if (comp_.find(w + starts[j], size - starts[j], hashes[j]) >= 0) break;  // and every shorter one
      comp_.add(w + starts[j], size - starts[j], hashes[j], at + starts[j]);
    }
  }

  bool compress_;
  Compressor comp_;
};

void putHeader(Bytes& out, const Header& h, size_t counts[4]) {
  uint8_t* p = out.data();
  p[0] = uint8_t(h.id >> 8);
  p[1] = uint8_t(h.id);
  p[2] =
      uint8_t((h.qr ? 0x80 : 0) | (h.opcode & 0x0F) << 3 | (h.aa ? 0x04 : 0) | (h.tc ? 0x02 : 0) | (h.rd ? 0x01 : 0));
  p[3] = uint8_t((h.ra ? 0x80 : 0) | (h.z ? 0x40 : 0) | (h.ad ? 0x20 : 0) | (h.cd ? 0x10 : 0) | (h.rcode & 0x0F));
  for (int i = 0; i < 4; ++i) {
    p[4 + 2 * i] = uint8_t(counts[i] >> 8);
    p[5 + 2 * i] = uint8_t(counts[i]);
  }
}

Result<void> putRecord(Writer& w, const Record& r) {
  if (auto s = w.name(r.name.wire); !s) return s;
  if (r.data.size() > 0xFFFF) return fail("dns: record data longer than 65535 octets");
  size_t len = r.data.size();
  uint8_t fixed[10] = {uint8_t(r.type >> 8), uint8_t(r.type),      uint8_t(r.cls >> 8), uint8_t(r.cls),
                       uint8_t(r.ttl >> 24), uint8_t(r.ttl >> 16), uint8_t(r.ttl >> 8), uint8_t(r.ttl),
                       uint8_t(len >> 8),    uint8_t(len)};
  w.out.insert(w.out.end(), fixed, fixed + 10);
  size_t at = w.out.size();
  w.out.insert(w.out.end(), r.data.begin(), r.data.end());
  w.rdataNames(r.type, r.data, at);
  return {};
}

size_t estimate(const Message& m) {  // exact when uncompressed
  size_t n = header_size;
  for (auto& q : m.question) n += q.name.wire.size() + 4;
  for (auto* s : {&m.answer, &m.authority, &m.additional})
    for (auto& r : *s) n += r.name.wire.size() + 10 + r.data.size();
  return n;
}

std::string too_long(size_t n) { return "dns: message of " + std::to_string(n) + " octets is longer than 65535"; }

// Writes the header placeholder and the question section.
Result<void> start(Writer& w, const Message& m) {
  w.out.resize(header_size);
  for (auto& q : m.question) {
    if (auto s = w.name(q.name.wire); !s) return s;
    uint8_t fixed[4] = {uint8_t(q.type >> 8), uint8_t(q.type), uint8_t(q.cls >> 8), uint8_t(q.cls)};
    w.out.insert(w.out.end(), fixed, fixed + 4);
  }
  return {};
}

}  // namespace

Result<Message> parse(std::span<const uint8_t> wire) {
  if (wire.size() < header_size) return fail("dns: message shorter than its header");
  const uint8_t* p = wire.data();
  Message m;
  Header& h = m.header;
  h.id = get16(p);
  h.qr = p[2] & 0x80;
  h.opcode = (p[2] >> 3) & 0x0F;
  h.aa = p[2] & 0x04;
  h.tc = p[2] & 0x02;
  h.rd = p[2] & 0x01;
  h.ra = p[3] & 0x80;
  h.z = p[3] & 0x40;
  h.ad = p[3] & 0x20;
  h.cd = p[3] & 0x10;
  h.rcode = p[3] & 0x0F;
  size_t counts[4] = {get16(p + 4), get16(p + 6), get16(p + 8), get16(p + 10)};
  size_t pos = header_size;
  // Reserve no more than the data could hold: a question takes at least 5 octets, a record 11.
  size_t left = wire.size() - header_size;
  m.question.reserve(std::min(counts[0], left / 5));
  for (size_t i = 0; i < counts[0]; ++i) {
    auto name = parseName(wire, pos);
    if (!name) return fail(name.error());
    if (pos + 4 > wire.size()) return fail("dns: question runs past the end of the message");
    m.question.push_back(Question{std::move(*name), get16(p + pos), get16(p + pos + 2)});
    pos += 4;
  }
  std::vector<Record>* sections[3] = {&m.answer, &m.authority, &m.additional};
  for (int s = 0; s < 3; ++s) {
    sections[s]->reserve(std::min(counts[s + 1], (wire.size() - pos) / 11));
    for (size_t i = 0; i < counts[s + 1]; ++i) {
      auto r = parseRecord(wire, pos);
      if (!r) return fail(r.error());
      sections[s]->push_back(std::move(*r));
    }
  }
  return m;
}

Result<Bytes> pack(const Message& m, bool compress) {
  Writer w(compress, estimate(m));
  if (auto s = start(w, m); !s) return fail(s.error());
  for (auto* sec : {&m.answer, &m.authority, &m.additional})
    for (auto& r : *sec)
      if (auto s = putRecord(w, r); !s) return fail(s.error());
  if (w.out.size() > maxMessage) return fail(too_long(w.out.size()));
  size_t counts[4] = {m.question.size(), m.answer.size(), m.authority.size(), m.additional.size()};
  putHeader(w.out, m.header, counts);
  return std::move(w.out);
}

Bytes tcpFrame(std::span<const uint8_t> wire) {
  Bytes framed;
  framed.reserve(wire.size() + 2);
  put16(framed, wire.size());
  framed.insert(framed.end(), wire.begin(), wire.end());
  return framed;
}

size_t wireSize(const Message& m) { return estimate(m); }

Result<Bytes> truncate(const Message& m, size_t limit) {
  limit = std::min(limit, maxMessage);
  Writer w(true, std::min(estimate(m), limit + 512));
  if (auto s = start(w, m); !s) return fail(s.error());
  if (w.out.size() > limit) return fail("dns: question does not fit in " + std::to_string(limit) + " octets");

  const Record* o = opt(m);
  size_t reserved = 0;
  bool dropped = false;
  if (o) {
    size_t size = o->name.wire.size() + 10 + o->data.size();
    if (w.out.size() + size <= limit) {
      reserved = size;
    } else {
      o = nullptr;
      dropped = true;
    }
  }
  size_t counts[4] = {m.question.size(), 0, 0, 0};
  bool full = false;
  const std::vector<Record>* sections[3] = {&m.answer, &m.authority, &m.additional};
  for (int s = 0; s < 3; ++s) {
    for (auto& r : *sections[s]) {
      if (&r == o) {
        if (auto st = putRecord(w, r); !st) return fail(st.error());
        reserved = 0;
        ++counts[s + 1];
        continue;
      }
      if (full) {
        dropped = true;
        continue;
      }
      size_t mark = w.out.size();
      if (auto st = putRecord(w, r); !st) return fail(st.error());
      if (w.out.size() + reserved > limit) {
        w.out.resize(mark);
        w.forgetFrom(mark);
        full = dropped = true;
        continue;
      }
      ++counts[s + 1];
    }
  }
  Header h = m.header;
  if (dropped) h.tc = true;
  putHeader(w.out, h, counts);
  return std::move(w.out);
}

Message query(const Name& name, uint16_t type, bool rd) {
  thread_local std::random_device random;
  Message m;
  m.header.id = uint16_t(random());
  m.header.rd = rd;
  m.question.push_back(Question{name, type, class_IN});
  return m;
}

Message replyTo(const Message& q, uint8_t rcode) {
  Message r;
  r.header.id = q.header.id;
  r.header.opcode = q.header.opcode;
  r.header.rd = q.header.rd;
  r.header.cd = q.header.cd;
  r.header.qr = true;
  r.header.rcode = rcode;
  r.question = q.question;
  return r;
}

}  // namespace ovelin::dns
