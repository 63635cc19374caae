/*
 * Runs the upstream client's DNS-over-HTTPS path against local servers and checks both what it
 * returns to the caller and what it puts on the wire. A test starts a server, builds a client
 * whose URL names doh.test while the bootstrap address supplies the IP, then drives the coroutine
 * Exchange to completion with runtime::run. One test uses a real Unbound process; the others
 * register handlers on an in-process HTTPS server, which also records requests and counts
 * connections. The test CA is trusted in SetUp, before any client connects.
 */
#include <gtest/gtest.h>

#include "peers/https_server.h"
#include "peers/pki.h"
#include "exchange.h"
#include "peers/unbound.h"
#include "upstream/client.h"

using namespace ovelin;
using upstream::Client;

namespace {

using upstream::testing::query;

// A DoH handler answering every A query with 192.0.2.55.
peers::HttpsReply answer(const peers::HttpsRequest& r) {
  // A body that does not parse gets status 400, so a malformed query shows up in the test as a
  // failed exchange rather than as an odd answer.
  auto q = dns::parse(r.body);
  if (!q) return {.status = 400};
  auto reply = dns::replyTo(*q, dns::rcode::NOERROR);
  reply.answer.push_back(dns::aRecord(q->question[0].name, 60, "192.0.2.55"));
  return {.status = 200, .headers = {{"content-type", "application/dns-message"}}, .body = *dns::pack(reply, true)};
}

class DoH : public ::testing::Test {
 protected:
  void SetUp() override { peers::trustTestCa(); }
  std::shared_ptr<Client> clientFor(const peers::HttpsServer& s, const std::string& path = "/dns-query") {
    // With a bootstrap address given and nullptr as the fallback resolver, doh.test is never
    // looked up through another resolver.
    return Client::New({.DoH = s.url(path, "doh.test"), .Bootstrap = {s.address()}}, nullptr);
  }
};

}  // namespace

TEST_F(DoH, AgainstUnboundOverHttp2) {
  peers::UnboundOptions o;
  o.address = "127.0.0.31";
  o.cert_file = peers::pki().cert_file;
  o.key_file = peers::pki().key_file;
  o.dot = false;
  auto ub = peers::Unbound::start(o);
  ASSERT_TRUE(ub) << ub.error().text;
  auto c = Client::New({.DoH = (*ub)->dohUrl("doh.test"), .Bootstrap = {o.address}}, nullptr);
  // Two different IDs through one client: the wire carries ID 0, so each reply must get back the
  // ID of its own caller.
  for (uint16_t id : {0x1234, 0xbeef}) {
    auto r = runtime::run(c->Exchange(after(5s), query("example.com.", dns::type::A, id), upstream::Transport::DoH));
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->header.id, id);
    EXPECT_EQ(r->header.rcode, dns::rcode::NOERROR);
    ASSERT_EQ(r->answer.size(), 1u);
    EXPECT_EQ(dns::address(r->answer[0]), "192.0.2.1");
    EXPECT_EQ(dns::opt(*r), nullptr);  // the caller sent no OPT record
  }
  // With EDNS from the caller, the reply keeps its OPT record without our options.
  auto q = query("example.com.", dns::type::AAAA, 7);
  dns::addOpt(q, 1232, true);
  auto r = runtime::run(c->Exchange(after(5s), q, upstream::Transport::DoH));
  ASSERT_TRUE(r) << r.error().text;
  ASSERT_NE(dns::opt(*r), nullptr);
  auto options = dns::options(*dns::opt(*r));
  ASSERT_TRUE(options);
  for (auto& opt : *options) {
    EXPECT_NE(opt.code, dns::option::padding);
    EXPECT_NE(opt.code, dns::option::client_subnet);
  }
}

TEST_F(DoH, WireFormOfTheRequest) {
  peers::HttpsServer s;
  s.handle("/dns-query", answer);
  auto c = clientFor(s);
  auto r = runtime::run(c->Exchange(after(5s), query("example.com.", dns::type::A, 0x5151), upstream::Transport::DoH));
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->header.id, 0x5151);
  auto seen = s.requests();
  ASSERT_EQ(seen.size(), 1u);
  auto& req = seen[0];
  EXPECT_EQ(req.protocol, "h2");
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/dns-query");
  EXPECT_EQ(req.header("content-type"), "application/dns-message");
  EXPECT_EQ(req.header("accept"), "application/dns-message");
  EXPECT_FALSE(req.hasHeader("user-agent"));
  // The header (12), the name (13) and the type and class (4) make 29 octets; what the client adds
  // brings the message to 128.
  ASSERT_EQ(req.body.size(), 128u);
  EXPECT_EQ(req.body[0], 0);  // ID 0 on the wire
  EXPECT_EQ(req.body[1], 0);
}

