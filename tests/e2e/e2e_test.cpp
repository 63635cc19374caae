// End to end, for real: the command-line program and the engine over the test catalog switch the
// namespace's DNS to the forwarder and back; lookups go through the system's own resolver.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "core/async.h"
#include "engine/engine.h"
#include "harness.h"
#include "peers/netns.h"
#include "peers/standin.h"
#include "proxy/server.h"
#include "sysdns/linux/system.h"
#include "upstream/plain.h"

namespace ovelin::e2e {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

class E2E : public ::testing::Test {
 protected:
  std::unique_ptr<World> w;
  void SetUp() override {
    auto made = World::make();
    ASSERT_TRUE(made) << made.error().text;
    w = std::move(*made);
  }

  // The next status line of a running connect/serve, parsed.
  static json status(Child& c, std::chrono::milliseconds limit = 15s) {
    std::string l = c.line(limit);
    if (l.empty()) return json();
    return json::parse(l, nullptr, false);
  }

  // Waits for a status whose warning is `want`; the last status seen.
  static json waitWarning(Child& c, const std::string& want, std::chrono::seconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    json s;
    while (std::chrono::steady_clock::now() < until) {
      s = status(c, 3s);
      if (s.is_object() && s["warning"] == want) break;
    }
    return s;
  }

  void expectUntouched() {
    EXPECT_EQ(readFile(resolv_conf), w->original);
    EXPECT_FALSE(exists(w->backup()));
  }
};

bool namesForwarder(const std::string& conf) {
  return conf.find("nameserver 127.0.0.1\n") != std::string::npos && conf.find("nameserver ::1\n") != std::string::npos;
}

// Connect, look up through the system resolver, disconnect: once per encrypted transport.
TEST_F(E2E, ConnectResolvesThroughTheSystemAndDisconnectRestores) {
  struct Case {
    std::string key, proto;
    std::string protocol = "auto";
    bool oblivious = false;
  };
  for (const Case& c : {Case{"testdoh:default", "DoH"}, Case{"testdot:default", "DoT"},
                        Case{"testdoq:all", "DoQ", "DoQ"}, Case{"oblivious:testtarget", "ODoH", "auto", true}}) {
    SCOPED_TRACE(c.key);
    if (c.oblivious)
      w->select({}, c.protocol, true);
    else
      w->select({c.key}, c.protocol);
    ASSERT_EQ(systemLookup("example.com"), std::vector<std::string>{former_answer});

    auto child = start({"connect", "--stats", "1"});
    json s = status(*child);
    ASSERT_TRUE(s.is_object()) << child->errors();
    EXPECT_EQ(s["connected"], true);
    EXPECT_EQ(s["listen"], "127.0.0.1:53");
    EXPECT_NE(s["since"], 0);
    EXPECT_EQ(s["os"], "linux");
    EXPECT_TRUE(namesForwarder(readFile(resolv_conf))) << readFile(resolv_conf);
    EXPECT_TRUE(exists(w->backup()));

    EXPECT_EQ(systemLookup("example.com"), std::vector<std::string>{upstream_answer});
    EXPECT_EQ(systemLookup("switch.example"), std::vector<std::string>{"192.0.2.7"});
    s = status(*child);
    ASSERT_TRUE(s.is_object());
    EXPECT_GE(s["stats"]["queries"].get<int>(), 2);
    EXPECT_EQ(s["stats"]["active"], c.key);
    ASSERT_EQ(s["stats"]["upstreams"].size(), 1u);
    EXPECT_EQ(s["stats"]["upstreams"][0]["key"], c.key);
    EXPECT_EQ(s["stats"]["upstreams"][0]["proto"], c.proto);
    EXPECT_EQ(s["warning"], "");

    ::kill(child->pid, SIGTERM);
    EXPECT_EQ(child->wait(20s), 0) << child->errors();
    expectUntouched();
  }
}

// A TCP listener whose queue is full: connection attempts to it go unanswered, as at a dead host.
struct SilentTcp {
  int fd = -1;
  std::vector<int> fillers;
  SilentTcp(const char* ip, uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    ::inet_pton(AF_INET, ip, &sa.sin_addr);
    sa.sin_port = htons(port);
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 0) != 0) {
      ::close(fd);
      fd = -1;
      return;
    }
    for (int i = 0; i < 2; ++i) {
      int f = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      ::connect(f, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
      fillers.push_back(f);
    }
    std::this_thread::sleep_for(50ms);
  }
  ~SilentTcp() {
    for (int f : fillers) ::close(f);
    if (fd >= 0) ::close(fd);
  }
};

// The catalog's first relay is dead: the oblivious connection goes through the second one, within
// the 5 s the test query has, and so do the lookups after it.
TEST_F(E2E, ObliviousConnectGoesThroughTheNextRelayWhenTheFirstIsDead) {
  w->relay.reset();
  SilentTcp dead("127.0.0.6", 443);
  ASSERT_GE(dead.fd, 0);
  w->select({}, "auto", true);
  auto t0 = std::chrono::steady_clock::now();
  auto child = start({"connect", "--stats", "1"});
  json s = status(*child);
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(s.is_object()) << child->errors();
  EXPECT_EQ(s["connected"], true);
  EXPECT_GE(took, 900ms);   // the dead relay was tried first and cost its wait
  EXPECT_LT(took, 5500ms);  // the test query's 5 s and the program's own start
  EXPECT_GE(w->relay2->posts(), 1);

  int before = w->relay2->posts();
  EXPECT_EQ(systemLookup("switch.example"), std::vector<std::string>{"192.0.2.7"});
  EXPECT_GT(w->relay2->posts(), before);
  s = status(*child);
  ASSERT_TRUE(s.is_object());
  EXPECT_EQ(s["stats"]["active"], "oblivious:testtarget");

  ::kill(child->pid, SIGTERM);
  EXPECT_EQ(child->wait(20s), 0) << child->errors();
  expectUntouched();
}

