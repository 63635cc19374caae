// A hotel network with a sign-in page, end to end in the namespace: its resolver answers every
// name with the portal's address, its web server sends the connectivity check to its login page,
// and the encrypted resolver is out of reach until a POST to that page opens the gate. The
// resolver's log shows what the network saw.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "engine/engine.h"
#include "harness.h"
#include "proxy/portal.h"

namespace ovelin::e2e {
namespace {

using namespace std::chrono_literals;

constexpr const char* portal_address = "127.0.0.20";
constexpr const char* login_host = "login.hotel.test";

// The sign-in window's test clock: the real one moved on by `skew`.
std::atomic<int64_t> skew{0};
Clock::time_point testClock() { return Clock::now() + std::chrono::seconds(skew.load()); }

// The hotel's resolver, in place of the world's former server: every name is the portal.
struct HotelResolver {
  World& w;

  explicit HotelResolver(World& world) : w(world) {
    w.former.reset();
    w.former = std::make_unique<peers::UdpDns>(
        former_address,
        [](const dns::Message& q) -> std::optional<dns::Message> {
          auto r = dns::replyTo(q, dns::rcode::NOERROR);
          if (q.question[0].type == dns::type::A)
            r.answer.push_back(dns::aRecord(q.question[0].name, 3600, portal_address));
          return r;
        },
        53);
  }
  std::vector<std::string> names() const { return w.former->names(); }
  // The names that are no connectivity check.
  std::vector<std::string> others() const {
    std::vector<std::string> out;
    for (const auto& n : names())
      if (!proxy::isConnectivityCheck(n)) out.push_back(n);
    return out;
  }
};

// The hotel's web server on the portal's address, port 80: the login page answers on its own
// host, a POST to it opens the gate, anything else is redirected to it.
struct HotelWeb {
  int fd = -1;
  std::atomic<bool> stop{false};
  std::atomic<int> checks{0}, posts{0};
  std::function<void()> gate;
  std::thread t;

  explicit HotelWeb(std::function<void()> onPost) : gate(std::move(onPost)) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(80);
    ::inet_pton(AF_INET, portal_address, &a.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) {
      ::close(fd);
      fd = -1;
      return;
    }
    t = std::thread([this] { serve(); });
  }
  ~HotelWeb() {
    stop = true;
    if (t.joinable()) t.join();
    if (fd >= 0) ::close(fd);
  }
  void serve() {
    while (!stop) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      int c = ::accept(fd, nullptr, nullptr);
      if (c < 0) continue;
      timeval tv{2, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      std::string req;
      char buf[4096];
      while (req.find("\r\n\r\n") == std::string::npos && req.size() < 16384) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, size_t(n));
      }
      std::string reply;
      bool login = req.find("\r\nHost: " + std::string(login_host) + "\r\n") != std::string::npos &&
                   req.find(" /login HTTP/1.1\r\n") != std::string::npos;
      if (login && req.starts_with("POST ")) {
        ++posts;
        if (gate) gate();
        reply = "HTTP/1.1 200 OK\r\nContent-Length: 8\r\nConnection: close\r\n\r\nWelcome!";
      } else if (login) {
        reply = "HTTP/1.1 200 OK\r\nContent-Length: 30\r\nConnection: close\r\n\r\n<form method=post>Room</form>\n";
      } else {
        ++checks;
        reply = "HTTP/1.1 302 Found\r\nLocation: http://" + std::string(login_host) +
                "/login\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      }
      (void)::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }
};

// One HTTP/1.1 request to an address, as a browser sends it after looking the name up.
std::string httpRequest(const std::string& ip, const std::string& method, const std::string& host,
                        const std::string& path) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval tv{5, 0};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(80);
  ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  std::string out;
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    std::string body = method == "POST" ? "room=101" : "";
    std::string req = method + " " + path + " HTTP/1.1\r\nHost: " + host +
                      "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    (void)::send(s, req.data(), req.size(), MSG_NOSIGNAL);
    char buf[4096];
    for (ssize_t n; (n = ::recv(s, buf, sizeof buf, 0)) > 0;) out.append(buf, size_t(n));
  }
  ::close(s);
  return out;
}

