// DNS over QUIC against our own DoQ server on loopback addresses.
#include <gtest/gtest.h>

#include <future>
#include <latch>

#include "net/quic.h"
#include "peers/doq_server.h"
#include "peers/dot_server.h"
#include "peers/pki.h"
#include "exchange.h"
#include "upstream/dialer.h"
#include "upstream/doq.h"

using namespace ovelin;
using upstream::Client;

namespace {

using upstream::testing::query;

Result<dns::Message> ask(const std::shared_ptr<Client>& c, Deadline d = after(5s)) {
  return upstream::testing::askOver(upstream::Transport::DoQ, c, d);
}

void trust() {
  static std::once_flag once;
  std::call_once(once, [] { ASSERT_TRUE(net::addQuicTrustAnchor(peers::pki().ca_file)); });
}

std::shared_ptr<Client> doqClient(const peers::DoqServer& s, std::vector<std::string> boot,
                                  upstream::Resolver fb = nullptr) {
  return Client::New({.DoQ = "doq.test:" + std::to_string(s.port), .Bootstrap = std::move(boot)}, std::move(fb));
}

struct DoQ : testing::Test {
  static inline unsigned next = 100;
  std::unique_ptr<peers::DoqServer> server;
  std::shared_ptr<Client> client;

  void SetUp() override {
    trust();
    server = std::make_unique<peers::DoqServer>(peers::DoqOptions{.address = peers::uniqueLoopback(++next)});
    ASSERT_TRUE(server->ok());
    client = doqClient(*server, {server->address});
  }
  void TearDown() override {
    if (client) client->Close();
  }
};

TEST(DoQSpec, MissingOrUnsplittableEndpoint) {
  struct Case {
    std::string doq, error;
  } cases[] = {{"", "DoQ not supported"}, {"doq.test", "missing port in address"}};
  for (auto& c : cases) {
    auto cl = Client::New({.DoTHost = "dot.test", .DoQ = c.doq, .Bootstrap = {"127.0.0.1"}}, nullptr);
    auto r = ask(cl);
    ASSERT_FALSE(r) << c.doq;
    EXPECT_NE(r.error().text.find(c.error), std::string::npos) << r.error().text;
  }
}

TEST_F(DoQ, ExchangeUsesIdZeroOnTheWireAndOneConnection) {
  auto r1 = ask(client);
  ASSERT_TRUE(r1) << r1.error().text;
  EXPECT_EQ(r1->header.id, 0x4242);
  ASSERT_EQ(r1->answer.size(), 1u);
  EXPECT_EQ(dns::address(r1->answer[0]), "192.0.2.1");
  EXPECT_EQ(dns::opt(*r1), nullptr);
  auto r2 = ask(client);
  ASSERT_TRUE(r2) << r2.error().text;
  EXPECT_EQ(server->handshakes, 1);
  EXPECT_EQ(server->queries, 2);

  auto p = server->payloads();
  ASSERT_EQ(p.size(), 2u);
  ASSERT_EQ(p[0].size(), 130u);  // a length of 128, then the padded message
  EXPECT_EQ(p[0][0], 0);
  EXPECT_EQ(p[0][1], 128);
  EXPECT_EQ(p[0][2], 0);  // ID 0
  EXPECT_EQ(p[0][3], 0);
}

// A reply must carry ID 0 as the query did: another is a protocol error that ends the connection.
TEST_F(DoQ, AReplyWithANonZeroIdIsRefusedAndEndsTheConnection) {
  server->wrongId = true;
  auto r = ask(client);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "DoQ reply with a message ID other than 0");
  EXPECT_EQ(server->queries, 1) << "not asked again on the same server";
  EXPECT_FALSE(client->doq->holdsConnection());
  server->wrongId = false;
  auto again = ask(client);
  ASSERT_TRUE(again) << again.error().text;
  EXPECT_EQ(again->header.id, 0x4242);
  EXPECT_EQ(server->connections, 2);
}

