// Pool building, the JSON records, the test query and the checks that need no namespace. The
// lifecycle itself (connect, disconnect, recovery, bypass) is tested for real in tests/e2e.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <regex>

#include "core/build_config.h"
#include "engine/engine.h"
#include "peers/pki.h"
#include "peers/udp_dns.h"
#include "peers/unbound.h"
#include "proxy/server.h"
#include "proxy/member.h"
#include "upstream/client.h"

namespace ovelin::engine {
namespace {

namespace fs = std::filesystem;

// A private data directory, so that nothing reads or writes the user's.
class EngineTest : public ::testing::Test {
 protected:
  std::string home;
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "engine-test-XXXXXX").string();
    home = ::mkdtemp(pattern.data());
    ::setenv("XDG_CONFIG_HOME", home.c_str(), 1);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(home, ec);
  }
};

TEST_F(EngineTest, BuildPoolKeysLabelsAndPreferences) {
  struct Case {
    std::vector<std::string> selection;
    std::string protocol;
    std::vector<std::string> keys, labels;
    std::optional<upstream::Transport> prefer;
  };
  const Case cases[] = {
      {{"ffmuc:unfiltered", "dnsforge:clean"},
       "auto",
       {"ffmuc:unfiltered", "dnsforge:clean"},
       {"FFMUC", "dnsforge \u00b7 Clean"},
       std::nullopt},
      {{"dnssb:unfiltered", "ffmuc:unfiltered"},
       "DoQ",
       {"dnssb:unfiltered", "ffmuc:unfiltered"},
       {},
       upstream::Transport::DoQ},
      {{"dns4eu:unfiltered", "nope:none", "digitalcourage:unfiltered"},
       "DoT",
       {"dns4eu:unfiltered", "digitalcourage:unfiltered"},
       {"DNS4EU \u00b7 Unfiltered", "Digitalcourage"},
       upstream::Transport::DoT},
      {{"ffmuc:unfiltered"}, "ODoH", {"ffmuc:unfiltered"}, {}, std::nullopt},
      {{}, "auto", {}, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.protocol);
    auto pool = buildPool(Settings{c.selection, "priority", c.protocol, false});
    std::vector<std::string> keys, labels;
    for (auto& m : pool) {
      keys.push_back(m->key);
      labels.push_back(m->label);
      EXPECT_EQ(m->prefer, c.prefer);
      EXPECT_TRUE(m->client->spec.ODoH.empty());
    }
    EXPECT_EQ(keys, c.keys);
    if (!c.labels.empty()) {
      EXPECT_EQ(labels, c.labels);
    }
  }
  // The variant's endpoints go into its client: digitalcourage offers DoT only.
  auto pool = buildPool(Settings{{"digitalcourage:unfiltered"}, "priority", "auto", false});
  ASSERT_EQ(pool.size(), 1u);
  EXPECT_EQ(pool[0]->client->Protocols(), std::vector<upstream::Transport>{upstream::Transport::DoT});
  EXPECT_FALSE(pool[0]->client->spec.Bootstrap.empty());
}

TEST_F(EngineTest, BuildPoolObliviousIgnoresTheSelection) {
  for (auto sel : {std::vector<std::string>{}, std::vector<std::string>{"ffmuc:unfiltered"}}) {
    auto pool = buildPool(Settings{sel, "priority", "DoQ", true});
    std::vector<std::string> keys;
    for (auto& m : pool) {
      keys.push_back(m->key);
      EXPECT_EQ(m->prefer, std::nullopt);
      EXPECT_EQ(m->client->spec.Relays.size(), 2u);
      EXPECT_FALSE(m->client->spec.ODoH.empty());
      EXPECT_TRUE(m->client->spec.DoH.empty());
      EXPECT_EQ(m->client->Protocols(), std::vector<upstream::Transport>{upstream::Transport::ODoH});
    }
    EXPECT_EQ(keys,
              (std::vector<std::string>{"oblivious:dnscrypt-fra", "oblivious:dnscrypt-dus", "oblivious:dnscrypt-ams"}));
  }
}

