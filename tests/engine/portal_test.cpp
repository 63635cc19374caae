// Finding a sign-in page: the system's verdicts, the check's response parser and its verdict, and
// the bounded request itself against servers that misbehave.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/async.h"
#include "engine/portal.h"

namespace ovelin::engine {
namespace {

TEST(Portal, SystemVerdicts) {
  for (auto [out, want] : std::vector<std::pair<std::string, SystemSays>>{
           {"u 2\n", SystemSays::portal},
           {"u 4\n", SystemSays::online},
           {"u 0\n", SystemSays::unknown},
           {"u 1\n", SystemSays::unknown},
           {"u 3\n", SystemSays::unknown},
           {"u 22\n", SystemSays::unknown},
           {"s \"full\"\n", SystemSays::unknown},
           {"u 2 extra", SystemSays::unknown},
           {"", SystemSays::unknown},
       }) {
    SCOPED_TRACE(out);
    EXPECT_EQ(fromNetworkManager(out), want);
  }
  EXPECT_EQ(fromNetworkList(0x40, true), SystemSays::online);  // IPv4 internet
  EXPECT_EQ(fromNetworkList(0x400, false), SystemSays::online);
  EXPECT_EQ(fromNetworkList(0x1 | 0x10, true), SystemSays::portal);  // local only, hijacked
  EXPECT_EQ(fromNetworkList(0x10, false), SystemSays::unknown);
}

TEST(Portal, ResponsesParseWithinTheirLimits) {
  auto ok = net::parseProbeResponse("HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 204);
  auto moved = net::parseProbeResponse("HTTP/1.0 302 Found\r\nLOCATION:  http://login.example/x \r\n\r\nignored");
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->location, "http://login.example/x");
  auto sized = net::parseProbeResponse("HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\nsuccess\nmore");
  ASSERT_TRUE(sized);
  EXPECT_EQ(sized->body, "success");
  auto chunked = net::parseProbeResponse(
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n4\r\nsucc\r\n4;x\r\ness\n\r\n0\r\n\r\n");
  ASSERT_TRUE(chunked);
  EXPECT_EQ(chunked->body, "success\n");
  auto big = net::parseProbeResponse("HTTP/1.1 200 OK\r\n\r\n" + std::string(9000, 'x'));
  ASSERT_TRUE(big);
  EXPECT_EQ(big->body.size(), net::probe_body_limit);
  for (const char* bad : {"", "HTTP/1.1 204 No Content\r\n", "HTTP/2 204\r\n\r\n", "HTTP/1.1 2x4 OK\r\n\r\n",
                          "HTTP/1.1 099 Low\r\n\r\n", "HTTP/1.12040\r\n\r\n", "SSH-2.0-OpenSSH\r\n\r\n"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(net::parseProbeResponse(bad));
  }
}

TEST(Portal, VerdictsOnResponses) {
  const proxy::ConnectivityCheck c204{"check.example", "/generate_204", 204, ""};
  const proxy::ConnectivityCheck cBody{"check.example", "/ok.txt", 200, "success\n"};
  const std::string checkURL = "http://check.example/generate_204";
  struct Case {
    const proxy::ConnectivityCheck* check;
    net::ProbeResponse r;
    PortalFinding want;
  };
  const std::string longURL = "http://login.example/" + std::string(portal_url_limit, 'x');
  for (const Case& c : std::vector<Case>{
           {&c204, {204, "", ""}, {}},
           {&cBody, {200, "", "success\n"}, {}},
           {&cBody, {200, "", "<html>sign in</html>"}, {true, "http://check.example/ok.txt", "check.example"}},
           {&c204, {200, "", ""}, {true, checkURL, "check.example"}},
           {&c204,
            {302, "http://Login.Hotel.example/auth?x=1", ""},
            {true, "http://Login.Hotel.example/auth?x=1", "login.hotel.example"}},
           {&c204, {307, "https://portal.example:8443/", ""}, {true, "https://portal.example:8443/", "portal.example"}},
           {&c204, {302, "/login", ""}, {true, "http://check.example/login", "check.example"}},
           // An address needs no name; anything a browser should not be sent to is replaced by the check.
           {&c204, {302, "http://10.1.2.3/login", ""}, {true, "http://10.1.2.3/login", ""}},
           {&c204, {302, "http://[2001:db8::1]/login", ""}, {true, "http://[2001:db8::1]/login", ""}},
           {&c204, {302, "javascript:alert(1)", ""}, {true, checkURL, ""}},
           {&c204, {302, "file:///etc/passwd", ""}, {true, checkURL, ""}},
           {&c204, {302, "//other.example/x", ""}, {true, checkURL, ""}},
           {&c204, {302, "http://user:pw@login.example/", ""}, {true, checkURL, ""}},
           {&c204, {302, "http://login.example/a b", ""}, {true, checkURL, ""}},
           {&c204, {301, longURL, ""}, {true, checkURL, ""}},
           {&c204, {302, "", ""}, {true, checkURL, ""}},
       }) {
    SCOPED_TRACE(c.r.location + " " + std::to_string(c.r.status));
    EXPECT_EQ(judgeCheck(*c.check, c.r), c.want);
  }
  // The table's own checks pass with their own expected answers.
  for (const auto& c : proxy::connectivityChecks()) {
    if (c.path.empty()) continue;
    EXPECT_FALSE(judgeCheck(c, {c.status, "", std::string(c.body)}).portal) << c.host;
    EXPECT_TRUE(proxy::isConnectivityCheck(std::string(c.host) + ".")) << c.host;
  }
}

// A TCP server on loopback that reads a request and sends `reply` (or nothing, and holds the
// connection), then closes.
struct HttpStub {
  int fd = -1;
  uint16_t port = 0;
  std::string reply;
  bool hang = false;
  std::string request;
  std::thread t;
  std::atomic<bool> stop{false};
  HttpStub(std::string r, bool h) : reply(std::move(r)), hang(h) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    ::listen(fd, 4);
    t = std::thread([this] {
      int c = ::accept(fd, nullptr, nullptr);
      if (c < 0) return;
      char buf[2048];
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n > 0) request.assign(buf, size_t(n));
      if (hang) {
        while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      } else {
        for (size_t at = 0; at < reply.size();) {
          ssize_t w = ::send(c, reply.data() + at, reply.size() - at, MSG_NOSIGNAL);
          if (w <= 0) break;
          at += size_t(w);
        }
      }
      ::close(c);
    });
  }
  ~HttpStub() {
    stop = true;
    ::shutdown(fd, SHUT_RDWR);
    t.join();
    ::close(fd);
  }
};

TEST(Portal, TheRequestIsBounded) {
  {
    HttpStub s("HTTP/1.1 302 Found\r\nLocation: http://login.example/\r\n\r\n", false);
    auto r = runtime::run(net::probeGet("127.0.0.1", s.port, "check.example", "/generate_204", after(3s)));
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->location, "http://login.example/");
    EXPECT_EQ(s.request.rfind("GET /generate_204 HTTP/1.1\r\nHost: check.example\r\n", 0), 0u) << s.request;
  }
  {
    // A server that sends far more than the check reads: cut at the limit, no wait for its end.
    HttpStub s("HTTP/1.1 200 OK\r\n\r\n" + std::string(1 << 20, 'x'), false);
    auto r = runtime::run(net::probeGet("127.0.0.1", s.port, "check.example", "/", after(3s)));
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->body.size(), net::probe_body_limit);
  }
  {
    HttpStub s("", true);  // takes the request and never answers
    auto start = Clock::now();
    auto r = runtime::run(net::probeGet("127.0.0.1", s.port, "check.example", "/", after(500ms)));
    EXPECT_FALSE(r);
    EXPECT_LT(Clock::now() - start, 3s);
  }
  EXPECT_FALSE(runtime::run(net::probeGet("login.example", 80, "x", "/", after(1s))));  // names are never dialled
}

}  // namespace
}  // namespace ovelin::engine
