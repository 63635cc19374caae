#include <gtest/gtest.h>

#include <thread>

#include "fixtures.h"

using namespace ovelin;
using namespace ovelin::test;
using proxy::Member;
using proxy::Server;

namespace {

std::shared_ptr<Member> bare(const std::string& key) {
  return Member::Make(key, key, upstream::Client::New({}, nullptr), upstream::Transport::DoH);
}

std::vector<std::string> keys(const std::vector<std::shared_ptr<Member>>& l) {
  std::vector<std::string> out;
  for (auto& u : l) out.push_back(u->key);
  return out;
}

std::optional<upstream::Transport> firstTransport(const Member& u) { return u.health().firstTransport; }

// The pool ranked for a name as the server does it, at this moment.
std::vector<std::string> ranked(const std::vector<std::shared_ptr<Member>>& pool, proxy::PoolMode mode,
                                const std::string& name, const std::array<uint8_t, 16>& secret = {}) {
  return keys(proxy::rank(pool, mode, secret, name, Clock::now()));
}

}  // namespace

TEST(PoolMode, NamesReadBackExactly) {
  for (auto m : {proxy::PoolMode::priority, proxy::PoolMode::fastest, proxy::PoolMode::spread})
    EXPECT_EQ(proxy::parsePoolMode(proxy::to_string(m)), m);
  for (const char* bad : {"", "random", "Priority", "Fastest", "spread "})
    EXPECT_EQ(proxy::parsePoolMode(bad), std::nullopt);
  auto s = Server::New();
  EXPECT_EQ(s->mode(), proxy::PoolMode::priority);
  s->SetPool({}, proxy::PoolMode::spread);
  EXPECT_EQ(s->mode(), proxy::PoolMode::spread);
}

TEST(SetPool, ClosesOnlyClientsTheNewPoolDropsAndEmptiesTheCache) {
  DohUpstream a, b;
  auto ca = a.client(), cb = b.client();
  auto s = Server::New();
  s->SetPool(
      {Member::Make("a", "A", ca, upstream::Transport::DoH), Member::Make("b", "B", cb, upstream::Transport::DoH)},
      proxy::PoolMode::priority);
  for (auto* c : {&ca, &cb})
    ASSERT_TRUE(runtime::run((*c)->Exchange(after(5s), query("example.com."), upstream::Transport::DoH)));
  s->cache().put(proxy::cacheKey(query("example.com.")), a.answer(query("example.com.")));
  ASSERT_EQ(s->cache().size(), 1u);

  // A new member object around the same client keeps it open; b's client is closed.
  s->SetPool({Member::Make("a2", "A", ca, upstream::Transport::DoH)}, proxy::PoolMode::priority);
  EXPECT_EQ(s->cache().size(), 0u);
  for (auto* c : {&ca, &cb})
    ASSERT_TRUE(runtime::run((*c)->Exchange(after(5s), query("example.com."), upstream::Transport::DoH)));
  EXPECT_EQ(a.srv.connections(), 1);
  EXPECT_EQ(b.srv.connections(), 2);

  s->SetPool({}, proxy::PoolMode::priority);
  EXPECT_TRUE(s->members().empty());
  ASSERT_TRUE(runtime::run(ca->Exchange(after(5s), query("example.com."), upstream::Transport::DoH)));
  EXPECT_EQ(a.srv.connections(), 2);
}

TEST(Warm, PreferenceOfferedIsTakenWithoutTraffic) {
  DohUpstream a;
  auto spec = a.spec();
  spec.DoTHost = "dot.test";
  auto u = Member::Make("a", "A", upstream::Client::New(spec, nullptr), upstream::Transport::DoT);
  runtime::run(u->warm());
  EXPECT_EQ(firstTransport(*u), upstream::Transport::DoT);
  EXPECT_EQ(a.requests.load(), 0);
}

