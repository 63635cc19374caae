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

std::optional<upstream::Transport> lastProto(const Member& u) {
  std::lock_guard lock(u.mu);
  return u.lastProto;
}

}  // namespace

TEST(SetPool, NormalisesTheMode) {
  struct Case {
    const char* given;
    const char* want;
  } cases[] = {{"", "priority"},         {"random", "priority"}, {"Priority", "priority"}, {"Fastest", "priority"},
               {"priority", "priority"}, {"fastest", "fastest"}, {"spread", "spread"}};
  auto s = Server::New();
  for (auto& c : cases) {
    s->SetPool({}, c.given);
    EXPECT_EQ(s->mode(), c.want) << c.given;
  }
}

TEST(SetPool, ClosesOnlyClientsTheNewPoolDropsAndEmptiesTheCache) {
  DohUpstream a, b;
  auto ca = a.client(), cb = b.client();
  auto s = Server::New();
  s->SetPool(
      {Member::Make("a", "A", ca, upstream::Transport::DoH), Member::Make("b", "B", cb, upstream::Transport::DoH)},
      "priority");
  for (auto* c : {&ca, &cb})
    ASSERT_TRUE(runtime::run((*c)->Exchange(after(5s), query("example.com."), upstream::Transport::DoH)));
  s->cache().put("example.com.|1|1|0", a.answer(query("example.com.")));
  ASSERT_EQ(s->cache().size(), 1u);

  // A new member object around the same client keeps it open; b's client is closed.
  s->SetPool({Member::Make("a2", "A", ca, upstream::Transport::DoH)}, "priority");
  EXPECT_EQ(s->cache().size(), 0u);
  for (auto* c : {&ca, &cb})
    ASSERT_TRUE(runtime::run((*c)->Exchange(after(5s), query("example.com."), upstream::Transport::DoH)));
  EXPECT_EQ(a.srv.connections(), 1);
  EXPECT_EQ(b.srv.connections(), 2);

  s->SetPool({}, "priority");
  EXPECT_TRUE(s->order("example.com.").empty());
  ASSERT_TRUE(runtime::run(ca->Exchange(after(5s), query("example.com."), upstream::Transport::DoH)));
  EXPECT_EQ(a.srv.connections(), 2);
}

TEST(Warm, PreferenceOfferedIsTakenWithoutTraffic) {
  DohUpstream a;
  auto spec = a.spec();
  spec.DoTHost = "dot.test";
  auto u = Member::Make("a", "A", upstream::Client::New(spec, nullptr), upstream::Transport::DoT);
  runtime::run(u->warm());
  EXPECT_EQ(lastProto(*u), upstream::Transport::DoT);
  EXPECT_EQ(a.requests.load(), 0);
}

TEST(Warm, PreferenceNotOfferedMeasuresEveryTransport) {
  DohUpstream a;
  auto spec = a.spec();
  spec.DoTHost = "127.0.0.87";  // no DoT server listens: that measurement fails
  spec.Bootstrap = {a.srv.address()};
  auto u = Member::Make("a", "A", upstream::Client::New(spec, nullptr), upstream::Transport::DoQ);
  runtime::run(u->warm());
  EXPECT_EQ(lastProto(*u), upstream::Transport::DoH);
  EXPECT_EQ(a.requests.load(), 2);  // one to connect, one timed
}

TEST(Warm, AllFailingLeavesLastProtoForTheFirstSuccess) {
  DohUpstream a;
  a.status = 503;
  auto u = Member::Make("a", "A", a.client());
  runtime::run(u->warm());
  EXPECT_EQ(lastProto(*u), std::nullopt);
  a.status = 200;
  auto r = runtime::run(u->exchange(std::make_shared<const dns::Message>(query("example.com."))));
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(lastProto(*u), upstream::Transport::DoH);
}

TEST(Exchange, AverageAndCoolDown) {
  auto u = bare("a");
  u->recordSuccess(upstream::Transport::DoH, 40);
  EXPECT_EQ(u->speed(), 40);
  u->recordSuccess(upstream::Transport::DoH, 20);
  EXPECT_DOUBLE_EQ(u->speed(), 36);

  auto t = Clock::now();
  int64_t want[] = {2, 4, 8, 16, 32, 32, 32};
  for (auto w : want) {
    u->recordFailure(Error{"boom", nullptr}, t);
    std::lock_guard lock(u->mu);
    EXPECT_EQ(u->coolUntil - t, std::chrono::seconds(w));
    EXPECT_EQ(u->lastErr, "boom");
  }
  EXPECT_FALSE(u->healthy(t + 31s));
  EXPECT_TRUE(u->healthy(t + 33s));
  u->recordSuccess(upstream::Transport::DoT, 10);
  EXPECT_TRUE(u->healthy(Clock::now()));
  std::lock_guard lock(u->mu);
  EXPECT_EQ(u->fails, 0);
  EXPECT_EQ(u->lastErr, "");
  EXPECT_EQ(u->served, 3u);
  EXPECT_DOUBLE_EQ(u->ewma, 0.8 * 36 + 0.2 * 10);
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
    std::lock_guard lock(u->mu);
    EXPECT_NE(u->lastErr, "DoH HTTP 503");
    EXPECT_EQ(u->fails, 1);
    EXPECT_GT(u->coolUntil, Clock::now() + 1s);
    u->lastProto = upstream::Transport::DoT;
  }
  // Order DoT, DoH: now DoH's error is the last.
  ASSERT_FALSE(runtime::run(u->exchange(q)));
  {
    std::lock_guard lock(u->mu);
    EXPECT_EQ(u->lastErr, "DoH HTTP 503");
    EXPECT_EQ(u->fails, 2);
  }
  // A success after falling back to DoH makes DoH the first transport; the error shown is the
  // failed leg's, and stays while DoH answers.
  a.status = 200;
  for (int i = 0; i < 2; ++i) {
    auto r = runtime::run(u->exchange(q));
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->header.id, 0x1234);
    std::lock_guard lock(u->mu);
    EXPECT_EQ(u->lastProto, upstream::Transport::DoH);
    EXPECT_EQ(u->usedProto, upstream::Transport::DoH);
    EXPECT_EQ(u->fails, 0);
    EXPECT_EQ(u->lastErr.rfind("DoT: ", 0), 0u) << u->lastErr;
    EXPECT_GT(u->ewma, 0);
    EXPECT_EQ(u->coolUntil, Clock::time_point{});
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
  s->SetPool({Member::Make("a", "A", upstream::Client::New(spec, nullptr), upstream::Transport::DoT)}, "fastest");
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
  auto pool = s->members();
  std::lock_guard lock(pool[0]->mu);
  EXPECT_EQ(pool[0]->lastProto, upstream::Transport::DoT);
}