TEST(StatusJSON, KeysInOrderAndZeroStatsWhenDisconnected) {
  Status s;
  s.Recovered = true;
  s.Replaced = "192.0.2.1, 192.0.2.2";
  s.Warning = "W_BYPASS";  // never shown while disconnected
  EXPECT_EQ(statusJSON(s),
            "{\"connected\":false,\"listen\":\"\",\"warning\":\"\",\"since\":0,\"recovered\":true,"
            "\"replaced\":\"192.0.2.1, 192.0.2.2\",\"version\":\"" +
                std::string(build::version) +
                "\",\"update\":\"\",\"os\":\"linux\","
                "\"stats\":{\"queries\":0,\"cacheHits\":0,\"failures\":0,\"upstreams\":[],\"active\":\"\"},"
                "\"localZones\":[],\"localAnswers\":0,\"state\":\"disconnected\",\"portal\":{\"found\":false,"
                "\"url\":\"\",\"window\":\"\",\"left\":0,\"checkNames\":0,\"windowNames\":0}}");

  s.Connected = true;
  s.Listen = "127.0.0.1:53";
  s.Warning = "W_OVERRIDE|192.168.1.1";
  s.Since = std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000999));
  s.Stats.Queries = 10;
  s.Stats.CacheHits = 4;
  s.Stats.Failures = 1;
  s.Stats.Active = "a:b";
  s.Stats.Upstreams.push_back(proxy::MemberStats{"a:b", "A \u00b7 B", 3, 12.5, "DoT", true, ""});
  s.Stats.LocalZones = {"corp.example", "home.arpa"};
  s.Stats.LocalAnswers = 12;
  EXPECT_EQ(statusJSON(s, "0.4.0"),
            "{\"connected\":true,\"listen\":\"127.0.0.1:53\",\"warning\":\"W_OVERRIDE|192.168.1.1\","
            "\"since\":1700000000,\"recovered\":true,\"replaced\":\"192.0.2.1, 192.0.2.2\",\"version\":\"" +
                std::string(build::version) +
                "\","
                "\"update\":\"0.4.0\",\"os\":\"linux\",\"stats\":{\"queries\":10,\"cacheHits\":4,\"failures\":1,"
                "\"upstreams\":[{\"key\":\"a:b\",\"label\":\"A \u00b7 B\",\"served\":3,\"ms\":12.5,\"proto\":\"DoT\","
                "\"healthy\":true,\"error\":\"\"}],\"active\":\"a:b\"},"
                "\"localZones\":[\"corp.example\",\"home.arpa\"],\"localAnswers\":12,\"state\":\"connected\","
                "\"portal\":{\"found\":false,\"url\":\"\",\"window\":\"\",\"left\":0,\"checkNames\":0,"
                "\"windowNames\":0}}");

  // A network's sign-in page, its window open: the state, the page and what the network saw.
  s.Portal = Portal{true, "http://login.hotel.example/?a=\"b\"", "portal", 540};
  s.Stats.CheckNames = 3;
  s.Stats.WindowNames = 7;
  auto out = statusJSON(s);
  EXPECT_NE(
      out.find(",\"state\":\"portal\",\"portal\":{\"found\":true,\"url\":\"http://login.hotel.example/?a=\\\"b\\\"\","
               "\"window\":\"portal\",\"left\":540,\"checkNames\":3,\"windowNames\":7}}"),
      std::string::npos)
      << out;
  s.Portal = Portal{false, "", "all", 10};  // a window still open after the page was no longer seen
  EXPECT_EQ(stateOf(s), "portal");
  s.Connected = false;
  EXPECT_EQ(stateOf(s), "disconnected");
  EXPECT_NE(statusJSON(s).find("\"portal\":{\"found\":false,\"url\":\"\",\"window\":\"\",\"left\":0,\"checkNames\":0"),
            std::string::npos);
}

TEST(StatusJSON, ServerBytesThatAreNotUtf8AreReplaced) {
  // A member's error quoting what a server sent: the page's JSON reader refuses invalid UTF-8.
  Status s;
  s.Connected = true;
  s.Stats.Upstreams.push_back(proxy::MemberStats{"a:b", "A", 0, 0, "DoH", false,
                                                 "malformed HTTP status code \"2\xff"
                                                 "0\""});
  auto out = statusJSON(s);
  EXPECT_EQ(validUtf8(out), out);
  EXPECT_NE(out.find("2\xef\xbf\xbd"
                     "0"),
            std::string::npos)
      << out;
  auto probed = probeJSON(std::vector<ProbeResult>{{"x:y", -1, -1, -1, "bad \xc3("}});
  EXPECT_EQ(validUtf8(probed), probed);
  EXPECT_NE(probed.find("bad \xef\xbf\xbd("), std::string::npos) << probed;
}

