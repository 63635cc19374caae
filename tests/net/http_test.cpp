/*
 * Drives HttpClient against a local HTTPS server and checks connection reuse, body limits,
 * deadlines, redirects, retries and error texts. A typical test registers handlers by path, builds
 * a client whose dial function leads to the server, sends requests and then compares the results
 * with what the server recorded: its connection count and the requests it saw. Tests that cover
 * both protocols build a new server and client for each, so those counts start from zero. Handler
 * delays keep requests overlapping or make them outlast a deadline, so the delays and the time
 * bounds in a test have to be changed together.
 */
#include "net/http.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <atomic>
#include <thread>

#include "peers/https_server.h"
#include "peers/pki.h"

namespace ovelin::net {
namespace {

using peers::HttpsReply;
using peers::HttpsRequest;
using peers::HttpsServer;
using peers::HttpsServerOptions;

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }
std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> v(n);
  // Adding i / 251 keeps the bytes from repeating every 256 positions: byte 0 is 0, while byte 256
  // is 1792 + 1, cut to 1. A block that is lost, doubled or moved therefore shows up in a
  // comparison.
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + i / 251);
  return v;
}

class Http : public ::testing::Test {
 protected:
  // Runs once, before the first test of the suite, so the test CA is set up before a client makes
  // its first TLS connection.
  static void SetUpTestSuite() { peers::trustTestCa(); }

  // Blocks the calling thread until the request ends. The duration becomes a fixed deadline at the
  // call, and the default limit is 1,048,576 octets of body.
  static Result<HttpResponse> send(HttpClient& c, HttpRequest req, Clock::duration d = 10s, size_t limit = 1 << 20) {
    return runtime::run(c.request(std::move(req), after(d), limit));
  }
  static Result<HttpResponse> get(HttpClient& c, std::string url, Clock::duration d = 10s, size_t limit = 1 << 20) {
    return send(c, HttpRequest{.url = std::move(url)}, d, limit);
  }
  // Runs n requests at once, each from its own thread; their results in order.
  static std::vector<Result<HttpResponse>> concurrently(HttpClient& c, int n, std::string url) {
    // The slots start as failures, so a request that never stores its result fails the test. The
    // vector keeps its size and each thread writes its own slot, so no lock is needed.
    std::vector<Result<HttpResponse>> out(n, fail("not run"));
    std::vector<std::thread> ts;
    // i is captured by value because the loop changes it while the threads run; the other captures
    // are references that stay valid until the joins below.
    for (int i = 0; i < n; ++i) ts.emplace_back([&, i] { out[i] = get(c, url); });
    for (auto& t : ts) t.join();
    return out;
  }
};

struct Proto {
  const char* name;
  bool h2;
};
// The flag goes to the server's options alone. The client is built the same way for both, so it
// has to follow what the server offers.
const Proto protos[] = {{"h2", true}, {"http/1.1", false}};

TEST_F(Http, ConcurrentRequestsShareOneHttp2Connection) {
  HttpsServer srv;
  // The delay keeps the eight requests of a burst open together, so a single connection at the end
  // proves multiplexing and not reuse one after another. The handler is found by path, while the
  // echoed target includes the query.
  srv.handle("/q", [](const HttpsRequest& r) { return HttpsReply{.body = bytes(r.target), .delay = 200ms}; });
  HttpClient c({.dial = peers::dialTo(srv.hostport())});
  // A cold burst waits for the first connection instead of opening one each; a second burst
  // multiplexes on it too.
  for (int round = 0; round < 2; ++round) {
    auto all = concurrently(c, 8, srv.url("/q?n=1"));
    for (auto& r : all) {
      ASSERT_TRUE(r) << r.error().text;
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(r->body, bytes("/q?n=1"));
    }
  }
  EXPECT_EQ(srv.connections(), 1);
  for (auto& r : srv.requests()) EXPECT_EQ(r.protocol, "h2");
}

TEST_F(Http, Http2RespectsTheServersStreamLimit) {
  HttpsServer srv({.maxConcurrentStreams = 2});
  srv.handle("/q", [](const HttpsRequest&) { return HttpsReply{.body = bytes("ok"), .delay = 300ms}; });
  HttpClient c({.dial = peers::dialTo(srv.hostport())});
  ASSERT_TRUE(get(c, srv.url("/q")));  // learns the limit
  // Six overlapping requests at two per connection need three: the one already open takes two and
  // two new ones take the other four.
  auto all = concurrently(c, 6, srv.url("/q"));
  for (auto& r : all) ASSERT_TRUE(r) << r.error().text;
  // Six at once with room for two each: more connections, never more streams than allowed.
  EXPECT_EQ(srv.connections(), 3);
}

