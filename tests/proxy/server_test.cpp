/*
 * Exercises the forwarding DNS server from single packets up to real sockets: local answers and
 * refusals, the race between pool members, UDP and TCP clients, listening sockets opened by the
 * caller, and the counters with their JSON form. Fake DoH upstreams with a set delay, HTTP status
 * or answer make up the pool; their request counts and the server's Snapshot tell whether a query
 * was answered locally, from the cache or upstream. Tests without a listener call handle or
 * Resolve directly, while the others take a port from serving or start the server themselves.
 * Several checks bound real elapsed time, so delays and warm-up queries must keep their place in
 * the sequence.
 */
#include <gtest/gtest.h>

#include <fcntl.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <thread>

#include "fixtures.h"

using namespace ovelin;
using namespace ovelin::test;
using proxy::Server;
using proxy::Via;

namespace {

// An answer of about 1,400 octets: 80 A records for the name.
dns::Message big(const dns::Message& q) {
  auto r = dns::replyTo(q, dns::rcode::NOERROR);
  // Even with its name compressed to a two-octet pointer an A record takes 16 octets, so 80 need
  // at least 1,280, above limits of 512 and 1,232. Uncompressed, a record for big.example. takes
  // 27 octets, 2,160 in all, which still fits in 4,096.
  for (int i = 0; i < 80; ++i)
    r.answer.push_back(dns::aRecord(q.question[0].name, 60, "192.0.2." + std::to_string(i + 1)));
  return r;
}

}  // namespace

// Covers the whole life of a probe name: the query is answered NXDOMAIN without a pool, SawProbe
// reports it one time, and the query stays out of the counters.
TEST(Handle, ProbesAreAnsweredLocallyAndReportedOnce) {
  auto s = Server::New();  // no pool: a forwarded query would fail
  std::string name = "0123456789AB" + proxy::probeSuffix();
  // The name goes out in capitals, suffix included, so the server has to recognise a probe
  // whatever its case.
  for (auto& c : name) c = char(std::toupper(c));
  auto q = query(name, dns::type::A, 0x4321);
  auto r = parse(handle(*s, *dns::pack(q)));
  EXPECT_EQ(r.header.rcode, dns::rcode::NXDOMAIN);
  EXPECT_EQ(r.header.id, 0x4321);
  EXPECT_TRUE(r.header.qr);
  EXPECT_TRUE(r.header.rd);
  ASSERT_EQ(r.question.size(), 1u);
  EXPECT_EQ(r.question[0], q.question[0]);

  std::string lower = "0123456789ab" + proxy::probeSuffix();
  std::string noDot = lower.substr(0, lower.size() - 1);
  for (auto& c : noDot) c = char(std::toupper(c));
  // The probe is looked up in capitals without the final dot, then in lower case with it. Both
  // spell the same name, so the second lookup is false because the first one used up the sighting,
  // not because of the spelling.
  EXPECT_TRUE(s->SawProbe(noDot));
  EXPECT_FALSE(s->SawProbe(lower));
  // The bare suffix is no probe name: it is forwarded (and fails with an empty pool).
  auto bare = parse(handle(*s, *dns::pack(query(proxy::probeSuffix().substr(1)))));
  EXPECT_EQ(bare.header.rcode, dns::rcode::SERVFAIL);
  auto st = s->Snapshot();
  // Two queries were handled but one is counted: the bare suffix, which went to the empty pool and
  // failed. The probe adds nothing to Queries.
  EXPECT_EQ(st.Queries, 1u);
  EXPECT_EQ(st.Failures, 1u);
}