TEST(ProbeJSON, EveryKeyAlwaysPresent) {
  std::vector<ProbeResult> rs{{"x:y", 12, -1, -1, ""}, {"x:z", -1, -1, -1, "DoQ: \"refused\""}};
  EXPECT_EQ(probeJSON(rs),
            "[{\"key\":\"x:y\",\"doh\":12,\"dot\":-1,\"doq\":-1,\"error\":\"\"},"
            "{\"key\":\"x:z\",\"doh\":-1,\"dot\":-1,\"doq\":-1,\"error\":\"DoQ: \\\"refused\\\"\"}]");
  EXPECT_EQ(probeJSON(std::vector<ProbeResult>{}), "[]");
}

TEST(TestQuery, RecursiveAWithOneOpt) {
  auto a = testQuery(), b = testQuery();
  ASSERT_EQ(a.question.size(), 1u);
  EXPECT_EQ(a.question[0].name.text(), "example.com.");
  EXPECT_EQ(a.question[0].type, dns::type::A);
  EXPECT_EQ(a.question[0].cls, dns::class_IN);
  EXPECT_TRUE(a.header.rd);
  ASSERT_EQ(a.additional.size(), 1u);
  const dns::Record* o = dns::opt(a);
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(dns::udpSize(*o), 1232);
  EXPECT_EQ(o->ttl, 0u);
  EXPECT_EQ(o->name.text(), ".");
  // Fresh IDs: two of 65536 may collide, five in a row may not.
  bool differ = a.header.id != b.header.id;
  for (int i = 0; i < 5 && !differ; ++i) differ = testQuery().header.id != a.header.id;
  EXPECT_TRUE(differ);
}

TEST(ProbeName, TwelveHexDigitsAndTheSuffix) {
  std::string a = probeName(), b = probeName();
  EXPECT_TRUE(std::regex_match(a, std::regex("[0-9a-f]{12}\\.probe\\..+[^.]"))) << a;
  EXPECT_EQ(a + ".", a.substr(0, 12) + proxy::probeSuffix());
  EXPECT_NE(a, b);
}

// timeExchange against unbound: a live transport gives whole milliseconds of at least 1, a dead
// one -1 with the transport's error.
TEST(TimeExchange, LiveAndDeadTransports) {
  peers::trustTestCa();
  peers::UnboundOptions o;
  o.cert_file = peers::pki().cert_file;
  o.key_file = peers::pki().key_file;
  o.dot = false;
  auto ub = peers::Unbound::start(o);
  ASSERT_TRUE(ub) << ub.error().text;
  upstream::Spec spec;
  spec.DoH = (*ub)->dohUrl("doh.test");
  spec.DoTHost = "dot.test";  // port 853 on 127.0.0.1: nobody listens
  spec.Bootstrap = {"127.0.0.1"};
  auto client = upstream::Client::New(spec, nullptr);

  auto t = timeExchange(client, upstream::Transport::DoH);
  ASSERT_TRUE(t) << t.error().text;
  EXPECT_GE(*t, 1);
  EXPECT_LT(*t, 6000);

  auto start = std::chrono::steady_clock::now();
  auto dead = timeExchange(client, upstream::Transport::DoT);
  EXPECT_FALSE(dead);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));  // 6 s bound, generous
  client->Close();
}

TEST_F(EngineTest, PickOneAndIdleDisconnectTouchNothing) {
  Engine e;
  auto r = e.Connect(Settings{{"not:known"}, "priority", "auto", false});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "E_PICK_ONE");
  r = e.Serve(Settings{{}, "spread", "DoH", false}, "127.0.0.1:0");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "E_PICK_ONE");
  EXPECT_TRUE(e.Disconnect());
  auto st = e.Status();
  EXPECT_FALSE(st.Connected);
  EXPECT_TRUE(st.Stats.Upstreams.empty());
  EXPECT_FALSE(fs::exists(home + "/OvelinDNS/dns-backup.json"));
  EXPECT_FALSE(fs::exists(home + "/OvelinDNS/settings.json"));
}

TEST_F(EngineTest, SaveWhileDisconnectedOnlyWritesTheFile) {
  Engine e;
  e.Save(Settings{{"ffmuc:unfiltered", "ffmuc:unfiltered", "x:y"}, "Spread", "ODoH", false});
  EXPECT_EQ(Load(), (Settings{{"ffmuc:unfiltered"}, "priority", "auto", false}));
  EXPECT_FALSE(e.Status().Connected);
}

}  // namespace
}  // namespace ovelin::engine