TEST_F(Http, Http1KeepsConnectionsAliveForEveryBodyFraming) {
  HttpsServer srv({.h2 = false});
  auto big = pattern(20000);
  srv.handle("/len", [&](const HttpsRequest&) { return HttpsReply{.body = big}; });
  srv.handle("/chunked", [&](const HttpsRequest&) { return HttpsReply{.body = big, .chunked = true}; });
  // A 204 answer has no body, so the client must finish it at the end of the headers instead of
  // waiting for more.
  srv.handle("/empty", [](const HttpsRequest&) { return HttpsReply{.status = 204}; });
  HttpClient c({.dial = peers::dialTo(srv.hostport())});
  // Each kind of framing is followed by another request on the same connection. Octets left unread
  // from one answer would be taken for the start of the next.
  for (const char* path : {"/len", "/chunked", "/empty", "/len", "/chunked"}) {
    auto r = get(c, srv.url(path));
    ASSERT_TRUE(r) << path << ": " << r.error().text;
    EXPECT_EQ(r->body, std::string(path) == "/empty" ? std::vector<uint8_t>{} : big) << path;
  }
  EXPECT_EQ(srv.connections(), 1);
  for (auto& r : srv.requests()) EXPECT_EQ(r.protocol, "http/1.1");
}

TEST_F(Http, KeepsAtMostFourIdleHttp1ConnectionsPerHost) {
  HttpsServer srv({.h2 = false});
  // An HTTP/1.1 connection carries one request at a time, so the delay makes six overlapping
  // requests open six connections. Four of them are kept afterwards, and the second burst adds
  // two: 6 + 2 = 8.
  srv.handle("/slow", [](const HttpsRequest&) { return HttpsReply{.delay = 400ms}; });
  HttpClient c({.dial = peers::dialTo(srv.hostport())});
  for (auto& r : concurrently(c, 6, srv.url("/slow"))) ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(srv.connections(), 6);
  for (auto& r : concurrently(c, 6, srv.url("/slow"))) ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(srv.connections(), 8);  // four reused, two new
}

TEST_F(Http, IdleConnectionsExpireAndCloseIdleDropsThem) {
  for (auto p : protos) {
    SCOPED_TRACE(p.name);
    HttpsServer srv({.h2 = p.h2});
    srv.handle("/", [](const HttpsRequest&) { return HttpsReply{}; });
    HttpClient c({.dial = peers::dialTo(srv.hostport()), .idleLifetime = 300ms});
    ASSERT_TRUE(get(c, srv.url("/")));
    ASSERT_TRUE(get(c, srv.url("/")));
    EXPECT_EQ(srv.connections(), 1);
    // Twice the idle lifetime, so the first connection has expired by the next request.
    std::this_thread::sleep_for(600ms);
    ASSERT_TRUE(get(c, srv.url("/")));
    EXPECT_EQ(srv.connections(), 2);
    // The second connection is well within its 300 ms here, so the third one comes from
    // closeIdle() and not from expiry.
    c.closeIdle();
    ASSERT_TRUE(get(c, srv.url("/")));
    EXPECT_EQ(srv.connections(), 3);
  }
}

TEST_F(Http, LongBodiesAreCutAtTheLimit) {
  auto body = pattern(70000);
  for (auto p : protos) {
    for (bool chunked : {false, true}) {
      // Chunked coding belongs to HTTP/1.1; HTTP/2 frames its bodies itself, so this combination
      // has nothing to test.
      if (p.h2 && chunked) continue;
      SCOPED_TRACE(std::string(p.name) + (chunked ? " chunked" : ""));
      HttpsServer srv({.h2 = p.h2});
      srv.handle("/big", [&](const HttpsRequest&) { return HttpsReply{.body = body, .chunked = chunked}; });
      HttpClient c({.dial = peers::dialTo(srv.hostport())});
      // The body is 4,465 octets over this limit. Being cut is not an error: the request succeeds
      // with the status and the first 65,535 octets.
      auto r = get(c, srv.url("/big"), 10s, 65535);
      ASSERT_TRUE(r) << r.error().text;
      EXPECT_EQ(r->status, 200);
      ASSERT_EQ(r->body.size(), 65535u);
      EXPECT_TRUE(std::equal(r->body.begin(), r->body.end(), body.begin()));
      // Exactly at the limit is not cut.
      auto whole = get(c, srv.url("/big"), 10s, body.size());
      ASSERT_TRUE(whole) << whole.error().text;
      EXPECT_EQ(whole->body, body);
      // A cut HTTP/1.1 body leaves its connection unusable; an HTTP/2 stream is only reset.
      EXPECT_EQ(srv.connections(), p.h2 ? 1 : 2);
    }
  }
}