// Three outcomes for bad packets: FORMERR with the first question echoed, FORMERR built from the
// header alone, and silence. The server has no pool, and SERVFAIL would show that a packet had
// wrongly been forwarded.
TEST(Handle, MalformedInput) {
  auto s = Server::New();
  auto two = query("a.example.", dns::type::A, 7);
  two.question.push_back(two.question[0]);
  // The second question gets another name so that the check on the reply can tell which of the two
  // was echoed.
  two.question[1].name = *dns::Name::from("b.example.");
  auto none = query("a.example.", dns::type::A, 8);
  none.question.clear();
  auto response = query("a.example.");
  response.header.qr = true;

  auto r2 = parse(handle(*s, *dns::pack(two)));
  EXPECT_EQ(r2.header.rcode, dns::rcode::FORMERR);
  EXPECT_EQ(r2.header.id, 7);
  ASSERT_EQ(r2.question.size(), 1u);
  EXPECT_EQ(r2.question[0].name.text(), "a.example.");
  auto r0 = parse(handle(*s, *dns::pack(none)));
  EXPECT_EQ(r0.header.rcode, dns::rcode::FORMERR);
  EXPECT_TRUE(r0.question.empty());

  // A header whose counts promise more than the packet holds: FORMERR from the header alone.
  dns::Bytes cut = {0xAB, 0xCD, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0, 3, 'c', 'o'};
  // The 15 octets are a header with ID 0xABCD, flags 0x0100 (RD) and a question count of 1, then a
  // label that announces three octets and has two. The question cannot be read, yet ID and RD must
  // come back so that the client can match the error to its query.
  auto rc = parse(handle(*s, cut));
  EXPECT_EQ(rc.header.id, 0xABCD);
  EXPECT_EQ(rc.header.rcode, dns::rcode::FORMERR);
  EXPECT_TRUE(rc.header.rd);
  // Shorter than a header, or a response: nothing is sent.
  EXPECT_TRUE(handle(*s, dns::Bytes{1, 2, 3}).empty());
  // Answering a packet that has QR set could make two servers reply to each other without end.
  EXPECT_TRUE(handle(*s, *dns::pack(response)).empty());
  EXPECT_EQ(s->Snapshot().Queries, 0u);
}

TEST(Forward, FirstSilentSecondAnswersAfterTheStagger) {
  DohUpstream slow, fast;
  slow.delayMs = 1500;
  fast.delayMs = 50;
  auto s = Server::New();
  s->SetPool({slow.member("slow"), fast.member("fast")}, proxy::PoolMode::priority);
  auto t = Clock::now();
  auto r = runtime::run(s->Resolve(query("example.com.")));
  auto took = since(t);
  ASSERT_TRUE(r);
  // The second member takes 50 ms itself, so at least 440 ms in total means it was held back for
  // about 390 ms or more. Staying under 1,400 ms shows that the answer did not come from the first
  // member, which needs 1,500.
  EXPECT_GE(took, 440ms);
  EXPECT_LT(took, 1400ms);
  EXPECT_EQ(s->Snapshot().Active, "fast");
  // The slow attempt is not cancelled: it still counts for its member.
  std::this_thread::sleep_for(2s);
  auto st = s->Snapshot();
  // The 2 s sleep outlasts the slow member's 1,500 ms delay, so its late answer has arrived and is
  // counted although the client was served long before.
  EXPECT_EQ(st.Upstreams[0].Served, 1u);
  EXPECT_EQ(st.Upstreams[1].Served, 1u);
}

TEST(Forward, FailureHandsOverAtOnce) {
  DohUpstream broken, good;
  broken.status = 503;
  auto s = Server::New();
  s->SetPool({broken.member("broken"), good.member("good")}, proxy::PoolMode::priority);
  // Connections set up first, so that the timing below is about the hand-over only.
  ASSERT_TRUE(runtime::run(s->Reaches(query("warm.example."))));
  auto t = Clock::now();
  auto r = runtime::run(s->Resolve(query("example.com.")));
  auto took = since(t);
  ASSERT_TRUE(r);
  // The limit lies below the wait that the test above demands before a silent member is passed
  // over, so only a hand-over triggered by the failure itself can meet it.
  EXPECT_LT(took, 350ms);
  // One request comes from the warm-up through Reaches and one from Resolve; the broken member,
  // first in priority, failed both times.
  EXPECT_EQ(good.requests.load(), 2);
}

