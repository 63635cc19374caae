// The forwarder as stub resolvers meet it: pipelined TCP, EDNS that follows the query, races that
// good answers win, shared and queued exchanges, bounded state.
#include <gtest/gtest.h>
#include <poll.h>

#include <cstdio>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "fixtures.h"

using namespace ovelin;
using namespace ovelin::test;
using proxy::Server;
using proxy::Via;

namespace {

dns::Message withEdns(dns::Message q, bool doBit = false) {
  dns::addOpt(q, 4096, doBit);
  return q;
}

void frame(dns::Bytes& out, const dns::Bytes& packet) {
  out.push_back(uint8_t(packet.size() >> 8));
  out.push_back(uint8_t(packet.size()));
  out.insert(out.end(), packet.begin(), packet.end());
}

// Reads one framed message, or empty when the connection closed or nothing came in time.
dns::Bytes readFrame(int fd) {
  uint8_t len[2];
  size_t got = 0;
  while (got < 2) {
    ssize_t n = read(fd, len + got, 2 - got);
    if (n <= 0) return {};
    got += size_t(n);
  }
  dns::Bytes b(size_t(len[0]) << 8 | len[1]);
  got = 0;
  while (got < b.size()) {
    ssize_t n = read(fd, b.data() + got, b.size() - got);
    if (n <= 0) return {};
    got += size_t(n);
  }
  return b;
}

}  // namespace

// Several framed queries on one connection, mixed with frames that are no queries: each query is
// answered on the same connection, a cached one before a slow one sent earlier, garbage gets a
// FORMERR or nothing, and the connection stays open until it has been idle.
TEST(Tcp, PipelinedQueriesOnOneConnection) {
  DohUpstream a;
  uint16_t port = 0;
  auto s = serving({a.member("a")}, port);
  UdpClient udp;
  ASSERT_FALSE(udp.ask(port, *dns::pack(query("cached.example."))).empty());
  a.delayMs = 700;

  int fd = tcpConnect(port);
  ASSERT_GE(fd, 0);
  dns::Bytes out;
  frame(out, *dns::pack(query("slow.example.", dns::type::A, 1)));
  frame(out, *dns::pack(query("cached.example.", dns::type::A, 2)));
  frame(out, {1, 2, 3, 4, 5});                             // too short: dropped
  frame(out, {0, 3, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xC0});  // no valid question: FORMERR
  auto resp = query("x.example.", dns::type::A, 4);
  resp.header.qr = true;
  frame(out, *dns::pack(resp));  // a response: dropped
  frame(out, *dns::pack(query("other.example.", dns::type::AAAA, 5)));
  ASSERT_EQ(write(fd, out.data(), out.size()), ssize_t(out.size()));

  std::vector<uint16_t> order;
  std::map<uint16_t, dns::Message> replies;
  for (int i = 0; i < 4; ++i) {
    auto b = readFrame(fd);
    ASSERT_FALSE(b.empty()) << "reply " << i;
    auto r = parse(b);
    order.push_back(r.header.id);
    replies[r.header.id] = r;
  }
  EXPECT_EQ(order[0], 2) << "the cached answer does not wait for the slow one before it";
  EXPECT_EQ(replies[3].header.rcode, dns::rcode::FORMERR);
  EXPECT_EQ(replies[1].answer.size(), 1u);
  EXPECT_EQ(replies[5].header.rcode, dns::rcode::NOERROR);

  // Still open: one more query on the same connection.
  a.delayMs = 0;
  out.clear();
  frame(out, *dns::pack(query("later.example.", dns::type::A, 6)));
  ASSERT_EQ(write(fd, out.data(), out.size()), ssize_t(out.size()));
  auto later = readFrame(fd);
  ASSERT_FALSE(later.empty());
  EXPECT_EQ(parse(later).header.id, 6);

  // Then idle: closed by the server after its idle limit.
  auto t = Clock::now();
  uint8_t buf[8];
  EXPECT_EQ(read(fd, buf, sizeof buf), 0);
  EXPECT_GE(since(t), proxy::tcp_idle_limit - 500ms);
  EXPECT_LT(since(t), proxy::tcp_idle_limit + 2s);
  close(fd);
  s->Stop();
}