TEST_F(Http, StatusHeadersAndRequestArePassedThrough) {
  for (auto p : protos) {
    SCOPED_TRACE(p.name);
    HttpsServer srv({.h2 = p.h2});
    srv.handle("/dns-query", [](const HttpsRequest&) {
      return HttpsReply{.status = 503, .headers = {{"X-Reason", "busy"}}, .body = bytes("try later")};
    });
    HttpClient c({.dial = peers::dialTo(srv.hostport())});
    HttpRequest req{.method = "POST",
                    .url = srv.url("/dns-query?x=1"),
                    .headers = {{"Content-Type", "application/dns-message"},
                                {"Accept", "application/dns-message"},
                                {"User-Agent", ""}},
                    .body = bytes("query")};
    // send() takes the request by value, so req is still whole afterwards and can be altered and
    // sent again.
    auto r = send(c, req);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->status, 503);
    EXPECT_EQ(r->body, bytes("try later"));
    bool found = false;
    for (auto& [n, v] : r->headers) found |= n == "x-reason" && v == "busy";
    EXPECT_TRUE(found) << "response header names come in lower case";

    // This changes the User-Agent, which has to stay the last header in the list above.
    req.headers.back().second = "probe/1";
    ASSERT_TRUE(send(c, req));
    HttpRequest plain{.url = srv.url("/dns-query")};
    ASSERT_TRUE(send(c, plain));
    // A caller that wants no header fields gets the status and body alone.
    HttpRequest bare{.url = srv.url("/dns-query"), .keepHeaders = false};
    auto b = send(c, bare);
    ASSERT_TRUE(b) << b.error().text;
    EXPECT_EQ(b->status, 503);
    EXPECT_EQ(b->body, bytes("try later"));
    EXPECT_TRUE(b->headers.empty());

    // In order: the POST with an empty User-Agent, the same with "probe/1", the plain GET and the
    // one without header fields. The indices below depend on that order.
    auto seen = srv.requests();
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, "/dns-query?x=1");
    EXPECT_EQ(seen[0].body, bytes("query"));
    EXPECT_EQ(seen[0].header("content-type"), "application/dns-message");
    EXPECT_EQ(seen[0].header("accept"), "application/dns-message");
    // The caller gave no length; the client derives it from the five octets of "query".
    EXPECT_EQ(seen[0].header("content-length"), "5");
    EXPECT_FALSE(seen[0].hasHeader("user-agent")) << "an empty User-Agent means none";
    EXPECT_EQ(seen[1].header("user-agent"), "probe/1");
    EXPECT_FALSE(seen[2].hasHeader("user-agent")) << "no agent is added";
    EXPECT_EQ(seen[2].method, "GET");
    // HTTP/2 carries the host in its :authority pseudo-header, so a Host header is expected for
    // HTTP/1.1 alone.
    if (!p.h2) {
      EXPECT_EQ(seen[0].header("host"), "dns.test:" + std::to_string(srv.port()));
    }
  }
}

TEST_F(Http, SlowAnswersEndAtTheDeadlineOrTheClientTimeout) {
  for (auto p : protos) {
    SCOPED_TRACE(p.name);
    HttpsServer srv({.h2 = p.h2});
    srv.handle("/slow", [](const HttpsRequest&) { return HttpsReply{.delay = 3s}; });
    srv.handle("/fast", [](const HttpsRequest&) { return HttpsReply{.body = bytes("ok")}; });
    struct Case {
      Clock::duration timeout, deadline;
    };
    // The earlier of the two limits wins: first the request's deadline, then the client's own
    // timeout, each at 500 ms. Both end with the same error text, so one set of checks serves
    // both.
    for (auto k : {Case{6s, 500ms}, Case{500ms, 10s}}) {
      HttpClient c({.dial = peers::dialTo(srv.hostport()), .timeout = k.timeout});
      ASSERT_TRUE(get(c, srv.url("/fast")));  // connected already: the wait is for the answer
      auto t0 = Clock::now();
      auto r = get(c, srv.url("/slow"), k.deadline);
      auto took = Clock::now() - t0;
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text, deadline_exceeded);
      EXPECT_GE(took, 450ms);
      // The bound lies below the handler's 3 s, so the request cannot have ended because the
      // answer came.
      EXPECT_LT(took, 2500ms);
      // The client stays usable.
      auto again = get(c, srv.url("/fast"));
      ASSERT_TRUE(again) << again.error().text;
      EXPECT_EQ(again->body, bytes("ok"));
    }
  }
}

