// Local names: which domains may be local zones, and where the forwarder sends (or answers) them.
#include <gtest/gtest.h>

#include "fixtures.h"
#include "peers/udp_dns.h"
#include "proxy/localzones.h"

namespace ovelin::proxy {
namespace {

// Checks how a network's domains and subnets become local zones, and then that a running server
// follows the result. Domain names and subnets are first turned into zone names, or refused;
// localRoute merges them with the fixed zones and the adapters' servers into one route. The later
// tests hand such a route to a Server through SetLocalRoute and learn where each query went from
// two DNS peers on loopback and the request counter of a DoH upstream. Taking a peer's names also
// clears them, so each check sees just the queries since the previous take.
TEST(LocalZones, NamesAreNormalisedAndPublicSuffixesRefused) {
  struct Case {
    std::string in;
    std::optional<std::string> want;
  };
  // A DNS label holds at most 63 octets, so 64 is the first length to refuse. The row of 254
  // letters breaks both this limit and the one on the whole name.
  const std::string longLabel(64, 'a');
  // The row with a zero octet passes its length, 13, because a plain literal would end at "corp"
  // and test another name.
  for (const Case& c : std::vector<Case>{
           {"corp.example", "corp.example"},
           {"Corp.Example.", "corp.example"},
           {"~vpn.corp.example", "vpn.corp.example"},
           {"localdomain", "localdomain"},
           {"lan", "lan"},
           {"2.0.192.in-addr.arpa", "2.0.192.in-addr.arpa"},
           {"_tcp.corp.example", "_tcp.corp.example"},
           // The root, in any spelling, and public suffixes of either section of the list.
           {"", std::nullopt},
           {".", std::nullopt},
           {"~.", std::nullopt},
           {"~", std::nullopt},
           {"com", std::nullopt},
           {"COM.", std::nullopt},
           {"co.uk", std::nullopt},
           {"github.io", std::nullopt},
           {"in-addr.arpa", std::nullopt},
           {"arpa", std::nullopt},
           // Answered here, never by a network.
           {"localhost", std::nullopt},
           {"my.localhost", std::nullopt},
           {"invalid", std::nullopt},
           {"local", std::nullopt},
           {"Corp.Local.", "corp.local"},  // a network's own domain under local
           {"onion", std::nullopt},
           {"hidden.onion", std::nullopt},
           // Not host names.
           {"corp..example", std::nullopt},
           {".corp.example", std::nullopt},
           {"corp example", std::nullopt},
           {std::string("corp\0.example", 13), std::nullopt},
           {longLabel + ".example", std::nullopt},
           {std::string(254, 'a'), std::nullopt},
       }) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(localZoneName(c.in), c.want);
  }
}

TEST(LocalZones, SubnetReverseZonesStayInsideTheSubnet) {
  struct Case {
    Subnet in;
    std::optional<std::string> want;
  };
  for (const Case& c : std::vector<Case>{
           {{"192.0.2.10", 24}, "2.0.192.in-addr.arpa"},
           {{"10.1.2.3", 20}, "2.1.10.in-addr.arpa"},  // the /24 holding the address
           {{"172.20.0.9", 16}, "20.172.in-addr.arpa"},
           {{"100.64.1.1", 10}, "64.100.in-addr.arpa"},
           {{"10.0.0.1", 8}, "10.in-addr.arpa"},
           {{"8.8.8.8", 7}, std::nullopt},  // wider than /8
           {{"192.0.2.10", 25}, std::nullopt},
           {{"192.0.2.10", 32}, std::nullopt},
           {{"127.0.0.1", 8}, std::nullopt},
           {{"0.0.0.0", 8}, std::nullopt},
           {{"2001:db8:1:2::5", 64}, "2.0.0.0.1.0.0.0.8.b.d.0.1.0.0.2.ip6.arpa"},
           {{"2001:db8::5", 62}, "0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.ip6.arpa"},
           {{"2001:db8::5", 15}, std::nullopt},
           {{"2001:db8::5", 128}, std::nullopt},
           {{"::1", 128}, std::nullopt},
           {{"::ffff:192.0.2.1", 24}, "2.0.192.in-addr.arpa"},
           {{"not an address", 24}, std::nullopt},
       }) {
    SCOPED_TRACE(c.in.address + "/" + std::to_string(c.in.prefix));
    EXPECT_EQ(subnetZone(c.in), c.want);
  }
}

// Keeps the route's order and any duplicates, so comparing the result with fixedZones() checks
// order and count too.
std::vector<std::string> names(const LocalRoute& r) {
  std::vector<std::string> out;
  for (auto& z : r.zones) out.push_back(z.name);
  return out;
}

const LocalZone* zone(const LocalRoute& r, const std::string& name) {
  for (auto& z : r.zones)
    if (z.name == name) return &z;
  return nullptr;
}

TEST(LocalZones, RouteHasTheFixedNamesAndABoundedNetworkPart) {
  auto bare = localRoute({}, {});
  EXPECT_EQ(names(bare), fixedZones());
  for (const char* z : {"home.arpa", "internal", "lan", "home", "corp", "10.in-addr.arpa", "16.172.in-addr.arpa",
                        "31.172.in-addr.arpa", "168.192.in-addr.arpa", "254.169.in-addr.arpa", "c.f.ip6.arpa",
                        "d.f.ip6.arpa", "8.e.f.ip6.arpa", "b.e.f.ip6.arpa"})
    EXPECT_TRUE(zone(bare, z)) << z;
  EXPECT_FALSE(zone(bare, "15.172.in-addr.arpa"));
  EXPECT_FALSE(zone(bare, "32.172.in-addr.arpa"));
  EXPECT_TRUE(bare.servers.empty());

  // A network announcing a hundred domains (and the root, and com) adds at most the bound.
  LocalSource flood{{"10.0.0.1"}, {"com", ".", "~."}};
  for (int i = 0; i < 100; ++i) flood.domains.push_back("d" + std::to_string(i) + ".example");
  auto r = localRoute({flood}, {{"192.0.2.10", 24}});
  EXPECT_EQ(r.zones.size(), fixedZones().size() + max_network_zones);
  EXPECT_TRUE(zone(r, "d0.example"));
  EXPECT_FALSE(zone(r, "d32.example"));
  EXPECT_FALSE(zone(r, "com"));
  EXPECT_FALSE(zone(r, "2.0.192.in-addr.arpa"));  // no room left
  EXPECT_EQ(r.servers, std::vector<std::string>{"10.0.0.1"});
}

TEST(LocalZones, DomainsGoToTheAdaptersThatClaimThem) {
  LocalSource wifi{{"192.168.1.1"}, {"home.example", "shared.example", "lan"}};
  LocalSource vpn{{"10.8.0.1", "10.8.0.2"}, {"~corp.example", "Shared.Example."}};
  auto r = localRoute({wifi, vpn}, {{"10.8.0.5", 24}, {"192.0.2.10", 24}, {"192.0.2.11", 24}, {"2001:db8::5", 64}});
  // Servers keep the order of the sources, and within a source their own order.
  EXPECT_EQ(r.servers, (std::vector<std::string>{"192.168.1.1", "10.8.0.1", "10.8.0.2"}));
  ASSERT_TRUE(zone(r, "home.example"));
  EXPECT_EQ(zone(r, "home.example")->servers, std::vector<std::string>{"192.168.1.1"});
  EXPECT_EQ(zone(r, "corp.example")->servers, (std::vector<std::string>{"10.8.0.1", "10.8.0.2"}));
  // The two adapters spell this domain differently; it is one zone because names are normalised
  // before they are merged, and its servers are those of both claimants.
  EXPECT_EQ(zone(r, "shared.example")->servers, (std::vector<std::string>{"192.168.1.1", "10.8.0.1", "10.8.0.2"}));
  // The wifi adapter claims "lan" as well, but a claim on a fixed zone does not narrow it to that
  // adapter's servers.
  EXPECT_TRUE(zone(r, "lan")->servers.empty());  // fixed: every server
  // Subnets: a private one is already covered; one zone per public subnet, each once.
  EXPECT_FALSE(zone(r, "0.8.10.in-addr.arpa"));
  EXPECT_TRUE(zone(r, "2.0.192.in-addr.arpa"));
  EXPECT_TRUE(zone(r, "0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.ip6.arpa"));
  EXPECT_EQ(r.zones.size(), fixedZones().size() + 5);

  // One source (a plain resolv.conf): its domains are its servers'.
  auto one = localRoute({vpn}, {});
  EXPECT_EQ(zone(one, "corp.example")->servers, (std::vector<std::string>{"10.8.0.1", "10.8.0.2"}));
}

TEST(LocalZones, OnlyServersOnALocalNetworkAreAskedForLocalNames) {
  // Covers the first and last parts of the private and shared ranges, and each way of writing a
  // server: with a port, in brackets, with an interface after the percent sign, and as an
  // IPv4-mapped address, which is judged by its IPv4 part.
  for (const char* s : {"10.0.0.1", "172.16.0.1", "172.31.255.1", "192.168.1.1", "100.64.0.1", "100.127.255.1",
                        "169.254.1.1", "127.0.84.53", "127.0.0.1:5353", "::1", "[::1]:53", "fd00::53", "fc12::1",
                        "fe80::1%2", "[fe80::1%eth0]:53", "::ffff:192.168.1.1"})
    EXPECT_TRUE(onLocalNetwork(s)) << s;
  // 172.32 and 100.128 are the first addresses past their ranges. Text that does not parse counts
  // as not local.
  for (const char* s : {"9.9.9.9", "172.32.0.1", "100.128.0.1", "192.0.2.53", "2001:db8::53", "[2620:fe::fe]:53",
                        "8.8.8.8:53", "", "not an address", "[::1"})
    EXPECT_FALSE(onLocalNetwork(s)) << s;

  // A public static resolver next to the router: the fixed zones and the router's domains go to
  // the router only; a domain that only a public resolver's adapter names is no local zone.
  LocalSource home{{"9.9.9.9", "192.168.1.1"}, {"home.example", "local.example"}};
  LocalSource isp{{"198.51.100.53"}, {"isp.example"}};
  LocalSource bare{{}, {"bare.example"}};  // an adapter with domains and no servers of its own
  auto r = localRoute({home, isp, bare}, {{"192.168.1.10", 24}});
  EXPECT_EQ(r.servers, std::vector<std::string>{"192.168.1.1"});
  EXPECT_EQ(zone(r, "home.example")->servers, std::vector<std::string>{"192.168.1.1"});
  // An adapter whose servers are all public loses its domains, whereas one without any servers
  // keeps them: bare.example stays, with an empty list. An empty list therefore means every local
  // server, not that the adapter's own were dropped.
  EXPECT_FALSE(zone(r, "isp.example"));
  EXPECT_TRUE(zone(r, "bare.example")->servers.empty());  // every local server
  EXPECT_TRUE(zone(r, "home.arpa")->servers.empty());
}

// The network's resolver: answers A for every name with 192.0.2.50 (SERVFAIL when told to, or for
// another type than asked), and counts what it was asked.
struct NetworkServer {
  std::atomic<bool> servfail{false};
  std::atomic<bool> wrongType{false};
  // Declared after the flags because the handler reads them through this: members are built in
  // order and destroyed in reverse, so the flags exist for as long as dns does.
  peers::UdpDns dns;
  explicit NetworkServer(const std::string& address)
      : dns(address, [this](const dns::Message& q) -> std::optional<dns::Message> {
          // Tested first, so servfail wins when both flags are set.
          if (servfail) return dns::replyTo(q, dns::rcode::SERVFAIL);
          auto r = dns::replyTo(q, dns::rcode::NOERROR);
          // Only the question in the reply changes. The A record is still added below, since that
          // test looks at the query, so the reply has a usable address under the wrong type.
          if (wrongType) r.question[0].type = dns::type::AAAA;
          if (q.question[0].type == dns::type::A)
            r.answer.push_back(dns::aRecord(q.question[0].name, 60, "192.0.2.50"));
          return r;
        }) {}
  std::vector<std::string> take() { return dns.takeNames(); }
};

class LocalRouting : public ::testing::Test {
 protected:
  test::DohUpstream pub;
  // Two loopback addresses tell the peers apart, and loopback counts as a local network, so
  // localRoute keeps both as servers.
  NetworkServer home{"127.0.0.31"}, office{"127.0.0.32"};
  std::shared_ptr<Server> srv = Server::New();