TEST_F(E2E, EveryUpstreamDeadIsNoAnswerAndTouchesNothing) {
  w->select({"testdoq:default"});  // no DoQ server runs
  auto r = run({"connect"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "E_NO_ANSWER\n");
  expectUntouched();
}

TEST_F(E2E, PortHeldByAnotherProgram) {
  w->select({"testdoh:default"});
  peers::UdpDns other("127.0.0.1", peers::answerWith({"192.0.2.50"}, {}), 53);
  ASSERT_EQ(other.port, 53u);
  auto r = run({"connect"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("could not open a local DNS port: ", 0), 0u) << r.err;
  expectUntouched();
}

TEST_F(E2E, NothingSelectedIsPickOne) {
  w->select({});
  auto r = run({"connect"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "E_PICK_ONE\n");
  expectUntouched();
}

TEST_F(E2E, CrashLeavesTheSwitchOverAndTheNextStartRecovers) {
  w->select({"testdoh:default"});
  auto child = start({"connect"});
  ASSERT_TRUE(status(*child).is_object()) << child->errors();
  std::string switched = readFile(resolv_conf);
  ::kill(child->pid, SIGKILL);
  child->wait(10s);
  ASSERT_TRUE(exists(w->backup()));
  ASSERT_EQ(readFile(resolv_conf), switched);

  {
    // Something answers on 127.0.0.1:53: another running instance, so nothing is restored.
    peers::UdpDns running("127.0.0.1", peers::answerWith({"192.0.2.50"}, {}), 53);
    ASSERT_EQ(running.port, 53u);
    auto r = run({"recover"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "{\"recovered\":false,\"replaced\":\"\"}\n");
    EXPECT_EQ(readFile(resolv_conf), switched);
    EXPECT_TRUE(exists(w->backup()));
  }

  auto r = run({"recover"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\"recovered\":true,\"replaced\":\"\"}\n");
  expectUntouched();

  r = run({"recover"});  // nothing left to do
  EXPECT_EQ(r.out, "{\"recovered\":false,\"replaced\":\"\"}\n");
}

TEST_F(E2E, ConnectAfterACrashRecoversFirst) {
  w->select({"testdoh:default"});
  auto child = start({"connect"});
  ASSERT_TRUE(status(*child).is_object()) << child->errors();
  ::kill(child->pid, SIGKILL);
  child->wait(10s);

  child = start({"connect"});
  json s = status(*child);
  ASSERT_TRUE(s.is_object()) << child->errors();
  EXPECT_EQ(s["recovered"], true);
  EXPECT_EQ(s["connected"], true);
  ::kill(child->pid, SIGINT);
  EXPECT_EQ(child->wait(20s), 0) << child->errors();
  expectUntouched();
}

TEST_F(E2E, AnotherProgramRewritingResolvConfIsReportedAndCleared) {
  w->select({"testdoh:default"});
  auto child = start({"connect", "--stats", "1"});
  json s = status(*child);
  ASSERT_TRUE(s.is_object()) << child->errors();
  std::string switched = readFile(resolv_conf);

  writeFile(resolv_conf, std::string("nameserver ") + former_address + "\n");
  s = waitWarning(*child, std::string("W_OVERRIDE|") + former_address, 30s);
  EXPECT_EQ(s["warning"], std::string("W_OVERRIDE|") + former_address);

  writeFile(resolv_conf, switched);
  s = waitWarning(*child, "", 30s);
  EXPECT_EQ(s["warning"], "");

  ::kill(child->pid, SIGTERM);
  EXPECT_EQ(child->wait(20s), 0) << child->errors();
  // The restore writes back the file from before the connection, not the other program's.
  expectUntouched();
}

// A silent UDP socket on [::1]:53: lookups sent there never reach the forwarder.
struct SilentV6 {
  int fd = -1;
  SilentV6() {
    fd = ::socket(AF_INET6, SOCK_DGRAM, 0);
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_addr = in6addr_loopback;
    sa.sin6_port = htons(53);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ~SilentV6() {
    if (fd >= 0) ::close(fd);
  }
};

TEST_F(E2E, LookupsNotReachingTheForwarderAreABypass) {
  SilentV6 silent;  // taken before the forwarder starts, which then serves IPv4 only
  ASSERT_GE(silent.fd, 0);
  w->select({"testdoh:default"});
  auto child = start({"connect", "--stats", "1"});
  ASSERT_TRUE(status(*child).is_object()) << child->errors();
  const std::string switched = readFile(resolv_conf);
  // ::1 counts as the forwarder's own address, so only the probe can tell.
  writeFile(resolv_conf, "nameserver ::1\noptions timeout:1 attempts:1\n");
  json s = waitWarning(*child, "W_BYPASS", 35s);
  EXPECT_EQ(s["warning"], "W_BYPASS");
  // Our file again, so that the disconnect puts the original back (another program's file would
  // stay).
  writeFile(resolv_conf, switched);
  ::kill(child->pid, SIGTERM);
  EXPECT_EQ(child->wait(20s), 0) << child->errors();
  expectUntouched();
}

TEST_F(E2E, ServeTouchesNothingAndSaveSwapsThePool) {
  w->select({"testdoh:default"});
  engine::Engine e;
  engine::Settings doh{{"testdoh:default"}, "priority", "auto", false};
  ASSERT_TRUE(e.Serve(doh, "127.0.0.1:5354"));
  auto st = e.Status();
  EXPECT_TRUE(st.Connected);
  EXPECT_EQ(st.Listen, "127.0.0.1:5354");
  expectUntouched();

  auto ask = [](const std::string& name) {
    auto q = dns::query(*dns::Name::from(name), dns::type::A);
    return runtime::run(upstream::plainExchange("127.0.0.1:5354", q, after(5s)));
  };
  auto r = ask("example.com.");
  ASSERT_TRUE(r) << r.error().text;
  ASSERT_EQ(r->answer.size(), 1u);
  EXPECT_EQ(e.Status().Stats.Active, "testdoh:default");

  e.Save(engine::Settings{{"testdot:default"}, "fastest", "DoT", false});
  st = e.Status();
  ASSERT_EQ(st.Stats.Upstreams.size(), 1u);
  EXPECT_EQ(st.Stats.Upstreams[0].Key, "testdot:default");
  r = ask("switch.example.");
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(e.Status().Stats.Active, "testdot:default");
  EXPECT_EQ(engine::Load().Selection, std::vector<std::string>{"testdot:default"});

  std::this_thread::sleep_for(4s);  // past the first pass a system connection's watcher would make
  EXPECT_EQ(e.Status().Warning, "");
  expectUntouched();
  ASSERT_TRUE(e.Disconnect());
  EXPECT_FALSE(e.Status().Connected);
  expectUntouched();
}

TEST_F(E2E, SaveWhileConnectedKeepsTheSystemAsItIs) {
  engine::Engine e;
  ASSERT_TRUE(e.Connect(engine::Settings{{"testdoh:default"}, "priority", "auto", false}));
  std::string switched = readFile(resolv_conf);
  ASSERT_TRUE(namesForwarder(switched));
  auto since = e.Status().Since;

  // Connecting again changes nothing.
  ASSERT_TRUE(e.Connect(engine::Settings{{"testdot:default"}, "priority", "auto", false}));
  EXPECT_EQ(e.Status().Since, since);
  EXPECT_EQ(e.Status().Stats.Upstreams.at(0).Key, "testdoh:default");

  // Saving nothing keeps the running pool; saving a selection swaps it.
  e.Save(engine::Settings{{}, "priority", "auto", false});
  EXPECT_EQ(e.Status().Stats.Upstreams.at(0).Key, "testdoh:default");
  e.Save(engine::Settings{{"testdot:default", "testdoq:all"}, "priority", "auto", false});
  auto st = e.Status();
  ASSERT_EQ(st.Stats.Upstreams.size(), 2u);
  EXPECT_EQ(st.Stats.Upstreams[1].Label, "Test DoQ \u00b7 All transports");
  EXPECT_EQ(systemLookup("switch.example"), std::vector<std::string>{"192.0.2.7"});
  EXPECT_EQ(e.Status().Stats.Active, "testdot:default");
  EXPECT_EQ(readFile(resolv_conf), switched);

  ASSERT_TRUE(e.Disconnect());
  expectUntouched();
  EXPECT_TRUE(e.Disconnect());  // disconnected already: nothing to do
}

TEST_F(E2E, DeadFormerServerIsPutBackWithAPlainResolvConf) {
  // With a plain resolv.conf its servers are the whole configuration and always come back (there is
  // no automatic configuration to fall back to), so nothing is reported as replaced.
  engine::Engine e;
  ASSERT_TRUE(e.Connect(engine::Settings{{"testdoh:default"}, "priority", "auto", false}));
  w->former.reset();
  ASSERT_FALSE(engine::answers({former_address}));
  ASSERT_TRUE(e.Disconnect());
  EXPECT_EQ(e.Status().Replaced, "");
  expectUntouched();
}

TEST_F(E2E, ReachesAndForwarderAnswering) {
  EXPECT_FALSE(engine::forwarderAnswering());
  engine::Engine e;
  ASSERT_TRUE(e.Serve(engine::Settings{{"testdoh:default"}, "priority", "auto", false}, "127.0.0.1:5354"));
  EXPECT_TRUE(engine::forwarderAnswering());  // 127.0.0.1:5354 answers
  ASSERT_TRUE(e.Disconnect());

  ASSERT_TRUE(e.Connect(engine::Settings{{"testdoh:default"}, "priority", "auto", false}));
  EXPECT_TRUE(engine::forwarderAnswering());
  ASSERT_TRUE(e.Disconnect());
  EXPECT_TRUE(engine::answers({"127.0.0.11", former_address}));
}

TEST_F(E2E, AnswersNeedsANonEmptyNoErrorReply) {
  peers::UdpDns good("127.0.0.21", peers::answerWith({"192.0.2.1"}, {}), 53);
  peers::UdpDns silent(
      "127.0.0.22", [](const dns::Message&) { return std::optional<dns::Message>(); }, 53);
  peers::UdpDns nx(
      "127.0.0.23", [](const dns::Message& q) { return std::optional(dns::replyTo(q, dns::rcode::NXDOMAIN)); }, 53);
  peers::UdpDns empty(
      "127.0.0.24", [](const dns::Message& q) { return std::optional(dns::replyTo(q, dns::rcode::NOERROR)); }, 53);
  struct Case {
    std::vector<std::string> servers;
    bool want;
  };
  for (const Case& c :
       {Case{{}, false}, Case{{"127.0.0.21"}, true}, Case{{"127.0.0.22", "127.0.0.23", "127.0.0.24"}, false},
        Case{{"127.0.0.22", "127.0.0.21"}, true}, Case{{"::1"}, false}}) {
    SCOPED_TRACE(c.servers.empty() ? "" : c.servers[0]);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(engine::answers(c.servers), c.want);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);  // 1.5 s per exchange, all at once
  }
}

TEST_F(E2E, DeadCheckJudgesTheEncryptedPath) {
  auto live = proxy::Server::New();
  live->SetPool(engine::buildPool(engine::Settings{{"testdoh:default"}, "priority", "auto", false}),
                proxy::PoolMode::priority);
  auto dead = engine::deadCheck(live);
  EXPECT_FALSE(dead({former_address}));  // the saved server answers: put it back
  EXPECT_TRUE(dead({"127.0.0.11"}));     // silent while the encrypted path works: replace it
  live->Stop();

  // The network is down: silent-looking servers are put back.
  auto down = proxy::Server::New();
  down->SetPool(engine::buildPool(engine::Settings{{"testdoq:default"}, "priority", "auto", false}),
                proxy::PoolMode::priority);
  EXPECT_FALSE(engine::deadCheck(down)({"127.0.0.11"}));
  down->Stop();

  // Without a running forwarder the saved settings make a temporary pool.
  w->select({"testdot:default"});
  EXPECT_TRUE(engine::deadCheck(nullptr)({"127.0.0.11"}));
  w->select({"testdoq:default"});
  EXPECT_FALSE(engine::deadCheck(nullptr)({"127.0.0.11"}));
}

TEST_F(E2E, BadArgumentsChangeNothing) {
  w->select({"testdoh:default"});
  for (auto args : {std::vector<std::string>{"connect", "--stats", "0"},
                    {"connect", "extra"},
                    {"serve"},
                    {"serve", "127.0.0.1:5354", "--stats"},
                    {"probe", "x"},
                    {"recover", "--all"}}) {
    SCOPED_TRACE(args[0]);
    auto r = run(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_FALSE(r.err.empty());
  }
  expectUntouched();
}

TEST_F(E2E, ProbeMeasuresEveryVariantInCatalogOrder) {
  auto t0 = std::chrono::steady_clock::now();
  auto r = run({"probe"}, 40s);
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_EQ(r.status, 0) << r.err;
  json list = json::parse(r.out, nullptr, false);
  ASSERT_TRUE(list.is_array()) << r.out;
  ASSERT_EQ(list.size(), 4u);
  std::vector<std::string> keys;
  for (auto& x : list) keys.push_back(x["key"]);
  EXPECT_EQ(keys, (std::vector<std::string>{"testdoh:default", "testdot:default", "testdoq:default", "testdoq:all"}));

  EXPECT_GE(list[0]["doh"].get<int>(), 1);
  EXPECT_EQ(list[0]["dot"], -1);
  EXPECT_EQ(list[0]["doq"], -1);
  EXPECT_EQ(list[0]["error"], "");
  EXPECT_EQ(list[1]["doh"], -1);
  EXPECT_GE(list[1]["dot"].get<int>(), 1);
  EXPECT_EQ(list[2]["doq"], -1);
  EXPECT_EQ(list[2]["error"].get<std::string>().rfind("DoQ: ", 0), 0u) << list[2];
  EXPECT_GE(list[3]["doh"].get<int>(), 1);  // all three live
  EXPECT_GE(list[3]["dot"].get<int>(), 1);
  EXPECT_GE(list[3]["doq"].get<int>(), 1);
  EXPECT_EQ(list[3]["error"], "");
  EXPECT_LT(took, 20s);
}

// ---------------------------------------------------------------------------------------------
// The switch-back never leaves DNS pointing at nothing.

TEST_F(E2E, AFileRewrittenByANetworkManagerStaysAtDisconnect) {
  w->select({"testdoh:default"});
  auto child = start({"connect"});
  ASSERT_TRUE(status(*child).is_object()) << child->errors();
  const std::string theirs = "# Generated by NetworkManager\nsearch roaming.example\nnameserver 127.0.0.21\n";
  writeFile(resolv_conf, theirs);
  ::kill(child->pid, SIGTERM);
  EXPECT_EQ(child->wait(20s), 0) << child->errors();
  EXPECT_EQ(readFile(resolv_conf), theirs);
  EXPECT_FALSE(exists(w->backup()));

  // The same in-process, where the restore's report shows: the former server was not put back.
  writeFile(resolv_conf, w->original);
  engine::Engine e;
  ASSERT_TRUE(e.Connect(engine::Settings{{"testdoh:default"}, "priority", "auto", false}));
  writeFile(resolv_conf, theirs);
  ASSERT_TRUE(e.Disconnect());
  EXPECT_EQ(e.Status().Replaced, former_address);
  EXPECT_EQ(readFile(resolv_conf), theirs);
}

TEST_F(E2E, AReaderLeavingTheOutputOrAHangupRestores) {
  w->select({"testdoh:default"});
  // SIGPIPE would have killed the program mid-connection; it disconnects instead.
  std::string out = w->home + "/head.txt";
  std::string line = std::string("'") + OVELIN_E2E_CLI + "' connect --stats 1 | head -3 > '" + out + "'";
  auto t0 = std::chrono::steady_clock::now();
  int rc = std::system(line.c_str());
  EXPECT_EQ(rc, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
  std::string lines = readFile(out);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 3) << lines;
  expectUntouched();

  // A closed terminal.
  auto child = start({"connect"});
  ASSERT_TRUE(status(*child).is_object()) << child->errors();
  EXPECT_TRUE(namesForwarder(readFile(resolv_conf)));
  ::kill(child->pid, SIGHUP);
  EXPECT_EQ(child->wait(20s), 0) << child->errors();
  expectUntouched();
}

TEST_F(E2E, ARefusedPromptOnConnectShowsOnePrompt) {
  w->select({"testdoh:default"});
  auto& sys = static_cast<sysdns::LinuxSystem&>(sysdns::platform());
  int prompts = 0;
  auto realElevate = sys.elevate;
  auto realHelper = sys.helper;
  sys.privileged = [] { return false; };
  sys.elevate = [&](const sysdns::Args& a, const std::string&) -> Result<sysdns::Outcome> {
    if (a[0] == sys.pkexec) ++prompts;
    return sysdns::Outcome{126, ""};  // the dialog dismissed
  };
  sys.helper = "/usr/libexec/ovelindns/ovelindns-helper";
  engine::Engine e;
  auto r = e.Connect(engine::Settings{{"testdoh:default"}, "priority", "auto", false});
  sys.privileged = nullptr;
  sys.elevate = realElevate;
  sys.helper = realHelper;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "E_DENIED");
  EXPECT_EQ(prompts, 1);
  EXPECT_FALSE(e.Status().Connected);
  expectUntouched();
}

TEST_F(E2E, AConnectBeforeTheStartUpRecoveryRecoversFirst) {
  // The page may call Connect before start-up reaches its recovery: the crash backup is put back
  // first, and the recovery that follows leaves the new connection alone.
  w->select({"testdoh:default"});
  auto child = start({"connect"});
  ASSERT_TRUE(status(*child).is_object()) << child->errors();
  ::kill(child->pid, SIGKILL);
  child->wait(10s);
  ASSERT_TRUE(exists(w->backup()));

  engine::Engine e;
  ASSERT_TRUE(e.Connect(engine::Settings{{"testdoh:default"}, "priority", "auto", false}));
  EXPECT_TRUE(e.Status().Recovered);
  EXPECT_FALSE(e.Recover());
  EXPECT_TRUE(e.Status().Connected);
  EXPECT_TRUE(namesForwarder(readFile(resolv_conf)));
  EXPECT_EQ(systemLookup("example.com"), std::vector<std::string>{upstream_answer});
  ASSERT_TRUE(e.Disconnect());
  expectUntouched();
}

TEST_F(E2E, SavedServerFormsAreAskedAtTheirAddressAndPort) {
  // resolvectl's forms, each at a server that answers; the dead-server test must reach them.
  ASSERT_EQ(std::system("ip -6 addr add fe80::53/64 dev ovl0 nodad"), 0);
  peers::UdpDns named("127.0.0.21", peers::answerWith({"192.0.2.1"}, {}), 53);
  peers::UdpDns ported("127.0.0.22", peers::answerWith({"192.0.2.1"}, {}), 5353);
  peers::UdpDns zoned("fe80::53%ovl0", peers::answerWith({"192.0.2.1"}, {}), 53);
  ASSERT_EQ(ported.port, 5353u);
  ASSERT_EQ(zoned.port, 53u);
  const std::string index = std::to_string(if_nametoindex("ovl0"));
  for (const std::string& s : {std::string("127.0.0.21#dns.example"), std::string("127.0.0.22:5353"),
                               "[fe80::53%" + index + "]:53", std::string("[fe80::53%ovl0]:53")}) {
    SCOPED_TRACE(s);
    EXPECT_TRUE(engine::answers({s}));
    EXPECT_FALSE(engine::deadCheck(nullptr)({s}));
  }
  EXPECT_FALSE(engine::answers({"127.0.0.22:5354"}));  // the port counts
  EXPECT_FALSE(engine::answers({"127.0.0.21#bad name"}));
}

// Answers larger than a plain UDP reply, through the system's own resolver and dig: glibc's
// getaddrinfo(AF_UNSPEC) sends A and AAAA, gets a truncated AAAA, and asks both again on one TCP
// connection; dig sees TC over UDP and retries over TCP.
TEST_F(E2E, LargeAnswersReachStubResolversOverTcp) {
  w->select({"testdoh:default"});
  auto child = start({"connect", "--stats", "1"});
  json s = status(*child);
  ASSERT_TRUE(s.is_object()) << child->errors();
  ASSERT_EQ(s["connected"], true);

  auto all = run({"/usr/bin/getent", "ahosts", "many.example"}, 15s);
  EXPECT_EQ(all.status, 0) << all.err;
  std::set<std::string> v4, v6;
  std::istringstream lines(all.out);
  std::string addr, kind, rest;
  while (lines >> addr >> kind) {
    std::getline(lines, rest);
    if (kind == "STREAM") (addr.find(':') == std::string::npos ? v4 : v6).insert(addr);
  }
  EXPECT_EQ(v4.size(), size_t(many_count)) << all.out;
  EXPECT_EQ(v6.size(), size_t(many_count)) << all.out;

  auto udpOnly =
      run({"/usr/bin/dig", "+ignore", "+noedns", "+tries=1", "+time=5", "@127.0.0.1", "big.example", "TXT"}, 15s);
  EXPECT_NE(udpOnly.out.find(" tc"), std::string::npos) << udpOnly.out;
  auto full = run({"/usr/bin/dig", "+noedns", "+tries=1", "+time=5", "@127.0.0.1", "big.example", "TXT"}, 15s);
  EXPECT_NE(full.out.find("Truncated, retrying in TCP mode"), std::string::npos) << full.out;
  EXPECT_NE(full.out.find("status: NOERROR"), std::string::npos) << full.out;
  EXPECT_NE(full.out.find("ANSWER: 1,"), std::string::npos) << full.out;
  auto size = full.out.find("MSG SIZE  rcvd: ");
  ASSERT_NE(size, std::string::npos) << full.out;
  EXPECT_GT(std::stoi(full.out.substr(size + 16)), 5000);

  ::kill(child->pid, SIGTERM);
  EXPECT_EQ(child->wait(20s), 0) << child->errors();
  expectUntouched();
}

// The network's own resolver for the local-name tests, in place of the world's former server:
// answers corp.test, home.arpa and the reverse zone of 192.0.2.0/24, NXDOMAIN for anything else,
// and remembers every name it is asked.
struct NetworkResolver {
  World& w;

  explicit NetworkResolver(World& world) : w(world) {
    w.former.reset();
    w.former = std::make_unique<peers::UdpDns>(
        former_address,
        [](const dns::Message& q) -> std::optional<dns::Message> {
          const auto& question = q.question.at(0);
          std::string n = question.name.lowerText();
          auto r = dns::replyTo(q, dns::rcode::NOERROR);
          r.header.aa = true;
          if (n.ends_with(".2.0.192.in-addr.arpa.")) {
            if (question.type == dns::type::PTR)
              r.answer.push_back(dns::Record{question.name, dns::type::PTR, dns::class_IN, 300,
                                             dns::Name::from("printer.corp.test")->wire});
          } else if (n.ends_with(".corp.test.") || n.ends_with(".home.arpa.")) {
            if (question.type == dns::type::A) r.answer.push_back(dns::aRecord(question.name, 300, "192.0.2.50"));
          } else {
            r.header.rcode = dns::rcode::NXDOMAIN;
          }
          return r;
        },
        53);
  }
  std::vector<std::string> names() const { return w.former->names(); }
};

bool anyUnder(const std::vector<std::string>& names, const std::string& suffix) {
  return std::any_of(names.begin(), names.end(), [&](const std::string& n) { return n.ends_with(suffix); });
}

// Local names are asked of the network's own resolver over plain DNS, public ones of the
// encrypted upstream only; the query logs of both show that neither sees the other's names.
TEST_F(E2E, LocalNamesGoToTheNetworksResolverAndNoWhereElse) {
  NetworkResolver net(*w);
  ASSERT_EQ(net.names().size(), 0u);
  // The namespace's link gets an address of 192.0.2.0/24: the machine's own subnet.
  ASSERT_EQ(run({"/usr/sbin/ip", "addr", "add", "192.0.2.10/24", "dev", "ovl0"}).status, 0);
  w->original = std::string("# the network's own\nsearch corp.test\nnameserver ") + former_address +
                "\noptions timeout:1 attempts:1\n";
  writeFile(resolv_conf, w->original);
  w->select({"testdoh:default"});

  auto child = start({"connect", "--stats", "1"});
  json s = status(*child);
  ASSERT_TRUE(s.is_object()) << child->errors();
  ASSERT_EQ(s["connected"], true);
  auto zones = s["localZones"].get<std::vector<std::string>>();
  for (const char* z : {"corp.test", "home.arpa", "2.0.192.in-addr.arpa", "168.192.in-addr.arpa"})
    EXPECT_NE(std::find(zones.begin(), zones.end(), z), zones.end()) << z;

  EXPECT_EQ(systemLookup("printer.corp.test"), std::vector<std::string>{"192.0.2.50"});
  EXPECT_EQ(systemLookup("printer"), std::vector<std::string>{"192.0.2.50"});  // through the search list
  EXPECT_EQ(systemLookup("nas.home.arpa"), std::vector<std::string>{"192.0.2.50"});
  auto reverse = run({"/usr/bin/getent", "hosts", "192.0.2.77"}, 15s);
  EXPECT_NE(reverse.out.find("printer.corp.test"), std::string::npos) << reverse.out << reverse.err;
  EXPECT_EQ(systemLookup("www.example.test"), std::vector<std::string>{upstream_answer});
  EXPECT_EQ(systemLookup("example.com"), std::vector<std::string>{upstream_answer});

  // Answered here, by nobody else: localhost, .invalid, .local and a bare single label.
  auto dig = [](const std::string& name, const std::string& type) {
    return run({"/usr/bin/dig", "+tries=1", "+time=5", "@127.0.0.1", name, type}, 15s).out;
  };
  std::string lh = dig("localhost", "A");
  EXPECT_NE(lh.find("status: NOERROR"), std::string::npos) << lh;
  EXPECT_NE(lh.find("127.0.0.1"), std::string::npos) << lh;
  EXPECT_NE(dig("app.localhost", "AAAA").find("::1"), std::string::npos);
  for (const char* name : {"thing.invalid", "printer.local", "fileserver"})
    EXPECT_NE(dig(name, "A").find("status: NXDOMAIN"), std::string::npos) << name;
  EXPECT_EQ(dig("com", "NS").find("status: NXDOMAIN"), std::string::npos);  // a top-level domain is public data

  s = status(*child);
  ASSERT_TRUE(s.is_object());
  EXPECT_GE(s["localAnswers"].get<int>(), 3);  // the search list's printer.corp.test came from the cache

  auto asked = net.names();
  EXPECT_TRUE(anyUnder(asked, "printer.corp.test."));
  EXPECT_TRUE(anyUnder(asked, "nas.home.arpa."));
  EXPECT_TRUE(anyUnder(asked, ".2.0.192.in-addr.arpa."));
  for (const char* pub : {"example.test.", "example.com.", "localhost.", "invalid.", "local.", "fileserver.", "com."})
    EXPECT_FALSE(anyUnder(asked, pub)) << pub;

  std::string upstreamLog = readFile(w->unboundDir + "/unbound.log");
  EXPECT_NE(upstreamLog.find("www.example.test."), std::string::npos) << upstreamLog;
  EXPECT_NE(upstreamLog.find(" com. NS"), std::string::npos) << upstreamLog;
  for (const char* local :
       {"corp.test.", "home.arpa.", "in-addr.arpa.", "localhost.", "invalid.", "local.", "fileserver."})
    EXPECT_EQ(upstreamLog.find(local), std::string::npos) << local;

  ::kill(child->pid, SIGTERM);
  EXPECT_EQ(child->wait(20s), 0) << child->errors();
  expectUntouched();
  run({"/usr/sbin/ip", "addr", "del", "192.0.2.10/24", "dev", "ovl0"});
}

// A plain DNS server on port 53 standing for one network's resolver: answers A for its own domain
// and home.arpa with its own address, NXDOMAIN for anything else, and remembers every name asked.
struct Network {
  std::unique_ptr<peers::UdpDns> dns;

  Network(const std::string& address, const std::string& domain, const std::string& answer) {
    dns = std::make_unique<peers::UdpDns>(
        address,
        [domain, answer](const dns::Message& q) -> std::optional<dns::Message> {
          std::string n = q.question.at(0).name.lowerText();
          auto r = dns::replyTo(q, dns::rcode::NOERROR);
          if (n.ends_with("." + domain + ".") || n.ends_with(".home.arpa.")) {
            if (q.question[0].type == dns::type::A) r.answer.push_back(dns::aRecord(q.question[0].name, 300, answer));
          } else {
            r.header.rcode = dns::rcode::NXDOMAIN;
          }
          return r;
        },
        53);
  }
  std::vector<std::string> names() const { return dns->names(); }
};

// The local route follows the network in force. On network A the resolver is a local caching one
// on a loopback address (search a.test), with a public resolver named beside it; connected, the
// first local look-ups are answered by A at once. Then the network changes to B (its resolver,
// search b.test), written into resolv.conf as a DHCP client writes it: once the forwarder has seen
// the change, A gets no query, B answers B's local names, and the public resolver never gets a
// local name at all.
TEST_F(E2E, TheLocalRouteFollowsTheNetworkInForce) {
  ASSERT_EQ(run({"/usr/sbin/ip", "addr", "add", "198.51.100.53/32", "dev", "lo"}).status, 0);
  Network a("127.0.84.53", "a.test", "192.0.2.81"), b("127.0.0.12", "b.test", "192.0.2.82"),
      pub("198.51.100.53", "a.test", "192.0.2.66");
  ASSERT_EQ(a.dns->port, 53u);
  ASSERT_EQ(pub.dns->port, 53u);
  w->original = "search a.test\nnameserver 127.0.84.53\nnameserver 198.51.100.53\noptions timeout:2 attempts:1\n";
  writeFile(resolv_conf, w->original);
  w->select({"testdoh:default"});
  auto dig = [](const std::string& name) {
    return run({"/usr/bin/dig", "+tries=1", "+time=5", "@127.0.0.1", name, "A"}, 15s).out;
  };

  auto child = start({"connect", "--stats", "1"});
  json s = status(*child);
  ASSERT_TRUE(s.is_object()) << child->errors();
  ASSERT_EQ(s["connected"], true);
  EXPECT_EQ(systemLookup("printer.a.test"), std::vector<std::string>{"192.0.2.81"}) << "the first look-up";
  EXPECT_EQ(systemLookup("printer"), std::vector<std::string>{"192.0.2.81"});
  EXPECT_EQ(systemLookup("nas.home.arpa"), std::vector<std::string>{"192.0.2.81"});
  EXPECT_EQ(systemLookup("example.com"), std::vector<std::string>{upstream_answer});
  auto zones = s["localZones"].get<std::vector<std::string>>();
  EXPECT_NE(std::find(zones.begin(), zones.end(), "a.test"), zones.end());

  writeFile(resolv_conf, "search b.test\nnameserver 127.0.0.12\noptions timeout:2 attempts:1\n");
  bool moved = false;
  for (auto until = std::chrono::steady_clock::now() + 40s; !moved && std::chrono::steady_clock::now() < until;) {
    s = status(*child, 5s);
    if (!s.is_object()) continue;
    auto now = s["localZones"].get<std::vector<std::string>>();
    moved = std::find(now.begin(), now.end(), "b.test") != now.end() &&
            std::find(now.begin(), now.end(), "a.test") == now.end();
  }
  ASSERT_TRUE(moved) << "the route did not follow the new network";
  size_t seenByA = a.names().size();
  EXPECT_NE(dig("printer.b.test").find("192.0.2.82"), std::string::npos);
  EXPECT_NE(dig("nas.home.arpa").find("192.0.2.82"), std::string::npos);
  EXPECT_NE(dig("printer.a.test").find("status: NXDOMAIN"), std::string::npos) << "a.test is public data now";
  EXPECT_EQ(a.names().size(), seenByA) << "A is asked nothing after the switch";
  EXPECT_TRUE(anyUnder(b.names(), "printer.b.test."));
  for (const char* local : {".a.test.", ".b.test.", ".home.arpa."})
    EXPECT_FALSE(anyUnder(pub.names(), local)) << "the public resolver got a name under " << local;

  ::kill(child->pid, SIGTERM);
  EXPECT_EQ(child->wait(20s), 0) << child->errors();
  w->original = readFile(resolv_conf);  // the DHCP client's file stays
  expectUntouched();
  run({"/usr/sbin/ip", "addr", "del", "198.51.100.53/32", "dev", "lo"});
}

// A network that names a public suffix or the root as its search domain gets no public names:
// they are refused as local zones and go encrypted.
TEST_F(E2E, APublicSuffixAsSearchDomainIsNoLocalZone) {
  NetworkResolver net(*w);
  w->original =
      std::string("search com co.uk . ~. corp.test\nnameserver ") + former_address + "\noptions timeout:1 attempts:1\n";
  writeFile(resolv_conf, w->original);
  w->select({"testdoh:default"});

  auto child = start({"connect", "--stats", "1"});
  json s = status(*child);
  ASSERT_TRUE(s.is_object()) << child->errors();
  ASSERT_EQ(s["connected"], true);
  auto zones = s["localZones"].get<std::vector<std::string>>();
  EXPECT_NE(std::find(zones.begin(), zones.end(), "corp.test"), zones.end());
  for (const char* refused : {"com", "co.uk", "", "."})
    EXPECT_EQ(std::find(zones.begin(), zones.end(), refused), zones.end()) << refused;

  EXPECT_EQ(systemLookup("example.com"), std::vector<std::string>{upstream_answer});
  EXPECT_EQ(systemLookup("www.example.test"), std::vector<std::string>{upstream_answer});
  EXPECT_EQ(systemLookup("printer.corp.test"), std::vector<std::string>{"192.0.2.50"});
  auto asked = net.names();
  EXPECT_FALSE(anyUnder(asked, "example.com.")) << asked.size();
  EXPECT_FALSE(anyUnder(asked, "example.test."));
  EXPECT_NE(readFile(w->unboundDir + "/unbound.log").find("example.com."), std::string::npos);

  ::kill(child->pid, SIGTERM);
  EXPECT_EQ(child->wait(20s), 0) << child->errors();
  expectUntouched();
}

// The installed programs run by a user without any privilege, their files without any capability:
// the helper, run through the elevation prompt (a stand-in for a granted pkexec that runs it as
// root), opens port 53 for them and switches the DNS over. An update swaps in a new program file,
// which connects just the same; each disconnect puts /etc/resolv.conf back byte for byte, from
// root's own copy. First the command-line program, then the desktop program in that user's own
// session (X server and session bus), driven through its test socket.
TEST_F(E2E, TheInstalledProgramConnectsWithoutPrivilegesAndAfterAnUpdate) {
  namespace fs = std::filesystem;
  struct Dir {
    std::string path;
    explicit Dir(const char* pattern) : path(pattern) {
      if (!::mkdtemp(path.data())) path.clear();
    }
    ~Dir() {
      std::error_code ec;
      if (!path.empty()) fs::remove_all(path, ec);
    }
  } dest("/tmp/ovelin-e2e-install-XXXXXX"), user("/tmp/ovelin-e2e-user-XXXXXX"), state("/tmp/ovelin-e2e-state-XXXXXX");
  ASSERT_FALSE(dest.path.empty() || user.path.empty() || state.path.empty());
  ::chmod(dest.path.c_str(), 0755);

  // `make install` lays the files out (the system-wide steps after it are not for a test).
  auto installed = run({"/usr/bin/env", "DESTDIR=" + dest.path, OVELIN_CMAKE, "--install", OVELIN_BINARY_DIR}, 120s);
  ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
  const std::string root = dest.path + OVELIN_INSTALL_PREFIX;
  const std::string helper = root + "/libexec/ovelindns/ovelindns-helper";
  ASSERT_TRUE(exists(helper));
  // The program as an updater puts it in place: a new file renamed over the old one, here the
  // build over the test catalog, so that it reaches this namespace's resolvers.
  auto update = [&](const std::string& program, const std::string& build) {
    ASSERT_TRUE(exists(program)) << "not installed: " << program;
    std::error_code ec;
    fs::copy_file(build, program + ".new", fs::copy_options::overwrite_existing, ec);
    ASSERT_FALSE(ec) << ec.message();
    ::chmod((program + ".new").c_str(), 0755);
    ASSERT_EQ(::rename((program + ".new").c_str(), program.c_str()), 0);
    char cap[64];
    EXPECT_EQ(::getxattr(program.c_str(), "security.capability", cap, sizeof cap), -1);
    EXPECT_EQ(errno, ENODATA) << "the program carries a file capability";
  };

  // Port 53 is privileged here: the program cannot open it itself.
  EXPECT_GT(std::stoi(readFile("/proc/sys/net/ipv4/ip_unprivileged_port_start")), 53);
  peers::PkexecStandin pkexec(OVELIN_PKEXEC_STANDIN);
  ASSERT_FALSE(pkexec.dir.empty());
  w->select({"testdoh:default"});
  const std::string data = user.path + "/OvelinDNS";
  fs::create_directories(data);
  fs::copy_file(w->data + "/settings.json", data + "/settings.json");
  for (const auto& p : {user.path, data, data + "/settings.json"}) ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);

  // Runs argv as user nobody with this environment alone (and env), its output to log if named.
  auto asUser = [&](const std::vector<std::string>& env, const std::vector<std::string>& argv,
                    const std::string& log = "") {
    std::vector<std::string> all;
    if (!log.empty()) all = {"/bin/sh", "-c", "exec \"$@\" >>\"$0\" 2>&1", log};
    all.insert(all.end(),
               {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--", "/usr/bin/env", "-i",
                "PATH=/usr/sbin:/usr/bin:/sbin:/bin", "OVELIN_TEST_PKEXEC=" + pkexec.dir + "/pkexec",
                "HOME=" + user.path, "XDG_CONFIG_HOME=" + user.path, "OVELIN_TEST_HELPER_STATE_DIR=" + state.path});
    all.insert(all.end(), env.begin(), env.end());
    all.insert(all.end(), argv.begin(), argv.end());
    return start(all);
  };
  // The program's status says connected on the forwarder's port, which the system now uses.
  auto expectSwitchedOver = [&](pid_t pid, const json& st) {
    EXPECT_EQ(st["listen"], "127.0.0.1:53") << st.dump();
    auto uid = readFile("/proc/" + std::to_string(pid) + "/status");
    EXPECT_NE(uid.find("\nUid:\t65534\t65534\t65534\t65534\n"), std::string::npos) << uid;
    EXPECT_TRUE(namesForwarder(readFile(resolv_conf))) << readFile(resolv_conf);
    EXPECT_EQ(systemLookup("example.com"), std::vector<std::string>{upstream_answer});
    EXPECT_TRUE(exists(state.path + "/resolv.conf.json"));  // root's own copy of what it put back
  };
  auto expectPutBack = [&] {
    EXPECT_EQ(readFile(resolv_conf), w->original);
    EXPECT_FALSE(exists(state.path + "/resolv.conf.json"));
    EXPECT_FALSE(exists(data + "/dns-backup.json"));
  };

  // The command-line program: its first status line says connected; SIGTERM disconnects.
  const std::string cli = root + "/bin/ovelindns-cli";
  for (const char* when : {"installed", "after an update"}) {
    SCOPED_TRACE(std::string("ovelindns-cli ") + when);
    update(cli, OVELIN_E2E_CLI);
    auto child = asUser({}, {cli, "connect"});
    auto s = status(*child, 30s);
    ASSERT_TRUE(s.is_object()) << child->errors();
    ASSERT_EQ(s["connected"], true);
    expectSwitchedOver(child->pid, s);
    ::kill(child->pid, SIGTERM);
    EXPECT_EQ(child->wait(20s), 0) << child->errors();
    expectPutBack();
  }

#ifdef OVELIN_DESKTOP_E2E
  // The desktop program: the page's Connect switches it on, its Disconnect back, and the window
  // closed ends it. After an update the old release has disconnected and left the resume marker
  // on its way out; the new one connects by itself at start-up and termination switches it back.
  const std::string session = user.path + "/run";
  fs::create_directories(session);
  ASSERT_EQ(::chown(session.c_str(), 65534, 65534), 0);
  ::chmod(session.c_str(), 0700);
  auto desktop = Desktop::start(session, 65534);
  ASSERT_TRUE(desktop) << desktop.error().text;
  const std::string program = root + "/bin/ovelindns";
  const std::string hookPath = session + "/test-hook";
  const std::string log = dest.path + "/ovelindns.log";
  for (bool resumed : {false, true}) {
    SCOPED_TRACE(resumed ? "ovelindns after an update" : "ovelindns installed");
    update(program, OVELIN_DESKTOP_E2E);
    if (resumed) {
      writeFile(data + "/resume", "1");
      ASSERT_EQ(::chown((data + "/resume").c_str(), 65534, 65534), 0);
    }
    fs::remove(hookPath);
    fs::remove(log);
    auto child = asUser({"DISPLAY=" + (*desktop)->display, "DBUS_SESSION_BUS_ADDRESS=" + (*desktop)->busAddress,
                         "XDG_RUNTIME_DIR=" + session, "LANG=C.UTF-8", "OVELIN_TEST_SOCKET=" + hookPath},
                        {program}, log);
    ASSERT_TRUE(child);
    TestSocket hook;
    ASSERT_TRUE(hook.connect(hookPath, 60s)) << readFile(log);
    // A page method's result; an object with "error" when it failed.
    auto call = [&](const std::string& body) {
      json r = json::parse(hook.command("eval return await " + body), nullptr, false);
      if (!r.is_object()) return json{{"error", "no answer"}};
      return r.contains("value") ? r["value"] : r;
    };
    json ready;
    for (int i = 0; i < 600 && ready != true; ++i) {
      if (i) std::this_thread::sleep_for(100ms);
      ready = call("(document.readyState === 'complete' && typeof window.ovelin === 'object')");
    }
    ASSERT_EQ(ready, true) << ready.dump() << readFile(log);

    json st = resumed ? call("window.ovelin.GetStatus()")
                      : call(
                            "window.ovelin.Connect({selection: ['testdoh:default'], mode: 'priority', "
                            "protocol: 'auto'})");
    auto connected = [&] { return st.is_object() && st.value("connected", false); };
    for (int i = 0; i < 300 && !connected() && !st.contains("error"); ++i) {
      std::this_thread::sleep_for(100ms);
      st = call("window.ovelin.GetStatus()");
    }
    ASSERT_TRUE(connected()) << st.dump() << readFile(log);
    EXPECT_FALSE(exists(data + "/resume"));
    expectSwitchedOver(child->pid, st);
    if (!resumed) {
      json off = call("window.ovelin.Disconnect()");
      EXPECT_FALSE(off.contains("error")) << off.dump();
      expectPutBack();
      hook.command("close");
    } else {
      ::kill(child->pid, SIGTERM);
    }
    EXPECT_EQ(child->wait(30s), 0) << readFile(log);
    expectPutBack();
  }
#endif
}

}  // namespace
}  // namespace ovelin::e2e

int main(int argc, char** argv) {
  ovelin::peers::enterPrivateNetns(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