// Requests sharing one HTTP/2 connection end each at its own deadline (a later one may have the
// earlier deadline), or as soon as their caller gives up; the others and the connection go on.
TEST_F(Http, Http2StreamsEndAtTheirOwnDeadlinesOrWhenTheirCallerGivesUp) {
  HttpsServer srv;
  srv.handle("/slow", [](const HttpsRequest&) { return HttpsReply{.body = bytes("slow"), .delay = 1500ms}; });
  srv.handle("/fast", [](const HttpsRequest&) { return HttpsReply{.body = bytes("ok")}; });
  HttpClient c({.dial = peers::dialTo(srv.hostport())});
  // Opens the connection that the requests below share; the count at the end shows that it was
  // never replaced.
  ASSERT_TRUE(get(c, srv.url("/fast")));
  struct Case {
    const char* name;
    Clock::duration deadline;
    Clock::duration giveUp;  // the caller's own limit around the request; zero for none
    bool ok;
    Clock::duration min, max;
  };
  const Case cases[] = {
      {"answered", 5s, 0s, true, 1400ms, 3s},
      {"its own deadline, earlier than one already waiting", 400ms, 0s, false, 350ms, 1200ms},
      {"the caller gives up", 10s, 300ms, false, 250ms, 1200ms},
  };
  std::vector<Result<HttpResponse>> out(std::size(cases), fail("not run"));
  std::vector<Clock::duration> took(std::size(cases));
  std::vector<std::thread> ts;
  for (size_t i = 0; i < std::size(cases); ++i) {
    ts.emplace_back([&, i] {
      auto t0 = Clock::now();
      // The deadline is fixed here, before the request runs. within() adds the caller's own limit
      // around the whole task, so when that passes first the request is abandoned from outside,
      // with the same error text.
      auto req = c.request(HttpRequest{.url = srv.url("/slow")}, after(cases[i].deadline), 1 << 20);
      out[i] = cases[i].giveUp > 0s ? runtime::run(within(after(cases[i].giveUp), std::move(req)))
                                    : runtime::run(std::move(req));
      took[i] = Clock::now() - t0;
    });
    // The gap fixes the order of the starts. The 5 s request is already waiting when the one with
    // 400 ms arrives, so the client has to wake for a deadline earlier than the one it is waiting
    // for.
    std::this_thread::sleep_for(50ms);
  }
  // Sent about 150 ms in, with three streams open. The second ends near 450 ms and the third near
  // 400 ms, so this answer arrives while both wait; it shows that the connection is alive, and
  // their timeouts must not retire it.
  auto fast = get(c, srv.url("/fast"));
  for (auto& t : ts) t.join();
  ASSERT_TRUE(fast) << fast.error().text;
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(bool(out[i]), cases[i].ok) << (out[i] ? "" : out[i].error().text);
    if (!cases[i].ok && !out[i]) {
      EXPECT_EQ(out[i].error().text, deadline_exceeded);
    }
    EXPECT_GE(took[i], cases[i].min);
    EXPECT_LT(took[i], cases[i].max);
  }
  auto again = get(c, srv.url("/fast"));
  ASSERT_TRUE(again) << again.error().text;
  EXPECT_EQ(srv.connections(), 1);
}

// A connection that goes silent (a middlebox that forgot it, a server that swallows everything)
// never fails at the TCP level. When nothing at all came back while a request waited out its
// deadline, new requests go to a new connection; one that answered something meanwhile is kept.
TEST_F(Http, AnHttp2ConnectionThatAnswersNothingIsGivenUp) {
  HttpsServer srv;
  srv.handle("/swallow", [](const HttpsRequest&) { return HttpsReply{.body = bytes("late"), .delay = 3s}; });
  srv.handle("/fast", [](const HttpsRequest&) { return HttpsReply{.body = bytes("ok")}; });
  HttpClient c({.dial = peers::dialTo(srv.hostport())});
  ASSERT_TRUE(get(c, srv.url("/fast")));
  // Round 0 starts on connection 1, hears nothing for 300 ms and so moves to connection 2; round 1
  // moves from 2 to 3, round 2 from 3 to 4. Hence i + 2.
  for (int i = 0; i < 3; ++i) {
    auto r = get(c, srv.url("/swallow"), 300ms);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, deadline_exceeded);
    auto again = get(c, srv.url("/fast"));
    ASSERT_TRUE(again) << again.error().text;
    EXPECT_EQ(again->body, bytes("ok"));
    EXPECT_EQ(srv.connections(), i + 2) << "the silent connection was used again";
  }
}

