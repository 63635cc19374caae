/*
 * Checks the proxy's reply cache, both alone and inside a Server: how keys are built, how long
 * replies live, how TTLs age, what is evicted and when the upstream is asked again. Time is
 * simulated: the caches read fakeNow, and setTime moves it by changing one shared offset. The
 * cache and server helpers put that offset back to 0, so a test must call them before it sets a
 * time.
 */
#include <gtest/gtest.h>

#include "fixtures.h"

using namespace ovelin;
using namespace ovelin::test;
using proxy::Server;

namespace {

// The cache's clock, moved by the tests.
std::atomic<Clock::rep> offset{0};
const Clock::time_point base = Clock::now();
Clock::time_point fakeNow() { return base + Clock::duration(offset.load()); }
void setTime(std::chrono::milliseconds t) { offset = std::chrono::duration_cast<Clock::duration>(t).count(); }

// A cache on the tests' clock, at time 0.
std::unique_ptr<proxy::Cache> cache() {
  auto c = std::make_unique<proxy::Cache>();
  c->setClock(&fakeNow);
  setTime(0ms);
  return c;
}

// A server whose cache is on the tests' clock, at time 0.
std::shared_ptr<Server> server() {
  auto s = Server::New();
  s->cache().setClock(&fakeNow);
  setTime(0ms);
  return s;
}

dns::Name name(const char* n) { return *dns::Name::from(n); }

// The 20 zero octets are the five 32-bit SOA numbers, MINIMUM among them. Lifetimes still expects
// 60 s from a SOA with TTL 60, so the cache goes by the record's TTL.
dns::Record soa(uint32_t ttl) {
  dns::Record r;
  r.name = name("example.com.");
  r.type = dns::type::SOA;
  r.ttl = ttl;
  auto mname = name("ns.example.com."), rname = name("admin.example.com.");
  r.data = mname.wire;
  r.data.insert(r.data.end(), rname.wire.begin(), rname.wire.end());
  r.data.resize(r.data.size() + 20, 0);
  return r;
}

dns::Message reply(std::vector<uint32_t> answerTtls, uint8_t rcode = dns::rcode::NOERROR) {
  auto r = dns::replyTo(query("example.com."), rcode);
  int i = 1;
  for (auto t : answerTtls) r.answer.push_back(dns::aRecord(name("example.com."), t, "192.0.2." + std::to_string(i++)));
  return r;
}

const std::string key = "example.com.|1|1|0";

std::optional<uint32_t> storedFor(proxy::Cache& c, const dns::Message& r) {
  // The lifetime as the cache applies it: present at L seconds, gone just after.
  c.put(key, r);
  setTime(0ms);
  if (!c.get(key)) return std::nullopt;
  // Probes 1 ms past each second: with TTL 60 the entry is there at 59.001 s and gone at 60.001 s,
  // which returns 60. The loop runs one second past the 3600 s cap, so 9999 means the cap did not
  // hold.
  for (uint32_t l = 1; l <= 3601; ++l) {
    setTime(std::chrono::milliseconds(l * 1000 + 1));
    if (!c.get(key)) return l;
  }
  return 9999;
}

}  // namespace

TEST(Cache, KeyFollowsNameTypeClassDoEdnsCdRdAndAd) {
  // One query is changed step by step, so that each setting shows up in its own field. After name,
  // type and class the fields are DO, EDNS, CD, RD and AD.
  auto q = query("Example.COM.", dns::type::A);
  EXPECT_EQ(proxy::cacheKey(q), "example.com.|1|1|0|0|0|1|0");
  q.header.rd = false;
  EXPECT_EQ(proxy::cacheKey(q), "example.com.|1|1|0|0|0|0|0");
  q.header.rd = true;
  dns::addOpt(q, 1232, false);
  EXPECT_EQ(proxy::cacheKey(q), "example.com.|1|1|0|1|0|1|0");
  q.header.cd = true;
  EXPECT_EQ(proxy::cacheKey(q), "example.com.|1|1|0|1|1|1|0");
  dns::setDoBit(*dns::opt(q), true);
  EXPECT_EQ(proxy::cacheKey(q), "example.com.|1|1|1|1|1|1|0");
  q.header.ad = true;
  EXPECT_EQ(proxy::cacheKey(q), "example.com.|1|1|1|1|1|1|1");
  EXPECT_EQ(proxy::cacheKey(query("www.example.org.", dns::type::AAAA)), "www.example.org.|28|1|0|0|0|1|0");
}

