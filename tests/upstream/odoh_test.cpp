/*
 * Runs ODoH exchanges through the real client against a target and relays on loopback. A test
 * builds Peers, makes a Client from its spec and calls ask, which blocks until the exchange ends.
 * The outcome is then read on the peers' side: posts per relay, key fetches at the target and the
 * recorded requests, so a retry or a change of relay shows up as an exact count. The counts run on
 * through a test, so each expectation depends on the exchanges before it. Faults are set on a peer
 * before the exchange that is to meet them.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "crypto/random.h"
#include "peers/odoh_peers.h"
#include "peers/pki.h"
#include "upstream/client.h"
#include "upstream/odoh.h"

using namespace ovelin;
using upstream::Client;

namespace {

// At namespace scope because skewedNow is a plain function and can carry no state. The value
// outlives a test, so a test that uses it sets it to zero first.
std::atomic<Clock::duration> skew{Clock::duration::zero()};
Clock::time_point skewedNow() { return Clock::now() + skew.load(); }

// The name must be a valid one, as the parsed result is dereferenced unchecked.
dns::Message query(const char* name, uint16_t id) {
  auto q = dns::query(*dns::Name::from(name), dns::type::A, true);
  q.header.id = id;
  return q;
}

// One target answering example.com. and n relays (relay1.test, relay2.test, ...) in front of it.
struct Peers {
  peers::OdohTarget target;
  // Declared after target, so the relays are destroyed before the target they forward to.
  std::vector<std::unique_ptr<peers::OdohRelay>> relays;

  // Each relay is told the address behind target.test, the host name it is given in the request
  // URL.
  explicit Peers(int n) {
    target.add("example.com.", "192.0.2.1");
    for (int i = 0; i < n; ++i) {
      relays.push_back(std::make_unique<peers::OdohRelay>());
      relays.back()->route("target.test", target.server().address());
    }
  }
  // Bootstrap holds the target's address for the direct key fetch, while each relay brings an
  // address of its own. The relays keep their order, so relays[0] is relay1.test and the first in
  // the rotation.
  upstream::Spec spec() {
    upstream::Spec s{.Bootstrap = {target.server().address()}, .ODoH = target.url()};
    for (size_t i = 0; i < relays.size(); ++i)
      s.Relays.push_back({relays[i]->url("relay" + std::to_string(i + 1) + ".test"), {relays[i]->server().address()}});
    return s;
  }
  // Running totals in the order of the spec: {3, 0} means three posts through relay1 and none
  // through relay2.
  std::vector<int> posts() const {
    std::vector<int> out;
    for (auto& r : relays) out.push_back(r->posts());
    return out;
  }
};

Result<dns::Message> ask(const std::shared_ptr<Client>& c, uint16_t id = 0x4242) {
  return runtime::run(c->Exchange(after(5s), query("example.com.", id), upstream::Transport::ODoH));
}

// A successful exchange: the zone's answer under the caller's ID.
void expectAnswer(const Result<dns::Message>& r, uint16_t id = 0x4242) {
  // A failed ASSERT leaves only this helper; the calling test goes on.
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->header.id, id);
  ASSERT_EQ(r->answer.size(), 1u);
  EXPECT_EQ(dns::address(r->answer[0]), "192.0.2.1");
}

class ODoH : public ::testing::Test {
 protected:
  void SetUp() override { peers::trustTestCa(); }
};

}  // namespace

// ODoH needs both a target and a relay. With either missing it is left out of Protocols, and
// asking for it by name gives an error.
TEST_F(ODoH, NotSupportedWithoutTargetOrRelays) {
  struct Case {
    const char* name;
    upstream::Spec spec;
  } cases[] = {
      {"no relays", {.Bootstrap = {"127.0.0.1"}, .ODoH = "https://target.test/dns-query"}},
      {"no target", {.Bootstrap = {"127.0.0.1"}, .Relays = {{"https://relay.test/proxy", {"127.0.0.1"}}}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = Client::New(c.spec, nullptr);
    auto protos = client->Protocols();
    EXPECT_TRUE(std::find(protos.begin(), protos.end(), upstream::Transport::ODoH) == protos.end());
    auto r = ask(client);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "ODoH not supported");
  }
}

TEST_F(ODoH, AnswersThroughTheRelayWithTheWireFormOfTheRequests) {
  Peers p(1);
  auto c = Client::New(p.spec(), nullptr);
  EXPECT_EQ(c->Protocols(), std::vector<upstream::Transport>{upstream::Transport::ODoH});
  // An ID other than the default, so that the value on the answer can only be this caller's.
  expectAnswer(ask(c, 0xabcd), 0xabcd);

  // The key came straight from the target, with no User-Agent.
  auto direct = p.target.server().requests();
  // Not an exact count, because the relay forwards the sealed query to this same server. The key
  // fetch comes first, since nothing can be sealed without the key.
  ASSERT_GE(direct.size(), 1u);
  EXPECT_EQ(direct[0].method, "GET");
  EXPECT_EQ(direct[0].target, "/.well-known/odohconfigs");
  EXPECT_FALSE(direct[0].hasHeader("user-agent"));

  auto relayed = p.relays[0]->server().requests();
  ASSERT_EQ(relayed.size(), 1u);
  auto& req = relayed[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target,
            "/proxy?targethost=target.test%3A" + std::to_string(p.target.server().port()) + "&targetpath=%2Fdns-query");
  EXPECT_EQ(req.header("content-type"), "application/oblivious-dns-message");
  EXPECT_EQ(req.header("accept"), "application/oblivious-dns-message");
  EXPECT_FALSE(req.hasHeader("user-agent"));
  // The sealed query carries ID 0 and the padded prepared message.
  auto opened = upstream::openODoHQuery(req.body, p.target.key().privateKey);
  ASSERT_TRUE(opened) << opened.error().text;
  // A whole number of 128-octet blocks, so the size the relay sees doesn't give the length of the
  // name away.
  EXPECT_EQ(opened->message.size() % 128, 0u);
  auto inner = dns::parse(opened->message);
  ASSERT_TRUE(inner);
  // The caller used 0xabcd and 0 was sealed, so the ID checked on the answer above was put back by
  // the client.
  EXPECT_EQ(inner->header.id, 0);
}

TEST_F(ODoH, KeyIsReusedForSixHours) {
  Peers p(1);
  auto c = Client::New(p.spec(), nullptr);
  skew = Clock::duration::zero();
  // Set before the first exchange, so that the fetch time and the later readings come from the
  // same clock.
  c->odoh->setClock(&skewedNow);
  expectAnswer(ask(c));
  skew = std::chrono::hours(5);
  expectAnswer(ask(c));
  EXPECT_EQ(p.target.configFetches(), 1);
  // The skew is replaced, not added to: the key is now 7 h old, past the six hours, and is fetched
  // a second time.
  skew = std::chrono::hours(7);
  expectAnswer(ask(c));
  EXPECT_EQ(p.target.configFetches(), 2);
}

// Eight threads start with no key cached. A caller that arrives during the fetch waits for it and
// a later one finds the key, so the count is one either way. The IDs differ, so an answer given to
// the wrong caller would show.
TEST_F(ODoH, ConcurrentExchangesShareOneKeyFetch) {
  Peers p(1);
  auto c = Client::New(p.spec(), nullptr);
  std::vector<std::future<Result<dns::Message>>> running;
  for (uint16_t id = 1; id <= 8; ++id)
    running.push_back(std::async(std::launch::async, [c, id] { return ask(c, id); }));
  for (uint16_t id = 1; id <= 8; ++id) expectAnswer(running[id - 1].get(), id);
  EXPECT_EQ(p.target.configFetches(), 1);
}

// The first fetch would take 500 ms, but its caller gives up at 300 ms. The second caller, waiting
// since about 50 ms, then starts a fetch of its own and has the key at about 800 ms, well inside
// its 4 s. That makes two fetches.
TEST_F(ODoH, AWaiterWithTimeLeftFetchesTheKeyItselfWhenTheFirstCallerRunsOut) {
  Peers p(1);
  auto doc = upstream::odohConfigs(p.target.key().publicKey);
  std::atomic<int> fetches{0};
  // Replaces the target's own handler for this path, so the fetches are counted here.
  p.target.server().handle("/.well-known/odohconfigs", [&](const peers::HttpsRequest&) {
    ++fetches;
    return peers::HttpsReply{.status = 200, .body = doc, .delay = 500ms};
  });
  auto c = Client::New(p.spec(), nullptr);
  auto hurried = std::async(std::launch::async, [&] {
    return runtime::run(c->Exchange(after(300ms), query("example.com.", 1), upstream::Transport::ODoH));
  });
  // Lets the hurried caller start its fetch first, so that the patient one finds it under way.
  std::this_thread::sleep_for(50ms);
  auto patient = std::async(std::launch::async, [&] {
    return runtime::run(c->Exchange(after(4s), query("example.com.", 2), upstream::Transport::ODoH));
  });
  auto h = hurried.get();
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().text, deadline_exceeded);
  expectAnswer(patient.get(), 2);
  EXPECT_EQ(fetches, 2);
}

TEST_F(ODoH, Status401RefetchesTheKeyAndPostsOnceMoreThroughTheSameRelay) {
  Peers p(2);
  auto c = Client::New(p.spec(), nullptr);
  expectAnswer(ask(c));
  // The target moved to a new key: it answers 401, the client fetches the new key and seals again.
  p.target.rotateKey();
  expectAnswer(ask(c));
  EXPECT_EQ(p.target.configFetches(), 2);
  // One post for the first exchange and two for the second, the 401 and its retry, all through
  // relay1.
  EXPECT_EQ(p.posts(), (std::vector<int>{3, 0}));

  // Two 401s in a row: one more fetch, two posts, the status as the error, no rotation.
  p.relays[0]->failNext(401, 2);
  auto r = ask(c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "ODoH HTTP 401");
  EXPECT_EQ(p.target.configFetches(), 3);
  // Both posts of the failed exchange went to relay1. A 401 speaks of the key and not of the
  // relay, so relay2 still has none.
  EXPECT_EQ(p.posts(), (std::vector<int>{5, 0}));
  expectAnswer(ask(c));
  EXPECT_EQ(p.posts(), (std::vector<int>{6, 0}));
}

TEST_F(ODoH, AFailingRelayHandsTheExchangeToTheNextAndTheRotationWraps) {
  Peers p(3);
  auto c = Client::New(p.spec(), nullptr);
  // relay1 answers 502 once: the same exchange moves on to relay2, which later exchanges keep.
  p.relays[0]->failNext(502, 1);
  expectAnswer(ask(c));
  EXPECT_EQ(p.posts(), (std::vector<int>{1, 1, 0}));
  expectAnswer(ask(c));
  EXPECT_EQ(p.posts(), (std::vector<int>{1, 2, 0}));
  // Every relay failing: each is tried once, the last status is the error, and the rotation has
  // gone round to relay2 again.
  for (auto& r : p.relays) r->failNext(503, 1);
  auto r = ask(c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "ODoH HTTP 503");
  // The rotation stood at relay2, so the order was relay2, relay3, relay1, one post each: {1, 2,
  // 0} becomes {2, 3, 1}.
  EXPECT_EQ(p.posts(), (std::vector<int>{2, 3, 1}));
  expectAnswer(ask(c));
  EXPECT_EQ(p.posts(), (std::vector<int>{2, 4, 1}));
  EXPECT_EQ(p.target.configFetches(), 1);  // a relay failure is no reason to fetch the key
}

TEST_F(ODoH, UnreachableRelayIsPassedWithinTheExchange) {
  Peers p(1);
  auto spec = p.spec();
  // Nothing listens on port 1: the connection is refused.
  spec.Relays.insert(spec.Relays.begin(), upstream::Relay{"https://relay2.test:1/proxy", {"127.0.0.1"}});
  auto c = Client::New(spec, nullptr);
  expectAnswer(ask(c));
  expectAnswer(ask(c));
  // Only the live relay is counted here: it answered both exchanges, the first after the refused
  // connection.
  EXPECT_EQ(p.posts(), std::vector<int>{2});
}

TEST_F(ODoH, ASilentFirstRelayLeavesTheNextOneTimeToAnswer) {
  Peers p(1);
  // A listener whose queue is full: the first relay's address never answers.
  int silent = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.9", &sa.sin_addr);
  ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  // On Linux a backlog of 0 still admits one connection, so two attempts are enough to fill the
  // queue; later ones get no reply at all, neither accepted nor refused.
  listen(silent, 0);
  // The port was bound as 0, so the kernel chose one; it is read back for the fillers and the
  // relay URL.
  socklen_t len = sizeof sa;
  getsockname(silent, reinterpret_cast<sockaddr*>(&sa), &len);
  std::vector<int> fillers;
  for (int i = 0; i < 2; ++i) {
    // Non-blocking, because connect on a full queue would otherwise hang the test itself.
    fillers.push_back(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
    connect(fillers.back(), reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  }
  std::this_thread::sleep_for(50ms);
  auto spec = p.spec();
  std::string dead = "https://relay2.test:" + std::to_string(ntohs(sa.sin_port)) + "/proxy";
  spec.Relays.insert(spec.Relays.begin(), upstream::Relay{dead, {"127.0.0.9"}});
  auto c = Client::New(spec, nullptr);
  auto start = Clock::now();
  auto r =
      runtime::run(c->Exchange(after(2s), query("example.com.", 7), upstream::Transport::ODoH));  // a member's limit
  expectAnswer(r, 7);
  // The silent relay may use only part of the 2 s. If it could use all of it, the deadline would
  // pass before the second relay was tried.
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_EQ(p.posts(), std::vector<int>{1});
  // Closed only after the exchange: without the listener the port would refuse at once, which is a
  // different case.
  for (int fd : fillers) close(fd);
  close(silent);
}

TEST_F(ODoH, ARelayRedirectingToTheTargetFailsAndTheTargetSeesNoPost) {
  Peers p(1);
  // A dishonest relay sends the client to the target: following would post the sealed query to the
  // target from the client's own address.
  std::string target = p.target.url();
  p.relays[0]->server().handle("/proxy", [&](const peers::HttpsRequest&) {
    return peers::HttpsReply{.status = 307, .headers = {{"Location", target}}};
  });
  auto c = Client::New(p.spec(), nullptr);
  auto r = ask(c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "ODoH HTTP 307");
  EXPECT_EQ(p.target.queries(), 0);
  // The key fetch is a GET straight to the target and is expected in this list. A 307 keeps the
  // method and body, so a followed redirect would appear as a POST.
  for (auto& seen : p.target.server().requests()) EXPECT_NE(seen.method, "POST");
}

TEST_F(ODoH, RelayFailedMovesOnOnlyFromTheCurrentRelay) {
  upstream::Spec spec{.ODoH = "https://target.test/dns-query",
                      .Relays = {{"https://relay1.test/p", {}}, {"https://relay2.test/p", {}}}};
  auto c = Client::New(spec, nullptr);
  auto& odoh = *c->odoh;
  // A copy, so it still names relay1 after the rotation has moved on.
  auto first = odoh.relay();
  EXPECT_EQ(first.URL, "https://relay1.test/p");
  // Two exchanges that failed on relay1 at once move the rotation by one step.
  odoh.relayFailed(first);
  odoh.relayFailed(first);
  // With two relays a second step would have led back to relay1, so this shows that the repeated
  // report was ignored.
  EXPECT_EQ(odoh.relay().URL, "https://relay2.test/p");
  odoh.relayFailed(odoh.relay());
  EXPECT_EQ(odoh.relay().URL, "https://relay1.test/p");
}

TEST_F(ODoH, UnopenableResponseIsRetriedWithAFreshKeyAndSeal) {
  Peers p(2);
  auto c = Client::New(p.spec(), nullptr);
  p.target.corruptNext(1);
  expectAnswer(ask(c));
  EXPECT_EQ(p.target.configFetches(), 2);
  auto relayed = p.relays[0]->server().requests();
  ASSERT_EQ(relayed.size(), 2u);
  // The target's key did not change between the posts, so the different bodies show that the query
  // was sealed again and not sent twice.
  EXPECT_NE(relayed[0].body, relayed[1].body);

  p.target.corruptNext(2);
  auto r = ask(c);
  ASSERT_FALSE(r);
  // rfind from position 0 tests for a prefix; the cipher's own text follows it.
  EXPECT_EQ(r.error().text.rfind("ODoH: could not open the response: ", 0), 0u) << r.error().text;
  EXPECT_EQ(p.posts(), (std::vector<int>{4, 0}));  // no rotation
}

// Targets that answer 200 with something other than a proper response.
TEST_F(ODoH, MisbehavingTargets) {
  struct Case {
    const char* name;
    std::function<crypto::Bytes(const upstream::OdohQuery&)> body;
    std::string error;  // prefix
    // 2 where the response can't be opened, as that brings one retry with a fresh key. 1 where it
    // opens but holds no DNS message, as that isn't retried.
    int posts;
  } cases[] = {
      {"not a response",
       [](const upstream::OdohQuery&) {
         return crypto::Bytes{0x01, 0, 0, 0, 0};
       },
       "ODoH: not a response", 2},
      {"short",
       [](const upstream::OdohQuery&) {
         // Claims a 16-octet nonce with only two octets left.
         return crypto::Bytes{0x02, 0, 16, 0, 0};
       },
       "ODoH: short response", 2},
      {"not DNS",
       [](const upstream::OdohQuery& q) {
         // Sealed correctly, so it opens, but three octets are too few for a 12-octet DNS header.
         return upstream::sealODoHResponse(q, crypto::Bytes{1, 2, 3}, crypto::Bytes(16, 7)).value();
       },
       "ODoH reply: ", 1},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.name);
    Peers p(1);
    auto key = p.target.key();
    p.target.server().handle("/dns-query", [&](const peers::HttpsRequest& req) {
      auto q = upstream::openODoHQuery(req.body, key.privateKey);
      if (!q) return peers::HttpsReply{.status = 400};
      return peers::HttpsReply{.status = 200, .body = k.body(*q)};
    });
    auto c = Client::New(p.spec(), nullptr);
    auto r = ask(c);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text.rfind(k.error, 0), 0u) << r.error().text;
    EXPECT_EQ(p.posts(), std::vector<int>{k.posts});
  }
}

TEST_F(ODoH, KeyFetchFailures) {
  {
    Peers p(1);
    p.target.setConfigsStatus(500);
    auto r = ask(Client::New(p.spec(), nullptr));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "ODoH key: HTTP 500");
    // Without a key there is nothing to seal, so no relay is contacted.
    EXPECT_EQ(p.posts(), std::vector<int>{0});
  }
  {
    Peers p(1);
    auto doc = upstream::odohConfigs(p.target.key().publicKey);
    doc[1] += 1;  // total length one too large
    p.target.server().handle("/.well-known/odohconfigs", [doc](const peers::HttpsRequest&) {
      return peers::HttpsReply{.status = 200, .body = doc};
    });
    auto r = ask(Client::New(p.spec(), nullptr));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "ODoH: malformed key list");
  }
  {
    // A forced refresh that fails ends the exchange with the fetch's error and keeps the old key.
    Peers p(1);
    auto c = Client::New(p.spec(), nullptr);
    expectAnswer(ask(c));
    p.target.setConfigsStatus(503);
    // The corrupted response is what forces the refresh, which then meets the 503.
    p.target.corruptNext(1);
    auto r = ask(c);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "ODoH key: HTTP 503");
    expectAnswer(ask(c));
    // The first fetch and the failed refresh. The last exchange used the old key and fetched
    // nothing, although the target would still have answered 503.
    EXPECT_EQ(p.target.configFetches(), 2);
  }
}