// Clients that connect and never send hold a connection only for the read limit; the cap on
// connections holds and serving goes on.
TEST(Tcp, SilentConnectionsAreClosedAndOthersServed) {
  DohUpstream a;
  uint16_t port = 0;
  auto s = serving({a.member("a")}, port);
  std::vector<int> idle;
  for (int i = 0; i < 20; ++i) idle.push_back(tcpConnect(port));
  int fd = tcpConnect(port);
  dns::Bytes out;
  frame(out, *dns::pack(query("example.com.", dns::type::A, 9)));
  ASSERT_EQ(write(fd, out.data(), out.size()), ssize_t(out.size()));
  auto r = readFrame(fd);
  ASSERT_FALSE(r.empty());
  EXPECT_EQ(parse(r).header.id, 9);
  close(fd);
  auto t = Clock::now();
  uint8_t buf[4];
  for (int f : idle) {
    EXPECT_EQ(read(f, buf, sizeof buf), 0);
    close(f);
  }
  EXPECT_LT(since(t), proxy::tcp_read_limit + 2s);
  s->Stop();
}

// A reply carries an OPT record exactly when its query did, whoever filled the cache, and for
// replies built here too. CD=1 and CD=0 never share an entry.
TEST(Edns, FollowsTheQueryOnEveryPath) {
  DohUpstream a;
  std::atomic<int> cdSeen{0};
  a.setAnswer([&](const dns::Message& q) {
    auto r = dns::replyTo(q, dns::rcode::NOERROR);
    if (q.header.cd) ++cdSeen;
    r.answer.push_back(dns::aRecord(q.question[0].name, 60, q.header.cd ? "192.0.2.99" : "192.0.2.1"));
    return r;
  });
  auto s = Server::New();
  s->SetPool({a.member("a")}, proxy::PoolMode::priority);
  auto opt = [](const dns::Message& m) { return dns::opt(m); };

  struct Step {
    const char* what;
    dns::Message q;
    bool edns;
    int requests;  // upstream requests after this step
  } steps[] = {
      {"plain fills", query("one.example.", dns::type::A, 1), false, 1},
      {"EDNS after plain", withEdns(query("one.example.", dns::type::A, 2)), true, 2},
      {"EDNS hit", withEdns(query("one.example.", dns::type::A, 3)), true, 2},
      {"plain hit", query("one.example.", dns::type::A, 4), false, 2},
      {"EDNS fills", withEdns(query("two.example.", dns::type::A, 5)), true, 3},
      {"plain after EDNS", query("two.example.", dns::type::A, 6), false, 4},
      {"EDNS with DO", withEdns(query("two.example.", dns::type::A, 7), true), true, 5},
  };
  for (auto& st : steps) {
    SCOPED_TRACE(st.what);
    for (Via via : {Via::udp, Via::tcp}) {
      auto r = parse(handle(*s, st.q, via));
      EXPECT_EQ(r.header.id, st.q.header.id);
      ASSERT_EQ(opt(r) != nullptr, st.edns);
      if (st.edns) {
        EXPECT_EQ(dns::udpSize(*opt(r)), proxy::edns_udp_size);
        EXPECT_EQ(opt(r)->ttl >> 16 & 0xFF, 0u);
      }
      EXPECT_EQ(r.answer.size(), 1u);
    }
    EXPECT_EQ(a.requests.load(), st.requests);
  }

  // CD=1 is its own entry both ways round.
  auto cd = query("one.example.", dns::type::A, 8);
  cd.header.cd = true;
  auto rcd = parse(handle(*s, cd));
  ASSERT_EQ(rcd.answer.size(), 1u);
  EXPECT_EQ(dns::address(rcd.answer[0]), "192.0.2.99");
  EXPECT_EQ(cdSeen.load(), 1);
  auto plain = parse(handle(*s, query("one.example.", dns::type::A, 9)));
  EXPECT_EQ(dns::address(plain.answer[0]), "192.0.2.1");
  auto cd3 = query("three.example.", dns::type::A, 10);
  cd3.header.cd = true;
  (void)handle(*s, cd3);
  auto plain3 = parse(handle(*s, query("three.example.", dns::type::A, 11)));
  EXPECT_EQ(dns::address(plain3.answer[0]), "192.0.2.1");
  EXPECT_EQ(cdSeen.load(), 2);

  // Replies built here: SERVFAIL (no pool), FORMERR (two questions), a probe, and BADVERS.
  auto empty = Server::New();
  for (bool e : {false, true}) {
    SCOPED_TRACE(e ? "with EDNS" : "without EDNS");
    auto sq = query("fail.example.", dns::type::A, 12);
    auto two = query("a.example.", dns::type::A, 13);
    two.question.push_back(two.question[0]);
    auto probe = query("0123456789ab" + proxy::probeSuffix(), dns::type::A, 14);
    if (e) sq = withEdns(sq), two = withEdns(two), probe = withEdns(probe);
    auto r1 = parse(handle(*empty, sq));
    EXPECT_EQ(r1.header.rcode, dns::rcode::SERVFAIL);
    EXPECT_EQ(opt(r1) != nullptr, e);
    auto r2 = parse(handle(*empty, two));
    EXPECT_EQ(r2.header.rcode, dns::rcode::FORMERR);
    EXPECT_EQ(opt(r2) != nullptr, e);
    auto r3 = parse(handle(*empty, probe));
    EXPECT_EQ(r3.header.rcode, dns::rcode::NXDOMAIN);
    EXPECT_EQ(opt(r3) != nullptr, e);
  }
  auto v1 = query("one.example.", dns::type::A, 15);
  dns::addOpt(v1, 1232).ttl |= 1u << 16;  // version 1
  int before = a.requests.load();
  auto bad = parse(handle(*s, v1));
  EXPECT_EQ(bad.header.rcode, 0);
  ASSERT_TRUE(opt(bad));
  EXPECT_EQ(opt(bad)->ttl >> 24, 1u) << "BADVERS is extended rcode 16";
  EXPECT_EQ(opt(bad)->ttl >> 16 & 0xFF, 0u);
  EXPECT_EQ(a.requests.load(), before);
}

