/*
 * Checks the command line from parsing to shutdown. Member specs and bad arguments are tested
 * in-process through parseMember and forward; the last test runs the built program from a shell,
 * against loopback DoH and DoQ servers, and stops it with a signal. That test learns the PID and
 * the port through a pipe, so it has to read both before it can query or signal.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <thread>

#include "cli/commands.h"
#include "fixtures.h"
#include "peers/doq_server.h"

using namespace ovelin;
using namespace ovelin::test;

TEST(Cli, MemberSpecs) {
  auto m = cli::parseMember(
      "key=x:y;doh=https://doh.test/dns-query;dot=dot.test;doq=doq.test:853;bootstrap=192.0.2.1,2001:db8::1");
  ASSERT_TRUE(m) << m.error().text;
  EXPECT_EQ(m->key, "x:y");
  // No label was given, so the key serves as one.
  EXPECT_EQ(m->label, "x:y");
  EXPECT_EQ(m->spec.DoH, "https://doh.test/dns-query");
  EXPECT_EQ(m->spec.DoTHost, "dot.test");
  EXPECT_EQ(m->spec.DoQ, "doq.test:853");
  EXPECT_EQ(m->spec.Bootstrap, (std::vector<std::string>{"192.0.2.1", "2001:db8::1"}));
  EXPECT_EQ(m->prefer, std::nullopt);
  auto p = cli::parseMember("key=p;dot=dot.test;prefer=DoQ");
  ASSERT_TRUE(p) << p.error().text;
  EXPECT_EQ(p->prefer, upstream::Transport::DoQ);
  // relay may repeat, and an address after '@' becomes that relay's own bootstrap.
  auto o = cli::parseMember(
      "key=o;label=Obl;odoh=https://target.test/dns-query;relay=https://relay.test/proxy@192.0.2.7;relay=https://"
      "relay2.test/p");
  ASSERT_TRUE(o) << o.error().text;
  ASSERT_EQ(o->spec.Relays.size(), 2u);
  EXPECT_EQ(o->spec.Relays[0].Bootstrap, std::vector<std::string>{"192.0.2.7"});
  EXPECT_TRUE(o->spec.Relays[1].Bootstrap.empty());
  EXPECT_EQ(o->label, "Obl");

  // The prefer cases show that the value is case-sensitive ("DoQ" passed above, "doh" fails) and
  // that ODoH can't be chosen.
  struct Bad {
    const char* text;
    const char* error;
  } bad[] = {
      {"doh=https://doh.test/q", "missing key="},
      {"key=a", "no endpoint"},
      {"key=a;doh=http://doh.test/q", "doh: not an https URL"},
      {"key=a;dot=x;bootstrap=example.com", "bootstrap: not an IP address"},
      {"key=a;dot=x;colour=red", "unknown field \"colour\""},
      {"key=a;doq=doq.test", "doq: "},
      {"key=a;dot", "field without '='"},
      {"key=a;dot=x;prefer=doh", "prefer: "},
      {"key=a;dot=x;prefer=ODoH", "prefer: "},
  };
  for (auto& b : bad) {
    auto r = cli::parseMember(b.text);
    ASSERT_FALSE(r) << b.text;
    // rfind from position 0 is a starts-with test, so the detail after a prefix such as "doq: "
    // may vary.
    EXPECT_EQ(r.error().text.rfind(b.error, 0), 0u) << b.text << " -> " << r.error().text;
  }
}

TEST(Cli, BadArgumentsExitWithTwo) {
  const cli::Args cases[] = {
      {},
      {"--upstream", "key=a;dot=x"},
      {"--listen", "127.0.0.1", "--upstream", "key=a;dot=x"},
      {"--listen", "127.0.0.1:0"},
      {"--listen", "127.0.0.1:0", "--upstream", "key=a"},
      {"--listen", "127.0.0.1:0", "--upstream", "key=a;dot=x", "--mode", "random"},
      {"--listen", "127.0.0.1:0", "--upstream", "key=a;dot=x", "--stats", "0"},
      {"--listen", "127.0.0.1:0", "--upstream", "key=a;dot=x", "--stats"},
      {"--listen", "127.0.0.1:0", "--upstream", "key=a;dot=x", "--ca", "/nonexistent.pem"},
      {"--listen", "127.0.0.1:0", "--upstream", "key=a;dot=x", "--colour"},
  };
  // forward would block once it served, so each case must be refused before that.
  for (auto& args : cases) EXPECT_EQ(cli::forward(args), 2) << ::testing::PrintToString(args);
}

// The program serves until SIGTERM, with queries in flight or none; --ca is trusted by every
// transport (OpenSSL and GnuTLS).
TEST(Cli, ForwardServesAndStopsOnSignal) {
  DohUpstream doh;
  peers::DoqServer doq;
  ASSERT_TRUE(doq.ok());
  for (std::string member :
       {"doh=" + doh.srv.url("/dns-query", "doh.test"), "doq=doq.test:" + std::to_string(doq.port)}) {
    SCOPED_TRACE(member);
    // Port 0 lets the kernel choose, and the program prints the address it got.
    std::string cmd = std::string(OVELIN_CLI) + " forward --listen 127.0.0.1:0 --stats 1 --ca " + peers::pki().ca_file +
                      " --upstream 'key=t;" + member + ";bootstrap=127.0.0.1' 2>/dev/null";
    // Started in the background of a shell that tells its PID and then waits for its exit status.
    FILE* p = popen((cmd + " & echo pid $!; wait $!").c_str(), "r");
    ASSERT_TRUE(p);
    char buf[256];
    pid_t pid = 0;
    uint16_t port = 0;
    // The shell and the program write one line each, in either order. Reading on could block, as
    // the running program keeps the pipe open.
    for (int i = 0; i < 2 && std::fgets(buf, sizeof buf, p); ++i) {
      std::string s = buf;
      if (s.rfind("pid ", 0) == 0) pid = std::stoi(s.substr(4));
      if (auto at = s.rfind(':'); s.rfind("forwarding on ", 0) == 0 && at != std::string::npos)
        port = uint16_t(std::stoi(s.substr(at + 1)));
    }
    // A PID of 0 would make kill signal the test's own process group.
    ASSERT_GT(pid, 0);
    ASSERT_GT(port, 0);
    UdpClient client;
    auto r = dns::parse(client.ask(port, *dns::pack(query("example.com."))));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->header.rcode, dns::rcode::NOERROR);
    EXPECT_EQ(r->answer.size(), 1u);
    if (member.starts_with("doh=")) {
      // Stopped with a query waiting at the resolver: it ends cleanly, and (in the sanitizer build)
      // leaks nothing (its completion and the client it holds went with the connection).
      doh.delayMs = 3000;
      // Gives up after 300 ms, well before the 3000 ms reply, so the query is still waiting
      // upstream when SIGTERM is sent. The new name can't come from the cache.
      UdpClient impatient(300);
      EXPECT_TRUE(impatient.ask(port, *dns::pack(query("slow.example."))).empty());
    }
    kill(pid, SIGTERM);
    // The shell ends with the status that wait got from the program, and pclose returns it; death
    // by the signal would show as 128 + 15 = 143.
    EXPECT_EQ(WEXITSTATUS(pclose(p)), 0);
  }
}