TEST(Forward, AllFailingIsServfailBeforeTheLimit) {
  DohUpstream a, b, c;
  for (auto* u : {&a, &b, &c}) u->status = 500;
  // The last member fails 300 ms later than it otherwise would, so the SERVFAIL has to wait for
  // every attempt to end and not just for the first failures.
  c.delayMs = 300;
  uint16_t port = 0;
  auto s = serving({a.member("a"), b.member("b"), c.member("c")}, port);
  UdpClient client;
  auto t = Clock::now();
  auto r = parse(client.ask(port, *dns::pack(query("example.com.", dns::type::A, 99))));
  EXPECT_LT(since(t), 4s);
  EXPECT_EQ(r.header.rcode, dns::rcode::SERVFAIL);
  EXPECT_EQ(r.header.id, 99);
  auto st = s->Snapshot();
  EXPECT_EQ(st.Failures, 1u);
  EXPECT_EQ(st.Queries, 1u);
  // No member has answered yet, so none is active.
  EXPECT_EQ(st.Active, "");
  for (auto& u : st.Upstreams) {
    EXPECT_FALSE(u.Healthy);
    EXPECT_EQ(u.Error, "DoH HTTP 500");
  }
  // Nothing was cached: the next query is forwarded again.
  a.status = 200;
  r = parse(client.ask(port, *dns::pack(query("example.com.", dns::type::A, 100))));
  EXPECT_EQ(r.header.rcode, dns::rcode::NOERROR);
  EXPECT_EQ(s->Snapshot().CacheHits, 0u);
  s->Stop();
}

TEST(Forward, EmptyPoolIsServfailAtOnce) {
  auto s = Server::New();
  auto t = Clock::now();
  // Resolve and Reaches report the empty pool as an error to their caller; handle turns the same
  // condition into a SERVFAIL packet for the client.
  EXPECT_FALSE(runtime::run(s->Resolve(query("example.com."))));
  EXPECT_FALSE(runtime::run(s->Reaches(query("example.com."))));
  EXPECT_EQ(parse(handle(*s, query("example.com."))).header.rcode, dns::rcode::SERVFAIL);
  EXPECT_LT(since(t), 500ms);
}

TEST(Listen, UdpTruncatesToTheClientsLimit) {
  DohUpstream a;
  a.setAnswer(big);
  uint16_t port = 0;
  auto s = serving({a.member("a")}, port);
  // Guards the table below: if the answer shrank under 1,232 octets, the last case would no longer
  // need truncation and the test would lose its point.
  ASSERT_EQ(dns::pack(big(query("big.example.")), true)->size() > 1300, true);
  struct Case {
    std::optional<uint16_t> edns;
    size_t limit;
    bool tc;
  } cases[] = {{std::nullopt, 512, true}, {4096, 4096, false}, {256, 512, true}, {1232, 1232, true}};
  UdpClient client;
  for (auto& c : cases) {
    auto q = query("big.example.", dns::type::A, 5);
    if (c.edns) dns::addOpt(q, *c.edns);
    auto out = client.ask(port, *dns::pack(q));
    ASSERT_FALSE(out.empty());
    EXPECT_LE(out.size(), c.limit);
    auto r = parse(out);
    EXPECT_EQ(r.header.tc, c.tc) << c.limit;
    if (!c.tc) {
      EXPECT_EQ(r.answer.size(), 80u);
    }
  }
  s->Stop();
}

