// The plain-DNS door of a network with a sign-in page: which names its rules let through, and that
// the forwarder sends those, and only those, to the network's resolver, never caching them.
#include <gtest/gtest.h>

#include <atomic>

#include "fixtures.h"
#include "peers/udp_dns.h"
#include "proxy/portal.h"

namespace ovelin::proxy {
namespace {

std::atomic<int64_t> skewSeconds{0};
Clock::time_point skewed() { return Clock::now() + std::chrono::seconds(skewSeconds.load()); }

TEST(PlainWindow, RulesLetThroughOnlyTheirNames) {
  struct Case {
    std::string name;
    PlainRule closed, checks, portal, all;
  };
  using R = PlainRule;
  PlainWindow shut, checks, portal, all;
  checks.checksOnly(true);
  portal.open(R::portal, "Login.Portal-Net.Example.");
  all.open(R::all, "login.portal-net.example");
  EXPECT_TRUE(shut.shut());
  EXPECT_FALSE(checks.shut());
  EXPECT_EQ(portal.state().domain, "portal-net.example");
  for (const Case& c : std::vector<Case>{
           {"connectivitycheck.gstatic.com.", R::closed, R::checks, R::checks, R::all},
           {"www.msftconnecttest.com.", R::closed, R::checks, R::checks, R::all},
           {"nmcheck.gnome.org.", R::closed, R::checks, R::checks, R::all},
           {"x.nmcheck.gnome.org.", R::closed, R::closed, R::closed, R::all},  // exact names only
           {"gnome.org.", R::closed, R::closed, R::closed, R::all},
           {"login.portal-net.example.", R::closed, R::closed, R::portal, R::all},
           {"portal-net.example.", R::closed, R::closed, R::portal, R::all},
           {"cdn.portal-net.example.", R::closed, R::closed, R::portal, R::all},
           {"evilportal-net.example.", R::closed, R::closed, R::closed, R::all},
           {"portal-net.example.evil.", R::closed, R::closed, R::closed, R::all},
           {"example.", R::closed, R::closed, R::closed, R::all},
           {"www.example.com.", R::closed, R::closed, R::closed, R::all},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(shut.allows(c.name), c.closed);
    EXPECT_EQ(checks.allows(c.name), c.checks);
    EXPECT_EQ(portal.allows(c.name), c.portal);
    EXPECT_EQ(all.allows(c.name), c.all);
  }
}

TEST(PlainWindow, APortalOnAPublicSuffixOrAnAddressOpensNoDomain) {
  PlainWindow w;
  w.open(PlainRule::portal, "github.io");  // a public suffix: that name alone
  EXPECT_EQ(w.allows("github.io."), PlainRule::portal);
  EXPECT_EQ(w.allows("someone.github.io."), PlainRule::closed);
  w.open(PlainRule::portal, "10.1.2.3");  // an address needs no look-up
  EXPECT_EQ(w.state().host, "");
  EXPECT_EQ(w.allows("3.2.1.10.in-addr.arpa."), PlainRule::closed);
  EXPECT_EQ(w.allows("1.2.3."), PlainRule::closed);
  w.open(PlainRule::checks, "portal.example");  // not a window rule: nothing changes
  EXPECT_EQ(w.state().host, "");
}

TEST(PlainWindow, PortalHostsAreHostNames) {
  for (auto [in, want] : std::vector<std::pair<std::string, std::string>>{
           {"Login.Example.", "login.example"},
           {"portal", "portal"},
           {"192.168.1.1", ""},
           {"2001:db8::1", ""},
           {"[2001:db8::1]", ""},
           {"a..b", ""},
           {"", ""},
           {"host name", ""},
           {std::string(64, 'a') + ".example", ""},
           {std::string(254, 'a'), ""},
           {std::string("a\0b", 3), ""},
       }) {
    SCOPED_TRACE(in);
    EXPECT_EQ(portalHost(in), want);
  }
}

TEST(PlainWindow, TheLimitEndsTheWindowButNotTheChecks) {
  PlainWindow w;
  w.setClock(&skewed);
  skewSeconds = 0;
  w.checksOnly(true);
  w.open(PlainRule::all, "login.portal.example");
  w.checksOnly(false);  // the engine's tick while a window is open changes nothing
  EXPECT_EQ(w.allows("www.example.com."), PlainRule::all);
  skewSeconds = std::chrono::duration_cast<std::chrono::seconds>(window_limit).count() - 1;
  EXPECT_EQ(w.allows("www.example.com."), PlainRule::all);
  skewSeconds += 1;
  EXPECT_EQ(w.allows("www.example.com."), PlainRule::closed);
  EXPECT_EQ(w.allows("captive.apple.com."), PlainRule::checks);
  EXPECT_TRUE(w.close());
  EXPECT_EQ(w.state().rule, PlainRule::checks);
  EXPECT_FALSE(w.close());
  w.checksOnly(false);
  EXPECT_TRUE(w.shut());
  skewSeconds = 0;
}

// A hotel network's resolver: every name is the portal's address (192.0.2.80); it logs every name.
struct PortalResolver {
  peers::UdpDns dns;
  explicit PortalResolver(const std::string& address)
      : dns(address, [](const dns::Message& q) -> std::optional<dns::Message> {
          auto r = dns::replyTo(q, dns::rcode::NOERROR);
          if (q.question[0].type == dns::type::A)
            r.answer.push_back(dns::aRecord(q.question[0].name, 3600, "192.0.2.80"));
          return r;
        }) {}
  std::vector<std::string> take() { return dns.takeNames(); }
};

class Door : public ::testing::Test {
 protected:
  test::DohUpstream pub;
  PortalResolver hotel{"127.0.0.41"};
  std::shared_ptr<Server> srv = Server::New();

  void SetUp() override {
    srv->SetPool({pub.member("pub")}, proxy::PoolMode::priority);
    srv->SetLocalRoute(localRoute({{{hotel.dns.hostport()}, {}}}, {}));
  }
  void TearDown() override {
    srv->window().setClock(&Clock::now);
    srv->Stop();
  }
  dns::Message ask(const std::string& name) { return test::parse(test::handle(*srv, test::query(name))); }
  std::string answer(const std::string& name) {
    auto r = ask(name);
    if (!r.answer.empty()) return dns::address(r.answer[0]).value_or("?");
    return r.header.rcode == dns::rcode::SERVFAIL ? "SERVFAIL" : "rcode " + std::to_string(r.header.rcode);
  }
};

TEST_F(Door, OnlyTheRulesNamesGoPlainAndNoneIsCached) {
  // Shut: even a connectivity check goes encrypted.
  EXPECT_EQ(answer("connectivitycheck.gstatic.com"), "192.0.2.1");
  EXPECT_TRUE(hotel.take().empty());

  // The members fail; the engine opens the checks: those, and only those, go to the network.
  pub.status = 503;
  srv->SetChecksOnly(true);
  EXPECT_EQ(answer("captive.apple.com"), "192.0.2.80");
  EXPECT_EQ(answer("captive.apple.com"), "192.0.2.80");
  EXPECT_EQ(answer("login.hotel.example"), "SERVFAIL");
  EXPECT_EQ(answer("www.example.com"), "SERVFAIL");
  EXPECT_EQ(hotel.take(), (std::vector<std::string>{"captive.apple.com.", "captive.apple.com."}));  // not cached

  // The user signs in: the portal's names too.
  srv->OpenWindow(PlainRule::portal, "login.hotel.example");
  EXPECT_EQ(answer("login.hotel.example"), "192.0.2.80");
  EXPECT_EQ(answer("cdn.hotel.example"), "192.0.2.80");
  EXPECT_EQ(answer("www.example.com"), "SERVFAIL");
  EXPECT_EQ(hotel.take(), (std::vector<std::string>{"login.hotel.example.", "cdn.hotel.example."}));
  auto st = srv->Snapshot();
  EXPECT_EQ(st.CheckNames, 2u);
  EXPECT_EQ(st.WindowNames, 2u);

  // The portal lets the machine out: the members answer again, nothing of the window is left.
  pub.status = 200;
  EXPECT_TRUE(srv->CloseWindow());
  srv->SetChecksOnly(false);
  EXPECT_EQ(answer("login.hotel.example"), "192.0.2.1");
  EXPECT_EQ(answer("captive.apple.com"), "192.0.2.1");
  EXPECT_TRUE(hotel.take().empty());
  EXPECT_EQ(srv->Window().rule, PlainRule::closed);
}

TEST_F(Door, AllNamesUntilTheLimitAndTheCacheIsEmptiedAtTheEnd) {
  EXPECT_EQ(answer("www.example.com"), "192.0.2.1");  // cached before the portal
  srv->window().setClock(&skewed);
  skewSeconds = 0;
  pub.status = 503;
  srv->SetChecksOnly(true);
  srv->OpenWindow(PlainRule::all, "");
  EXPECT_EQ(answer("shop.example.net"), "192.0.2.80");
  EXPECT_EQ(answer("www.example.com"), "192.0.2.1");  // the cache is asked first, as ever
  skewSeconds = 601;
  EXPECT_EQ(answer("shop.example.net"), "SERVFAIL");  // past the limit, before the engine's tick
  EXPECT_EQ(hotel.take(), std::vector<std::string>{"shop.example.net."});
  EXPECT_TRUE(srv->CloseWindow());
  EXPECT_EQ(srv->cache().size(), 0u);
  skewSeconds = 0;
}

TEST_F(Door, NoNetworkServerMeansNoPlainDoor) {
  srv->SetLocalRoute(localRoute({}, {}));
  pub.status = 503;
  srv->SetChecksOnly(true);
  srv->OpenWindow(PlainRule::all, "");
  EXPECT_EQ(answer("captive.apple.com"), "SERVFAIL");
  EXPECT_EQ(answer("anything.example"), "SERVFAIL");
  EXPECT_TRUE(hotel.take().empty());
}

TEST_F(Door, OfflineOnlyWhenEveryMemberHasFailedForTheSpan) {
  EXPECT_FALSE(srv->Offline(0s));  // nothing has failed yet
  EXPECT_EQ(answer("www.example.com"), "192.0.2.1");
  EXPECT_TRUE(srv->AnyAnswering());
  pub.status = 503;
  EXPECT_EQ(answer("www.example.org"), "SERVFAIL");
  EXPECT_TRUE(srv->Offline(0s));
  EXPECT_FALSE(srv->Offline(1h));
  EXPECT_FALSE(srv->AnyAnswering());
  srv->SetPool({}, proxy::PoolMode::priority);
  EXPECT_FALSE(srv->Offline(0s));  // no members: nothing to judge
}

}  // namespace
}  // namespace ovelin::proxy
