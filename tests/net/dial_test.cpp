#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "net/dial.h"
#include "net/url.h"

using namespace ovelin;

namespace {

// A listening socket on a loopback address; port 0 picks one.
struct Listener {
  int fd = -1;
  unsigned port = 0;
  Listener(const char* ip, unsigned want, int backlog) {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    inet_pton(AF_INET, ip, &sa.sin_addr);
    sa.sin_port = htons(static_cast<uint16_t>(want));
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return;
    listen(fd, backlog);
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
    fcntl(fd, F_SETFL, O_NONBLOCK);
  }
  ~Listener() { close(fd); }
  // Connections completed so far (accepted and closed).
  int drain() {
    int n = 0;
    for (int c; (c = accept(fd, nullptr, nullptr)) >= 0; ++n) close(c);
    return n;
  }
};

// A socket that has connected to the listener and stays in its queue, so the queue is full and
// further SYNs go unanswered.
int fillQueue(const char* ip, unsigned port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  inet_pton(AF_INET, ip, &sa.sin_addr);
  sa.sin_port = htons(static_cast<uint16_t>(port));
  connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  std::this_thread::sleep_for(50ms);  // let the handshake complete into the queue
  return fd;
}

}  // namespace

TEST(Race, EmptyList) {
  auto r = runtime::run(net::race({}, "53", after(1s)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "no addresses to dial");
}

TEST(Race, SecondAddressWinsAfterStaggerAndThirdNeverConnects) {
  Listener silent("127.0.0.2", 0, 0);
  ASSERT_NE(silent.port, 0u);
  Listener good("127.0.0.3", silent.port, 16), spare("127.0.0.4", silent.port, 16);
  ASSERT_EQ(good.port, silent.port);
  ASSERT_EQ(spare.port, silent.port);
  int filler1 = fillQueue("127.0.0.2", silent.port), filler2 = fillQueue("127.0.0.2", silent.port);

  auto start = Clock::now();
  auto r = runtime::run(net::race({"127.0.0.2", "127.0.0.3", "127.0.0.4"}, std::to_string(silent.port), after(3s)));
  auto took = Clock::now() - start;
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->remote_endpoint().address().to_string(), "127.0.0.3");
  EXPECT_GE(took, 240ms);
  EXPECT_LT(took, 500ms);
  std::this_thread::sleep_for(600ms);  // past the third attempt's start: it was cancelled
  EXPECT_EQ(spare.drain(), 0);
  EXPECT_EQ(good.drain(), 1);
  close(filler1);
  close(filler2);
}

TEST(Race, AllFailReturnsFirstFailure) {
  Listener closed("127.0.0.5", 0, 1);
  unsigned port = closed.port;
  close(closed.fd);  // nothing listens there any more: refused at once
  closed.fd = -1;
  auto r = runtime::run(net::race({"127.0.0.5", "127.0.0.6"}, std::to_string(port), after(3s)));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text.find("127.0.0.5"), std::string::npos) << r.error().text;
}

TEST(Race, DeadlineBoundsSilentAddress) {
  Listener silent("127.0.0.7", 0, 0);
  int filler1 = fillQueue("127.0.0.7", silent.port), filler2 = fillQueue("127.0.0.7", silent.port);
  auto start = Clock::now();
  auto r = runtime::run(net::race({"127.0.0.7"}, std::to_string(silent.port), after(300ms)));
  ASSERT_FALSE(r);
  EXPECT_LT(Clock::now() - start, 2s);
  close(filler1);
  close(filler2);
}

TEST(Race, RefusedAddressesEndAtTheDeadlineNotAfterEveryTurn) {
  Listener probe("127.0.0.8", 0, 1);
  std::string port = std::to_string(probe.port);
  close(probe.fd);  // refused from now on
  probe.fd = -1;
  std::vector<std::string> twelve;
  for (int i = 0; i < 12; ++i) twelve.push_back("127.0.0.8");
  auto start = Clock::now();
  auto r = runtime::run(net::race(twelve, port, start + 1s));
  auto late = Clock::now() - (start + 1s);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text.find("127.0.0.8"), std::string::npos) << r.error().text;  // the first failure
  // The attempts due before the deadline had their turn (0, 250, 500 and 750 ms); the others
  // never start, so nothing is left to wait for once the fourth has failed.
  EXPECT_LT(late, 50ms);
  EXPECT_GT(late, -300ms);
}

TEST(Race, CapPerFamilyKeepsTheOrder) {
  std::vector<std::string> many;
  for (int i = 0; i < 300; ++i) {
    many.push_back("192.0.2." + std::to_string(i % 250));
    many.push_back("2001:db8::" + std::to_string(i));
  }
  auto capped = net::capPerFamily(many);
  ASSERT_EQ(capped.size(), 16u);
  EXPECT_EQ(capped[0], "192.0.2.0");
  EXPECT_EQ(capped[1], "2001:db8::0");
  EXPECT_EQ(capped[15], "2001:db8::7");
  EXPECT_EQ(net::capPerFamily({"::1", "127.0.0.1"}, 1), (std::vector<std::string>{"::1", "127.0.0.1"}));
}

TEST(Url, ParseAndEscape) {
  auto u = net::parseUrl("https://dns.example:8443/dns-query?x=1");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->host, "dns.example");
  EXPECT_EQ(u->port, "8443");
  EXPECT_EQ(u->target, "/dns-query?x=1");
  auto v6 = net::parseUrl("https://[2001:db8::1]/q");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->host, "2001:db8::1");
  EXPECT_EQ(v6->authority(), "[2001:db8::1]:443");
  // The host as written: a port only when the URL names one, brackets only around IPv6.
  EXPECT_EQ(v6->hostAsWritten(), "[2001:db8::1]");
  EXPECT_EQ(u->hostAsWritten(), "dns.example:8443");
  EXPECT_EQ(net::parseUrl("https://[::1]:8443/")->hostAsWritten(), "[::1]:8443");
  EXPECT_EQ(net::parseUrl("HTTPS://Dns.Example/")->hostAsWritten(), "Dns.Example");
  EXPECT_EQ(net::parseUrl("HTTPS://Dns.Example/")->scheme, "https");
  EXPECT_FALSE(net::parseUrl("dns.example/dns-query"));
  EXPECT_FALSE(net::parseUrl("https://host:99999/"));
  EXPECT_EQ(net::queryEscape("/dns-query"), "%2Fdns-query");
  EXPECT_EQ(net::queryEscape("a b~c.d_e-f"), "a+b~c.d_e-f");
  auto hp = net::splitHostPort("[::1]:853");
  ASSERT_TRUE(hp);
  EXPECT_EQ(hp->first, "::1");
  EXPECT_FALSE(net::splitHostPort("dns.example"));
  EXPECT_TRUE(net::isIpLiteral("::1"));
  EXPECT_FALSE(net::isIpLiteral("dns.example"));
}
