// DNS over TLS against our own DoT server on <unique loopback>:853 (the tests run as root).
#include <gtest/gtest.h>

#include <future>
#include <latch>
#include <set>

#include "peers/dot_server.h"
#include "peers/pki.h"
#include "exchange.h"
#include "peers/unbound.h"
#include "upstream/dot.h"

using namespace ovelin;
using upstream::Client;

namespace {

using upstream::testing::query;

Result<dns::Message> ask(const std::shared_ptr<Client>& c, Deadline d = after(5s)) {
  return upstream::testing::askOver(upstream::Transport::DoT, c, d);
}

// Waits up to 2 s for a counter that settles after the client has moved on.
template <class Get>
bool settlesTo(Get get, size_t want) {
  for (int i = 0; i < 200 && size_t(get()) != want; ++i) std::this_thread::sleep_for(10ms);
  return size_t(get()) == want;
}
bool settles(const std::atomic<int>& v, int want) {
  return settlesTo([&] { return v.load(); }, size_t(want));
}

Task<void> askOne(std::shared_ptr<Client> c, dns::Message q, Deadline d, Result<dns::Message>* out, std::latch* done) {
  auto r = co_await c->Exchange(d, q, upstream::Transport::DoT);
  *out = std::move(r);
  done->count_down();
}

// Sends every query at once, each from a strand of its own; the results in the same order.
std::vector<Result<dns::Message>> askAll(const std::shared_ptr<Client>& c, const std::vector<dns::Message>& qs,
                                         Deadline d) {
  std::vector<Result<dns::Message>> out(qs.size(), fail("not run"));
  std::latch done(static_cast<std::ptrdiff_t>(qs.size()));
  for (size_t i = 0; i < qs.size(); ++i)
    asio::co_spawn(runtime::strand(), askOne(c, qs[i], d, &out[i], &done), asio::detached);
  done.wait();
  return out;
}

// n queries for distinct names q0.example., q1.example., ...; caller IDs alternate between 0x4242
// (the same for half of them) and IDs of their own.
std::vector<dns::Message> distinctQueries(int n) {
  std::vector<dns::Message> qs;
  for (int i = 0; i < n; ++i) {
    auto name = "q" + std::to_string(i) + ".example.";
    qs.push_back(query(name.c_str(), dns::type::A, i % 2 ? 0x4242 : uint16_t(1000 + i)));
  }
  return qs;
}

// Each reply carries its own query's ID and question.
void expectMatched(const std::vector<dns::Message>& qs, const std::vector<Result<dns::Message>>& rs) {
  ASSERT_EQ(qs.size(), rs.size());
  for (size_t i = 0; i < qs.size(); ++i) {
    ASSERT_TRUE(rs[i]) << i << ": " << rs[i].error().text;
    EXPECT_EQ(rs[i]->header.id, qs[i].header.id) << i;
    ASSERT_EQ(rs[i]->question.size(), 1u) << i;
    EXPECT_EQ(rs[i]->question[0].name.text(), qs[i].question[0].name.text()) << i;
  }
}

// The message IDs on the wire, in the order the server read them.
std::vector<uint16_t> wireIds(peers::DotServer& s) {
  std::vector<uint16_t> ids;
  for (auto& f : s.frames()) ids.push_back(uint16_t((f[2] << 8) | f[3]));
  return ids;
}

struct DoT : testing::Test {
  static inline unsigned next = 0;
  std::unique_ptr<peers::DotServer> server;
  std::shared_ptr<Client> client;

