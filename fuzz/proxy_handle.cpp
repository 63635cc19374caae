// Feeds raw packets to the forwarder's packet handling (over UDP or TCP, first octet chooses),
// with a few cached answers so that hits are served too. Every reply must decode, and a UDP reply
// must fit the client's limit.
#include <cstdlib>

#include "proxy/server.h"

using namespace ovelin;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

std::shared_ptr<proxy::Server> server() {
  auto s = proxy::Server::New();
  for (const char* n : {"example.com.", "a.b."}) {
    auto q = dns::query(*dns::Name::from(n), dns::type::A);
    auto r = dns::replyTo(q, dns::rcode::NOERROR);
    for (int i = 0; i < 60; ++i) r.answer.push_back(dns::aRecord(q.question[0].name, 300, "192.0.2.1"));
    s->cache().put(proxy::cacheKey(q), r);
  }
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto s = server();
  if (size < 1) return 0;
  auto via = data[0] & 1 ? proxy::Via::tcp : proxy::Via::udp;
  std::span<const uint8_t> packet(data + 1, size - 1);
  auto q = dns::parse(packet);
  auto in = s->admit(packet, via);
  dns::Bytes out;
  if (in.forward()) {
    // Only a standard query with one question is passed on; its key is the query's, and gives back
    // its name for the local-zone lookup.
    check(q && q->header.opcode == dns::opcode::QUERY && q->question.size() == 1);
    check(in.key == proxy::cacheKey(*q));
    check(proxy::keyName(in.key) == q->question[0].name.lowerText());
    // With no pool, forwarding fails at once (the fixed local zones have no server: answered here).
    out = runtime::run(s->complete(std::move(in), via));
    check(!out.empty());
  } else {
    out = std::move(in.reply);
  }
  if (out.empty()) return 0;
  auto r = dns::parse(out);
  check(r.has_value());
  check(r->header.qr);
  check(r->header.opcode == ((packet[2] >> 3) & 0x0F));
  // Nothing answers a query of another opcode but NOTIMP.
  if (r->header.opcode != dns::opcode::QUERY) check(r->header.rcode == dns::rcode::NOTIMP);
  if (via == proxy::Via::udp) {
    size_t limit = 512;
    if (auto* o = q ? dns::opt(*q) : nullptr; o && dns::udpSize(*o) > 512) limit = dns::udpSize(*o);
    check(out.size() <= limit);
  }
  return 0;
}