TEST_F(Http, FollowsRedirectsOnlyThroughTheDialFunction) {
  for (auto p : protos) {
    SCOPED_TRACE(p.name);
    HttpsServer srv({.h2 = p.h2});
    std::string port = std::to_string(srv.port());
    srv.handle("/away", [&](const HttpsRequest&) {
      return HttpsReply{.status = 307, .headers = {{"Location", srv.url("/x", "other.test")}}};
    });
    srv.handle("/keep", [](const HttpsRequest&) {
      return HttpsReply{.status = 308, .headers = {{"Location", "/final"}}};
    });
    // The Location has no leading slash, so it is resolved against /see and leads to /final.
    srv.handle("/see", [](const HttpsRequest&) {
      return HttpsReply{.status = 303, .headers = {{"Location", "final"}}};
    });
    srv.handle("/loop", [](const HttpsRequest&) {
      return HttpsReply{.status = 302, .headers = {{"Location", "/loop"}}};
    });
    srv.handle("/bare", [](const HttpsRequest&) { return HttpsReply{.status = 302}; });
    // Echoes the method, which lets the tests below see what a redirect made of a POST.
    srv.handle("/final", [](const HttpsRequest& r) { return HttpsReply{.body = bytes(r.method)}; });
    // The second argument names the hosts that may be dialled. A redirect to another host reaches
    // the same dial function and ends with its refusal.
    HttpClient c({.dial = peers::dialTo(srv.hostport(), {"dns.test"}), .followRedirects = true});

    auto away = get(c, srv.url("/away"));
    ASSERT_FALSE(away);
    EXPECT_EQ(away.error().text, "refusing to dial unexpected host \"other.test\"");

    // A 308 repeats the request unchanged, method and body included. The 303 below turns the POST
    // into a GET without a body.
    HttpRequest post{.method = "POST", .url = srv.url("/keep"), .body = bytes("q")};
    auto kept = send(c, post);
    ASSERT_TRUE(kept) << kept.error().text;
    EXPECT_EQ(kept->body, bytes("POST"));
    EXPECT_EQ(srv.requests().back().body, bytes("q"));

    post.url = srv.url("/see");
    auto seen = send(c, post);
    ASSERT_TRUE(seen) << seen.error().text;
    EXPECT_EQ(seen->body, bytes("GET"));
    EXPECT_TRUE(srv.requests().back().body.empty());

    // The handler redirects to itself without end, so only the client's limit on redirects stops
    // it.
    auto loop = get(c, srv.url("/loop"));
    ASSERT_FALSE(loop);
    EXPECT_EQ(loop.error().text, "stopped after 10 redirects");

    auto bare = get(c, srv.url("/bare"));  // no Location: the 302 itself is the answer
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->status, 302);
  }
}

TEST_F(Http, StreamsTheBodyToASinkThatMayStopIt) {
  auto body = pattern(300000);
  for (auto p : protos) {
    SCOPED_TRACE(p.name);
    HttpsServer srv({.h2 = p.h2});
    srv.handle("/file", [&](const HttpsRequest&) { return HttpsReply{.body = body}; });
    HttpClient c({.dial = peers::dialTo(srv.hostport())});
    std::vector<uint8_t> got;
    // The sink receives the body in pieces and has to append them. The response's own body stays
    // empty, since the data is handed over and not collected as well.
    auto r = runtime::run(c.stream(HttpRequest{.url = srv.url("/file")}, after(10s), [&](std::span<const uint8_t> d) {
      got.insert(got.end(), d.begin(), d.end());
      return Result<void>{};
    }));
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_TRUE(r->body.empty());
    EXPECT_EQ(got, body);

    size_t seen = 0;
    auto stopped = runtime::run(
        c.stream(HttpRequest{.url = srv.url("/file")}, after(10s), [&](std::span<const uint8_t> d) -> Result<void> {
          // The total is kept across calls because the size of a piece is not fixed. Returning a
          // failure stops the transfer, and its text reaches the caller unchanged. The return type
          // is spelled out because the two return statements would not deduce to one type.
          seen += d.size();
          if (seen > 100000) return fail("too big");
          return {};
        }));
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().text, "too big");
    // The client must still work after a stopped transfer; the 300,000 octets fit within the
    // default limit.
    EXPECT_TRUE(get(c, srv.url("/file")));
  }
}

TEST_F(Http, BrokenConnectionsAreReplaced) {
  for (auto p : protos) {
    SCOPED_TRACE(p.name);
    HttpsServer srv({.h2 = p.h2});
    srv.handle("/", [](const HttpsRequest&) { return HttpsReply{.body = bytes("ok")}; });
    srv.handle("/drop", [](const HttpsRequest&) { return HttpsReply{.close = true}; });
    HttpClient c({.dial = peers::dialTo(srv.hostport())});
    ASSERT_TRUE(get(c, srv.url("/")));
    srv.closeAll();  // the idle connection dies under the client
    // Gives the client time to notice the close, so the next request meets a connection already
    // known to be dead.
    std::this_thread::sleep_for(100ms);
    auto r = get(c, srv.url("/"));
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(srv.connections(), 2);

    // The handler closes the connection each time it is called, so another attempt does not help
    // and the failure reaches the caller.
    auto dropped = get(c, srv.url("/drop"));
    EXPECT_FALSE(dropped);
    auto afterDrop = get(c, srv.url("/"));
    ASSERT_TRUE(afterDrop) << afterDrop.error().text;
  }
}

TEST_F(Http, AConnectionThatAnnouncesItsEndIsNotReused) {
  for (auto p : protos) {
    SCOPED_TRACE(p.name);
    HttpsServer srv({.h2 = p.h2});
    srv.handle("/", [](const HttpsRequest&) { return HttpsReply{.body = bytes("ok")}; });
    srv.handle("/bye", [](const HttpsRequest&) { return HttpsReply{.body = bytes("bye"), .goaway = true}; });
    HttpClient c({.dial = peers::dialTo(srv.hostport())});
    auto bye = get(c, srv.url("/bye"));
    ASSERT_TRUE(bye) << bye.error().text;
    EXPECT_EQ(bye->body, bytes("bye"));
    // Both requests share the second connection. A total of three would mean that the replacement
    // was not kept, a total of one that the ending connection was used again.
    for (int i = 0; i < 2; ++i) {
      auto r = get(c, srv.url("/"));
      ASSERT_TRUE(r) << r.error().text;
    }
    EXPECT_EQ(srv.connections(), 2);
  }
}

