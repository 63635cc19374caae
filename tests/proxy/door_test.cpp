// The front door: a query meets the same rules whichever way it comes in (a UDP packet, a TCP
// frame, Resolve), and what is no standard query never leaves the machine.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "fixtures.h"

using namespace ovelin;
using namespace ovelin::test;
using proxy::Server;

namespace {

dns::Message withOpcode(uint8_t opcode, dns::Message q) {
  q.header.opcode = opcode;
  q.header.rd = false;
  return q;
}

// The flags and rcode of a reply (extended rcode included), as one comparable text.
std::string flags(const dns::Message& m) {
  const auto& h = m.header;
  unsigned rcode = h.rcode;
  if (const dns::Record* o = dns::opt(m)) rcode |= (o->ttl >> 24) << 4;
  char buf[96];
  std::snprintf(buf, sizeof buf, "qr=%d opcode=%u aa=%d tc=%d rd=%d ra=%d ad=%d cd=%d rcode=%u opt=%d", h.qr,
                unsigned(h.opcode), h.aa, h.tc, h.rd, h.ra, h.ad, h.cd, rcode, dns::opt(m) != nullptr);
  return buf;
}

}  // namespace

// Each case through every entry: the same rcode and flags by each, as expected; nothing of these
// reaches an upstream, and the cache holds only what it held.
TEST(FrontDoor, EveryEntryAnswersAlike) {
  DohUpstream a;
  uint16_t port = 0;
  auto s = serving({a.member("a")}, port);
  auto cached = query("cached.example.", dns::type::A, 14);
  auto cachedEdns = query("CACHED.example.", dns::type::A, 15);
  dns::addOpt(cachedEdns, 1232);
  for (auto* q : {&cached, &cachedEdns}) ASSERT_TRUE(runtime::run(s->Resolve(*q)));
  const int asked = a.requests;
  const size_t stored = s->cache().size();

  auto badVersion = query("example.com.", dns::type::A, 1);
  dns::addOpt(badVersion, 1232).ttl |= 1u << 16;
  auto twoQuestions = query("a.example.", dns::type::A, 2);
  twoQuestions.question.push_back(query("b.example.").question[0]);
  auto twoOpts = query("example.com.", dns::type::A, 3);
  dns::addOpt(twoOpts, 1232);
  dns::addOpt(twoOpts, 4096, true);
  auto update = withOpcode(dns::opcode::UPDATE, query("example.com.", dns::type::SOA, 4));
  update.authority.push_back(dns::aRecord(*dns::Name::from("new.example.com."), 300, "192.0.2.5"));
  auto status = withOpcode(dns::opcode::STATUS, query("example.com.", dns::type::A, 6));
  status.question.clear();
  auto dso = withOpcode(dns::opcode::DSO, query("example.com.", dns::type::A, 7));
  dso.question.clear();
  auto ednsUpdate = withOpcode(dns::opcode::UPDATE, query("example.com.", dns::type::SOA, 8));
  dns::addOpt(ednsUpdate, 1232);

  struct Case {
    const char* what;
    dns::Message q;
    unsigned rcode;  // extended rcode included
    bool aa = false;
  } cases[] = {
      {"bad EDNS version", badVersion, 16},
      {"two questions", twoQuestions, dns::rcode::FORMERR},
      {"two OPT records", twoOpts, dns::rcode::FORMERR},
      {"UPDATE", update, dns::rcode::NOTIMP},
      {"UPDATE with EDNS", ednsUpdate, dns::rcode::NOTIMP},
      {"NOTIFY", withOpcode(dns::opcode::NOTIFY, query("example.com.", dns::type::SOA, 5)), dns::rcode::NOTIMP},
      {"STATUS", status, dns::rcode::NOTIMP},
      {"DSO", dso, dns::rcode::NOTIMP},
      {"opcode 15", withOpcode(15, query("example.com.", dns::type::A, 9)), dns::rcode::NOTIMP},
      {"probe name", query("0123456789ab" + proxy::probeSuffix(), dns::type::A, 10), dns::rcode::NXDOMAIN},
      {"localhost", query("localhost.", dns::type::A, 11), dns::rcode::NOERROR, true},
      {"onion", query("x.onion.", dns::type::A, 12), dns::rcode::NXDOMAIN},
      {"zone transfer", query("example.com.", dns::type::AXFR, 13), dns::rcode::REFUSED},
      {"cached name", cached, dns::rcode::NOERROR},
      {"cached name with EDNS", cachedEdns, dns::rcode::NOERROR},
  };
  UdpClient udp;
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto packet = *dns::pack(c.q);
    auto byUdp = udp.ask(port, packet);
    auto byTcp = askTcp(port, packet);
    auto byResolve = runtime::run(s->Resolve(c.q));
    ASSERT_FALSE(byUdp.empty());
    ASSERT_FALSE(byTcp.empty());
    ASSERT_TRUE(byResolve);
    auto u = parse(byUdp), t = parse(byTcp);
    EXPECT_EQ(flags(u), flags(t));
    EXPECT_EQ(flags(u), flags(*byResolve));
    for (auto* m : {&u, &t, &*byResolve}) {
      EXPECT_EQ(m->header.id, c.q.header.id);
      EXPECT_EQ(m->header.opcode, c.q.header.opcode);
      EXPECT_TRUE(m->header.ra);
      EXPECT_EQ(m->header.aa, c.aa);
      EXPECT_EQ(dns::opt(*m) != nullptr, dns::opt(c.q) != nullptr);
    }
    unsigned rcode = u.header.rcode | (dns::opt(u) ? (dns::opt(u)->ttl >> 24) << 4 : 0);
    EXPECT_EQ(rcode, c.rcode);
  }
  EXPECT_EQ(a.requests, asked);
  EXPECT_EQ(s->cache().size(), stored);
  s->Stop();
}

