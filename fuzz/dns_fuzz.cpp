// Decodes arbitrary octets; whatever decodes must survive packing both ways unchanged, and
// truncation must stay within its limit and keep a prefix of every section.
#include <cstdlib>
#include <string_view>

#include "dns/message.h"

using namespace ovelin::dns;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void checkPrefix(const std::vector<Record>& part, const std::vector<Record>& whole) {
  check(part.size() <= whole.size());
  for (size_t i = 0; i < part.size(); ++i) check(part[i] == whole[i]);
}

std::vector<Record> withoutOpt(const std::vector<Record>& rs) {
  std::vector<Record> out;
  for (auto& r : rs)
    if (r.type != type::OPT) out.push_back(r);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Presentation names: whatever parses prints back to the same name.
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto n = Name::from(text)) {
    check(n->wire.size() <= 255);
    check(Name::from(n->text()).value() == *n);
  }

  auto m = parse({data, size});
  if (!m) return 0;
  for (bool compress : {false, true}) {
    auto wire = pack(*m, compress);
    if (!wire) continue;  // expanded names can make a message too long; that is an error value
    check(wire->size() <= 65535);
    auto again = parse(*wire);
    check(again.has_value());
    check(*again == *m);
  }
  if (auto o = opt(*m)) {
    if (auto opts = options(*o)) {
      Record copy = *o;
      set_options(copy, *opts);
      check(copy.data == o->data);
    }
    Record copy = *o;
    removeOptions(copy, {option::client_subnet, option::padding});
    check(copy.data.size() <= o->data.size());
    check(extendedErrors(*m).size() <= o->data.size() / 6);
  }
  check(optCount(*m) <= m->additional.size());

  size_t limit = size >= 2 ? (size_t(data[0]) << 8 | data[1]) % 1600 : 512;
  auto cut = truncate(*m, limit);
  if (!cut) return 0;
  check(cut->size() <= limit);
  auto t = parse(*cut);
  check(t.has_value());
  check(t->question == m->question);
  checkPrefix(t->answer, m->answer);
  checkPrefix(t->authority, m->authority);
  checkPrefix(withoutOpt(t->additional), withoutOpt(m->additional));
  size_t kept = t->answer.size() + t->authority.size() + t->additional.size();
  size_t all = m->answer.size() + m->authority.size() + m->additional.size();
  check(kept <= all);
  if (kept < all)
    check(t->header.tc);
  else
    check(t->header.tc == m->header.tc);
  return 0;
}
