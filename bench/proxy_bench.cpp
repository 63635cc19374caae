// The forwarder's front door for one UDP packet that needs no upstream, as the receive loop calls it: a
// cache hit (the typical reply, among 5,000 cached names) and a probe name. One iteration is one
// packet, so the time column reads as ns per query.
#include <benchmark/benchmark.h>

#include "proxy/server.h"

using namespace ovelin;

namespace {

dns::Name N(const std::string& s) { return dns::Name::from(s).value(); }

dns::Message question(const std::string& name) {
  dns::Message q = dns::query(N(name), dns::type::A);
  dns::addOpt(q, 1232);
  return q;
}

std::shared_ptr<proxy::Server> filled() {
  auto s = proxy::Server::New();
  for (int i = 0; i < 4999; ++i) {
    auto q = question("host" + std::to_string(i) + ".example.com.");
    auto r = dns::replyTo(q, dns::rcode::NOERROR);
    r.header.ra = true;
    r.answer.push_back(dns::Record{q.question[0].name, dns::type::CNAME, dns::class_IN, 300,
                                   N("edge" + std::to_string(i) + ".cdn.example.net.").wire});
    r.answer.push_back(dns::aRecord(N("edge" + std::to_string(i) + ".cdn.example.net."), 60, "192.0.2.1"));
    r.answer.push_back(dns::aRecord(N("edge" + std::to_string(i) + ".cdn.example.net."), 60, "192.0.2.2"));
    proxy::matchEdns(q, r);
    s->cache().put(proxy::cacheKey(q), r);
  }
  return s;
}

// The UDP loop's per-packet work for one query name, over and over; the last reply.
dns::Bytes handleRepeatedly(benchmark::State& st, proxy::Server& s, const std::string& name) {
  auto packet = *dns::pack(question(name));
  dns::Bytes out;
  for (auto _ : st) {
    auto in = s.admit(packet, proxy::Via::udp);
    benchmark::DoNotOptimize(in.query);
    out.swap(in.reply);
    benchmark::DoNotOptimize(out.data());
  }
  return out;
}

void CacheHit(benchmark::State& st) {
  auto s = filled();
  if (handleRepeatedly(st, *s, "host1234.example.com.").empty()) st.SkipWithError("no cache hit");
}
BENCHMARK(CacheHit);

void ProbeName(benchmark::State& st) {
  auto s = proxy::Server::New();
  handleRepeatedly(st, *s, "0123456789ab" + proxy::probeSuffix());
}
BENCHMARK(ProbeName);

}  // namespace

BENCHMARK_MAIN();