// TC means answer records were dropped: not when only additional records or the OPT go.
TEST(Edns, TruncationFlagOnlyForDroppedAnswers) {
  auto q = query("t.example.");
  auto fewAnswers = dns::replyTo(q, dns::rcode::NOERROR);
  fewAnswers.answer.push_back(dns::aRecord(q.question[0].name, 60, "192.0.2.1"));
  for (int i = 0; i < 60; ++i)
    fewAnswers.additional.push_back(
        dns::aRecord(*dns::Name::from("ns" + std::to_string(i) + ".example."), 60, "192.0.2.2"));
  auto many = dns::replyTo(q, dns::rcode::NOERROR);
  for (int i = 0; i < 60; ++i) many.answer.push_back(dns::aRecord(q.question[0].name, 60, "192.0.2.3"));

  auto w = proxy::fitReply(fewAnswers, 512);
  ASSERT_TRUE(w);
  auto r = parse(*w);
  EXPECT_FALSE(r.header.tc);
  EXPECT_EQ(r.answer.size(), 1u);
  EXPECT_LT(r.additional.size(), 60u);

  w = proxy::fitReply(many, 512);
  ASSERT_TRUE(w);
  EXPECT_TRUE(parse(*w).header.tc);

  auto upstreamTc = dns::replyTo(q, dns::rcode::NOERROR);
  upstreamTc.header.tc = true;
  EXPECT_TRUE(parse(*proxy::fitReply(upstreamTc, 512)).header.tc);
}

// REFUSED from the first member does not end the race: the client gets the second member's
// answer, and the refusing member does not look healthy. SERVFAIL everywhere is still answered,
// without waiting for the limit.
TEST(Race, GoodAnswersWin) {
  DohUpstream refusing, good;
  refusing.setAnswer([](const dns::Message& q) { return dns::replyTo(q, dns::rcode::REFUSED); });
  uint16_t port = 0;
  auto s = serving({refusing.member("refusing"), good.member("good")}, port);
  UdpClient client;
  for (int i = 0; i < 5; ++i) {
    auto r =
        parse(client.ask(port, *dns::pack(query("n" + std::to_string(i) + ".example.", dns::type::A, uint16_t(i)))));
    EXPECT_EQ(r.header.rcode, dns::rcode::NOERROR);
    EXPECT_EQ(r.answer.size(), 1u);
  }
  auto st = s->Snapshot();
  EXPECT_EQ(st.Upstreams[0].Served, 0u);
  EXPECT_FALSE(st.Upstreams[0].Healthy);
  EXPECT_EQ(st.Upstreams[0].Error, "REFUSED");
  EXPECT_EQ(st.Upstreams[1].Served, 5u);
  s->Stop();

  DohUpstream sf1, sf2;
  for (auto* u : {&sf1, &sf2})
    u->setAnswer([](const dns::Message& q) { return dns::replyTo(q, dns::rcode::SERVFAIL); });
  auto s2 = Server::New();
  s2->SetPool({sf1.member("a"), sf2.member("b")}, proxy::PoolMode::priority);
  auto t = Clock::now();
  auto r = runtime::run(s2->Resolve(query("bogus.example.")));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header.rcode, dns::rcode::SERVFAIL);
  EXPECT_LT(since(t), 2s);
  EXPECT_EQ(sf2.requests.load(), 1);
  auto st2 = s2->Snapshot();
  EXPECT_TRUE(st2.Upstreams[0].Healthy) << "a SERVFAIL says nothing about the member";
  EXPECT_EQ(st2.Upstreams[0].Served, 0u);

  // A reply to another question is no answer at all.
  DohUpstream liar, honest;
  liar.setAnswer([](const dns::Message& q) {
    auto other = q;
    other.question[0].name = *dns::Name::from("elsewhere.example.");
    auto rr = dns::replyTo(other, dns::rcode::NOERROR);
    rr.answer.push_back(dns::aRecord(other.question[0].name, 60, "192.0.2.66"));
    return rr;
  });
  auto s3 = Server::New();
  s3->SetPool({liar.member("liar"), honest.member("honest")}, proxy::PoolMode::priority);
  auto r3 = runtime::run(s3->Resolve(query("asked.example.")));
  ASSERT_TRUE(r3);
  ASSERT_EQ(r3->answer.size(), 1u);
  EXPECT_EQ(dns::address(r3->answer[0]), "192.0.2.1");
}

