#include <cstring>

#include "core/bytes.h"
#include "dns/message.h"

namespace ovelin::dns {

namespace {

constexpr size_t max_name = 255, maxLabel = 63;

uint8_t lower(uint8_t c) { return uint8_t(asciiLower(char(c))); }

bool digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

namespace {

// The presentation form of a wire name, lower-cased with `fold`. Written in one pass into room for
// the worst case (every octet escaped as \DDD), as every forwarded query needs it a few times.
std::string presentation(const std::vector<uint8_t>& wire, bool fold) {
  if (wire.size() <= 1) return ".";
  std::string out(wire.size() * 4, '\0');
  char* p = out.data();
  size_t i = 0;
  while (i < wire.size() && wire[i] != 0) {
    size_t len = wire[i], end = std::min(wire.size(), i + 1 + len);
    for (size_t j = i + 1; j < end; ++j) {
      uint8_t c = fold ? lower(wire[j]) : wire[j];
      if (c == '.' || c == '\\') {
        *p++ = '\\';
        *p++ = char(c);
      } else if (c < 0x21 || c > 0x7e) {
        *p++ = '\\';
        *p++ = char('0' + c / 100);
        *p++ = char('0' + c / 10 % 10);
        *p++ = char('0' + c % 10);
      } else {
        *p++ = char(c);
      }
    }
    *p++ = '.';
    i = end;
  }
  out.resize(size_t(p - out.data()));
  return out;
}

}  // namespace

std::string Name::text() const { return presentation(wire, false); }

std::string Name::lowerText() const { return presentation(wire, true); }

bool Name::same(const Name& other) const {
  if (wire.size() != other.wire.size()) return false;
  // Length octets are at most 63, below 'A', so lower-casing the whole wire form is safe.
  for (size_t i = 0; i < wire.size(); ++i)
    if (lower(wire[i]) != lower(other.wire[i])) return false;
  return true;
}

Result<Name> Name::from(std::string_view text) {
  if (text.empty()) return fail("dns: empty name");
  Name n;
  if (text == ".") return n;
  Bytes& w = n.wire;
  w.clear();
  w.reserve(text.size() + 2);
  size_t label = 0;  // index of the current label's length octet
  w.push_back(0);
  auto close = [&]() -> Result<void> {
    size_t len = w.size() - label - 1;
    if (len == 0) return fail("dns: empty label in " + quote(text));
    if (len > maxLabel) return fail("dns: label longer than 63 octets in " + quote(text));
    w[label] = uint8_t(len);
    label = w.size();
    w.push_back(0);
    return {};
  };
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '.') {
      if (auto s = close(); !s) return fail(s.error());
      continue;
    }
    if (c != '\\') {
      w.push_back(uint8_t(c));
      continue;
    }
    if (++i == text.size()) return fail("dns: bad escape in " + quote(text));
    if (!digit(text[i])) {
      w.push_back(uint8_t(text[i]));
      continue;
    }
    if (i + 2 >= text.size() || !digit(text[i + 1]) || !digit(text[i + 2]))
      return fail("dns: bad escape in " + quote(text));
    int v = (text[i] - '0') * 100 + (text[i + 1] - '0') * 10 + (text[i + 2] - '0');
    if (v > 255) return fail("dns: bad escape in " + quote(text));
    w.push_back(uint8_t(v));
    i += 2;
  }
  // A final dot already closed the last label; otherwise close it now.
  if (w.size() - label - 1 > 0)
    if (auto s = close(); !s) return fail(s.error());
  if (w.size() > max_name) return fail("dns: name longer than 255 octets: " + quote(text));
  return n;
}

}  // namespace ovelin::dns