TEST_F(DoH, StatusAndBodyFailures) {
  peers::HttpsServer s;
  s.handle("/busy", [](const peers::HttpsRequest&) { return peers::HttpsReply{.status = 503}; });
  // 70,000 octets: a valid message only when read whole, so the cut at 65,535 must break it.
  s.handle("/huge", [](const peers::HttpsRequest&) {
    // The header announces no question and two answers. Two TXT records are needed because a
    // record's 16-bit length cannot express 70,000.
    dns::Bytes b = {0, 0, 0x81, 0x80, 0, 0, 0, 2, 0, 0, 0, 0};
    auto addTxt = [&](size_t len) {
      dns::Bytes rr = {0, 0, 16, 0, 1, 0, 0, 0, 60, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)};
      b.insert(b.end(), rr.begin(), rr.end());
      // Octets of 1 read as pairs, a length of one and its single character, so the data is valid
      // TXT only for an even len.
      b.insert(b.end(), len, 1);
    };
    addTxt(60000);
    // The size is taken after the first record: 12 + 11 + 60,000 = 60,023, which leaves 9,966
    // here. A cut at 65,535 therefore falls inside this second record.
    addTxt(70000 - b.size() - 11);
    return peers::HttpsReply{.status = 200, .body = b};
  });
  // Three octets cannot even hold the 12-octet DNS header.
  s.handle("/junk", [](const peers::HttpsRequest&) { return peers::HttpsReply{.status = 200, .body = {1, 2, 3}}; });

  auto busy =
      runtime::run(clientFor(s, "/busy")->Exchange(after(5s), query("example.com.", 1, 1), upstream::Transport::DoH));
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().text, "DoH HTTP 503");

  auto huge =
      runtime::run(clientFor(s, "/huge")->Exchange(after(5s), query("example.com.", 1, 1), upstream::Transport::DoH));
  ASSERT_FALSE(huge);
  // rfind with position 0 tests for a prefix; the decoder's own wording after it is left open.
  EXPECT_EQ(huge.error().text.rfind("DoH reply: ", 0), 0u) << huge.error().text;

  auto junk =
      runtime::run(clientFor(s, "/junk")->Exchange(after(5s), query("example.com.", 1, 1), upstream::Transport::DoH));
  ASSERT_FALSE(junk);
  EXPECT_EQ(junk.error().text.rfind("DoH reply: ", 0), 0u) << junk.error().text;
  ASSERT_TRUE(junk.error().cause);  // the decoder's error stays retrievable
}

TEST_F(DoH, ARedirectIsAFailureWithItsStatus) {
  peers::HttpsServer s;
  int posts = 0;
  s.handle("/dns-query", [&](const peers::HttpsRequest&) {
    return peers::HttpsReply{.status = 307, .headers = {{"location", s.url("/elsewhere", "doh.test")}}};
  });
  // This target would answer properly, so a client that followed the redirect would succeed and
  // raise posts. A 307 keeps the method and body, so the query would arrive here intact.
  s.handle("/elsewhere", [&](const peers::HttpsRequest& r) {
    ++posts;
    return answer(r);
  });
  auto r = runtime::run(clientFor(s)->Exchange(after(5s), query("example.com.", 1, 1), upstream::Transport::DoH));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "DoH HTTP 307");
  EXPECT_EQ(posts, 0);
}

TEST_F(DoH, ConcurrentQueriesShareOneConnectionAndCloseStartsAfresh) {
  peers::HttpsServer s;
  s.handle("/dns-query", [](const peers::HttpsRequest& r) {
    auto rep = answer(r);
    // The delay keeps the three requests open together, so they really overlap on the connection.
    rep.delay = std::chrono::milliseconds(100);
    return rep;
  });
  auto c = clientFor(s);
  auto many = [&]() -> Task<int> {
    auto ex = co_await asio::this_coro::executor;
    using namespace asio::experimental::awaitable_operators;
    auto one = [&](uint16_t id) -> Task<bool> {
      auto r = co_await c->Exchange(after(5s), query("example.com.", 1, id), upstream::Transport::DoH);
      // A reply delivered to the wrong caller would carry another ID and count as false.
      co_return r && r->header.id == id;
    };
    // The && operator runs the three exchanges concurrently and resumes when all have finished, so
    // a sum of 3 means each got its own answer.
    auto [a, b, d] = co_await (one(1) && one(2) && one(3));
    (void)ex;
    co_return int(a) + int(b) + int(d);
  };
  // The first exchange opens the connection; three more share it.
  ASSERT_TRUE(runtime::run(c->Exchange(after(5s), query("example.com.", 1, 9), upstream::Transport::DoH)));
  EXPECT_EQ(runtime::run(many()), 3);
  EXPECT_EQ(s.connections(), 1);
  // The same client object stays usable after Close: the server's running count goes from 1 to 2
  // with the next exchange.
  c->Close();
  auto again = runtime::run(c->Exchange(after(5s), query("example.com.", 1, 10), upstream::Transport::DoH));
  ASSERT_TRUE(again) << again.error().text;
  EXPECT_EQ(s.connections(), 2);
}