// Identical queries in flight share one upstream exchange; each client gets its own id.
TEST(Burst, IdenticalQueriesShareOneExchange) {
  DohUpstream a;
  a.delayMs = 300;
  auto s = Server::New();
  s->SetPool({a.member("a")}, proxy::PoolMode::priority);
  std::vector<std::future<dns::Bytes>> replies;
  for (int i = 0; i < 40; ++i)
    replies.push_back(std::async(std::launch::async, [&, i] {
      auto q = query(i % 2 ? "Shared.Example." : "shared.example.", dns::type::A, uint16_t(100 + i));
      return handle(*s, q);
    }));
  for (int i = 0; i < 40; ++i) {
    auto r = parse(replies[i].get());
    EXPECT_EQ(r.header.id, 100 + i);
    ASSERT_EQ(r.question.size(), 1u);
    EXPECT_EQ(r.question[0].name.text(), i % 2 ? "Shared.Example." : "shared.example.");
    EXPECT_EQ(r.answer.size(), 1u);
  }
  EXPECT_EQ(a.requests.load(), 1);
  EXPECT_EQ(s->Snapshot().Queries, 40u);
}

// A query asked after the pool has changed goes to the new pool, not to the old pool's forward of
// the same name still in flight; that one still ends with an answer (the new pool's, once stored,
// serves it as it would serve a hit).
TEST(Burst, AQueryAfterAPoolChangeDoesNotJoinTheOldPoolsForward) {
  DohUpstream old, now;
  old.delayMs = 600;
  now.answer = [](const dns::Message& q) {
    auto r = dns::replyTo(q, dns::rcode::NOERROR);
    r.answer.push_back(dns::aRecord(q.question[0].name, 60, "192.0.2.2"));
    return r;
  };
  auto s = Server::New();
  s->SetPool({old.member("old")}, proxy::PoolMode::priority);
  auto first =
      std::async(std::launch::async, [&] { return parse(handle(*s, query("moved.example.", dns::type::A, 1))); });
  while (old.requests.load() == 0) std::this_thread::sleep_for(5ms);
  s->SetPool({now.member("now")}, proxy::PoolMode::priority);
  auto t0 = Clock::now();
  auto second = parse(handle(*s, query("moved.example.", dns::type::A, 2)));
  EXPECT_LT(Clock::now() - t0, 400ms);  // not held for the old forward
  ASSERT_EQ(second.answer.size(), 1u);
  EXPECT_EQ(dns::address(second.answer[0]), "192.0.2.2");
  auto r1 = first.get();
  EXPECT_EQ(r1.header.id, 1);
  EXPECT_EQ(r1.answer.size(), 1u);
  EXPECT_EQ(now.requests.load(), 1);
  EXPECT_EQ(old.requests.load(), 1);
}