// The local-zone lookup takes the name back from the key: a name may itself hold '|'.
TEST(Cache, KeyGivesBackItsName) {
  // The last name itself ends like a key: cutting at the first '|' would give back only "x".
  for (const char* name : {"example.com.", ".", "a|b.|.example.", "x|1|1|0|0|0|1|0."}) {
    SCOPED_TRACE(name);
    auto q = query(name, dns::type::TXT);
    dns::addOpt(q, 1232, true);
    EXPECT_EQ(proxy::keyName(proxy::cacheKey(q)), name);
  }
}

TEST(Cache, Lifetimes) {
  auto nx = [](uint32_t soaTtl) {
    auto r = reply({}, dns::rcode::NXDOMAIN);
    r.authority.push_back(soa(soaTtl));
    return r;
  };
  auto withTc = reply({60});
  withTc.header.tc = true;
  auto badvers = reply({60});  // extended rcode 16 in the OPT record
  // The top octet of the OPT TTL holds the upper bits of the rcode: 1 << 4 = 16, though the
  // header's rcode stays 0.
  dns::addOpt(badvers, 1232).ttl = 1u << 24;
  auto additionalOnly = reply({});
  additionalOnly.additional.push_back(dns::aRecord(name("ns.example.com."), 5, "192.0.2.9"));
  struct Case {
    const char* what;
    dns::Message r;
    std::optional<uint32_t> life;
  } cases[] = {
      {"A TTL 60", reply({60}), 60},
      {"TTLs 300 and 20", reply({300, 20}), 20},
      {"TTL 7200 capped", reply({7200}), 3600},
      {"NXDOMAIN SOA 900", nx(900), 300},
      {"NXDOMAIN SOA 60", nx(60), 60},
      {"NOERROR without records", reply({}), 30},
      {"additional section ignored", additionalOnly, 30},
      {"TTL 0", reply({0, 60}), std::nullopt},
      {"SERVFAIL", reply({60}, dns::rcode::SERVFAIL), std::nullopt},
      {"REFUSED", reply({60}, dns::rcode::REFUSED), std::nullopt},
      {"TC", withTc, std::nullopt},
      {"BADVERS", badvers, std::nullopt},
  };
  for (auto& c : cases) EXPECT_EQ(storedFor(*cache(), c.r), c.life) << c.what;
}

TEST(Cache, TtlsAgeOnEachCopy) {
  auto s = cache();
  auto r = reply({300, 20});
  dns::addOpt(r, 1232, true);  // OPT's TTL field carries flags: never aged
  r.additional.push_back(dns::aRecord(name("ns.example.com."), 10, "192.0.2.9"));
  s->put(key, r);
  // 15 s leaves 300 - 15 = 285 and 20 - 15 = 5. The additional record's 10 s has run out, but that
  // section doesn't limit the entry's life.
  setTime(15000ms);
  auto got = s->get(key);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->answer[0].ttl, 285u);
  EXPECT_EQ(got->answer[1].ttl, 5u);
  EXPECT_EQ(got->additional[0].ttl, dns::opt(r)->ttl);
  EXPECT_EQ(got->additional[1].ttl, 1u);  // floor of 1
  setTime(10700ms);
  EXPECT_EQ(s->get(key)->answer[1].ttl, 10u);  // whole seconds elapsed

  auto long_ = cache();
  long_->put(key, reply({7200}));
  setTime(3000s);
  // The 3600 s cap limits how long the entry is kept, not the TTL it reports: 7200 - 3000 = 4200.
  EXPECT_EQ(long_->get(key)->answer[0].ttl, 4200u);
}