TEST_F(Http, ClosingTheClientEndsRequestsInFlight) {
  for (auto p : protos) {
    SCOPED_TRACE(p.name);
    HttpsServer srv({.h2 = p.h2});
    srv.handle("/slow", [](const HttpsRequest&) { return HttpsReply{.delay = 5s}; });
    // Held by pointer so that the client can be destroyed while another thread is still waiting in
    // a request.
    auto c = std::make_unique<HttpClient>(HttpOptions{.dial = peers::dialTo(srv.hostport())});
    Result<HttpResponse> r = fail("not run");
    std::thread t([&] { r = get(*c, srv.url("/slow")); });
    while (srv.requests().empty()) std::this_thread::sleep_for(10ms);
    auto t0 = Clock::now();
    // Destroying the client has to end the pending request. The handler takes 5 s, so finishing
    // within 2 s shows that the wait was broken off and not served. The result is read after the
    // join, when the thread no longer writes it.
    c.reset();
    t.join();
    EXPECT_FALSE(r);
    EXPECT_LT(Clock::now() - t0, 2s);
  }
}

// The process's peak resident size so far, in octets.
size_t peakRss() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  // Linux reports ru_maxrss in kilobytes. The value never falls, so the difference of two readings
  // is the growth beyond the earlier peak.
  return static_cast<size_t>(u.ru_maxrss) * 1024;
}

// One HTTP/2 frame.
std::string h2Frame(uint8_t type, uint8_t flags, uint32_t stream, const std::string& payload) {
  std::string f;
  // The header is nine octets, big-endian: a 24-bit length, the type, the flags and a 32-bit
  // stream number. A payload of 2,000 octets gives the length 00 07 d0.
  uint32_t n = static_cast<uint32_t>(payload.size());
  f += static_cast<char>(n >> 16);
  f += static_cast<char>(n >> 8);
  f += static_cast<char>(n);
  f += static_cast<char>(type);
  f += static_cast<char>(flags);
  for (int shift = 24; shift >= 0; shift -= 8) f += static_cast<char>(stream >> shift);
  return f + payload;
}

// The header block of the measured attack on stream 1: ":status: 200", one 4,000-octet field put
// into the HPACK table, then eight CONTINUATION frames of 2,000 one-octet references to it each:
// 64 MB of header fields from 20 kB on the wire.
std::string amplifiedBlock() {
  std::string first = "\x88";                                     // :status 200 (static)
  // The value's length is an HPACK integer: 0x7f fills the seven-bit prefix with 127, 0xa1 adds 33
  // and 0x1e adds 30 * 128 = 3,840, in all 4,000. The run of letters is a separate string because
  // an "a" right after \x1e would be read as another hex digit.
  first += "\x40\x05x-big\x7f\xa1\x1e" + std::string(4000, 'a');  // literal, indexed: 4000 = 127 + 3873
  std::string out = h2Frame(1, 0, 1, first);                      // HEADERS, no END_HEADERS
  // The octet 0xbe refers to index 62, the first place after the 61 static entries, where the
  // newest dynamic entry, x-big, stands. Flag 4, END_HEADERS, is set on the last frame alone, so
  // the receiver has to treat the nine frames as one block.
  for (int k = 0; k < 8; ++k) out += h2Frame(9, k == 7 ? 4 : 0, 1, std::string(2000, '\xbe'));
  return out;
}

TEST_F(Http, AnAmplifiedHeaderBlockFailsTheRequestAndMemoryStaysSmall) {
  for (auto p : protos) {
    SCOPED_TRACE(p.name);
    HttpsServer srv({.h2 = p.h2});
    // h1: 1.2 MB of header lines, plainly.
    srv.handle("/big", [&](const HttpsRequest&) {
      if (p.h2) return HttpsReply{.raw = amplifiedBlock()};
      return HttpsReply{.headers = {{"x-big", std::string(4000, 'a')}}, .repeatHeaders = 300};
    });
    srv.handle("/many", [](const HttpsRequest&) {
      return HttpsReply{.headers = {{"x-small", "1"}}, .repeatHeaders = 200};
    });
    srv.handle("/", [](const HttpsRequest&) { return HttpsReply{.body = bytes("ok")}; });
    HttpClient c({.dial = peers::dialTo(srv.hostport())});
    // Read before the request, so that the check below covers what decoding the answer adds.
    size_t before = peakRss();
    auto r = get(c, srv.url("/big"));  // the connection's first request: stream 1
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, p.h2 ? "http2: response header block too large" : "http: response headers too long");
    if (p.h2) {
      // 16 MiB is far below the 64 MB that the block would expand to, so passing means that
      // decoding stopped early and did not fail after storing everything.
      EXPECT_LT(peakRss() - before, 16u << 20);
      auto many = get(c, srv.url("/many"));  // 200 fields of a few octets: the count is capped too
      ASSERT_FALSE(many);
      EXPECT_EQ(many.error().text, "http2: response header block too large");
    }
    // The refusal concerns one answer; the client has to serve the next request as usual.
    auto ok = get(c, srv.url("/"));
    ASSERT_TRUE(ok) << ok.error().text;
  }
}