TEST(Exchange, MemberWithoutTransportsFailsAndCools) {
  auto u = Member::Make("none", "None", upstream::Client::New({}, nullptr));
  auto r = runtime::run(u->exchange(std::make_shared<const dns::Message>(query("example.com."))));
  ASSERT_FALSE(r);
  EXPECT_FALSE(u->healthy(Clock::now()));
}

TEST(Order, ByMode) {
  auto a = bare("a"), b = bare("b"), c = bare("c");
  a->recordSuccess(upstream::Transport::DoH, 25);
  c->recordSuccess(upstream::Transport::DoH, 10);
  auto s = Server::New();
  s->SetPool({a, b, c}, "fastest");
  EXPECT_EQ(keys(s->order("example.com.")), (std::vector<std::string>{"b", "c", "a"}));
  c->recordFailure(Error{"down", nullptr}, Clock::now());
  EXPECT_EQ(keys(s->order("example.com.")), (std::vector<std::string>{"b", "a", "c"}));
  s->SetPool({a, b, c}, "priority");
  EXPECT_EQ(keys(s->order("example.com.")), (std::vector<std::string>{"a", "b", "c"}));
  a->recordFailure(Error{"down", nullptr}, Clock::now());
  EXPECT_EQ(keys(s->order("example.com.")), (std::vector<std::string>{"b", "a", "c"}));
}

TEST(Order, SpreadRanksBySiteAndSecret) {
  std::vector<std::shared_ptr<Member>> pool;
  for (auto k : {"p:1", "p:2", "p:3", "p:4", "p:5", "p:6"}) pool.push_back(bare(k));
  auto s = Server::New();
  s->SetSecret({1, 2, 3});
  s->SetPool(pool, "spread");
  auto api = keys(s->order("api.example.com."));
  EXPECT_EQ(api, keys(s->order("mail.example.com.")));
  EXPECT_EQ(api, keys(s->order("EXAMPLE.com")));
  EXPECT_EQ(api.size(), 6u);

  // The score is the first eight octets of SHA-256(secret || site || 0 || key), highest first.
  // Expected order worked out once outside this code, over the exact bytes:
  //   printf '\x01\x02\x03' + 13 zero octets + 'example.com\x00p:5' | sha256sum -> ecda878bf6ade4ab...
  // p:5 ecda878b…, p:3 eb934038…, p:1 c70b2e10…, p:6 a7a1bd87…, p:4 16f0e2a7…, p:2 132ba9f0….
  EXPECT_EQ(api, (std::vector<std::string>{"p:5", "p:3", "p:1", "p:6", "p:4", "p:2"}));

  // Different sites and different secrets rank differently (six members: a tie is unlikely for all).
  bool siteDiffers = false, secretDiffers = false;
  for (auto n : {"a.org.", "b.net.", "c.de.", "d.fr."}) siteDiffers |= keys(s->order(n)) != api;
  auto other = Server::New();
  other->SetSecret({9, 9, 9});
  other->SetPool(pool, "spread");
  secretDiffers = keys(other->order("api.example.com.")) != api;
  EXPECT_TRUE(siteDiffers);
  EXPECT_TRUE(secretDiffers);

  // A cooling member comes after every healthy one; removing a member keeps the others' order.
  auto first = pool[0];
  for (auto& u : pool)
    if (u->key == api.front()) first = u;
  first->recordFailure(Error{"down", nullptr}, Clock::now());
  auto cooled = keys(s->order("api.example.com."));
  EXPECT_EQ(cooled.back(), api.front());
  std::vector<std::shared_ptr<Member>> fewer;
  for (auto& u : pool)
    if (u != first) fewer.push_back(u);
  s->SetPool(fewer, "spread");
  EXPECT_EQ(keys(s->order("api.example.com.")), std::vector<std::string>(api.begin() + 1, api.end()));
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
  s->SetPool({a.member("a")}, "priority");
  EXPECT_TRUE(runtime::run(s->Reaches(query("example.com."))));
  s->Stop();
  EXPECT_FALSE(runtime::run(s->Reaches(query("example.com."))));
  EXPECT_TRUE(s->Snapshot().Upstreams.empty());
}
