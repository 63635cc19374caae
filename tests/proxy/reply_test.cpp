// What the forwarder makes of its resolvers' replies for clients that rely on them: DNSSEC proofs
// that survive truncation, AD that follows each query, final answers that end the race, no
// authority claimed, and malformed replies refused.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

#include "fixtures.h"
#include "peers/udp_dns.h"
#include "peers/unbound.h"

using namespace ovelin;
using namespace ovelin::test;
using proxy::Server;
using proxy::Via;

namespace {

dns::Name N(const std::string& n) { return *dns::Name::from(n); }

dns::Message withEdns(dns::Message q, bool doBit = false) {
  dns::addOpt(q, 1232, doBit);
  return q;
}

// An RRSIG record over `covered` with a 256-octet signature (never checked here).
dns::Record rrsig(const dns::Name& owner, uint16_t covered) {
  dns::Bytes d = {uint8_t(covered >> 8), uint8_t(covered), 8, 2, 0, 0, 0x0e, 0x10};
  d.insert(d.end(), {0x70, 0, 0, 0, 0x60, 0, 0, 0, 0x12, 0x34});
  auto signer = N("example.");
  d.insert(d.end(), signer.wire.begin(), signer.wire.end());
  d.resize(d.size() + 256, 0xAB);
  return {owner, dns::type::RRSIG, dns::class_IN, 300, d};
}

// An NXDOMAIN as a signing zone gives it: the SOA, four NSEC3 records and the signatures of all,
// some 1,700 octets of authority data.
dns::Message signedNxdomain(const dns::Message& q) {
  auto r = dns::replyTo(q, dns::rcode::NXDOMAIN);
  auto zone = N("example.");
  dns::Bytes soa = N("ns.example.").wire;
  auto mbox = N("admin.example.");
  soa.insert(soa.end(), mbox.wire.begin(), mbox.wire.end());
  soa.resize(soa.size() + 20, 1);
  r.authority.push_back({zone, dns::type::SOA, dns::class_IN, 300, soa});
  r.authority.push_back(rrsig(zone, dns::type::SOA));
  for (int i = 0; i < 4; ++i) {
    auto owner = N(std::string(32, char('a' + i)) + ".example.");
    dns::Bytes nsec3 = {1, 0, 0, 0, 0, 20};
    nsec3.resize(nsec3.size() + 20, uint8_t(i));
    nsec3.insert(nsec3.end(), {0, 1, 0x40});  // A
    r.authority.push_back({owner, 50, dns::class_IN, 300, nsec3});
    r.authority.push_back(rrsig(owner, 50));
  }
  if (const dns::Record* o = dns::opt(q)) dns::addOpt(r, 1232, dns::doBit(*o));
  return r;
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A reply with one A record and, where given, an OPT record carrying these extended errors.
dns::Message withErrors(const dns::Message& q, uint8_t rcode, const std::vector<uint16_t>& codes) {
  auto r = dns::replyTo(q, rcode);
  if (rcode == dns::rcode::NOERROR) r.answer.push_back(dns::aRecord(q.question[0].name, 60, "192.0.2.1"));
  auto& o = dns::addOpt(r, 1232);
  for (uint16_t c : codes) dns::addOption(o, {dns::option::extended_error, {uint8_t(c >> 8), uint8_t(c), 'x'}});
  return r;
}

}  // namespace

// A DO=1 reply cut to the client's UDP size keeps TC when authority records (the proofs) went, so
// that a validator asks again over TCP; without DO the cut is quiet, as before.
TEST(Truncation, DnssecProofsThatDoNotFitSetTc) {
  auto q = withEdns(query("nx.example."), true);
  auto r = signedNxdomain(q);
  ASSERT_GT(dns::pack(r, true)->size(), 1232u);
  proxy::matchEdns(q, r);
  auto cut = parse(*proxy::fitReply(r, 1232));
  EXPECT_TRUE(cut.header.tc);
  EXPECT_LT(cut.authority.size(), r.authority.size());
  auto plain = withEdns(query("nx.example."));
  auto r0 = signedNxdomain(plain);
  proxy::matchEdns(plain, r0);
  EXPECT_FALSE(parse(*proxy::fitReply(r0, 1232)).header.tc);
  EXPECT_FALSE(parse(*proxy::fitReply(r, 4096)).header.tc);
}

// The same end to end with kdig: the UDP reply (fresh, then from the cache) comes with TC, and
// kdig's retry over TCP gets every proof.
TEST(Truncation, KdigRetriesOverTcpAndGetsTheProofs) {
  DohUpstream a;
  a.setAnswer(signedNxdomain);
  uint16_t port = 0;
  auto s = serving({a.member("a")}, port);
  UdpClient udp;
  for (int i = 0; i < 2; ++i) {
    auto r = parse(udp.ask(port, *dns::pack(withEdns(query("nx.example.", dns::type::A, uint16_t(i)), true))));
    EXPECT_EQ(r.header.rcode, dns::rcode::NXDOMAIN);
    EXPECT_TRUE(r.header.tc) << (i ? "cached" : "forwarded");
  }
  auto out = shellOutput("kdig +dnssec +bufsize=1232 +timeout=5 +retry=0 -p " + std::to_string(port) +
                         " @127.0.0.1 nx.example. A 2>&1");
  EXPECT_NE(out.find("status: NXDOMAIN"), std::string::npos) << out;
  EXPECT_NE(out.find("(TCP)"), std::string::npos) << "kdig retried over TCP:\n" << out;
  EXPECT_NE(out.find("AUTHORITY: 10;"), std::string::npos) << out;
  EXPECT_EQ(count(out, "NSEC3\t"), 4u) << out;
  s->Stop();
}

// AD is part of the cache key: each reply's AD follows its own query, whichever query filled the
// entry; and a resolver that sets AD unasked does not pass it to a query with neither AD nor DO.
TEST(AuthenticData, FollowsEachQuery) {
  DohUpstream a;
  std::atomic<bool> always{false};
  a.setAnswer([&](const dns::Message& q) {
    auto r = dns::replyTo(q, dns::rcode::NOERROR);
    r.answer.push_back(dns::aRecord(q.question[0].name, 60, "192.0.2.1"));
    const dns::Record* o = dns::opt(q);
    r.header.ad = always || q.header.ad || (o && dns::doBit(*o));
    return r;
  });
  auto s = Server::New();
  s->SetPool({a.member("a")}, proxy::PoolMode::priority);
  auto ad = [](dns::Message q) {
    q.header.ad = true;
    return q;
  };
  struct Step {
    const char* what;
    dns::Message q;
    bool ad;
    int requests;
  } steps[] = {
      {"AD=0 fills", query("v.example.", dns::type::A, 1), false, 1},
      {"AD=1 after AD=0", ad(query("v.example.", dns::type::A, 2)), true, 2},
      {"AD=0 hit", query("v.example.", dns::type::A, 3), false, 2},
      {"AD=1 hit", ad(query("v.example.", dns::type::A, 4)), true, 2},
      {"DO=1", withEdns(query("v.example.", dns::type::A, 5), true), true, 3},
      {"AD=1 fills first", ad(query("w.example.", dns::type::A, 6)), true, 4},
      {"AD=0 after AD=1", query("w.example.", dns::type::A, 7), false, 5},
  };
  for (auto& st : steps) {
    SCOPED_TRACE(st.what);
    auto r = parse(handle(*s, st.q));
    EXPECT_EQ(r.header.ad, st.ad);
    EXPECT_EQ(a.requests, st.requests);
  }
  always = true;
  for (auto via : {Via::udp, Via::tcp}) EXPECT_FALSE(parse(handle(*s, query("x.example."), via)).header.ad);
  auto viaResolve = runtime::run(s->Resolve(query("y.example.")));
  ASSERT_TRUE(viaResolve);
  EXPECT_FALSE(viaResolve->header.ad);
}

// A SERVFAIL with a DNSSEC extended error, or a REFUSED for a name the resolver's policy blocks,
// is the answer: the next member is not asked and the member stays healthy. Any other SERVFAIL or
// REFUSED hands the name over; a plain refusal (or one about the client) counts against the member.
TEST(FinalAnswers, EndTheRaceWithoutCostingHealth) {
  struct Case {
    const char* what;
    uint8_t rcode;
    std::vector<uint16_t> codes;
    bool final;
    bool healthy;
  } cases[] = {
      {"SERVFAIL, DNSSEC Bogus", dns::rcode::SERVFAIL, {6}, true, true},
      {"SERVFAIL, DNSKEY Missing after another", dns::rcode::SERVFAIL, {23, 9}, true, true},
      {"SERVFAIL, NSEC Missing", dns::rcode::SERVFAIL, {12}, true, true},
      {"SERVFAIL, Network Error", dns::rcode::SERVFAIL, {23}, false, true},
      {"SERVFAIL, Stale Answer", dns::rcode::SERVFAIL, {5}, false, true},
      {"SERVFAIL", dns::rcode::SERVFAIL, {}, false, true},
      {"REFUSED, Blocked", dns::rcode::REFUSED, {15}, true, true},
      {"REFUSED, Censored", dns::rcode::REFUSED, {16}, true, true},
      {"REFUSED, Filtered", dns::rcode::REFUSED, {17}, true, true},
      {"REFUSED, Prohibited", dns::rcode::REFUSED, {18}, false, false},
      {"REFUSED, DNSSEC Bogus", dns::rcode::REFUSED, {6}, false, false},
      {"REFUSED", dns::rcode::REFUSED, {}, false, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    DohUpstream first, second;
    first.setAnswer([&](const dns::Message& q) { return withErrors(q, c.rcode, c.codes); });
    auto s = Server::New();
    s->SetPool({first.member("first"), second.member("second")}, proxy::PoolMode::priority);
    for (bool edns : {true, false}) {
      auto q = query(edns ? "e.example." : "n.example.", dns::type::A, 9);
      if (edns) q = withEdns(q);
      auto r = parse(handle(*s, q));
      EXPECT_EQ(r.header.rcode, c.final ? c.rcode : dns::rcode::NOERROR);
      EXPECT_EQ(dns::opt(r) != nullptr, edns);
      if (c.final && edns) EXPECT_EQ(dns::extendedErrors(r), c.codes) << "the client sees why";
    }
    EXPECT_EQ(second.requests, c.final ? 0 : 2);
    EXPECT_EQ(s->Snapshot().Upstreams[0].Healthy, c.healthy);
  }
}

// A validating resolver (unbound) that finds a name bogus answers SERVFAIL with its extended
// error; the other member, which does not validate and would answer, is never asked (its query log
// shows nothing), and the client gets the SERVFAIL with the error.
TEST(FinalAnswers, AValidatingResolversBogusVerdictStands) {
  peers::trustTestCa();
  // The zone's server: answers without signatures, and has no DNSKEY for the anchor below.
  peers::UdpDns zone("127.0.0.61", [](const dns::Message& q) -> std::optional<dns::Message> {
    auto r = dns::replyTo(q, dns::rcode::NOERROR);
    r.header.aa = true;
    if (q.question[0].type == dns::type::A) r.answer.push_back(dns::aRecord(q.question[0].name, 300, "192.0.2.66"));
    return r;
  });
  peers::UnboundOptions v;
  v.address = "127.0.0.62";
  v.cert_file = peers::pki().cert_file;
  v.key_file = peers::pki().key_file;
  v.dot = false;
  v.records = {};
  v.logQueries = true;
  v.modules = "validator iterator";
  v.server = {"ede: yes", "do-not-query-localhost: no", "local-zone: \"bogus.test.\" transparent",
              "trust-anchor: \"bogus.test. DNSKEY 257 3 8 "
              "AwEAAagAIKlVZrpC6Ia7gEzahOR+9W29euxhJhVVLOyQbSEW0O8gcCjFFVQUTf6v58fLjwBd0YI0EzrAcQqBGCzh/RStIoO8g0Nf"
              "nfL2MTJRkxoXbfDaUeVPQuYEhg37NZWAJQ9VnMVDxP/VHL496M/QZxkjf5/Efucp2gaDX6RS6CXpoY68LsvPVjR0ZSwzz1apAzvN9"
              "dlzEheX7ICJBBtuA6G3LQpzW5hOA2hzCTMjJPJ8LbqF6dsV6DoBQzgul0sGIcGOYl7OyQdXfZ57relSQageu+ipAdTTJ25AsRTAou"
              "b8ONGcLmqrAmRLKBP1dfwhYB4N7knNnulqQxA+Uk1ihz0=\""};
  v.sections = "forward-zone:\n  name: \"bogus.test.\"\n  forward-addr: " + zone.address + "@" +
               std::to_string(zone.port) + "\n";
  auto validating = peers::Unbound::start(v);
  ASSERT_TRUE(validating) << validating.error().text;
  peers::UnboundOptions o = v;
  o.address = "127.0.0.63";
  o.modules = "iterator";
  o.server = {};
  o.sections = {};
  o.records = {"www.bogus.test. 300 IN A 192.0.2.66"};
  auto other = peers::Unbound::start(o);
  ASSERT_TRUE(other) << other.error().text;
  auto member = [](const peers::Unbound& u, const std::string& key) {
    return proxy::Member::Make(key, key,
                               upstream::Client::New({.DoH = u.dohUrl("doh.test"), .Bootstrap = {u.address}}, nullptr),
                               upstream::Transport::DoH);
  };
  uint16_t port = 0;
  auto s = serving({member(**validating, "validating"), member(**other, "other")}, port);
  UdpClient udp;
  auto r = parse(udp.ask(port, *dns::pack(withEdns(query("www.bogus.test.", dns::type::A, 77)))));
  EXPECT_EQ(r.header.rcode, dns::rcode::SERVFAIL);
  auto codes = dns::extendedErrors(r);
  ASSERT_EQ(codes.size(), 1u);
  EXPECT_GE(codes[0], 6);
  EXPECT_LE(codes[0], 12);
  EXPECT_NE((*validating)->log().find("www.bogus.test. A IN"), std::string::npos) << (*validating)->log();
  EXPECT_EQ((*other)->log().find("bogus.test"), std::string::npos) << (*other)->log();
  EXPECT_TRUE(s->Snapshot().Upstreams[0].Healthy);
  s->Stop();
}

// The forwarder is no authority for what it forwards: AA is clear on a forwarded reply and on the
// cached copy, whatever the resolver said.
TEST(Authority, ForwardedAndCachedRepliesCarryNoAa) {
  DohUpstream a;
  a.setAnswer([](const dns::Message& q) {
    auto r = dns::replyTo(q, dns::rcode::NOERROR);
    r.header.aa = true;
    r.answer.push_back(dns::aRecord(q.question[0].name, 60, "192.0.2.1"));
    return r;
  });
  auto s = Server::New();
  s->SetPool({a.member("a")}, proxy::PoolMode::priority);
  for (int i = 0; i < 2; ++i) {
    for (auto via : {Via::udp, Via::tcp}) EXPECT_FALSE(parse(handle(*s, query("example.com."), via)).header.aa);
    auto r = runtime::run(s->Resolve(query("example.com.")));
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->header.aa);
  }
  EXPECT_EQ(a.requests, 1);
}

// A reply that cannot be the answer is a failure of its member, and the next one answers: no QR,
// another opcode, two OPT records.
TEST(MalformedReplies, AreRefusedAndTheNextMemberAnswers) {
  struct Case {
    const char* what;
    std::function<void(dns::Message&)> spoil;
    const char* error;
  } cases[] = {
      {"no QR", [](dns::Message& r) { r.header.qr = false; }, "DoH reply is not a response"},
      {"another opcode", [](dns::Message& r) { r.header.opcode = dns::opcode::UPDATE; },
       "DoH reply is for another opcode"},
      {"two OPT records",
       [](dns::Message& r) {
         dns::addOpt(r, 1232);
         dns::addOpt(r, 1232);
       },
       "DoH reply has more than one OPT record"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    DohUpstream bad, good;
    bad.setAnswer([&](const dns::Message& q) {
      auto r = dns::replyTo(q, dns::rcode::NOERROR);
      r.answer.push_back(dns::aRecord(q.question[0].name, 60, "192.0.2.66"));
      c.spoil(r);
      return r;
    });
    auto s = Server::New();
    s->SetPool({bad.member("bad"), good.member("good")}, proxy::PoolMode::priority);
    auto r = parse(handle(*s, withEdns(query("example.com."))));
    ASSERT_EQ(r.answer.size(), 1u);
    EXPECT_EQ(dns::address(r.answer[0]), "192.0.2.1");
    EXPECT_EQ(dns::optCount(r), 1u);
    auto st = s->Snapshot();
    EXPECT_FALSE(st.Upstreams[0].Healthy);
    EXPECT_EQ(st.Upstreams[0].Error, c.error);
  }
}

// A TTL with its top bit set counts as 0: the client sees 0, and nothing is cached.
TEST(MalformedReplies, ATtlWithItsTopBitSetIsZero) {
  DohUpstream a;
  a.setAnswer([](const dns::Message& q) {
    auto r = dns::replyTo(q, dns::rcode::NOERROR);
    r.answer.push_back(dns::aRecord(q.question[0].name, 0x80000005u, "192.0.2.1"));
    r.answer.push_back(dns::aRecord(q.question[0].name, 60, "192.0.2.2"));
    return r;
  });
  auto s = Server::New();
  s->SetPool({a.member("a")}, proxy::PoolMode::priority);
  for (int i = 0; i < 2; ++i) {
    auto r = parse(handle(*s, query("example.com.")));
    ASSERT_EQ(r.answer.size(), 2u);
    EXPECT_EQ(r.answer[0].ttl, 0u);
    EXPECT_EQ(r.answer[1].ttl, 60u);
  }
  EXPECT_EQ(a.requests, 2);
  EXPECT_EQ(s->cache().size(), 0u);
}