// The encrypted resolver (unbound) held still: it takes connections and answers nothing, as
// behind a portal; the gate lets it go on.
struct Gate {
  pid_t pid;
  std::atomic<bool> open{true};
  explicit Gate(pid_t p) : pid(p) {}
  void close() {
    ::kill(pid, SIGSTOP);
    open = false;
  }
  void letOut() {
    ::kill(pid, SIGCONT);
    open = true;
  }
  ~Gate() { ::kill(pid, SIGCONT); }
};

std::string dig(const std::string& name) {
  return run({"/usr/bin/dig", "+tries=1", "+time=2", "@127.0.0.1", name, "A"}, 15s).out;
}

class Portal : public ::testing::Test {
 protected:
  std::unique_ptr<World> w;
  std::unique_ptr<HotelResolver> hotel;
  std::unique_ptr<Gate> gate;
  std::unique_ptr<HotelWeb> web;
  engine::Engine e;

  void SetUp() override {
    auto made = World::make();
    ASSERT_TRUE(made) << made.error().text;
    w = std::move(*made);
    skew = 0;
    hotel = std::make_unique<HotelResolver>(*w);
    gate = std::make_unique<Gate>(w->unbound);
    web = std::make_unique<HotelWeb>([g = gate.get()] { g->letOut(); });
    ASSERT_GE(web->fd, 0) << "the portal's web server could not bind " << portal_address << ":80";
    e.setWindowClock(&testClock);
    ASSERT_TRUE(e.Connect(engine::Settings{{"testdoh:default"}, "priority", "auto", false}));
    ASSERT_EQ(engine::stateOf(e.Status()), "connected");
    ASSERT_TRUE(hotel->names().empty()) << hotel->names().front();
  }
  void TearDown() override {
    if (gate) gate->letOut();
    skew = 0;
    (void)e.Disconnect();
    web.reset();
  }

  // The machine joins the hotel's network: the encrypted resolver is out of reach from now on.
  // The user's look-ups fail; the state becomes portal within 15 s. The time it took.
  Clock::duration joinTheHotel() {
    gate->close();
    auto start = Clock::now();
    while (Clock::now() - start < 20s && engine::stateOf(e.Status()) != "portal") {
      std::string r = dig("www.example.test");
      EXPECT_EQ(r.find("192.0.2.1"), std::string::npos) << "answered behind the portal: " << r;
    }
    return Clock::now() - start;
  }
};