  void SetUp() override {
    peers::trustTestCa();
    server = std::make_unique<peers::DotServer>(peers::uniqueLoopback(++next));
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
  peers::trustTestCa();
  auto ub = peers::Unbound::start(
      {.cert_file = peers::pki().cert_file, .key_file = peers::pki().key_file, .doh = false, .dot = true});
  ASSERT_TRUE(ub) << ub.error().text;
  peers::TcpRelay relay(peers::uniqueLoopback(200), 853, (*ub)->address, (*ub)->dot_port);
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
  // Many at once share that connection: unbound answers each under the ID it was asked with.
  std::vector<dns::Message> qs;
  for (int i = 0; i < 60; ++i)
    qs.push_back(query(i % 3 ? "example.com." : "www.example.com.", dns::type::A, uint16_t(7 * i)));
  auto rs = askAll(c, qs, after(5s));
  expectMatched(qs, rs);
  for (size_t i = 0; i < rs.size(); ++i) {
    if (!rs[i]) continue;
    ASSERT_FALSE(rs[i]->answer.empty()) << i;
    EXPECT_EQ(rs[i]->answer[0].type, i % 3 ? dns::type::A : dns::type::CNAME) << i;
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
  }
  // Each query on a connection has an ID of its own; the caller's comes back on the answer.
  auto ids = wireIds(*server);
  EXPECT_NE(ids[0], ids[1]);
  EXPECT_EQ(r2->header.id, 0x4242);
}

TEST_F(DoT, ManyQueriesShareOneConnectionAndAnswersInReverseOrderFindTheirQueries) {
  server->hold = 20;  // all twenty read before the first answer, then answered last first
  auto qs = distinctQueries(20);
  auto rs = askAll(client, qs, after(5s));
  expectMatched(qs, rs);
  EXPECT_EQ(server->handshakes, 1);
  // Distinct IDs on the wire, although half the callers used the same one.
  auto ids = wireIds(*server);
  EXPECT_EQ(std::set<uint16_t>(ids.begin(), ids.end()).size(), 20u);
  EXPECT_EQ(client->dot->connections(), 1u);
}

// Answers are read in chunks: a chunk may hold many answers, end inside the 2-octet length or
// inside a message, and an answer may be longer than a chunk.
TEST(DoTReads, AnswersInManyPiecesManyToARecordAndLongerThanAReadAllFindTheirQueries) {
  peers::trustTestCa();
  // q0 gets 1,200 A records (over 16 KiB), the others one each.
  auto handler = [](const dns::Message& q) -> std::optional<dns::Message> {
    dns::Message r;
    r.header.id = q.header.id;
    r.header.qr = true;
    r.question = q.question;
    size_t n = q.question[0].name.text() == "q0.example." ? 1200 : 1;
    for (size_t i = 0; i < n; ++i)
      r.answer.push_back({q.question[0].name, dns::type::A, dns::class_IN, 60, {192, 0, 2, uint8_t(i)}});
    return r;
  };
  for (int piece : {0, 1, 5}) {
    SCOPED_TRACE(piece);
    peers::DotServer server(peers::uniqueLoopback(180 + unsigned(piece)), 853, handler);
    ASSERT_TRUE(server.ok());
    server.hold = 12;  // twelve answers written back to back
    server.pieces = piece;
    auto client = Client::New({.DoTHost = "dot.test", .Bootstrap = {server.address}}, nullptr);
    auto qs = distinctQueries(12);
    auto rs = askAll(client, qs, after(5s));
    expectMatched(qs, rs);
    ASSERT_TRUE(rs[0]);
    EXPECT_EQ(rs[0]->answer.size(), 1200u);
    EXPECT_EQ(server.handshakes, 1);
    client->Close();
  }
}

TEST_F(DoT, AtMostFourConnectionsUnderLoadAndANewOneOnlyWhenTheOthersAreFull) {
  // A hundred at once fit on one connection.
  auto rs = askAll(client, distinctQueries(100), after(10s));
  for (auto& r : rs) ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(server->handshakes, 1);
  // Five hundred: four connections of a hundred, the rest wait for room.
  auto qs = distinctQueries(500);
  rs = askAll(client, qs, after(20s));
  expectMatched(qs, rs);
  EXPECT_LE(server->handshakes, 4);
  EXPECT_LE(server->peakOpen, 4);
  EXPECT_LE(client->dot->connections(), 4u);
}

TEST_F(DoT, WhenEveryConnectionIsFullAQueryWaitsForRoomOnlyUntilItsDeadline) {
  server->hold = 1000;  // never answers: four connections fill up with a hundred queries each
  auto filling = std::async(std::launch::async, [&] { return askAll(client, distinctQueries(400), after(2s)); });
  ASSERT_TRUE(settlesTo([&] { return server->frames().size(); }, 400));
  auto start = Clock::now();
  auto r = ask(client, after(300ms));
  auto took = Clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, deadline_exceeded);
  EXPECT_LT(took, 800ms);
  EXPECT_EQ(server->handshakes, 4);
  for (auto& f : filling.get()) EXPECT_FALSE(f);
  // Silent connections take no more queries and close once their queries have given up.
  EXPECT_TRUE(settlesTo([&] { return client->dot->connections(); }, 0));
  EXPECT_TRUE(settles(server->open, 0));
}

TEST_F(DoT, AServerClosingWithQueriesOutstandingGetsEachOnceMoreOnAFreshConnection) {
  server->hold = 5;
  server->dropQueries = 1;  // the first connection closes with all five unanswered
  auto qs = distinctQueries(5);
  auto start = Clock::now();
  auto rs = askAll(client, qs, after(3s));
  EXPECT_LT(Clock::now() - start, 1500ms);
  expectMatched(qs, rs);
  EXPECT_EQ(server->handshakes, 2);
  // Closed under them twice: each fails at once, none waits for its deadline.
  client->Close();
  server->dropQueries = 2;
  start = Clock::now();
  rs = askAll(client, qs, after(3s));
  EXPECT_LT(Clock::now() - start, 1500ms);
  for (auto& r : rs) {
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text, deadline_exceeded);
  }
  EXPECT_EQ(server->handshakes, 4);
  EXPECT_TRUE(settlesTo([&] { return client->dot->connections(); }, 0));
}

