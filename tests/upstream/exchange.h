#pragma once
// What the transport tests send: a recursive query with a chosen ID, and one exchange of
// example.com A over a named transport.
#include <memory>

#include "core/async.h"
#include "upstream/client.h"

namespace ovelin::upstream::testing {

inline dns::Message query(const char* name, uint16_t type = dns::type::A, uint16_t id = 0x4242) {
  auto q = dns::query(*dns::Name::from(name), type, true);
  q.header.id = id;
  return q;
}

inline Result<dns::Message> askOver(Transport proto, const std::shared_ptr<Client>& c, Deadline d) {
  auto q = query("example.com.");
  return runtime::run(c->Exchange(d, q, proto));
}

}  // namespace ovelin::upstream::testing