// A burst from several clients at once, cache hits and forwarded misses mixed: every client gets
// exactly its own answers, each matched to its query by ID, name and address, and the one asking
// for a large answer without EDNS gets it truncated. The misses are held upstream so that their
// answers come back together: more than one batch of replies is ready at the same moment.
TEST(Listen, UdpBurstFromManyClientsGetsEachItsOwnAnswers) {
  DohUpstream a;
  // "a-10-1-0-5.example." answers 10.1.0.5: every name carries its own address.
  a.setAnswer([](const dns::Message& q) {
    std::string n = q.question[0].name.lowerText();
    if (n == "big.example.") return big(q);
    // Takes what lies between the leading "a-" and the first dot. For "a-10-1-0-5.example." the
    // dot is at index 10, so substr(2, 8) gives "10-1-0-5", and replacing the dashes gives
    // 10.1.0.5.
    std::string addr = n.substr(2, n.find('.') - 2);
    std::replace(addr.begin(), addr.end(), '-', '.');
    auto r = dns::replyTo(q, dns::rcode::NOERROR);
    r.answer.push_back(dns::aRecord(q.question[0].name, 60, addr));
    return r;
  });
  uint16_t port = 0;
  auto s = serving({a.member("a")}, port);
  constexpr int hitNames = 20, clients = 8, each = 25;
  auto hitName = [](int k) { return "a-10-1-0-" + std::to_string(k) + ".example."; };
  {
    UdpClient primer;
    for (int k = 0; k < hitNames; ++k) ASSERT_FALSE(primer.ask(port, *dns::pack(query(hitName(k)))).empty());
    ASSERT_FALSE(primer.ask(port, *dns::pack(query("big.example."))).empty());
    // The large answer is asked for both without and with EDNS before the requests are counted, so
    // neither form can cause a forwarded query during the burst.
    auto withOpt = query("big.example.");
    dns::addOpt(withOpt, 4096);
    ASSERT_FALSE(primer.ask(port, *dns::pack(withOpt)).empty());
  }
  // The baseline is taken after priming, and the delay is set only then, so that the primer's
  // queries are not slowed and only the burst's misses are held.
  int forwardedBefore = a.requests;
  a.delayMs = 100;

  struct Sent {
    std::string name, addr;  // addr empty: the large answer
    bool edns = false;
  };
  std::vector<std::map<uint16_t, Sent>> sent(clients);
  std::vector<std::unique_ptr<UdpClient>> socks;
  for (int c = 0; c < clients; ++c) {
    socks.push_back(std::make_unique<UdpClient>(3000));
    for (int j = 0; j < each; ++j) {
      // The client's number is the high octet and the query's the low one, so client 3's query 4
      // has ID 0x0304. IDs are unique over all clients as long as each stays at or below 256,
      // which exposes a reply sent to the wrong socket.
      uint16_t id = uint16_t(c << 8 | j);
      if (j == 0) {
        sent[c][id] = {"big.example.", "", c % 2 == 1};  // odd clients with EDNS, even ones without
      } else if (j % 5 == 4) {                           // a miss of this client's own
        // The address contains both client and query number, so no two misses share a name and
        // none can be served from another's cached answer.
        std::string addr = "10.2." + std::to_string(c) + "." + std::to_string(j);
        sent[c][id] = {"a-10-2-" + std::to_string(c) + "-" + std::to_string(j) + ".example.", addr};
      } else {
        // The offset of 3 per client makes clients ask for the same cached names in a different
        // order: client 2's query 17 gives (6 + 17) % 20 = 3. One entry thus serves several
        // clients under different IDs.
        int k = (c * 3 + j) % hitNames;
        sent[c][id] = {hitName(k), "10.1.0." + std::to_string(k)};
      }
    }
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  // All clients send their queries at once, then read what comes back.
  std::atomic<int> waiting{clients};
  // Sized before the threads start, so each thread appends only to its own element and needs no
  // lock; the main thread reads the results after joining them all.
  std::vector<std::vector<dns::Bytes>> got(clients);
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c)
    threads.emplace_back([&, c] {
      // Packets are built before the barrier so that nothing but sending is left once all threads
      // are released.
      std::vector<dns::Bytes> packets;
      for (auto& [id, q] : sent[c]) {
        auto m = query(q.name, dns::type::A, id);
        if (q.edns) dns::addOpt(m, 4096);
        packets.push_back(*dns::pack(m));
      }
      // Each thread counts itself in and spins until the count reaches 0, so the first sends of
      // all eight clients fall close together.
      --waiting;
      while (waiting > 0) std::this_thread::yield();
      for (auto& p : packets)
        sendto(socks[c]->fd, p.data(), p.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
      for (;;) {
        if (got[c].size() == size_t(each)) {  // all in: a short wait shows any extra reply
          timeval tv{0, 200000};
          setsockopt(socks[c]->fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        }
        dns::Bytes buf(65535);
        ssize_t n = recv(socks[c]->fd, buf.data(), buf.size(), 0);
        // A lost reply ends the loop through the socket's longer timeout and shows up later as
        // fewer than 25 IDs seen; an extra one is collected and fails the duplicate check.
        if (n <= 0) break;  // nothing more within the wait
        buf.resize(size_t(n));
        got[c].push_back(std::move(buf));
      }
    });
  for (auto& t : threads) t.join();

  for (int c = 0; c < clients; ++c) {
    SCOPED_TRACE("client " + std::to_string(c));
    std::set<uint16_t> seen;
    for (auto& b : got[c]) {
      auto r = parse(b);
      auto it = sent[c].find(r.header.id);
      ASSERT_NE(it, sent[c].end()) << "a reply with another client's ID " << r.header.id;
      EXPECT_TRUE(seen.insert(r.header.id).second) << "two replies for ID " << r.header.id;
      ASSERT_EQ(r.question.size(), 1u);
      EXPECT_EQ(r.question[0].name.lowerText(), it->second.name);
      // The empty address marks the large answer: clients with an odd number advertised 4,096
      // octets and get all 80 records, the others get TC within 512.
      if (it->second.addr.empty()) {
        EXPECT_EQ(r.header.tc, !it->second.edns);
        EXPECT_LE(b.size(), it->second.edns ? 4096u : 512u);
        if (it->second.edns) {
          EXPECT_EQ(r.answer.size(), 80u);
        }
      } else {
        ASSERT_EQ(r.answer.size(), 1u);
        const auto& d = r.answer[0].data;
        ASSERT_EQ(d.size(), 4u);
        EXPECT_EQ(
            std::to_string(d[0]) + "." + std::to_string(d[1]) + "." + std::to_string(d[2]) + "." + std::to_string(d[3]),
            it->second.addr);
      }
    }
    EXPECT_EQ(seen.size(), size_t(each));
  }
  // Queries 4, 9, 14, 19 and 24 of each client are misses, so 8 clients cause 8 * 5 = 40 requests.
  // A larger number would mean that a primed name was forwarded again.
  EXPECT_EQ(a.requests - forwardedBefore, clients * (each / 5));  // only the misses went upstream
  s->Stop();
}

TEST(Listen, TcpSendsTheWholeAnswerAndClosesWhenTheClientDoes) {
  DohUpstream a;
  a.setAnswer(big);
  uint16_t port = 0;
  auto s = serving({a.member("a")}, port);
  int fd = tcpConnect(port);
  ASSERT_GE(fd, 0);
  auto packet = *dns::pack(query("big.example.", dns::type::A, 6));
  // DNS over TCP puts the message length in two octets, high one first, before each message.
  dns::Bytes framed = {uint8_t(packet.size() >> 8), uint8_t(packet.size())};
  framed.insert(framed.end(), packet.begin(), packet.end());
  ASSERT_EQ(write(fd, framed.data(), framed.size()), ssize_t(framed.size()));
  shutdown(fd, SHUT_WR);  // no more queries: the server answers, then closes
  dns::Bytes got;
  uint8_t buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) got.insert(got.end(), buf, buf + n);  // until closed
  close(fd);
  ASSERT_GE(got.size(), 2u);
  size_t len = size_t(got[0]) << 8 | got[1];
  // The length prefix accounts for everything received, so exactly one message came back and
  // nothing followed it before the close.
  EXPECT_EQ(got.size(), len + 2);
  auto r = parse(dns::Bytes(got.begin() + 2, got.end()));
  EXPECT_FALSE(r.header.tc);
  EXPECT_EQ(r.answer.size(), 80u);
  s->Stop();
}

TEST(Listen, SilentTcpClientIsDroppedAndServingGoesOn) {
  DohUpstream a;
  uint16_t port = 0;
  auto s = serving({a.member("a")}, port);
  int fd = tcpConnect(port);
  ASSERT_GE(fd, 0);
  uint8_t len[2] = {0, 40};  // a length, then nothing
  ASSERT_EQ(write(fd, len, 2), 2);
  UdpClient client;
  // The stalled connection is still open here; the UDP answer shows that it does not hold up other
  // clients.
  auto r = parse(client.ask(port, *dns::pack(query("example.com."))));
  EXPECT_EQ(r.header.rcode, dns::rcode::NOERROR);
  auto t = Clock::now();
  uint8_t buf[16];
  // A result of 0 is an orderly close by the server; a reset or a timeout on this side would give
  // -1 and fail.
  EXPECT_EQ(read(fd, buf, sizeof buf), 0);  // closed by the server after its read limit
  EXPECT_LT(since(t), proxy::tcp_read_limit + 3s);
  close(fd);
  s->Stop();
}

TEST(Listen, PortInUseAndStop) {
  uint16_t port = 0;
  auto first = serving({}, port);
  auto second = Server::New();
  auto r = second->StartAt("127.0.0.1:" + std::to_string(port));
  ASSERT_FALSE(r);
  // rfind with position 0 can match only at the start, so this is a test for the prefix.
  EXPECT_EQ(r.error().text.rfind("could not open a local DNS port: ", 0), 0u) << r.error().text;
  EXPECT_NE(r.error().text.find("in use"), std::string::npos) << r.error().text;
  EXPECT_FALSE(second->StartAt("127.0.0.1"));  // no port

  // After Stop the port is free again.
  first->Stop();
  // The same server object failed to start twice above, so this also shows that a failed start
  // leaves it usable.
  auto again = second->StartAt("127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(again) << again.error().text;
  EXPECT_EQ(again->port, port);
  EXPECT_EQ(again->host, "127.0.0.1");
  second->Stop();
}

TEST(Listen, ServesTheIpv6LoopbackToo) {
  DohUpstream a;
  uint16_t port = 0;
  auto s = serving({a.member("a")}, port);
  int fd = socket(AF_INET6, SOCK_DGRAM, 0);
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_port = htons(port);
  sa.sin6_addr = in6addr_loopback;
  timeval tv{8, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  auto packet = *dns::pack(query("example.com."));
  // Where the system has no route to ::1 the send itself fails, and the test is skipped instead of
  // blaming the server.
  if (sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) {
    close(fd);
    GTEST_SKIP() << "no IPv6 loopback here";
  }
  uint8_t buf[512];
  ssize_t n = recv(fd, buf, sizeof buf, 0);
  close(fd);
  ASSERT_GT(n, 0);
  EXPECT_EQ(parse(dns::Bytes(buf, buf + n)).header.rcode, dns::rcode::NOERROR);
  s->Stop();
}

namespace {

// A socket as the privileged helper hands it over: non-blocking, bound, a stream socket listening;
// -1 when the port is taken.
int tryOpen(int type, uint16_t port, bool listening = true) {
  int fd = socket(AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      (type == SOCK_STREAM && listening && listen(fd, 16) != 0)) {
    close(fd);
    return -1;
  }
  return fd;
}

// As tryOpen, but a failure is recorded against the running test. The check is not fatal, so -1
// can still reach the caller.
int opened(int type, uint16_t port, bool listening = true) {
  int fd = tryOpen(type, port, listening);
  EXPECT_GE(fd, 0) << "port " << port;
  return fd;
}

// Asks the system for the bound port, which is how a socket opened with port 0 learns its number.
uint16_t portOf(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  return ntohs(sa.sin_port);
}

// A datagram and a stream socket on one free port (the stream port may be taken by another test's
// connection: then another port is tried).
std::pair<int, int> openedPair(bool listening = true) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    // The datagram socket picks the number and the stream socket must follow it. When that fails
    // the datagram socket is closed before the next round, so failed attempts leave no descriptors
    // open.
    int udp = opened(SOCK_DGRAM, 0);
    int tcp = tryOpen(SOCK_STREAM, portOf(udp), listening);
    if (tcp >= 0) return {udp, tcp};
    close(udp);
  }
  ADD_FAILURE() << "no port free for both";
  return {-1, -1};
}

std::string dig(uint16_t port, const std::string& extra) {
  // With +short the output is just the address and a newline, which allows an exact comparison,
  // and +tries=1 keeps a retry from hiding a lost reply.
  std::string cmd =
      "dig +short +time=5 +tries=1 " + extra + " -p " + std::to_string(port) + " @127.0.0.1 example.com A";
  return shellOutput(cmd);
}

}  // namespace

TEST(Listen, ServesOnSocketsOpenedElsewhere) {
  DohUpstream a;
  auto [udp, tcp] = openedPair();
  uint16_t port = portOf(udp);
  auto s = Server::New();
  s->SetPool({a.member("a")}, proxy::PoolMode::priority);
  // From here the server owns both descriptors, and the test never closes them itself.
  auto b = s->StartOn({udp, tcp});
  ASSERT_TRUE(b) << b.error().text;
  EXPECT_EQ(b->host, "127.0.0.1");
  EXPECT_EQ(b->port, port);
  EXPECT_EQ(dig(port, ""), "192.0.2.1\n");
  EXPECT_EQ(dig(port, "+tcp"), "192.0.2.1\n");
  // A server that is already running refuses another start, and the serving sockets remain in use
  // until Stop.
  EXPECT_FALSE(s->StartOn({}));  // serving already
  s->Stop();
  // Stop closes them: the port is free again.
  int again = opened(SOCK_DGRAM, port);
  close(again);
}

TEST(Listen, SocketsOpenedElsewhereThatCannotServeAreRefusedAndClosed) {
  struct Case {
    const char* name;
    // A function rather than a list of descriptors, so that each case opens its sockets only when
    // its turn comes.
    std::function<std::vector<int>()> make;
  } cases[] = {
      {"no stream socket", [] { return std::vector<int>{opened(SOCK_DGRAM, 0)}; }},
      {"no datagram socket", [] { return std::vector<int>{opened(SOCK_STREAM, 0)}; }},
      {"a stream socket not listening",
       [] {
         auto [u, t] = openedPair(false);
         return std::vector<int>{u, t};
       }},
      {"on different ports",
       [] {
         return std::vector<int>{opened(SOCK_DGRAM, 0), opened(SOCK_STREAM, 0)};
       }},
      {"not a socket", [] { return std::vector<int>{open("/dev/null", O_RDONLY | O_CLOEXEC)}; }},
      {"unbound", [] { return std::vector<int>{socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)}; }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fds = c.make();
    auto r = Server::New()->StartOn(fds);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text.rfind("could not open a local DNS port: ", 0), 0u) << r.error().text;
    // F_GETFD fails with -1 on a descriptor that is no longer open. Refused descriptors are thus
    // closed for the caller, who must not close them again, since the number may by then belong to
    // something else.
    for (int fd : fds) EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "left open";
  }
}