TEST_F(DoT, AnAnswerNobodyAskedForClosesTheConnectionAndItsQueriesGoElsewhere) {
  server->hold = 5;
  server->wrongIds = 1;  // the first answer carries an ID none of the five has
  auto qs = distinctQueries(5);
  auto start = Clock::now();
  auto rs = askAll(client, qs, after(3s));
  EXPECT_LT(Clock::now() - start, 1500ms);
  expectMatched(qs, rs);
  EXPECT_EQ(server->handshakes, 2);
  EXPECT_TRUE(settles(server->open, 1));  // the first connection is closed
}

TEST(DoTAbandoned, ALateAnswerToAQueryGivenUpOnIsIgnoredAndTheConnectionStays) {
  peers::trustTestCa();
  auto plain = peers::answerWith({"192.0.2.1"}, {});
  peers::DotServer server(peers::uniqueLoopback(150), 853, [plain](const dns::Message& q) {
    if (!q.question.empty() && q.question[0].name.text() == "slow.example.") std::this_thread::sleep_for(600ms);
    return plain(q);
  });
  ASSERT_TRUE(server.ok());
  auto client = Client::New({.DoTHost = "dot.test", .Bootstrap = {server.address}}, nullptr);
  server.hold = 2;  // slow first, then fast: answered fast, then slow (600 ms late)
  auto slow = std::async(std::launch::async, [&] {
    return runtime::run(client->Exchange(after(300ms), query("slow.example."), upstream::Transport::DoT));
  });
  ASSERT_TRUE(settlesTo([&] { return server.frames().size(); }, 1));
  auto fast = runtime::run(client->Exchange(after(3s), query("fast.example."), upstream::Transport::DoT));
  ASSERT_TRUE(fast) << fast.error().text;
  auto late = slow.get();
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().text, deadline_exceeded);
  server.hold = 0;
  ASSERT_TRUE(settles(server.queries, 2));  // the late answer is on its way
  std::this_thread::sleep_for(100ms);
  auto again = runtime::run(client->Exchange(after(3s), query("again.example."), upstream::Transport::DoT));
  ASSERT_TRUE(again) << again.error().text;
  EXPECT_EQ(server.handshakes, 1);
  EXPECT_EQ(client->dot->connections(), 1u);
  client->Close();
}

