/*
 * Tests the DNS client around its transports: how a query is rewritten before it is sent and a
 * reply cleaned afterwards, which transports a spec enables, and how the dialer gets from a host
 * name to a connection. The dialer tries known bootstrap addresses first, then asks a fallback
 * resolver and stores its answer. The dial tests use real sockets on different loopback addresses
 * with one port, so the remote address tells which candidate won. Their fallback resolvers count
 * or time their calls to show when a look-up happened.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "exchange.h"
#include "peers/udp_dns.h"
#include "upstream/client.h"
#include "upstream/dialer.h"

using namespace ovelin;
using upstream::Client;
using upstream::Transport;

namespace {

using upstream::testing::query;

// The result points into opts, so the vector must stay alive and unchanged while it is used.
const dns::Option* findOption(const std::vector<dns::Option>& opts, uint16_t code) {
  for (auto& o : opts)
    if (o.code == code) return &o;
  return nullptr;
}

// A TCP listener on a loopback address (accepting in the kernel's queue).
struct Listener {
  int fd;
  unsigned port = 0;
  // With want 0 the kernel picks a free port, which getsockname then reads back. If bind fails,
  // port stays 0, so a test that asks for a certain port has to compare it.
  explicit Listener(const char* ip, unsigned want = 0) {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    inet_pton(AF_INET, ip, &sa.sin_addr);
    sa.sin_port = htons(static_cast<uint16_t>(want));
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
      listen(fd, 16);
      socklen_t len = sizeof sa;
      getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
      port = ntohs(sa.sin_port);
    }
  }
  ~Listener() { close(fd); }
};

}  // namespace

TEST(Prepare, PadsExampleComToOneBlock) {
  auto out = Client::prepare(query("example.com.", dns::type::A));
  auto wire = dns::pack(out, false);
  ASSERT_TRUE(wire);
  EXPECT_EQ(wire->size(), 128u);
  EXPECT_EQ(out.header.id, 0x4242);
  EXPECT_TRUE(out.header.rd);
  ASSERT_EQ(out.additional.size(), 1u);
  auto& o = out.additional[0];
  EXPECT_EQ(o.type, dns::type::OPT);
  EXPECT_EQ(o.cls, 1232);
  EXPECT_FALSE(dns::doBit(o));
  auto opts = dns::options(o);
  ASSERT_TRUE(opts);
  ASSERT_EQ(opts->size(), 2u);
  // Address family 1 with a prefix length of 0: it tells the resolver to pass on no part of the
  // client's address.
  EXPECT_EQ((*opts)[0], (dns::Option{dns::option::client_subnet, {0, 1, 0, 0}}));
  EXPECT_EQ((*opts)[1].code, dns::option::padding);
  // 12 header + 17 question + 11 OPT + 8 subnet option = 48 bytes. The padding option's own header
  // adds 4, and 128 - 52 leaves 76.
  EXPECT_EQ((*opts)[1].data, dns::Bytes(76, 0));
}

TEST(Prepare, AlignedLengthStillGetsEmptyPadding) {
  // Name of 89 wire octets: L = 12 + (89 + 4) + 11 + 8 = 124, and L + 4 = 128.
  std::string name = std::string(63, 'a') + "." + std::string(23, 'b') + ".";
  auto out = Client::prepare(query(name.c_str(), dns::type::A));
  auto wire = dns::pack(out, false);
  ASSERT_TRUE(wire);
  EXPECT_EQ(wire->size(), 128u);
  auto opts = dns::options(*dns::opt(out));
  ASSERT_TRUE(opts);
  auto* pad = findOption(*opts, dns::option::padding);
  ASSERT_TRUE(pad);
  // An option of length zero is not the same as no option, so its presence is checked before its
  // content.
  EXPECT_TRUE(pad->data.empty());
}

TEST(Prepare, ReplacesCallerAdditionalsAndKeepsOnlyDoFlag) {
  for (bool doSet : {false, true}) {
    auto q = query("www.example.org.", dns::type::AAAA);
    q.header.cd = true;
    q.header.ad = true;
    // The reference points into q.additional. The push_back below may move the elements, so it
    // must not be used after that.
    auto& o = dns::addOpt(q, 4096, doSet);
    dns::addOption(o, {dns::option::client_subnet, {0, 1, 24, 0, 192, 0, 2}});
    dns::addOption(o, {dns::option::cookie, dns::Bytes(8, 7)});
    q.additional.push_back(dns::aRecord(*dns::Name::from("extra."), 60, "192.0.2.9"));
    auto out = Client::prepare(q);
    EXPECT_TRUE(out.header.cd);
    EXPECT_TRUE(out.header.ad);
    ASSERT_EQ(out.additional.size(), 1u);
    EXPECT_EQ(out.additional[0].cls, 1232);
    EXPECT_EQ(dns::doBit(out.additional[0]), doSet);
    auto opts = dns::options(out.additional[0]);
    ASSERT_EQ(opts->size(), 2u);
    EXPECT_EQ((*opts)[0].data, (dns::Bytes{0, 1, 0, 0}));
    EXPECT_EQ(dns::pack(out, false)->size() % 128, 0u);
    EXPECT_EQ(q.additional.size(), 2u);  // the caller's message is untouched
  }
}

// The second argument says whether the caller's own query had an OPT record. If not, the reply's
// OPT goes entirely; if so, it stays but loses the subnet and padding options, while the server's
// cookie remains. Other additional records are kept in both cases.
TEST(Tidy, RemovesWhatPrepareAdded) {
  auto reply = dns::replyTo(query("example.com.", dns::type::A), dns::rcode::NOERROR);
  auto& o = dns::addOpt(reply, 1232);
  dns::addOption(o, {dns::option::client_subnet, {0, 1, 0, 0}});
  dns::addOption(o, {dns::option::cookie, dns::Bytes(16, 1)});
  dns::addOption(o, {dns::option::padding, dns::Bytes(40, 0)});
  reply.additional.push_back(dns::aRecord(*dns::Name::from("glue."), 60, "192.0.2.1"));

  auto without = reply;
  Client::tidy(without, false);
  ASSERT_EQ(without.additional.size(), 1u);
  EXPECT_EQ(without.additional[0].type, dns::type::A);

  auto with = reply;
  Client::tidy(with, true);
  ASSERT_EQ(with.additional.size(), 2u);
  auto opts = dns::options(with.additional[0]);
  ASSERT_EQ(opts->size(), 1u);
  EXPECT_EQ((*opts)[0].code, dns::option::cookie);

  auto none = dns::replyTo(query("example.com.", dns::type::A), dns::rcode::NOERROR);
  // A reply that came without an OPT doesn't gain one, even if the caller sent one.
  Client::tidy(none, true);
  EXPECT_TRUE(none.additional.empty());
}

TEST(Client, ProtocolsInFixedOrder) {
  // The order doesn't depend on the spec. ODoH needs a relay as well as a target, so a target
  // alone enables nothing.
  struct Case {
    upstream::Spec spec;
    std::vector<Transport> want;
  } cases[] = {
      {{}, {}},
      {{.DoH = "https://doh.test/dns-query", .DoTHost = "dot.test", .DoQ = "doq.test:853"},
       {Transport::DoH, Transport::DoT, Transport::DoQ}},
      {{.ODoH = "https://target.test/dns-query"}, {}},
      {{.ODoH = "https://target.test/dns-query", .Relays = {{"https://relay.test/proxy", {}}}}, {Transport::ODoH}},
  };
  for (auto& c : cases) EXPECT_EQ(Client::New(c.spec, nullptr)->Protocols(), c.want);
}

// The names are the settings file's and the page's values: exact, and nothing else parses.
TEST(Transport, NamesAreExactBothWays) {
  const std::pair<Transport, const char*> names[] = {
      {Transport::DoH, "DoH"}, {Transport::DoT, "DoT"}, {Transport::DoQ, "DoQ"}, {Transport::ODoH, "ODoH"}};
  for (auto& [t, name] : names) {
    EXPECT_EQ(upstream::to_string(t), name);
    EXPECT_EQ(upstream::parseTransport(name), t) << name;
  }
  for (auto* name : {"doh", "DOT", "", "DoH ", "auto", "odoh"})
    EXPECT_EQ(upstream::parseTransport(name), std::nullopt) << name;
}

// The spec is empty, so there is no endpoint to contact and the request fails with the transport's
// name.
TEST(Client, UnsupportedTransportNamesItself) {
  auto none = Client::New({}, nullptr);
  auto r = runtime::run(none->Exchange(after(1s), query("example.com.", 1), Transport::DoH));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "DoH not supported");
}

TEST(Bootstrap, MatchesEndpointHostsExactly) {
  // Addresses belong to a host: the relay has its own, the four endpoints share Bootstrap. The
  // relay with the unreadable URL is passed over and doesn't spoil the rest.
  upstream::Spec s{.DoH = "https://doh.test:8443/q",
                   .DoTHost = "dot.test",
                   .DoQ = "doq.test:784",
                   .Bootstrap = {"127.0.0.1"},
                   .ODoH = "https://target.test/dns-query",
                   .Relays = {{"https://relay.test/proxy", {"127.0.0.9"}}, {"::bad url", {"127.0.0.8"}}}};
  auto c = Client::New(s, nullptr);
  using P = std::pair<std::vector<std::string>, bool>;
  EXPECT_EQ(c->dialer->bootstrap("relay.test"), (P{{"127.0.0.9"}, true}));
  for (auto* h : {"doh.test", "dot.test", "doq.test", "target.test"})
    EXPECT_EQ(c->dialer->bootstrap(h), (P{{"127.0.0.1"}, true})) << h;
  // Second is false for a host that isn't part of the spec. Matching is exact, so another letter
  // case or an attached port makes a different host.
  for (auto* h : {"DOT.test", "other.test", "", "doh.test:8443"}) EXPECT_FALSE(c->dialer->bootstrap(h).second) << h;
}

TEST(Dial, IpLiteralSkipsHostCheckAndUnexpectedHostIsRefused) {
  Listener l("127.0.0.21");
  std::atomic<int> lookups{0};
  // A coroutine lambda reaches its captures through the closure object, so the resolver must exist
  // until run() returns.
  upstream::Resolver fb = [&](Deadline, std::string) -> Task<Result<std::vector<std::string>>> {
    ++lookups;
    co_return std::vector<std::string>{"127.0.0.21"};
  };
  auto c = Client::New({.DoTHost = "dot.test", .Bootstrap = {"127.0.0.21"}}, fb);
  auto lit = runtime::run(c->dialer->dial(after(2s), "127.0.0.21", std::to_string(l.port)));
  EXPECT_TRUE(lit);
  auto bad = runtime::run(c->dialer->dial(after(2s), "evil.test", std::to_string(l.port)));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text, "refusing to dial unexpected host \"evil.test\"");
  // Neither call looked anything up: a literal is dialled directly, and an unexpected name is
  // refused before the fallback is asked.
  EXPECT_EQ(lookups, 0);
}

TEST(Dial, FallbackStoredAndTriedAfterBootstrap) {
  Listener good("127.0.0.23");
  std::string port = std::to_string(good.port);
  std::atomic<int> lookups{0};
  upstream::Resolver fb = [&](Deadline, std::string host) -> Task<Result<std::vector<std::string>>> {
    ++lookups;
    EXPECT_EQ(host, "dot.test");
    co_return std::vector<std::string>{"127.0.0.24", "127.0.0.23"};  // the first refuses
  };
  auto c = Client::New({.DoTHost = "dot.test", .Bootstrap = {"127.0.0.22"}}, fb);
  auto first = runtime::run(c->dialer->dial(after(3s), "dot.test", port));
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_EQ(first->remote_endpoint().address().to_string(), "127.0.0.23");
  // The whole answer is stored in its order, including the address that refused.
  EXPECT_EQ(c->dialer->lookedUp("dot.test"), (std::vector<std::string>{"127.0.0.24", "127.0.0.23"}));
  auto second = runtime::run(c->dialer->dial(after(3s), "dot.test", port));
  ASSERT_TRUE(second) << second.error().text;
  EXPECT_EQ(lookups, 1);  // the stored addresses served the second dial
}

TEST(Dial, FailedFallbackReturnsRaceError) {
  // Opened to obtain a free port and closed again, so a connection to it is refused at once
  // instead of timing out.
  Listener probe("127.0.0.25");
  std::string port = std::to_string(probe.port);
  close(probe.fd);  // refused from now on
  // Keeps the destructor from closing this number a second time, when it might already belong to
  // another socket.
  probe.fd = -1;
  upstream::Resolver fb = [](Deadline, std::string) -> Task<Result<std::vector<std::string>>> {
    co_return fail("fallback broke");
  };
  auto c = Client::New({.DoTHost = "dot.test", .Bootstrap = {"127.0.0.25"}}, fb);
  auto r = runtime::run(c->dialer->dial(after(3s), "dot.test", port));
  ASSERT_FALSE(r);
  // The connection error that names the bootstrap address is reported, not the resolver's
  // "fallback broke". A failed look-up stores nothing.
  EXPECT_NE(r.error().text.find("127.0.0.25"), std::string::npos) << r.error().text;
  EXPECT_TRUE(c->dialer->lookedUp("dot.test").empty());
}

// A listener whose queue is full: connections to it are never answered, as at a dead address.
struct Silent {
  Listener l;
  std::vector<int> fillers;
  explicit Silent(const char* ip) : l(ip) {
    // Listening again with a backlog of 0 shrinks the queue. The fillers then occupy it, and as
    // nobody accepts, the kernel leaves later connection attempts unanswered.
    listen(l.fd, 0);
    for (int i = 0; i < 2; ++i) {
      // Non-blocking, because a connect that finds the queue full would not return. The sockets
      // stay open until the destructor, or places in the queue would become free.
      int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      inet_pton(AF_INET, ip, &sa.sin_addr);
      sa.sin_port = htons(static_cast<uint16_t>(l.port));
      connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
      fillers.push_back(fd);
    }
    std::this_thread::sleep_for(50ms);
  }
  ~Silent() {
    for (int fd : fillers) close(fd);
  }
};

TEST(Dial, ASilentBootstrapAddressBringsInTheFallbackAfterASecond) {
  Silent dead("127.0.0.26");
  // dial takes one port for all addresses, so the good listener needs the same port as the silent
  // one. The check below catches a bind that failed.
  Listener good("127.0.0.27", dead.l.port);
  ASSERT_EQ(good.port, dead.l.port);
  std::string port = std::to_string(good.port);
  Clock::time_point asked{};
  upstream::Resolver fb = [&](Deadline, std::string) -> Task<Result<std::vector<std::string>>> {
    asked = Clock::now();
    co_return std::vector<std::string>{"127.0.0.26", "127.0.0.27"};
  };
  auto c = Client::New({.DoTHost = "dot.test", .Bootstrap = {"127.0.0.26"}}, fb);
  auto start = Clock::now();
  auto r = runtime::run(c->dialer->dial(after(2s), "dot.test", port));
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->remote_endpoint().address().to_string(), "127.0.0.27");
  // The look-up starts after about a second of silence, not after the whole deadline. The
  // fallback's answer repeats the silent address first, and the dial must still finish within 1300
  // ms.
  EXPECT_GE(asked - start, 900ms);
  EXPECT_LT(Clock::now() - start, 1300ms);  // well within the 2 s an exchange has

  // Nothing known at all: the look-up at once.
  auto bare = Client::New({.DoTHost = "dot.test"}, fb);
  start = Clock::now();
  auto quick = runtime::run(bare->dialer->dial(after(2s), "dot.test", port));
  ASSERT_TRUE(quick) << quick.error().text;
  EXPECT_LT(asked - start, 100ms);
}

TEST(Dial, AHugeFallbackAnswerIsCapped) {
  Listener probe("127.0.0.28");
  std::string port = std::to_string(probe.port);
  close(probe.fd);  // refused
  probe.fd = -1;
  upstream::Resolver fb = [](Deadline, std::string) -> Task<Result<std::vector<std::string>>> {
    std::vector<std::string> many;
    for (int i = 0; i < 500; ++i) many.push_back("127.0.1." + std::to_string(i % 250));
    co_return many;
  };
  auto c = Client::New({.DoTHost = "dot.test", .Bootstrap = {"127.0.0.28"}}, fb);
  auto start = Clock::now();
  auto r = runtime::run(c->dialer->dial(after(10s), "dot.test", port));
  ASSERT_FALSE(r);
  // Eight attempts take about 2 s. Five hundred at the same pace would need 125 s and run into the
  // 10 s deadline.
  EXPECT_LT(Clock::now() - start, 2500ms);  // 8 attempts 250 ms apart, not 500
  EXPECT_EQ(c->dialer->lookedUp("dot.test").size(), 8u);
}

TEST(PlainResolver, EmptyListAndMissingAaaa) {
  // With no servers to ask, the resolver fails without sending anything.
  auto none = runtime::run(upstream::PlainResolver({})(after(1s), "dns.test"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text, "no addresses found");

  // Answers A, stays silent on AAAA: the A addresses are returned after the AAAA exchange times out.
  peers::UdpDns server("127.0.0.26", [](const dns::Message& q) -> std::optional<dns::Message> {
    // No value means that the server sends no reply, which is how the silence on AAAA is produced.
    if (q.question[0].type != dns::type::A) return std::nullopt;
    EXPECT_TRUE(q.header.rd);
    // The bootstrap look-up goes out as a plain query without an OPT record, and the name gets its
    // final dot.
    EXPECT_TRUE(q.additional.empty());
    EXPECT_EQ(q.question[0].name.text(), "dns.test.");
    auto r = dns::replyTo(q, dns::rcode::NOERROR);
    r.answer.push_back(dns::aRecord(q.question[0].name, 60, "192.0.2.7"));
    r.answer.push_back(dns::aRecord(q.question[0].name, 60, "192.0.2.8"));
    return r;
  });
  auto got = runtime::run(upstream::PlainResolver({server.hostport()})(after(10s), "dns.test"));
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(*got, (std::vector<std::string>{"192.0.2.7", "192.0.2.8"}));
}

TEST(PlainResolver, SkipsServerWithoutAnswersAndOrdersAThenAaaa) {
  // This server does reply, but with no addresses in either answer. That counts as nothing found,
  // so the resolver moves on to the next server instead of failing.
  peers::UdpDns empty("127.0.0.27", peers::answerWith({}, {}));
  peers::UdpDns full("127.0.0.28", peers::answerWith({"192.0.2.1"}, {"2001:db8::1"}));
  // The name already ends in a dot here, and both spellings are accepted.
  auto got = runtime::run(upstream::PlainResolver({empty.hostport(), full.hostport()})(after(5s), "dns.test."));
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(*got, (std::vector<std::string>{"192.0.2.1", "2001:db8::1"}));
}