TEST(Cache, WireHitsMatchTheMessagePath) {
  // A hit is served from the stored octets; it must equal the aged copy made for the client.
  auto s = server();
  auto r = reply({60, 300});
  r.question[0].name = name("Example.COM.");
  r.additional.push_back(dns::aRecord(name("ns.example.com."), 10, "192.0.2.9"));
  for (bool edns : {false, true}) {  // each stored as forwarding stores it: OPT as the query had it
    auto q = query("example.com.", dns::type::A);
    if (edns) dns::addOpt(q, 4096);
    auto stored = r;
    proxy::matchEdns(q, stored);
    // EDNS is part of the key, so each form needs its own entry.
    s->cache().put(proxy::cacheKey(q), stored);
  }
  setTime(12500ms);
  for (bool edns : {false, true}) {
    auto q = query("EXAMPLE.com.", dns::type::A, 0x7777);
    if (edns) dns::addOpt(q, 1232);
    auto in = s->admit(*dns::pack(q), proxy::Via::udp);
    ASSERT_FALSE(in.forward());
    const auto& out = in.reply;
    // The same message (the octets may differ in compression: the client's spelling is patched in).
    auto want = s->cache().get(proxy::cacheKey(q));
    ASSERT_TRUE(want);
    want->header.id = 0x7777;
    want->question[0].name = q.question[0].name;
    EXPECT_EQ(*dns::parse(out), *want);
    EXPECT_EQ(dns::opt(*dns::parse(out)) != nullptr, edns);
    auto m = dns::parse(out);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->header.id, 0x7777);
    EXPECT_EQ(m->question[0].name.text(), "EXAMPLE.com.");  // as the client spelled it
    // 12.5 s counts as 12 whole seconds: 60 - 12 = 48.
    EXPECT_EQ(m->answer[0].ttl, 48u);
  }
  // Only the two admitted queries count; the direct get calls above don't.
  EXPECT_EQ(s->Snapshot().CacheHits, 2u);
}

TEST(Cache, EvictsFromFiveThousandToBelowFourThousandFiveHundred) {
  auto s = cache();
  auto r = reply({60});
  for (int i = 0; i < 4999; ++i) s->put("n" + std::to_string(i), r);
  EXPECT_EQ(s->size(), 4999u);
  s->put("new1", r);
  EXPECT_EQ(s->size(), 5000u);
  s->put("new2", r);
  // The put into a full cache leaves 4499 old entries plus the new one.
  EXPECT_EQ(s->size(), 4500u);
  EXPECT_TRUE(s->get("new2"));

  // Expired entries go first.
  for (int i = 0; i < 500; ++i) s->put("m" + std::to_string(i), reply({600}));
  ASSERT_EQ(s->size(), 5000u);
  setTime(100s);  // the 60 s entries have expired, the 600 s ones not
  s->put("new3", r);
  // All 4500 entries with TTL 60 go, leaving the 500 with TTL 600 and the new one.
  EXPECT_EQ(s->size(), 501u);
  EXPECT_TRUE(s->get("m0"));
}

TEST(Cache, ResolveUsesItAndSetPoolEmptiesIt) {
  DohUpstream a;
  auto s = server();
  s->SetPool({a.member("a")}, proxy::PoolMode::priority);
  // Names differing only in case share a key: one miss, then two hits.
  for (auto n : {"example.com.", "EXAMPLE.COM.", "example.com."}) ASSERT_TRUE(runtime::run(s->Resolve(query(n))));
  EXPECT_EQ(a.requests.load(), 1);
  // DO changes the key, so this query goes upstream.
  auto withDo = query("example.com.");
  dns::addOpt(withDo, 1232, true);
  ASSERT_TRUE(runtime::run(s->Resolve(withDo)));
  EXPECT_EQ(a.requests.load(), 2);

  setTime(61s);
  ASSERT_TRUE(runtime::run(s->Resolve(query("example.com."))));
  EXPECT_EQ(a.requests.load(), 3);

  // The entry stored at 61 s is still fresh, so only emptying the cache explains a fourth request.
  s->SetPool({a.member("a")}, proxy::PoolMode::priority);
  ASSERT_TRUE(runtime::run(s->Resolve(query("example.com."))));
  EXPECT_EQ(a.requests.load(), 4);
  auto st = s->Snapshot();
  EXPECT_EQ(st.Queries, 6u);
  EXPECT_EQ(st.CacheHits, 2u);
}