// A dynamic update gets NOTIMP with its own opcode, as nsupdate expects of a server that does not
// take updates; it is never passed on or cached, so a second one is refused the same way.
TEST(FrontDoor, NsupdateIsToldNotImplemented) {
  DohUpstream a;
  uint16_t port = 0;
  auto s = serving({a.member("a")}, port);
  char dir[] = "/tmp/ovelin-nsupdate-XXXXXX";
  ASSERT_TRUE(mkdtemp(dir));
  std::string script = std::string(dir) + "/update";
  std::ofstream(script) << "server 127.0.0.1 " << port << "\nzone example.com\n"
                        << "update add new.example.com 300 A 192.0.2.5\nsend\n";
  for (int round = 0; round < 2; ++round) {
    auto out = shellOutput("nsupdate -t 5 " + script + " 2>&1");
    EXPECT_NE(out.find("NOTIMP"), std::string::npos) << out;
    EXPECT_EQ(out.find("invalid OPCODE"), std::string::npos) << out;
  }
  EXPECT_EQ(a.requests, 0);
  EXPECT_EQ(s->cache().size(), 0u);
  std::remove(script.c_str());
  rmdir(dir);
  s->Stop();
}

// Replies made here all say the same about the server: RA set, the query's RD and CD kept; a
// packet that does not parse gets FORMERR, or NOTIMP for another opcode, from its header alone.
TEST(FrontDoor, RepliesMadeHereAgreeOnTheirFlags) {
  auto s = Server::New();  // no pool: a forwarded query gets SERVFAIL
  auto q = query("fail.example.", dns::type::A, 21);
  q.header.cd = true;
  for (const std::string& name :
       {std::string("fail.example."), "0123456789ab" + proxy::probeSuffix(), std::string("thing.invalid."),
        std::string("printer.lan."), std::string("x.onion.")}) {
    SCOPED_TRACE(name);
    q.question[0].name = *dns::Name::from(name);
    auto r = parse(handle(*s, q));
    EXPECT_TRUE(r.header.ra);
    EXPECT_TRUE(r.header.rd);
    EXPECT_TRUE(r.header.cd);
    EXPECT_FALSE(r.header.aa);
  }
  dns::Bytes cut = {0xAB, 0xCD, 0x01, 0x10, 0, 1, 0, 0, 0, 0, 0, 0, 3, 'c', 'o'};
  auto formerr = parse(handle(*s, cut));
  EXPECT_EQ(formerr.header.rcode, dns::rcode::FORMERR);
  EXPECT_TRUE(formerr.header.ra);
  EXPECT_TRUE(formerr.header.rd);
  EXPECT_TRUE(formerr.header.cd);
  cut[2] = 0x28;  // UPDATE
  auto notimp = parse(handle(*s, cut));
  EXPECT_EQ(notimp.header.rcode, dns::rcode::NOTIMP);
  EXPECT_EQ(notimp.header.opcode, dns::opcode::UPDATE);
  EXPECT_TRUE(notimp.header.ra);
}

// A zone transfer is refused here: the pool is not asked, so its members are not cooled down by
// refusals that say nothing about them.
TEST(FrontDoor, ZoneTransfersAreRefusedHere) {
  DohUpstream a;
  a.setAnswer([](const dns::Message& q) { return dns::replyTo(q, dns::rcode::REFUSED); });
  auto s = Server::New();
  s->SetPool({a.member("a")}, proxy::PoolMode::priority);
  for (uint16_t t : {dns::type::AXFR, dns::type::IXFR})
    for (auto via : {proxy::Via::udp, proxy::Via::tcp})
      EXPECT_EQ(parse(handle(*s, query("example.com.", t), via)).header.rcode, dns::rcode::REFUSED);
  EXPECT_EQ(a.requests, 0);
  EXPECT_TRUE(s->Snapshot().Upstreams[0].Healthy);
}