TEST_F(Http, RedirectsAreNotFollowedUnlessAskedFor) {
  for (auto p : protos) {
    SCOPED_TRACE(p.name);
    HttpsServer srv({.h2 = p.h2});
    srv.handle("/relay", [&](const HttpsRequest&) {
      return HttpsReply{.status = 307, .headers = {{"Location", srv.url("/target")}}};
    });
    srv.handle("/target", [](const HttpsRequest&) { return HttpsReply{.body = bytes("reached")}; });
    HttpClient c({.dial = peers::dialTo(srv.hostport())});
    auto r = send(c, HttpRequest{.method = "POST", .url = srv.url("/relay"), .body = bytes("sealed")});
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->status, 307);
    // The 307 status alone would not prove that the target was left alone, so the server's own
    // record is checked: the body must not have been sent on.
    for (auto& seen : srv.requests()) EXPECT_NE(seen.path, "/target");
  }
}

TEST_F(Http, AHeadCheckDecidesBeforeTheSinkSeesAByte) {
  for (auto p : protos) {
    SCOPED_TRACE(p.name);
    HttpsServer srv({.h2 = p.h2});
    // A body of 1 MiB follows the 404, so there is plenty for the sink to receive if the check
    // came too late.
    srv.handle("/gone", [](const HttpsRequest&) { return HttpsReply{.status = 404, .body = pattern(1 << 20)}; });
    srv.handle("/", [](const HttpsRequest&) { return HttpsReply{.body = bytes("ok")}; });
    HttpClient c({.dial = peers::dialTo(srv.hostport())});
    size_t seen = 0;
    // Sees the status and headers before any body is delivered. A failure returned here ends the
    // request and becomes its error.
    HeadCheck only200 = [](int status, const Headers&) -> Result<void> {
      if (status != 200) return fail("HTTP " + std::to_string(status));
      return {};
    };
    auto sink = [&](std::span<const uint8_t> d) -> Result<void> {
      seen += d.size();
      return {};
    };
    auto r = runtime::run(c.stream(HttpRequest{.url = srv.url("/gone")}, after(10s), sink, only200));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "HTTP 404");
    EXPECT_EQ(seen, 0u);
    auto ok = runtime::run(c.stream(HttpRequest{.url = srv.url("/")}, after(10s), sink, only200));
    ASSERT_TRUE(ok) << ok.error().text;
    // The counter runs on from the refused request, so exactly the two octets of "ok" also confirm
    // that nothing of the 404 body came in afterwards.
    EXPECT_EQ(seen, 2u);
  }
}

TEST_F(Http, AStatusLineThatIsNotUtf8IsQuotedWithEscapes) {
  HttpsServer srv({.h2 = false});
  // The raw reply is split after \xff because the "0" that follows would otherwise be read as part
  // of the hex escape.
  srv.handle("/", [](const HttpsRequest&) {
    return HttpsReply{.raw =
                          "HTTP/1.1 2\xff"
                          "0 OK\r\n\r\n"};
  });
  HttpClient c({.dial = peers::dialTo(srv.hostport())});
  auto r = get(c, srv.url("/"));
  ASSERT_FALSE(r);
  // The expected text holds a backslash, an x and two letters in place of the raw octet, so the
  // message stays plain ASCII.
  EXPECT_EQ(r.error().text, "malformed HTTP status code \"2\\xff0\"");
}