TEST(Warm, PreferenceNotOfferedMeasuresEveryTransport) {
  DohUpstream a;
  auto spec = a.spec();
  spec.DoTHost = "127.0.0.87";  // no DoT server listens: that measurement fails
  spec.Bootstrap = {a.srv.address()};
  auto u = Member::Make("a", "A", upstream::Client::New(spec, nullptr), upstream::Transport::DoQ);
  runtime::run(u->warm());
  EXPECT_EQ(firstTransport(*u), upstream::Transport::DoH);
  EXPECT_EQ(a.requests.load(), 2);  // one to connect, one timed
}

TEST(Warm, AllFailingLeavesTheFirstTransportToTheFirstSuccess) {
  DohUpstream a;
  a.status = 503;
  auto u = Member::Make("a", "A", a.client());
  runtime::run(u->warm());
  EXPECT_EQ(firstTransport(*u), std::nullopt);
  a.status = 200;
  auto r = runtime::run(u->exchange(std::make_shared<const dns::Message>(query("example.com."))));
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(firstTransport(*u), upstream::Transport::DoH);
}

TEST(Exchange, AverageAndCoolDown) {
  auto u = bare("a");
  u->recordSuccess(upstream::Transport::DoH, 40ms);
  EXPECT_EQ(u->speed(), 40);
  u->recordSuccess(upstream::Transport::DoH, 20ms);
  EXPECT_DOUBLE_EQ(u->speed(), 36);

  auto t = Clock::now();
  int64_t want[] = {2, 4, 8, 16, 32, 32, 32};
  for (auto w : want) {
    u->recordFailure(proxy::FailureKind::transport, Error{"boom", nullptr}, t);
    auto h = u->health();
    EXPECT_EQ(h.coolUntil - t, std::chrono::seconds(w));
    EXPECT_EQ(h.lastErr, "boom");
  }
  EXPECT_FALSE(u->healthy(t + 31s));
  EXPECT_TRUE(u->healthy(t + 33s));
  u->recordSuccess(upstream::Transport::DoT, 10ms);
  EXPECT_TRUE(u->healthy(Clock::now()));
  auto h = u->health();
  EXPECT_EQ(h.fails, 0);
  EXPECT_EQ(h.lastErr, "");
  EXPECT_EQ(h.served, 3u);
  EXPECT_DOUBLE_EQ(h.ms, 0.8 * 36 + 0.2 * 10);
  // A refusal is shown as such, whatever the error said.
  u->recordFailure(proxy::FailureKind::refused, Error{"ignored", nullptr}, t);
  EXPECT_EQ(u->health().lastErr, "REFUSED");
  EXPECT_EQ(u->health().fails, 1);
}

TEST(Exchange, LastProtoGoesFirstAndASuccessfulFallbackTakesItsPlace) {
  DohUpstream a;
  auto spec = a.spec();
  spec.DoTHost = "127.0.0.87";  // nothing serves DoT here: it fails fast
  auto u = Member::Make("a", "A", upstream::Client::New(spec, nullptr));
  auto q = std::make_shared<const dns::Message>(query("example.com."));

  // Order DoH, DoT: the error kept is DoT's, the last one tried.
  a.status = 503;
  ASSERT_FALSE(runtime::run(u->exchange(q)));
  {
    auto h = u->health();
    EXPECT_NE(h.lastErr, "DoH HTTP 503");
    EXPECT_EQ(h.fails, 1);
    EXPECT_GT(h.coolUntil, Clock::now() + 1s);
  }
  u->setFirstTransport(upstream::Transport::DoT);
  // Order DoT, DoH: now DoH's error is the last.
  ASSERT_FALSE(runtime::run(u->exchange(q)));
  {
    auto h = u->health();
    EXPECT_EQ(h.lastErr, "DoH HTTP 503");
    EXPECT_EQ(h.fails, 2);
  }
  // A success after falling back to DoH makes DoH the first transport; the error shown is the
  // failed leg's, and stays while DoH answers.
  a.status = 200;
  for (int i = 0; i < 2; ++i) {
    auto r = runtime::run(u->exchange(q));
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->header.id, 0x1234);
    auto h = u->health();
    EXPECT_EQ(h.firstTransport, upstream::Transport::DoH);
    EXPECT_EQ(h.usedProto, upstream::Transport::DoH);
    EXPECT_EQ(h.fails, 0);
    EXPECT_EQ(h.lastErr.rfind("DoT: ", 0), 0u) << h.lastErr;
    EXPECT_GT(h.ms, 0);
    EXPECT_EQ(h.coolUntil, Clock::time_point{});
  }
}