TEST(Stats, CountersOverAMixOfQueries) {
  DohUpstream a;
  a.setAnswer([](const dns::Message& q) {
    auto r = dns::replyTo(q, dns::rcode::NOERROR);
    r.answer.push_back(dns::aRecord(q.question[0].name, 60, "192.0.2.1"));
    return r;
  });
  auto s = Server::New();
  auto m = a.member("a");
  s->SetPool({m}, proxy::PoolMode::priority);
  auto st0 = s->Snapshot();
  // The whole text is compared, which fixes the order of the fields and the state of a member not
  // yet asked: healthy, no protocol, 0 ms.
  EXPECT_EQ(proxy::toJson(st0),
            R"({"queries":0,"cacheHits":0,"failures":0,"upstreams":[{"key":"a","label":"Label a","served":0,"ms":0,)"
            R"("proto":"","healthy":true,"error":""}],"active":""})");
  for (auto n : {"a.example.", "b.example.", "c.example.", "d.example.", "e.example."})
    ASSERT_TRUE(runtime::run(s->Resolve(query(n))));
  // Repeats four of the five names while their 60 s TTL still runs, so these are the cache hits.
  for (auto n : {"a.example.", "b.example.", "c.example.", "d.example."})
    ASSERT_TRUE(runtime::run(s->Resolve(query(n))));
  a.status = 503;
  EXPECT_FALSE(runtime::run(s->Resolve(query("f.example."))));
  ASSERT_TRUE(runtime::run(s->Resolve(query("1234567890ab" + proxy::probeSuffix()))));  // not counted
  auto st = s->Snapshot();
  // Five misses, four hits and one failure make 10; the probe is left out.
  EXPECT_EQ(st.Queries, 10u);
  EXPECT_EQ(st.CacheHits, 4u);
  EXPECT_EQ(st.Failures, 1u);
  // The failure makes the member unhealthy but does not clear Active, which still names the one
  // that last answered.
  EXPECT_EQ(st.Active, "a");
  ASSERT_EQ(st.Upstreams.size(), 1u);
  // Served counts answers fetched from the member, so the four cache hits do not raise it.
  EXPECT_EQ(st.Upstreams[0].Served, 5u);
  EXPECT_EQ(st.Upstreams[0].Proto, "DoH");
  EXPECT_FALSE(st.Upstreams[0].Healthy);
  EXPECT_EQ(st.Upstreams[0].Error, "DoH HTTP 503");
  EXPECT_GT(st.Upstreams[0].Ms, 0);
}