TEST_F(Portal, SignInOpensANarrowDoorThatClosesWhenTheMachineIsOut) {
  auto took = joinTheHotel();
  auto st = e.Status();
  ASSERT_EQ(engine::stateOf(st), "portal");
  EXPECT_LT(took, 15s);
  EXPECT_EQ(st.Portal.Url, "http://login.hotel.test/login");
  EXPECT_EQ(st.Portal.Window, "");
  EXPECT_GE(web->checks.load(), 1);
  EXPECT_GE(st.Stats.CheckNames, 1u);
  EXPECT_TRUE(hotel->others().empty()) << hotel->others().front();
  EXPECT_FALSE(hotel->names().empty()) << "the check's name went to the network's resolver";

  // Until the user chooses, nothing but the checks reaches the network, the portal's names neither.
  for (const char* name : {login_host, "www.example.test", "mail.hotel.test"})
    EXPECT_EQ(dig(name).find(portal_address), std::string::npos) << name;
  EXPECT_TRUE(systemLookup("cdn.hotel.test").empty());
  EXPECT_TRUE(hotel->others().empty()) << hotel->others().front();
  EXPECT_EQ(web->posts.load(), 0);

  // "Sign in": the portal's names go to the network, and nothing else.
  st = e.SignIn(false);
  EXPECT_EQ(st.Portal.Window, "portal");
  EXPECT_GT(st.Portal.Left, 590);
  auto ahosts = run({"/usr/bin/getent", "ahosts", login_host}, 15s);
  EXPECT_NE(ahosts.out.find(portal_address), std::string::npos) << ahosts.out << ahosts.err;
  EXPECT_EQ(dig("www.example.test").find(portal_address), std::string::npos);
  auto others = hotel->others();
  EXPECT_FALSE(others.empty());
  for (const auto& n : others) EXPECT_TRUE(n == std::string(login_host) + ".") << n;
  std::string page = httpRequest(portal_address, "GET", login_host, "/login");
  EXPECT_NE(page.find("<form method=post>"), std::string::npos) << page;
  EXPECT_GE(e.Status().Stats.WindowNames, 1u);

  // The POST opens the gate: within seconds the member answers, the window closes, the state is
  // connected and the network's resolver gets no further name.
  EXPECT_NE(httpRequest(portal_address, "POST", login_host, "/login").find("Welcome!"), std::string::npos);
  auto out = Clock::now();
  while (Clock::now() - out < 20s && engine::stateOf(e.Status()) != "connected") std::this_thread::sleep_for(200ms);
  st = e.Status();
  EXPECT_EQ(engine::stateOf(st), "connected");
  EXPECT_EQ(st.Portal.Window, "");
  EXPECT_LT(Clock::now() - out, 15s);
  size_t seen = hotel->names().size();
  EXPECT_NE(dig("www.example.test").find("192.0.2.1"), std::string::npos) << "encrypted again";
  EXPECT_EQ(dig(login_host).find(portal_address), std::string::npos) << "nothing of the window is cached";
  for (const auto& a : systemLookup("cdn.hotel.test")) EXPECT_NE(a, portal_address);
  std::this_thread::sleep_for(3s);  // the portal watch's ticks
  EXPECT_EQ(hotel->names().size(), seen) << hotel->names().back();
}

TEST_F(Portal, TheTenMinuteLimitEndsTheWindowAndAllNamesIsItsOwnChoice) {
  joinTheHotel();
  ASSERT_EQ(engine::stateOf(e.Status()), "portal");

  // Every name, by the user's choice: the network sees them, counted.
  auto st = e.SignIn(true);
  EXPECT_EQ(st.Portal.Window, "all");
  EXPECT_NE(dig("www.example.test").find(portal_address), std::string::npos);
  EXPECT_NE(dig("shop.elsewhere.test").find(portal_address), std::string::npos);
  auto others = hotel->others();
  EXPECT_NE(std::find(others.begin(), others.end(), "shop.elsewhere.test."), others.end());
  EXPECT_GE(e.Status().Stats.WindowNames, 2u);

  // The portal never lets the machine out: ten minutes on, the window is over.
  skew = 601;
  auto until = Clock::now() + 15s;
  while (Clock::now() < until && !e.Status().Portal.Window.empty()) std::this_thread::sleep_for(200ms);
  st = e.Status();
  EXPECT_EQ(st.Portal.Window, "");
  EXPECT_EQ(engine::stateOf(st), "portal") << "still held at the sign-in page";
  size_t seen = hotel->others().size();
  EXPECT_EQ(dig("after.elsewhere.test").find(portal_address), std::string::npos);
  EXPECT_EQ(dig("www.example.test").find(portal_address), std::string::npos) << "nothing of the window is cached";
  EXPECT_EQ(hotel->others().size(), seen) << hotel->others().back();

  // "Sign in" again, then "Done": the door shuts at once.
  EXPECT_EQ(e.SignIn(false).Portal.Window, "portal");
  EXPECT_EQ(e.SignInDone().Portal.Window, "");
  EXPECT_EQ(dig("mail.hotel.test").find(portal_address), std::string::npos);
  EXPECT_EQ(hotel->others().size(), seen) << hotel->others().back();
}

}  // namespace
}  // namespace ovelin::e2e
