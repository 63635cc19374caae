// DNS over TLS against our own DoT server on <unique loopback>:853 (the tests run as root).
#include <gtest/gtest.h>

#include <future>

#include "peers/dot_server.h"
#include "peers/pki.h"
#include "exchange.h"
#include "peers/unbound.h"
#include "upstream/dot.h"

using namespace ovelin;
using upstream::Client;

namespace {

using upstream::testing::query;

Result<dns::Message> ask(const std::shared_ptr<Client>& c, Deadline d = after(5s)) { return upstream::testing::askOver("DoT", c, d); }

// Waits up to 2 s for a server-side counter that settles after the client has moved on.
bool settles(const std::atomic<int>& v, int want) {
  for (int i = 0; i < 200 && v.load() != want; ++i) std::this_thread::sleep_for(10ms);
  return v.load() == want;
}

struct DoT : testing::Test {
  static inline unsigned next = 0;
  std::unique_ptr<peers::DotServer> server;
  std::shared_ptr<Client> client;

  void SetUp() override {
    peers::trust_test_ca();
    server = std::make_unique<peers::DotServer>(peers::unique_loopback(++next));
    ASSERT_TRUE(server->ok()) << "cannot listen on " << server->address << ":853 (needs root)";
    client = Client::New({.DoTHost = "dot.test", .Bootstrap = {server->address}}, nullptr);
  }
  void TearDown() override {
    if (client) client->Close();
  }
};

TEST(DoTSpec, WithoutHostIsNotSupported) {
  auto c = Client::New({.DoH = "https://doh.test/dns-query", .Bootstrap = {"127.0.0.1"}}, nullptr);
  auto r = ask(c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "DoT not supported");
}

TEST(DoTUnbound, AnIndependentServerAnswersAndKeepsTheConnection) {
  peers::trust_test_ca();
  auto ub = peers::Unbound::start(
      {.cert_file = peers::pki().cert_file, .key_file = peers::pki().key_file, .doh = false, .dot = true});
  ASSERT_TRUE(ub) << ub.error().text;
  peers::TcpRelay relay(peers::unique_loopback(200), 853, (*ub)->address, (*ub)->dot_port);
  ASSERT_TRUE(relay.ok());
  auto c = Client::New({.DoTHost = "dot.test", .Bootstrap = {relay.address}}, nullptr);
  for (int i = 0; i < 3; ++i) {
    auto r = ask(c);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->header.id, 0x4242);
    ASSERT_EQ(r->answer.size(), 1u);
    EXPECT_EQ(dns::address(r->answer[0]), "192.0.2.1");
  }
  EXPECT_EQ(relay.connections, 1);
  c->Close();
}

TEST_F(DoT, SecondExchangeReusesTheConnectionAndWireIsFramedAndPadded) {
  auto r1 = ask(client);
  ASSERT_TRUE(r1) << r1.error().text;
  EXPECT_EQ(r1->header.id, 0x4242);
  ASSERT_EQ(r1->answer.size(), 1u);
  EXPECT_EQ(dns::address(r1->answer[0]), "192.0.2.1");
  EXPECT_EQ(dns::opt(*r1), nullptr);  // the caller sent no OPT record
  auto r2 = ask(client);
  ASSERT_TRUE(r2) << r2.error().text;
  EXPECT_EQ(server->handshakes, 1);
  EXPECT_EQ(server->queries, 2);

  auto frames = server->frames();
  ASSERT_EQ(frames.size(), 2u);
  for (auto& f : frames) {
    ASSERT_EQ(f.size(), 130u);  // 2-octet length, then one 128-octet block
    EXPECT_EQ(f[0], 0);
    EXPECT_EQ(f[1], 128);
    EXPECT_EQ((f[2] << 8) | f[3], 0x4242);  // DoT keeps the caller's ID
  }
}

TEST_F(DoT, FiveSimultaneousExchangesLeaveFourPooled) {
  server->delay_ms = 300;  // keeps all five in flight together
  std::vector<std::future<Result<dns::Message>>> runs;
  for (int i = 0; i < 5; ++i) runs.push_back(std::async(std::launch::async, [&] { return ask(client); }));
  for (auto& f : runs) {
    auto r = f.get();
    EXPECT_TRUE(r) << r.error().text;
  }
  EXPECT_EQ(server->handshakes, 5);
  EXPECT_EQ(client->dotPool->size(), 4u);
  EXPECT_TRUE(settles(server->open, 4)) << server->open;  // the fifth was closed
}

TEST_F(DoT, ServerClosedPooledConnectionIsReplacedWithinTheExchange) {
  server->close_after = 1;
  ASSERT_TRUE(ask(client));
  ASSERT_TRUE(settles(server->open, 0));
  EXPECT_EQ(client->dotPool->size(), 1u);  // stale, but the client cannot know yet
  auto r = ask(client);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(server->handshakes, 2);
  EXPECT_EQ(client->dotPool->size(), 1u);
}

TEST_F(DoT, AServerClosingWithTheQueryOutstandingCostsNoWait) {
  // The fresh connection is closed with the query unanswered: one more fresh connection answers.
  server->drop_queries = 1;
  auto start = Clock::now();
  auto r = ask(client, after(2s));
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_LT(Clock::now() - start, 1s);
  EXPECT_EQ(server->handshakes, 2);
  // Closed twice in a row: the error at once, not the deadline.
  client->Close();
  server->drop_queries = 2;
  start = Clock::now();
  auto twice = ask(client, after(2s));
  ASSERT_FALSE(twice);
  EXPECT_NE(twice.error().text, deadline_exceeded);
  EXPECT_LT(Clock::now() - start, 1s);
}

TEST_F(DoT, WrongIdOnPooledThenFreshFails) {
  ASSERT_TRUE(ask(client));
  server->wrong_id = true;
  auto r = ask(client);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "DoT reply id mismatch");
  EXPECT_EQ(server->handshakes, 2);  // the pooled connection, then one fresh one
  EXPECT_EQ(server->queries, 3);
  EXPECT_EQ(client->dotPool->size(), 0u);
  EXPECT_TRUE(settles(server->open, 0));  // both closed
}

TEST_F(DoT, CallerDeadlineEndsTheRoundTrip) {
  server->delay_ms = 4000;
  auto start = Clock::now();
  auto r = ask(client, after(2s));
  auto took = Clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, deadline_exceeded);
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 3500ms);
  EXPECT_EQ(client->dotPool->size(), 0u);
}

TEST_F(DoT, CloseDrainsThePoolAndTheNextExchangeDialsAnew) {
  ASSERT_TRUE(ask(client));
  ASSERT_EQ(client->dotPool->size(), 1u);
  client->Close();
  EXPECT_EQ(client->dotPool->size(), 0u);
  EXPECT_TRUE(settles(server->open, 0));
  ASSERT_TRUE(ask(client));
  EXPECT_EQ(server->handshakes, 2);
}

}  // namespace