// A query the server never answers costs only itself: at its deadline its stream is reset with
// DOQ_REQUEST_CANCELLED, while a query sharing the connection still gets its answer there, and the
// next query uses the same connection.
TEST(DoQStall, AStalledStreamCostsOnlyItsOwnQuery) {
  trust();
  peers::DoqServer server({.address = peers::uniqueLoopback(11), .handler = [](const dns::Message& q) {
                             if (q.question[0].name.lowerText() == "stall.example.")
                               return std::optional<dns::Message>();
                             return peers::answerWith({"192.0.2.1"}, {})(q);
                           }});
  ASSERT_TRUE(server.ok());
  auto client = doqClient(server, {server.address});
  ASSERT_TRUE(ask(client));
  server.delayMs = 1500;  // the other query is still waiting when the stalled one gives up
  auto slow = std::async(std::launch::async, [&] {
    return runtime::run(client->Exchange(after(5s), query("slow.example.", dns::type::A, 7), upstream::Transport::DoQ));
  });
  std::this_thread::sleep_for(100ms);
  auto t = Clock::now();
  auto stalled =
      runtime::run(client->Exchange(after(1s), query("stall.example.", dns::type::A, 8), upstream::Transport::DoQ));
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().text, deadline_exceeded);
  EXPECT_LT(Clock::now() - t, 1500ms);
  auto r = slow.get();
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->header.id, 7);
  EXPECT_EQ(server.connections, 1) << "the stalled stream did not take the connection down";
  server.delayMs = 0;
  ASSERT_TRUE(ask(client));
  EXPECT_EQ(server.connections, 1);
  for (int i = 0; i < 100 && server.cancelled().empty(); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(server.cancelled(), std::vector<uint64_t>{upstream::doq_request_cancelled});
  client->Close();
}

TEST_F(DoQ, ConcurrentQueriesOnAFreshClientShareOneConnection) {
  server->delayMs = 300;  // keeps the streams open together
  std::vector<std::future<Result<dns::Message>>> runs;
  for (int i = 0; i < 2; ++i) runs.push_back(std::async(std::launch::async, [&] { return ask(client); }));
  for (auto& f : runs) {
    auto r = f.get();
    EXPECT_TRUE(r) << r.error().text;
  }
  EXPECT_EQ(server->connections, 1);
  EXPECT_EQ(server->handshakes, 1);
  EXPECT_EQ(server->maxOpenStreams, 2);
}

// More queries at once than the server allows streams (100): each stream wakes only its own query,
// small queries share packets, and the queries beyond the limit wait for the server to allow more.
TEST_F(DoQ, MoreQueriesAtOnceThanStreamsAllowedEachGetTheirOwnAnswer) {
  server->delayMs = 200;  // the first hundred stay open together
  constexpr int n = 150;
  std::vector<dns::Message> qs;
  for (int i = 0; i < n; ++i) {
    auto name = "q" + std::to_string(i) + ".example.";
    qs.push_back(query(name.c_str(), dns::type::A, uint16_t(1000 + i)));
  }
  std::vector<Result<dns::Message>> rs(n, fail("not run"));
  std::latch done(n);
  auto one = [](std::shared_ptr<Client> c, dns::Message q, Result<dns::Message>* out, std::latch* d) -> Task<void> {
    auto r = co_await c->Exchange(after(5s), q, upstream::Transport::DoQ);
    *out = std::move(r);
    d->count_down();
  };
  for (int i = 0; i < n; ++i) asio::co_spawn(runtime::strand(), one(client, qs[i], &rs[i], &done), asio::detached);
  done.wait();
  for (int i = 0; i < n; ++i) {
    ASSERT_TRUE(rs[i]) << i << ": " << rs[i].error().text;
    EXPECT_EQ(rs[i]->header.id, qs[i].header.id) << i;
    ASSERT_EQ(rs[i]->question.size(), 1u) << i;
    EXPECT_EQ(rs[i]->question[0].name.text(), qs[i].question[0].name.text()) << i;
  }
  EXPECT_EQ(server->connections, 1);
  EXPECT_EQ(server->maxOpenStreams, 100);
}

TEST_F(DoQ, ServerClosingBetweenQueriesMeansANewConnection) {
  server->closeAfter = 1;
  ASSERT_TRUE(ask(client));
  std::this_thread::sleep_for(100ms);
  auto r = ask(client);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(server->connections, 2);
}

