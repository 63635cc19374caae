/*
 * Runs TLS client handshakes against HTTPS servers on the local machine and checks the outcome of
 * each: the protocol chosen, or the text of the error. The fixture first makes the test CA
 * trusted, and its helper then dials one fixed server whatever host it is given, so the name being
 * verified can differ from the address reached. The refusal of an unknown authority and the
 * deadline are also checked through the HTTP client, and the last test covers loading a trust
 * anchor.
 */
#include "net/tls.h"

#include <gtest/gtest.h>

#include "net/http.h"
#include "net/url.h"
#include "peers/https_server.h"
#include "peers/pki.h"

namespace ovelin::net {
namespace {

using peers::HttpsServer;
using peers::HttpsServerOptions;

class Tls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { peers::trustTestCa(); }

  // Connects to the server and handshakes as `host`; the ALPN protocol chosen, or the error.
  static Result<std::string> handshake(const HttpsServer& srv, std::string host, std::vector<std::string> alpn,
                                       Clock::duration d = 10s) {
    auto dial = peers::dialTo(srv.hostport());
    // The arguments are coroutine parameters rather than captures, so they live in the coroutine
    // frame and stay valid across each co_await.
    return runtime::run([](DialFn dial, std::string host, std::vector<std::string> alpn,
                           Deadline deadline) -> Task<Result<std::string>> {
      auto sock = co_await dial(joinHostPort(host, "443"), deadline);
      if (!sock) co_return fail(sock.error());
      auto s = co_await tlsConnect(std::move(*sock), host, std::move(alpn), deadline);
      if (!s) co_return fail(s.error());
      co_return alpnSelected(**s);
    }(dial, host, std::move(alpn), after(d)));
  }
};

TEST_F(Tls, NegotiatesAlpn) {
  HttpsServer both;
  HttpsServer h1({.h2 = false});
  // A server without h2 falls back, so {"h2", "http/1.1"} yields "http/1.1". An empty offer still
  // connects and reports an empty string.
  struct Case {
    const HttpsServer* srv;
    std::vector<std::string> offer;
    std::string selected;
  } cases[] = {
      {&both, {"h2", "http/1.1"}, "h2"},
      {&h1, {"h2", "http/1.1"}, "http/1.1"},
      {&both, {"http/1.1"}, "http/1.1"},
      {&both, {}, ""},
  };
  for (auto& k : cases) {
    auto r = handshake(*k.srv, "dns.test", k.offer);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(*r, k.selected);
  }
}

TEST_F(Tls, VerifiesNamesAndAddresses) {
  HttpsServer srv;
  auto onlyName = peers::pki().issue("only-name", {"dns.test"});
  ASSERT_TRUE(onlyName) << onlyName.error().text;
  HttpsServer named({.cert_file = onlyName->cert_file, .key_file = onlyName->key_file});
  struct Case {
    const HttpsServer* srv;
    std::string host;
    bool ok;
  } cases[] = {
      {&srv, "dns.test", true},       {&srv, "127.0.0.1", true},  // IP address in the certificate
      {&srv, "wrong.example", false},                             // name not in the certificate
      {&srv, "x.dns.test", false},                                // no wildcard for it
      {&named, "127.0.0.1", false},                               // the address is not in this one
      {&named, "DNS.TEST", true},                                 // names compare without case
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.host);
    auto r = handshake(*k.srv, k.host, {});
    EXPECT_EQ(r.has_value(), k.ok) << (r ? "" : r.error().text);
    if (!r) {
      // Checking the text proves that verification refused the peer, not that the dial or the
      // connection failed.
      EXPECT_NE(r.error().text.find("certificate verify failed"), std::string::npos) << r.error().text;
    }
  }
}

TEST_F(Tls, RejectsUnknownAuthoritiesAndOldVersions) {
  // This authority is separate from the one the fixture trusts, so its chain has no known issuer.
  auto rogue = peers::makePki("rogue");
  ASSERT_TRUE(rogue) << rogue.error().text;
  HttpsServer untrusted({.cert_file = rogue->cert_file, .key_file = rogue->key_file});
  auto r = handshake(untrusted, "dns.test", {});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text.find("unable to get local issuer certificate"), std::string::npos) << r.error().text;

  HttpsServer old({.tls11Only = true});
  r = handshake(old, "dns.test", {});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text.find("protocol"), std::string::npos) << r.error().text;
  // The server's own count shows that no handshake completed on its side either.
  EXPECT_EQ(old.handshakes(), 0);

  // The HTTP client refuses them the same way.
  HttpClient c({.dial = peers::dialTo(untrusted.hostport())});
  auto resp = runtime::run(c.request({.url = untrusted.url("/")}, after(10s), 100));
  ASSERT_FALSE(resp);
  EXPECT_NE(resp.error().text.find("certificate verify failed"), std::string::npos) << resp.error().text;
}

TEST_F(Tls, HandshakeIsBoundedByTheDeadline) {
  // A TCP server that accepts and never speaks.
  asio::io_context io;
  // Port 0 lets the kernel pick a free port. The kernel completes the TCP connection from the
  // listen backlog, so the client gets as far as waiting for a TLS reply.
  tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::string hostport = "127.0.0.1:" + std::to_string(acc.local_endpoint().port());
  HttpClient c({.dial = peers::dialTo(hostport)});
  auto t0 = Clock::now();
  auto r = runtime::run(c.request({.url = "https://dns.test/"}, after(400ms), 100));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, deadline_exceeded);
  // The bound is well above the 400ms deadline, to leave room for a slow machine.
  EXPECT_LT(Clock::now() - t0, 3s);
}

TEST_F(Tls, AddTrustAnchorReportsMissingFiles) {
  auto s = addTrustAnchor("/nonexistent/ca.pem");
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().text.find("/nonexistent/ca.pem"), std::string::npos);
}

}  // namespace
}  // namespace ovelin::net