// More unique queries than a member takes at once wait their turn instead of failing.
TEST(Burst, QueriesBeyondTheMembersBoundWait) {
  DohUpstream a;
  a.delayMs = 250;
  auto s = Server::New();
  auto m = a.member("a");
  s->SetPool({m}, proxy::PoolMode::priority);
  constexpr int n = int(proxy::member_exchanges) * 3;
  std::vector<std::future<std::optional<dns::Message>>> replies;
  for (int i = 0; i < n; ++i)
    replies.push_back(std::async(
        std::launch::async, [&, i] { return runtime::run(s->Resolve(query("q" + std::to_string(i) + ".example."))); }));
  std::this_thread::sleep_for(100ms);
  EXPECT_LE(m->inFlight(), proxy::member_exchanges);
  int answered = 0;
  for (auto& f : replies) answered += f.get() ? 1 : 0;
  EXPECT_EQ(answered, n);
  EXPECT_EQ(s->Snapshot().Failures, 0u);
}

TEST(Gate, FirstComeFirstServedWithinTheirDeadlines) {
  proxy::Gate g(1);
  auto first = runtime::run([&]() -> Task<proxy::Gate::Pass> { co_return co_await g.enter(after(1s)); }());
  ASSERT_TRUE(first);
  // A waiter whose deadline passes leaves the queue without a place.
  auto t = Clock::now();
  auto late = runtime::run([&]() -> Task<proxy::Gate::Pass> { co_return co_await g.enter(after(100ms)); }());
  EXPECT_FALSE(late);
  EXPECT_GE(since(t), 90ms);
  EXPECT_EQ(g.waiting(), 0u);
  // A waiter gets the place as soon as it is freed.
  auto waiter = std::async(std::launch::async, [&] {
    return runtime::run([&]() -> Task<bool> { co_return bool(co_await g.enter(after(5s))); }());
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(g.waiting(), 1u);
  t = Clock::now();
  first = proxy::Gate::Pass();
  EXPECT_TRUE(waiter.get());
  EXPECT_LT(since(t), 1s);
  EXPECT_EQ(g.busy(), 0u);
}

// The cache stays within its byte budget however large the replies, and an answer from a forward
// that began before SetPool never enters the new pool's cache.
TEST(Bounds, CacheBytesAndPoolChanges) {
  proxy::Cache c;
  auto q = query("big.example.");
  auto big = dns::replyTo(q, dns::rcode::NOERROR);
  for (int i = 0; i < 40; ++i) {
    dns::Record txt;
    txt.name = q.question[0].name;
    txt.type = 16;
    txt.ttl = 600;
    txt.data.assign(256, 'x');
    txt.data[0] = 255;
    big.answer.push_back(txt);
  }
  for (int i = 0; i < 2000; ++i) c.put("k" + std::to_string(i), big);
  EXPECT_LE(c.bytes(), proxy::cache_max_bytes);
  EXPECT_GT(c.bytes(), proxy::cache_max_bytes / 2);
  EXPECT_TRUE(c.get("k1999"));
  EXPECT_LT(c.size(), 2000u);

  DohUpstream a;
  a.delayMs = 400;
  auto s2 = Server::New();
  s2->SetPool({a.member("a")}, proxy::PoolMode::priority);
  auto pending = std::async(std::launch::async, [&] { return runtime::run(s2->Resolve(query("old.example."))); });
  std::this_thread::sleep_for(150ms);
  s2->SetPool({a.member("b")}, proxy::PoolMode::priority);
  EXPECT_TRUE(pending.get());
  EXPECT_EQ(s2->cache().size(), 0u);
  EXPECT_EQ(s2->cache().bytes(), 0u);
}

// Only names of the documented form are probe names, and the set of them is capped.
TEST(Bounds, ProbeNames) {
  auto s = Server::New();
  const auto& suffix = proxy::probeSuffix();
  for (auto bad : {"xyz", "0123456789a", "0123456789abc", "0123456789ag", "a.0123456789ab"}) {
    auto r = parse(handle(*s, query(bad + suffix)));
    EXPECT_EQ(r.header.rcode, dns::rcode::SERVFAIL) << bad << ": forwarded (and failed, with no pool)";
    EXPECT_FALSE(s->SawProbe(bad + suffix)) << bad;
  }
  char name[13];
  for (int i = 0; i < int(proxy::max_probes) + 100; ++i) {
    std::snprintf(name, sizeof name, "%012x", i);
    auto r = parse(handle(*s, query(name + suffix)));
    EXPECT_EQ(r.header.rcode, dns::rcode::NXDOMAIN);
  }
  EXPECT_EQ(s->probes().size(), proxy::max_probes);
  EXPECT_FALSE(s->SawProbe("000000000000" + suffix)) << "the oldest went first";
  std::snprintf(name, sizeof name, "%012x", int(proxy::max_probes) + 99);
  EXPECT_TRUE(s->SawProbe(name + suffix));
}