TEST_F(DoT, ServerClosedPooledConnectionIsReplacedWithinTheExchange) {
  server->closeAfter = 1;
  ASSERT_TRUE(ask(client));
  ASSERT_TRUE(settles(server->open, 0));
  // The connection's reader sees the close at once.
  EXPECT_TRUE(settlesTo([&] { return client->dot->connections(); }, 0));
  server->closeAfter = 0;
  auto r = ask(client);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(server->handshakes, 2);
  EXPECT_EQ(client->dot->connections(), 1u);
}

TEST_F(DoT, AServerClosingWithTheQueryOutstandingCostsNoWait) {
  // The fresh connection is closed with the query unanswered: one more fresh connection answers.
  server->dropQueries = 1;
  auto start = Clock::now();
  auto r = ask(client, after(2s));
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_LT(Clock::now() - start, 1s);
  EXPECT_EQ(server->handshakes, 2);
  // Closed twice in a row: the error at once, not the deadline.
  client->Close();
  server->dropQueries = 2;
  start = Clock::now();
  auto twice = ask(client, after(2s));
  ASSERT_FALSE(twice);
  EXPECT_NE(twice.error().text, deadline_exceeded);
  EXPECT_LT(Clock::now() - start, 1s);
}

TEST_F(DoT, WrongIdOnPooledThenFreshFails) {
  ASSERT_TRUE(ask(client));
  server->wrongId = true;
  auto r = ask(client);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "DoT reply id mismatch");
  EXPECT_EQ(server->handshakes, 2);  // the pooled connection, then one fresh one
  EXPECT_EQ(server->queries, 3);
  EXPECT_EQ(client->dot->connections(), 0u);
  EXPECT_TRUE(settles(server->open, 0));  // both closed
}

TEST_F(DoT, CallerDeadlineEndsTheRoundTrip) {
  server->delayMs = 4000;
  auto start = Clock::now();
  auto r = ask(client, after(2s));
  auto took = Clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, deadline_exceeded);
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 3500ms);
  // Nothing came back while the query waited: the connection takes no more queries.
  EXPECT_EQ(client->dot->connections(), 0u);
}

TEST_F(DoT, EachQueryOnAConnectionEndsAtItsOwnDeadlineWhateverTheOrderTheyCameIn) {
  server->hold = 1000;  // never answers
  // A later deadline first, then an earlier one on the same connection.
  auto start = Clock::now();
  auto late = std::async(std::launch::async, [&] { return ask(client, after(1200ms)); });
  ASSERT_TRUE(settlesTo([&] { return server->frames().size(); }, 1));
  auto early = ask(client, after(300ms));
  auto tookEarly = Clock::now() - start;
  auto r = late.get();
  auto tookLate = Clock::now() - start;
  for (auto* x : {&early, &r}) {
    ASSERT_FALSE(*x);
    EXPECT_EQ(x->error().text, deadline_exceeded);
  }
  EXPECT_LT(tookEarly, 900ms);
  EXPECT_GE(tookLate, 1150ms);
  EXPECT_LT(tookLate, 2000ms);
}

TEST_F(DoT, CloseDrainsThePoolAndTheNextExchangeDialsAnew) {
  ASSERT_TRUE(ask(client));
  ASSERT_EQ(client->dot->connections(), 1u);
  client->Close();
  EXPECT_EQ(client->dot->connections(), 0u);
  EXPECT_TRUE(settles(server->open, 0));
  ASSERT_TRUE(ask(client));
  EXPECT_EQ(server->handshakes, 2);
}

}  // namespace