// A preferred transport that never answers costs the first lookup its wait; later lookups go
// straight to the transport that answered, and the statistics say what happened.
TEST(Exchange, SilentPreferredTransportCostsOneWait) {
  DohUpstream a;
  // A DoT "server" that accepts connections (the kernel does, from the backlog) and never speaks.
  int silent = socket(AF_INET, SOCK_STREAM, 0);
  int on = 1;
  setsockopt(silent, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(853);
  inet_pton(AF_INET, a.srv.address().c_str(), &sa.sin_addr);
  ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << "needs its own network namespace";
  ASSERT_EQ(listen(silent, 64), 0);
  auto spec = a.spec();
  spec.DoTHost = "dot.test";
  auto s = Server::New();
  s->SetPool({Member::Make("a", "A", upstream::Client::New(spec, nullptr), upstream::Transport::DoT)},
             proxy::PoolMode::fastest);
  std::this_thread::sleep_for(50ms);  // the warm-up takes the preference at once

  auto t = Clock::now();
  ASSERT_TRUE(runtime::run(s->Resolve(query("first.example."))));
  EXPECT_GE(since(t), proxy::exchange_limit - 100ms);
  auto st = s->Snapshot();
  EXPECT_GE(st.Upstreams[0].Ms, 1900) << "the sample covers the failed leg";
  EXPECT_EQ(st.Upstreams[0].Proto, "DoH");

  // DoH's own latency, for the bound below.
  auto direct = Clock::now();
  ASSERT_TRUE(runtime::run(
      upstream::Client::New(a.spec(), nullptr)->Exchange(after(2s), query("x.example."), upstream::Transport::DoH)));
  auto own = since(direct);
  for (int i = 0; i < 4; ++i) {
    t = Clock::now();
    ASSERT_TRUE(runtime::run(s->Resolve(query("n" + std::to_string(i) + ".example."))));
    EXPECT_LT(since(t), own + 250ms) << i;
  }
  st = s->Snapshot();
  EXPECT_TRUE(st.Upstreams[0].Healthy);
  EXPECT_EQ(st.Upstreams[0].Error.rfind("DoT: ", 0), 0u) << st.Upstreams[0].Error;
  close(silent);

  // A network change runs the warm-up again: the preference is tried first once more.
  s->Rewarm();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(firstTransport(*s->members()[0]), upstream::Transport::DoT);
}

TEST(Exchange, MemberWithoutTransportsFailsAndCools) {
  auto u = Member::Make("none", "None", upstream::Client::New({}, nullptr));
  auto r = runtime::run(u->exchange(std::make_shared<const dns::Message>(query("example.com."))));
  ASSERT_FALSE(r);
  EXPECT_FALSE(u->healthy(Clock::now()));
}

TEST(Order, ByMode) {
  using proxy::PoolMode;
  auto a = bare("a"), b = bare("b"), c = bare("c");
  a->recordSuccess(upstream::Transport::DoH, 25ms);
  c->recordSuccess(upstream::Transport::DoH, 10ms);
  std::vector<std::shared_ptr<Member>> pool{a, b, c};
  EXPECT_EQ(ranked(pool, PoolMode::fastest, "example.com."), (std::vector<std::string>{"b", "c", "a"}));
  c->recordFailure(proxy::FailureKind::transport, Error{"down", nullptr}, Clock::now());
  EXPECT_EQ(ranked(pool, PoolMode::fastest, "example.com."), (std::vector<std::string>{"b", "a", "c"}));
  EXPECT_EQ(ranked(pool, PoolMode::priority, "example.com."), (std::vector<std::string>{"a", "b", "c"}));
  a->recordFailure(proxy::FailureKind::refused, Error{"REFUSED", nullptr}, Clock::now());
  EXPECT_EQ(ranked(pool, PoolMode::priority, "example.com."), (std::vector<std::string>{"b", "a", "c"}));
}

TEST(Order, SpreadRanksBySiteAndSecret) {
  using proxy::PoolMode;
  std::vector<std::shared_ptr<Member>> pool;
  for (auto k : {"p:1", "p:2", "p:3", "p:4", "p:5", "p:6"}) pool.push_back(bare(k));
  const std::array<uint8_t, 16> secret{1, 2, 3};
  auto api = ranked(pool, PoolMode::spread, "api.example.com.", secret);
  EXPECT_EQ(api, ranked(pool, PoolMode::spread, "mail.example.com.", secret));
  EXPECT_EQ(api, ranked(pool, PoolMode::spread, "EXAMPLE.com", secret));
  EXPECT_EQ(api.size(), 6u);

  // The score is the first eight octets of SHA-256(secret || site || 0 || key), highest first.
  // Expected order worked out once outside this code, over the exact bytes:
  //   printf '\x01\x02\x03' + 13 zero octets + 'example.com\x00p:5' | sha256sum -> ecda878bf6ade4ab...
  // p:5 ecda878b…, p:3 eb934038…, p:1 c70b2e10…, p:6 a7a1bd87…, p:4 16f0e2a7…, p:2 132ba9f0….
  EXPECT_EQ(api, (std::vector<std::string>{"p:5", "p:3", "p:1", "p:6", "p:4", "p:2"}));

  // Different sites and different secrets rank differently (six members: a tie is unlikely for all).
  bool siteDiffers = false;
  for (auto n : {"a.org.", "b.net.", "c.de.", "d.fr."}) siteDiffers |= ranked(pool, PoolMode::spread, n, secret) != api;
  EXPECT_TRUE(siteDiffers);
  EXPECT_NE(ranked(pool, PoolMode::spread, "api.example.com.", {9, 9, 9}), api);

  // A cooling member comes after every healthy one; removing a member keeps the others' order.
  auto first = pool[0];
  for (auto& u : pool)
    if (u->key == api.front()) first = u;
  first->recordFailure(proxy::FailureKind::transport, Error{"down", nullptr}, Clock::now());
  auto cooled = ranked(pool, PoolMode::spread, "api.example.com.", secret);
  EXPECT_EQ(cooled.back(), api.front());
  std::vector<std::shared_ptr<Member>> fewer;
  for (auto& u : pool)
    if (u != first) fewer.push_back(u);
  EXPECT_EQ(ranked(fewer, PoolMode::spread, "api.example.com.", secret),
            std::vector<std::string>(api.begin() + 1, api.end()));
}

TEST(Site, RegistrableDomain) {
  struct Case {
    const char* name;
    const char* want;
  } cases[] = {{"Example.COM.", "example.com"},
               {"mail.example.com.", "example.com"},
               {"co.uk.", "co.uk"},
               {"www.bbc.co.uk", "bbc.co.uk"},
               {"", ""},
               {".", ""},
               {"com.", "com"},
               {"localhost.", "localhost"}};
  for (auto& c : cases) EXPECT_EQ(proxy::site(c.name), c.want) << c.name;
}

TEST(Stop, ClosesThePoolAndReachesFails) {
  DohUpstream a;
  auto s = Server::New();
  s->SetPool({a.member("a")}, proxy::PoolMode::priority);
  EXPECT_TRUE(runtime::run(s->Reaches(query("example.com."))));
  s->Stop();
  EXPECT_FALSE(runtime::run(s->Reaches(query("example.com."))));
  EXPECT_TRUE(s->Snapshot().Upstreams.empty());
}