TEST_F(Http, RequestsCutByAGoawayOrAClosedConnectionAreRetriedOnANewOne) {
  HttpsServer srv;
  std::atomic<int> n{0};
  srv.handle("/q", [&](const HttpsRequest&) {
    // The first answer announces the end of its connection; the requests behind it on that
    // connection were not processed and go to a new one.
    if (++n == 1) return HttpsReply{.body = bytes("first"), .goaway = true};
    return HttpsReply{.body = bytes("ok"), .delay = 100ms};
  });
  srv.handle("/slow", [](const HttpsRequest&) { return HttpsReply{.body = bytes("ok"), .delay = 300ms}; });
  HttpClient c({.dial = peers::dialTo(srv.hostport())});
  ASSERT_TRUE(get(c, srv.url("/slow")));  // one connection, known to speak h2
  auto start = Clock::now();
  std::vector<Result<HttpResponse>> out(4, fail("not run"));
  std::vector<std::thread> ts;
  // This request is already open when the connection's end is announced, and it has to succeed
  // like the ones sent after it.
  ts.emplace_back([&] { out[0] = get(c, srv.url("/slow"), 5s); });
  std::this_thread::sleep_for(50ms);
  for (int i = 1; i < 4; ++i) ts.emplace_back([&, i] { out[i] = get(c, srv.url("/q"), 5s); });
  for (auto& t : ts) t.join();
  for (auto& r : out) ASSERT_TRUE(r) << r.error().text;
  // Well below the 5 s deadlines, so the retries must start when the connection ends and not after
  // a timeout.
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_GE(srv.connections(), 2);

  // A server that drops the connection with requests outstanding: each is tried once more.
  std::atomic<bool> dropped{false};
  srv.handle("/drop", [&](const HttpsRequest&) {
    // exchange() returns the old value, so the first request to arrive is cut off and later ones
    // are answered. The caller sees "again" without having repeated anything itself.
    if (!dropped.exchange(true)) return HttpsReply{.delay = 100ms, .close = true};
    return HttpsReply{.body = bytes("again")};
  });
  start = Clock::now();
  auto again = get(c, srv.url("/drop"), 5s);
  ASSERT_TRUE(again) << again.error().text;
  EXPECT_EQ(again->body, bytes("again"));
  EXPECT_LT(Clock::now() - start, 2s);
}

TEST_F(Http, RejectsBadInputBeforeConnecting) {
  HttpsServer srv;
  HttpClient c({.dial = peers::dialTo(srv.hostport())});
  // Covers a scheme that is not supported, a missing scheme, a line break in a header value and a
  // space in a header name. The line break matters because HTTP/1.1 would send what follows it as
  // a header line of its own.
  struct Case {
    HttpRequest req;
    const char* error;
  } cases[] = {
      {{.url = "http://dns.test/"}, "unsupported protocol scheme \"http\""},
      {{.url = "dns.test/x"}, "parse \"dns.test/x\": missing protocol scheme"},
      {{.url = srv.url("/"), .headers = {{"X-A", "1\r\nInjected: yes"}}},
       "http: invalid header field value for \"X-A\""},
      {{.url = srv.url("/"), .headers = {{"Bad Name", "1"}}}, "http: invalid header field name \"Bad Name\""},
  };
  for (auto& k : cases) {
    auto r = send(c, k.req);
    ASSERT_FALSE(r) << k.error;
    EXPECT_EQ(r.error().text, k.error);
    // A route checks the same, once.
    auto route = HttpClient::route(k.req);
    ASSERT_FALSE(route) << k.error;
    EXPECT_EQ(route.error().text, k.error);
  }
  // No connection at all shows that these checks come before dialling, not merely before sending.
  EXPECT_EQ(srv.connections(), 0);
}

// A route sends its request again and again, each time with the body given, over either protocol.
TEST_F(Http, ARouteSendsItsRequestWithEachBody) {
  for (auto p : protos) {
    SCOPED_TRACE(p.name);
    HttpsServer srv({.h2 = p.h2});
    srv.handle("/dns-query", [](const HttpsRequest& r) { return HttpsReply{.body = r.body}; });
    HttpClient c({.dial = peers::dialTo(srv.hostport())});
    // The body given here is dropped: each send supplies its own, while method, URL and headers
    // are reused.
    auto route = HttpClient::route(HttpRequest{.method = "POST",
                                               .url = srv.url("/dns-query"),
                                               .headers = {{"content-type", "application/dns-message"}},
                                               .body = bytes("not kept")});
    ASSERT_TRUE(route) << route.error().text;
    for (std::string_view body : {"first", "second one"}) {
      auto r = runtime::run(c.send(*route, bytes(body), after(10s), 1 << 20));
      ASSERT_TRUE(r) << r.error().text;
      EXPECT_EQ(r->body, bytes(body));
    }
    auto seen = srv.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].method, "POST");
    EXPECT_EQ(seen[1].header("content-type"), "application/dns-message");
    // "second one" has ten octets, so the length is worked out anew for each send and not kept
    // from the route or the previous body.
    EXPECT_EQ(seen[1].header("content-length"), "10");
  }
}

TEST_F(Http, DialErrorsPassThrough) {
  // The dial function receives the host and port as one text and fails at once, so its error shows
  // exactly what the client asked it to dial.
  HttpClient c({.dial = [](std::string hostport, Deadline) -> Task<Result<tcp::socket>> {
    co_return fail("dial " + hostport + ": no route");
  }});
  auto r = get(c, "https://dns.test/x");
  ASSERT_FALSE(r);
  // The URL names no port, so the client adds 443, the default for https.
  EXPECT_EQ(r.error().text, "dial dns.test:443: no route");
  r = get(c, "https://[::1]:8443/x");
  ASSERT_FALSE(r);
  // The brackets stay around an IPv6 address; without them its colons could not be told from the
  // one before the port.
  EXPECT_EQ(r.error().text, "dial [::1]:8443: no route");
}

}  // namespace
}  // namespace ovelin::net
