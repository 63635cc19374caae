// Codec costs on a typical reply (www.example.com CNAME + 2 A + OPT); one iteration is one
// message, so the time column reads as ns per message.
#include <benchmark/benchmark.h>

#include "dns/message.h"

using namespace ovelin::dns;

namespace {

Name N(const char* s) { return Name::from(s).value(); }

Message typicalQuery() {
  Message q = query(N("www.example.com."), type::A);
  addOpt(q, 1232);
  return q;
}

Message typicalReply() {
  Message m = replyTo(typicalQuery(), rcode::NOERROR);
  m.header.ra = true;
  m.answer.push_back(
      Record{N("www.example.com."), type::CNAME, class_IN, 300, N("www.example.com.cdn.example.net.").wire});
  m.answer.push_back(aRecord(N("www.example.com.cdn.example.net."), 60, "192.0.2.1"));
  m.answer.push_back(aRecord(N("www.example.com.cdn.example.net."), 60, "192.0.2.2"));
  addOpt(m, 1232);
  return m;
}

void Parse(benchmark::State& s) {
  Bytes wire = pack(typicalReply(), true).value();
  for (auto _ : s) benchmark::DoNotOptimize(parse(wire));
  s.counters["octets"] = double(wire.size());
}

void PackCompressed(benchmark::State& s) {
  Message m = typicalReply();
  for (auto _ : s) benchmark::DoNotOptimize(pack(m, true));
  s.counters["octets"] = double(pack(m, true)->size());
}

void PackUncompressed(benchmark::State& s) {
  Message m = typicalReply();
  for (auto _ : s) benchmark::DoNotOptimize(pack(m, false));
  s.counters["octets"] = double(pack(m, false)->size());
}

void Copy(benchmark::State& s) {
  Message m = typicalReply();
  for (auto _ : s) {
    Message c = m;
    benchmark::DoNotOptimize(c);
  }
}

// What a cache hit in the forwarder costs the codec: parse the query, copy the stored reply, age
// its TTLs, set the id and pack it compressed within the client's UDP limit.
void CacheHit(benchmark::State& s) {
  Bytes qwire = pack(typicalQuery()).value();
  const Message stored = typicalReply();
  for (auto _ : s) {
    auto q = parse(qwire);
    Message r = stored;
    for (auto* sec : {&r.answer, &r.authority, &r.additional})
      for (auto& rec : *sec)
        if (rec.type != type::OPT) rec.ttl = rec.ttl > 5 ? rec.ttl - 5 : 1;
    r.header.id = q->header.id;
    benchmark::DoNotOptimize(truncate(r, udpSize(*opt(*q))));
  }
}

}  // namespace

BENCHMARK(Parse);
BENCHMARK(PackCompressed);
BENCHMARK(PackUncompressed);
BENCHMARK(Copy);
BENCHMARK(CacheHit);
BENCHMARK_MAIN();