TEST(Stats, JsonForm) {
  proxy::Stats s;
  EXPECT_EQ(proxy::toJson(s), R"({"queries":0,"cacheHits":0,"failures":0,"upstreams":[],"active":""})");
  // The values are assigned by position, so a change in the order of the struct's fields breaks
  // this list. They are chosen for the awkward cases: quotes, a backslash, a newline, a control
  // character, and 0.1 + 0.2, which must print with all 17 digits to read back as the same double.
  s = {10,
       4,
       1,
       {{"dnsforge:clean", "Forge \"clean\"", 7, 36, "DoT", true, ""},
        {"oblivious:t1", "T\\1", 0, 0.1 + 0.2, "", false, "line\nbreak\x01"}},
       "dnsforge:clean"};
  EXPECT_EQ(
      proxy::toJson(s),
      R"({"queries":10,"cacheHits":4,"failures":1,"upstreams":[)"
      R"({"key":"dnsforge:clean","label":"Forge \"clean\"","served":7,"ms":36,"proto":"DoT","healthy":true,"error":""},)"
      R"({"key":"oblivious:t1","label":"T\\1","served":0,"ms":0.30000000000000004,"proto":"","healthy":false,)"
      R"("error":"line\nbreak\u0001"}],"active":"dnsforge:clean"})");
  // Numbers take their shortest form: 12.5 without padding zeros, and very large values with an
  // exponent and its plus sign.
  EXPECT_EQ(proxy::jsonNumber(12.5), "12.5");
  EXPECT_EQ(proxy::jsonNumber(1e21), "1e+21");
}