  void SetUp() override {
    srv->SetPool({pub.member("pub")}, proxy::PoolMode::priority);
    LocalSource wifi{{home.dns.hostport()}, {"home.example"}};
    LocalSource vpn{{office.dns.hostport()}, {"~corp.example", "ad.local"}};
    // No subnets are given, so the reverse names in these tests rest on the fixed zones alone.
    srv->SetLocalRoute(localRoute({wifi, vpn}, {}));
  }
  void TearDown() override { srv->Stop(); }

  dns::Message ask(const std::string& name, uint16_t type = dns::type::A) {
    return test::parse(test::handle(*srv, test::query(name, type)));
  }
};

TEST_F(LocalRouting, EachNameGoesOnlyWhereItBelongs) {
  struct Case {
    std::string name;
    uint16_t type = dns::type::A;
    std::string server;  // "home", "office", "both" (home, its first), "public" or "" (nobody)
    uint8_t rcode = dns::rcode::NOERROR;
    std::string answer;
  };
  // Near misses show that zones match whole labels at the end of a name: notcorp.example is
  // outside corp.example, and ad.local.other.local is outside ad.local. Likewise 172.20 is within
  // the private range and 172.32 is not.
  for (const Case& c : std::vector<Case>{
           {"printer.home.example", dns::type::A, "home", 0, "192.0.2.50"},
           {"GIT.Corp.Example", dns::type::A, "office", 0, "192.0.2.50"},
           {"corp.example", dns::type::A, "office", 0, "192.0.2.50"},
           {"nas.home.arpa", dns::type::A, "both", 0, "192.0.2.50"},
           {"router.lan", dns::type::A, "both", 0, "192.0.2.50"},
           {"lan", dns::type::A, "both", 0, "192.0.2.50"},  // a single label the network claims
           {"1.1.168.192.in-addr.arpa", dns::type::PTR, "both"},
           {"5.0.20.172.in-addr.arpa", dns::type::PTR, "both"},
           {"www.example.com", dns::type::A, "public", 0, "192.0.2.1"},
           {"notcorp.example", dns::type::A, "public", 0, "192.0.2.1"},
           {"8.8.8.8.in-addr.arpa", dns::type::PTR, "public"},
           {"5.0.32.172.in-addr.arpa", dns::type::PTR, "public"},
           {"com", dns::type::NS, "public"},
           {".", dns::type::NS, "public"},
           {"localhost", dns::type::A, "", 0, "127.0.0.1"},
           {"LocalHost.", dns::type::AAAA, "", 0, "::1"},
           {"db.localhost", dns::type::A, "", 0, "127.0.0.1"},
           {"localhost", dns::type::MX, ""},
           {"thing.invalid", dns::type::A, "", dns::rcode::NXDOMAIN},
           {"printer.local", dns::type::A, "", dns::rcode::NXDOMAIN},
           {"dc1.ad.local", dns::type::A, "office", 0, "192.0.2.50"},  // announced by the office's adapter
           {"ad.local.other.local", dns::type::A, "", dns::rcode::NXDOMAIN},
           {"local", dns::type::SOA, "", dns::rcode::NXDOMAIN},
           {"abcdefghij234567abcdefghij234567abcdefghij234567abcdefgh.onion", dns::type::A, "", dns::rcode::NXDOMAIN},
           {"onion", dns::type::NS, "", dns::rcode::NXDOMAIN},
           {"fileserver", dns::type::A, "", dns::rcode::NXDOMAIN},
       }) {
    SCOPED_TRACE(c.name);
    int before = pub.requests;
    auto r = ask(c.name, c.type);
    EXPECT_EQ(r.header.rcode, c.rcode);
    // Rows without an address check the rcode only; the peers answer PTR queries with an empty
    // NOERROR.
    if (!c.answer.empty()) {
      ASSERT_EQ(r.answer.size(), 1u);
      EXPECT_EQ(dns::address(r.answer[0]), c.answer);
    }
    auto h = home.take(), o = office.take();
    EXPECT_EQ(!h.empty(), c.server == "home" || c.server == "both");
    // For "both" rows the office peer must stay silent: home comes first in the route and its
    // NOERROR, even an empty one, ends the search.
    EXPECT_EQ(!o.empty(), c.server == "office");
    EXPECT_EQ(pub.requests > before, c.server == "public");
  }
  auto st = srv->Snapshot();
  // Counts the rows answered by the network's servers: one for home, three for office and five for
  // both. The eleven rows that nobody was asked about are not included.
  EXPECT_EQ(st.LocalAnswers, 9u);
  EXPECT_NE(std::find(st.LocalZones.begin(), st.LocalZones.end(), "corp.example"), st.LocalZones.end());
}

TEST_F(LocalRouting, AFailingServerHandsOverAndNoServerMeansNxdomainHere) {
  home.servfail = true;
  // One source with two servers and no domains: names under home.arpa belong to a fixed zone, so
  // both servers are candidates, home first.
  srv->SetLocalRoute(localRoute({{{home.dns.hostport(), office.dns.hostport()}, {}}}, {}));
  auto r = ask("nas.home.arpa");
  EXPECT_EQ(r.header.rcode, dns::rcode::NOERROR);
  // One query each: the SERVFAIL moves the lookup on without a second try at the same server.
  EXPECT_EQ(home.take().size(), 1u);
  EXPECT_EQ(office.take().size(), 1u);

  // A reply for another type is no answer: the next server's is taken.
  home.servfail = false;
  home.wrongType = true;
  // Each step asks for a new name, because an answer cached from an earlier step would keep the
  // servers from being asked.
  auto typed = ask("printer.home.arpa");
  ASSERT_EQ(typed.answer.size(), 1u);
  EXPECT_EQ(typed.question[0].type, dns::type::A);
  EXPECT_EQ(home.take().size(), 1u);
  EXPECT_EQ(office.take().size(), 1u);
  home.wrongType = false;
  home.servfail = true;

  // Both failing: the poor reply, never the public upstream.
  office.servfail = true;
  EXPECT_EQ(ask("tv.home.arpa").header.rcode, dns::rcode::SERVFAIL);
  // No former servers known: the local zones are answered here.
  srv->SetLocalRoute(localRoute({}, {}));
  // The fixed zones remain in a route without servers, so the name still counts as local and does
  // not go to the public upstream.
  EXPECT_EQ(ask("printer.lan").header.rcode, dns::rcode::NXDOMAIN);
  // Covers the whole test, as the counter is not reset between the steps.
  EXPECT_EQ(pub.requests, 0);
}

TEST_F(LocalRouting, ANewRouteDropsTheOldNetworksAnswers) {
  EXPECT_EQ(ask("printer.home.example").answer.size(), 1u);
  EXPECT_EQ(ask("printer.home.example").answer.size(), 1u);
  EXPECT_EQ(home.take().size(), 1u);  // the second came from the cache
  // The new network claims the same domain, so an answer kept from the old one would still match
  // the query.
  srv->SetLocalRoute(localRoute({{{office.dns.hostport()}, {"home.example"}}}, {}));
  EXPECT_EQ(ask("printer.home.example").answer.size(), 1u);
  // Both peers give the same address, so the reply cannot show who answered; only the names each
  // peer has taken can.
  EXPECT_EQ(office.take().size(), 1u);
  EXPECT_TRUE(home.take().empty());
}

}  // namespace
}  // namespace ovelin::proxy