TEST_F(DoQ, AServerClosingWithQueriesOutstandingCostsThemNoWait) {
  // Three queries in flight on one connection when the server closes it (as at a restart): they
  // fail at once and are answered on a fresh connection, far within their limit.
  server->delayMs = 300;
  std::vector<std::future<Result<dns::Message>>> runs;
  for (int i = 0; i < 3; ++i) runs.push_back(std::async(std::launch::async, [&] { return ask(client, after(2s)); }));
  for (int i = 0; i < 400 && server->payloads().size() < 3; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(server->payloads().size(), 3u);  // all three in flight
  auto start = Clock::now();
  server->closeAll();
  for (auto& f : runs) {
    auto r = f.get();
    EXPECT_TRUE(r) << r.error().text;
  }
  EXPECT_LT(Clock::now() - start, 1500ms);  // a new connection and the 300 ms answer, not the 2 s limit
  EXPECT_GE(server->connections, 2);
  // Closing right after an answer: the next query goes to a fresh connection without a wait.
  server->delayMs = 0;
  server->closeAfter = 1;
  for (int i = 0; i < 3; ++i) {
    start = Clock::now();
    auto r = ask(client, after(2s));
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_LT(Clock::now() - start, 500ms);
  }
}

TEST_F(DoQ, AWaiterWhoseLeaderIsCancelledDialsItselfAndTheClientWorksAfterwards) {
  server->silent = true;  // the first dial hangs in its handshake
  using namespace asio::experimental::awaitable_operators;
  // The first caller gives up when told (as the probe cancels the transports that lost); its own
  // deadline is far away, so only the cancellation ends its dial. Each step waits for the one
  // before it rather than for a time, which a slow build would stretch.
  std::atomic<bool> giveUp{false};
  auto first = std::async(std::launch::async, [&]() -> bool {
    try {
      auto cancelled = [&]() -> Task<bool> {
        auto told = [&]() -> Task<void> {
          while (!giveUp) co_await sleepUntil(after(5ms));
        };
        auto q = query("example.com.");
        auto r = co_await (client->Exchange(after(5s), q, upstream::Transport::DoQ) || told());
        co_return r.index() == 1;
      };
      return runtime::run(cancelled());
    } catch (...) {
      return true;  // cancelled by way of an exception: just as good here
    }
  });
  // The first dial is under way once the server has dropped its first packet.
  for (int i = 0; i < 400 && server->dropped == 0; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_GT(server->dropped, 0);
  auto start = Clock::now();
  auto second = std::async(std::launch::async, [&] { return ask(client, after(4s)); });
  std::this_thread::sleep_for(100ms);  // the second caller waits for the first one's dial
  // The first dial's packets are lost and its next try is far off: only a new dial gets through.
  server->silent = false;
  giveUp = true;
  EXPECT_TRUE(first.get());
  auto r = second.get();
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_LT(Clock::now() - start, 2s);  // its own dial, well before its 4 s deadline
  auto later = ask(client, after(2s));
  ASSERT_TRUE(later) << later.error().text;
}

TEST(DoQFlow, LargeAnswersKeepFlowingPastTheConnectionsFirstWindow) {
  trust();
  // Answers of some 60 kB: each fits the stream's fixed window (65,537), and twenty of them pass
  // the connection's first 1 MiB only because what is read is credited back.
  peers::DoqServer server(
      {.address = peers::uniqueLoopback(9), .handler = [](const dns::Message& q) {
         auto r = dns::replyTo(q, dns::rcode::NOERROR);
         for (int i = 0; i < 3; ++i) {
           dns::Record txt{q.question[0].name, dns::type::TXT, dns::class_IN, 60, dns::Bytes(20000, 0)};
           for (size_t off = 0; off < txt.data.size(); off += 200) txt.data[off] = 199;  // strings of 199
           r.answer.push_back(std::move(txt));
         }
         return std::optional<dns::Message>(std::move(r));
       }});
  ASSERT_TRUE(server.ok());
  auto client = doqClient(server, {server.address});
  for (int i = 0; i < 20; ++i) {
    auto r = ask(client, after(3s));
    ASSERT_TRUE(r) << i << ": " << r.error().text;
    EXPECT_EQ(r->answer.size(), 3u);
  }
  EXPECT_EQ(server.connections, 1);
  client->Close();
}

TEST_F(DoQ, FailureAtTheDeadlineIsNotRetriedButForgotten) {
  ASSERT_TRUE(ask(client));
  // The server forgets the connection without a word: the next round trip on it gets no answer.
  server->silent = true;
  auto r = ask(client, after(1s));
  server->silent = false;
  // The first attempt waited out the deadline, so there is no second one.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, deadline_exceeded);
  EXPECT_EQ(server->connections, 1);
  // The failed connection was forgotten: the next exchange dials anew.
  ASSERT_TRUE(ask(client));
  EXPECT_EQ(server->connections, 2);
}

TEST_F(DoQ, FailedRoundTripWithTimeLeftIsRetriedOnceOnANewConnection) {
  server->resetStreams = true;
  auto r = ask(client);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text.find("reset"), std::string::npos) << r.error().text;
  EXPECT_EQ(server->connections, 2);
  EXPECT_EQ(server->queries, 2);
  server->resetStreams = false;
  ASSERT_TRUE(ask(client));
  EXPECT_EQ(server->connections, 3);  // the failed one was forgotten
}

TEST_F(DoQ, CloseEndsTheConnectionAndTheNextExchangeDialsAnew) {
  ASSERT_TRUE(ask(client));
  client->Close();
  EXPECT_FALSE(client->doq->holdsConnection());
  ASSERT_TRUE(ask(client));
  EXPECT_EQ(server->connections, 2);
}

TEST_F(DoQ, RefusedHandshakeFailsFast) {
  server->refuse = true;
  auto start = Clock::now();
  auto r = ask(client);
  ASSERT_FALSE(r);
  EXPECT_LT(Clock::now() - start, 1s) << r.error().text;
  EXPECT_EQ(server->handshakes, 0);
}

TEST(DoQDial, AtMostThreeAddressesPerDial) {
  trust();
  // Five bootstrap addresses on one port: three that never answer, two that would.
  std::vector<std::unique_ptr<peers::DoqServer>> servers;
  servers.push_back(std::make_unique<peers::DoqServer>(peers::DoqOptions{.address = peers::uniqueLoopback(1)}));
  unsigned port = servers[0]->port;
  for (unsigned i = 2; i <= 5; ++i)
    servers.push_back(
        std::make_unique<peers::DoqServer>(peers::DoqOptions{.address = peers::uniqueLoopback(i), .port = port}));
  for (auto& s : servers) ASSERT_TRUE(s->ok());
  for (int i = 0; i < 3; ++i) servers[i]->silent = true;
  std::vector<std::string> boot;
  for (auto& s : servers) boot.push_back(s->address);
  auto client = doqClient(*servers[0], boot);
  auto start = Clock::now();
  auto r = ask(client, after(10s));
  ASSERT_FALSE(r);
  EXPECT_GE(Clock::now() - start, 3400ms);
  EXPECT_EQ(servers[3]->connections + servers[4]->connections, 0);  // never tried
}

// Silent bootstrap addresses bring the fallback look-up in after about a second, alongside them; a
// member without bootstrap addresses looks up at once. Either connects well within the 2 s an
// exchange has.
TEST(DoQDial, FallbackJoinsSilentBootstrapAddressesAfterASecond) {
  trust();
  peers::DoqServer dead({.address = peers::uniqueLoopback(10)});
  peers::DoqServer dead2({.address = peers::uniqueLoopback(11), .port = dead.port});
  peers::DoqServer live({.address = peers::uniqueLoopback(12), .port = dead.port});
  ASSERT_TRUE(dead.ok() && dead2.ok() && live.ok());
  dead.silent = true;
  dead2.silent = true;
  std::atomic<int> lookups{0};
  std::atomic<Clock::rep> asked{0};
  upstream::Resolver fb = [&](Deadline, std::string host) -> Task<Result<std::vector<std::string>>> {
    lookups++;
    asked = Clock::now().time_since_epoch().count();
    EXPECT_EQ(host, "doq.test");
    // A known address comes back too; it is not dialled twice.
    co_return std::vector<std::string>{dead.address, live.address};
  };
  struct Case {
    const char* name;
    std::vector<std::string> boot;
    std::chrono::milliseconds minWait, maxWait;
  };
  for (auto& c :
       {Case{"silent bootstrap", {dead.address, dead2.address}, 900ms, 1300ms}, Case{"no bootstrap", {}, 0ms, 300ms}}) {
    SCOPED_TRACE(c.name);
    lookups = 0;
    int liveBefore = live.connections;
    auto client = doqClient(live, c.boot, fb);
    auto start = Clock::now();
    auto r = ask(client, after(2s));
    auto took = Clock::now() - start;
    ASSERT_TRUE(r) << r.error().text;
    auto waited = Clock::time_point(Clock::duration(asked.load())) - start;
    EXPECT_GE(waited, c.minWait);
    EXPECT_LT(waited, c.maxWait);
    EXPECT_LT(took, 1700ms);  // handshake on loopback included; the exchange had 2 s
    EXPECT_EQ(lookups, 1);
    EXPECT_EQ(live.connections, liveBefore + 1);
    EXPECT_EQ(client->doq->lastGood(), live.address);
    EXPECT_EQ(client->dialer->lookedUp("doq.test"), (std::vector<std::string>{dead.address, live.address}));
    client->Close();
  }
  EXPECT_EQ(dead.handshakes + dead2.handshakes, 0);
}

TEST(DoQDial, RedialTriesTheLastGoodAddressFirst) {
  trust();
  peers::DoqServer dead({.address = peers::uniqueLoopback(7)});
  peers::DoqServer live({.address = peers::uniqueLoopback(8), .port = dead.port});
  ASSERT_TRUE(dead.ok() && live.ok());
  dead.silent = true;
  auto client = doqClient(live, {dead.address, live.address});
  auto start = Clock::now();
  ASSERT_TRUE(ask(client));
  EXPECT_GE(Clock::now() - start, 1100ms);  // the dead address cost its 1.2 s
  EXPECT_EQ(client->doq->lastGood(), live.address);

  live.closeAll();  // the connection ends; the next query must dial again
  std::this_thread::sleep_for(100ms);
  start = Clock::now();
  auto r = ask(client);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_LT(Clock::now() - start, 1s);  // straight to the address that worked
  EXPECT_EQ(live.connections, 2);
  client->Close();
}

TEST(DoQDial, NoAddressesAtAll) {
  auto c = Client::New({.DoQ = "doq.test:853"}, nullptr);
  auto r = ask(c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "no addresses to dial");
}

}  // namespace
