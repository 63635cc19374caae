// The window's bridge over loopback HTTP: the strict reading of request heads, the guards (exact
// Host, the secret, no cross-origin use, bounds), and the server over a real socket with a real
// App behind it.
#include "app/bridge.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/app.h"
#include "app/assets.h"
#include "app/bridge_server.h"

using namespace ovelin;
using namespace ovelin::app;
using namespace std::chrono_literals;
using json = nlohmann::json;

namespace {

const std::string host = "127.0.0.1:5000";
const std::string secret = "00112233445566778899aabbccddeeff";

std::string head(const std::string& line, const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string s = line + "\r\n";
  for (const auto& [k, v] : fields) s += k + ": " + v + "\r\n";
  return s + "\r\n";
}

TEST(BridgeHead, ReadsWhatTheGuardsNeed) {
  BridgeHead h = parseBridgeHead(head("POST /call/GetStatus HTTP/1.1", {{"host", host},
                                                                        {"ORIGIN", "http://" + host},
                                                                        {"X-Ovelin-Secret", "  " + secret + " "},
                                                                        {"Sec-Fetch-Site", "same-origin"},
                                                                        {"Content-Length", "2"},
                                                                        {"User-Agent", "caf\xc3\xa9"}}));
  ASSERT_TRUE(h.request) << h.status;
  EXPECT_EQ(h.request->method, "POST");
  EXPECT_EQ(h.request->target, "/call/GetStatus");
  EXPECT_EQ(h.request->host, host);
  EXPECT_EQ(h.request->origin, "http://" + host);
  EXPECT_EQ(h.request->secret, secret);
  EXPECT_EQ(h.request->fetchSite, "same-origin");
  EXPECT_EQ(h.request->contentLength, 2u);
  EXPECT_FALSE(h.request->close);

  EXPECT_TRUE(parseBridgeHead(head("GET / HTTP/1.0", {{"Host", host}})).request->close);
  EXPECT_TRUE(
      parseBridgeHead(head("GET / HTTP/1.1", {{"Host", host}, {"Connection", "keep-alive, Close"}})).request->close);
}

TEST(BridgeHead, RefusesWhatIsNotPlainHttp11) {
  const std::string h = "Host: " + host + "\r\n";
  struct Case {
    const char* what;
    std::string text;
    int status;
  } cases[] = {
      {"no Host", head("GET / HTTP/1.1", {{"Accept", "*/*"}}), 400},
      {"two Hosts", head("GET / HTTP/1.1", {{"Host", host}, {"Host", host}}), 400},
      {"bare LF", "GET / HTTP/1.1\n" + h + "\r\n", 400},
      {"bare CR in a field", "GET / HTTP/1.1\r\nX: a\rb\r\n" + h + "\r\n", 400},
      {"no empty line", "GET / HTTP/1.1\r\n" + h, 400},
      {"folded field", "GET / HTTP/1.1\r\n" + h + "X-A: 1\r\n 2\r\n\r\n", 400},
      {"blank before the colon", head("GET / HTTP/1.1", {{"Host", host}, {"Accept ", "x"}}), 400},
      {"control octet in a value", head("GET / HTTP/1.1", {{"Host", host}, {"Accept", "a\x01"}}), 400},
      {"two spaces in the request line", head("GET  / HTTP/1.1", {{"Host", host}}), 400},
      {"absolute-form target", head("GET http://" + host + "/ HTTP/1.1", {{"Host", host}}), 400},
      {"asterisk target", head("OPTIONS * HTTP/1.1", {{"Host", host}}), 400},
      {"lower-case version", head("GET / http/1.1", {{"Host", host}}), 400},
      {"HTTP/2", head("GET / HTTP/2.0", {{"Host", host}}), 505},
      {"Content-Length with a sign", head("POST / HTTP/1.1", {{"Host", host}, {"Content-Length", "+2"}}), 400},
      {"Content-Length too long", head("POST / HTTP/1.1", {{"Host", host}, {"Content-Length", "9999999999999"}}), 400},
      {"two Content-Lengths",
       head("POST / HTTP/1.1", {{"Host", host}, {"Content-Length", "2"}, {"Content-Length", "2"}}), 400},
      {"two secrets", head("POST / HTTP/1.1", {{"Host", host}, {"X-Ovelin-Secret", secret}, {"x-ovelin-secret", "x"}}),
       400},
      {"a transfer coding", head("POST / HTTP/1.1", {{"Host", host}, {"Transfer-Encoding", "chunked"}}), 501},
      {"a head past the bound", head("GET / HTTP/1.1", {{"Host", host}, {"Cookie", std::string(8200, 'c')}}), 431},
  };
  for (const Case& c : cases) {
    BridgeHead r = parseBridgeHead(c.text);
    EXPECT_FALSE(r.request) << c.what;
    EXPECT_EQ(r.status, c.status) << c.what;
  }
  std::vector<std::pair<std::string, std::string>> many{{"Host", host}};
  for (size_t i = 1; i < bridge_field_limit; ++i) many.push_back({"X-F" + std::to_string(i), "v"});
  EXPECT_TRUE(parseBridgeHead(head("GET / HTTP/1.1", many)).request);
  many.push_back({"X-One-Too-Many", "v"});
  EXPECT_EQ(parseBridgeHead(head("GET / HTTP/1.1", many)).status, 431);
}

// What each request gets from the routes: (method, target, extra fields) -> status, or the method
// to call.
TEST(BridgeRoutes, GuardTheMethodsAndServeOnlyThePage) {
  BridgeRoutes routes(host, secret);
  using Fields = std::vector<std::pair<std::string, std::string>>;
  const Fields call{{"Host", host},
                    {"Origin", "http://" + host},
                    {"Sec-Fetch-Site", "same-origin"},
                    {"X-Ovelin-Secret", secret},
                    {"Content-Length", "2"}};
  auto with = [&](Fields f, const std::string& name, const std::string& value) {
    std::erase_if(f, [&](const auto& p) { return p.first == name; });
    if (!value.empty()) f.push_back({name, value});
    return f;
  };
  struct Case {
    const char* what;
    std::string line;
    Fields fields;
    int status;  // 0: passed on to the method
  } cases[] = {
      {"a call", "POST /call/Connect HTTP/1.1", call, 0},
      {"a call without Origin and fetch metadata", "POST /call/GetStatus HTTP/1.1",
       with(with(call, "Origin", ""), "Sec-Fetch-Site", ""), 0},
      {"no secret", "POST /call/Connect HTTP/1.1", with(call, "X-Ovelin-Secret", ""), 403},
      {"a wrong secret", "POST /call/Connect HTTP/1.1", with(call, "X-Ovelin-Secret", std::string(32, 'f')), 403},
      {"a short secret", "POST /call/Connect HTTP/1.1", with(call, "X-Ovelin-Secret", secret.substr(0, 31)), 403},
      {"the secret in upper case", "POST /call/Connect HTTP/1.1",
       with(call, "X-Ovelin-Secret", "00112233445566778899AABBCCDDEEFF"), 403},
      {"another origin", "POST /call/Connect HTTP/1.1", with(call, "Origin", "http://evil.example"), 403},
      {"an opaque origin", "POST /call/Connect HTTP/1.1", with(call, "Origin", "null"), 403},
      {"a cross-site fetch", "POST /call/Connect HTTP/1.1", with(call, "Sec-Fetch-Site", "cross-site"), 403},
      {"a preflight", "OPTIONS /call/Connect HTTP/1.1",
       Fields{{"Host", host}, {"Origin", "http://evil.example"}, {"Access-Control-Request-Method", "POST"}}, 403},
      {"a preflight's field on a call", "POST /call/Connect HTTP/1.1",
       with(call, "Access-Control-Request-Method", "POST"), 403},
      {"a name that resolves here", "POST /call/Connect HTTP/1.1", with(call, "Host", "rebound.example:5000"), 400},
      {"localhost", "GET / HTTP/1.1", Fields{{"Host", "localhost:5000"}}, 400},
      {"another port", "GET / HTTP/1.1", Fields{{"Host", "127.0.0.1:5001"}}, 400},
      {"the address without its port", "GET / HTTP/1.1", Fields{{"Host", "127.0.0.1"}}, 400},
      {"a body past the bound", "POST /call/SaveSettings HTTP/1.1",
       with(call, "Content-Length", std::to_string(bridge_body_limit + 1)), 413},
      {"a body at the bound", "POST /call/SaveSettings HTTP/1.1",
       with(call, "Content-Length", std::to_string(bridge_body_limit)), 0},
      {"no length", "POST /call/GetStatus HTTP/1.1", with(call, "Content-Length", ""), 411},
      {"a call by GET", "GET /call/GetStatus HTTP/1.1", Fields{{"Host", host}, {"X-Ovelin-Secret", secret}}, 405},
      {"App's other methods", "POST /call/Quit HTTP/1.1", call, 404},
      {"start-up", "POST /call/startup HTTP/1.1", call, 404},
      {"a method in other case", "POST /call/getstatus HTTP/1.1", call, 404},
      {"the page", "GET / HTTP/1.1", Fields{{"Host", host}}, 200},
      {"the page from anywhere (its files are public)", "GET /app.js HTTP/1.1",
       Fields{{"Host", host}, {"Sec-Fetch-Site", "cross-site"}}, 200},
      {"a file with a query", "GET /style.css?v=2 HTTP/1.1", Fields{{"Host", host}}, 200},
      {"a missing file", "GET /nothing.js HTTP/1.1", Fields{{"Host", host}}, 404},
      {"an encoded climb", "GET /%2e%2e/app.js HTTP/1.1", Fields{{"Host", host}}, 404},
      {"a plain climb", "GET /../app.js HTTP/1.1", Fields{{"Host", host}}, 404},
      {"a backslash", "GET /lang\\en.js HTTP/1.1", Fields{{"Host", host}}, 404},
      {"a file by POST", "POST /index.html HTTP/1.1", with(call, "Host", host), 405},
      {"a GET with a body", "GET / HTTP/1.1", Fields{{"Host", host}, {"Content-Length", "3"}}, 400},
  };
  for (const Case& c : cases) {
    BridgeHead h = parseBridgeHead(head(c.line, c.fields));
    ASSERT_TRUE(h.request) << c.what;
    BridgeRoutes::Decision d = routes.decide(*h.request);
    if (c.status == 0) {
      EXPECT_FALSE(d.answer) << c.what << ": " << (d.answer ? d.answer->status : 0);
      EXPECT_FALSE(d.method.empty()) << c.what;
    } else {
      ASSERT_TRUE(d.answer) << c.what;
      EXPECT_EQ(d.answer->status, c.status) << c.what;
      EXPECT_TRUE(d.method.empty()) << c.what;
      // A refusal leaves the body unread: the connection must end with it.
      if (c.status != 200) {
        EXPECT_TRUE(d.answer->close) << c.what;
      }
      // No answer ever lets another origin read it.
      EXPECT_EQ(serializeBridge(*d.answer).find("Access-Control-"), std::string::npos) << c.what;
    }
  }
}

TEST(BridgeRoutes, ServeThePageWithItsPolicy) {
  BridgeRoutes routes(host, secret);
  EXPECT_EQ(routes.pageURL(), "http://127.0.0.1:5000/index.html#" + secret);
  auto get = [&](const std::string& line) {
    return routes.decide(*parseBridgeHead(head(line, {{"Host", host}})).request).answer.value();
  };
  BridgeResponse index = get("GET / HTTP/1.1");
  EXPECT_EQ(index.body, frontendFile("index.html")->bytes);
  EXPECT_EQ(index.contentType, "text/html; charset=utf-8");
  std::string text = serializeBridge(index);
  EXPECT_TRUE(text.starts_with("HTTP/1.1 200 OK\r\n")) << text.substr(0, 40);
  EXPECT_NE(text.find("\r\nContent-Length: " + std::to_string(index.body.size()) + "\r\n"), std::string::npos);
  EXPECT_NE(text.find("\r\nContent-Security-Policy: default-src 'self';"), std::string::npos);
  EXPECT_NE(text.find("connect-src 'self'"), std::string::npos);
  EXPECT_NE(text.find("frame-ancestors 'none'"), std::string::npos);
  EXPECT_NE(text.find("\r\nX-Content-Type-Options: nosniff\r\n"), std::string::npos);
  EXPECT_NE(text.find("\r\nReferrer-Policy: no-referrer\r\n"), std::string::npos);
  EXPECT_TRUE(text.ends_with("\r\n\r\n" + index.body));

  BridgeResponse headOnly = get("HEAD /index.html HTTP/1.1");
  std::string h = serializeBridge(headOnly);
  EXPECT_TRUE(h.ends_with("\r\n\r\n"));
  EXPECT_NE(h.find("Content-Length: " + std::to_string(index.body.size())), std::string::npos);

  BridgeResponse icon = get("GET /favicon.ico HTTP/1.1");
  EXPECT_EQ(icon.contentType, "image/x-icon");
  EXPECT_EQ(icon.body, icoFromPNG(trayIconPNG()));
  // Every file of the page is there, by its own path.
  for (const Asset& a : frontendFiles()) EXPECT_EQ(get("GET /" + std::string(a.path) + " HTTP/1.1").body, a.bytes);
}

TEST(BridgeRoutes, CallAnswersAreJsonWhateverTheText) {
  EXPECT_EQ(callResponse(true, "{\"a\":1}").body, "{\"value\":{\"a\":1}}");
  EXPECT_EQ(callResponse(true, "null").body, "{\"value\":null}");
  BridgeResponse e = callResponse(false, "bad \"text\"\n\xff\xfe");
  json j = json::parse(e.body);
  EXPECT_EQ(j["error"], "bad \"text\"\n\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_EQ(e.contentType, "application/json");
  EXPECT_TRUE(json::accept(callResponse(true, "\"caf\xff\"").body));
}

// The page's transport names the methods itself: the same list as App's table.
TEST(BridgeRoutes, ThePageKnowsEveryMethod) {
  std::string_view js = frontendFile("bridge.js")->bytes;
  size_t from = js.find("const methods = [");
  ASSERT_NE(from, std::string_view::npos);
  std::string_view list = js.substr(from, js.find(']', from) - from);
  std::vector<std::string_view> names;
  for (size_t q = list.find('\''); q != std::string_view::npos; q = list.find('\'', q)) {
    size_t end = list.find('\'', q + 1);
    names.push_back(list.substr(q + 1, end - q - 1));
    q = end + 1;
  }
  EXPECT_EQ(names, pageMethods());
}

TEST(BridgeSecret, IsFreshRandomHex) {
  std::string a = newBridgeSecret(), b = newBridgeSecret();
  EXPECT_EQ(a.size(), bridge_secret_length);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
  EXPECT_TRUE(sameSecret(a, a));
  EXPECT_FALSE(sameSecret(a, b));
  EXPECT_FALSE(sameSecret(a, a.substr(0, 31)));
  EXPECT_FALSE(sameSecret("", a));
}

// --- over a socket -------------------------------------------------------------------------------

int dial(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void sendAll(int fd, const std::string& s) {
  for (size_t at = 0; at < s.size();) {
    ssize_t n = ::send(fd, s.data() + at, s.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return;
    at += static_cast<size_t>(n);
  }
}

// Everything the server sends until it closes the connection or `limit` passes.
std::string readToEnd(int fd, std::chrono::milliseconds limit = 5s) {
  std::string out;
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) return out;
    char buf[8192];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

// Reads one whole response (head and Content-Length octets).
std::string readResponse(int fd) {
  std::string out;
  for (;;) {
    size_t end = out.find("\r\n\r\n");
    if (end != std::string::npos) {
      size_t at = out.find("Content-Length: ");
      size_t len = at == std::string::npos ? 0 : std::stoul(out.substr(at + 16));
      if (out.size() >= end + 4 + len) return out;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) return out;
    char buf[8192];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

int statusOf(const std::string& response) {
  return response.size() > 12 && response.starts_with("HTTP/1.1 ") ? std::stoi(response.substr(9, 3)) : 0;
}

std::string bodyOf(const std::string& response) {
  size_t end = response.find("\r\n\r\n");
  return end == std::string::npos ? "" : response.substr(end + 4);
}

// A server over an App on a private data folder, and the page's secret as the URL carries it.
class BridgeServerTest : public ::testing::Test {
 protected:
  std::filesystem::path root;
  engine::Engine eng;
  App app{eng};
  std::unique_ptr<BridgeServer> server;
  std::string secret, hostPort;
  std::atomic<int> calls{0};
  BridgeTimes times{};

  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ovelin-bridge-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root = tmpl;
    setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  }
  void TearDown() override {
    server.reset();
    std::filesystem::remove_all(root);
  }
  void start(BridgeServer::Call call = {}) {
    if (!call)
      call = [this](std::string_view m, std::string_view a) {
        ++calls;
        return app.call(m, a);
      };
    auto s = BridgeServer::start(std::move(call), 0, times);
    ASSERT_TRUE(s) << s.error().text;
    server = std::move(*s);
    std::string url = server->pageURL();
    secret = url.substr(url.find('#') + 1);
    hostPort = "127.0.0.1:" + std::to_string(server->port());
    ASSERT_EQ(url, "http://" + hostPort + "/index.html#" + secret);
  }
  std::string callText(const std::string& method, const std::string& args, const std::string& extra = "") {
    return "POST /call/" + method + " HTTP/1.1\r\nHost: " + hostPort + "\r\nX-Ovelin-Secret: " + secret +
           "\r\nContent-Length: " + std::to_string(args.size()) + "\r\n" + extra + "\r\n" + args;
  }
  // One request on a connection of its own; the whole answer.
  std::string exchange(const std::string& request) {
    int fd = dial(server->port());
    EXPECT_GE(fd, 0);
    sendAll(fd, request);
    std::string r = readToEnd(fd);
    ::close(fd);
    return r;
  }
};

TEST_F(BridgeServerTest, ServesThePageAndTheMethods) {
  start();
  std::string page = exchange("GET / HTTP/1.1\r\nHost: " + hostPort + "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(statusOf(page), 200);
  EXPECT_EQ(bodyOf(page), frontendFile("index.html")->bytes);

  json st = json::parse(bodyOf(exchange(callText("GetStatus", "[]", "Connection: close\r\n"))));
  EXPECT_EQ(st["value"]["connected"], false);
  // An error reaches the page as its text, and the saved settings stay as they were.
  json e = json::parse(bodyOf(exchange(
      callText("Connect", R"([{"selection":[],"mode":"priority","protocol":"auto"}])", "Connection: close\r\n"))));
  EXPECT_EQ(e, json({{"error", "E_PICK_ONE"}}));
  EXPECT_FALSE(std::filesystem::exists(root / "config" / "OvelinDNS" / "settings.json"));
  json bad = json::parse(bodyOf(exchange(callText("SetLanguage", "[", "Connection: close\r\n"))));
  EXPECT_TRUE(bad.contains("error"));
  exchange(callText("SetLanguage", R"(["nl"])", "Connection: close\r\n"));
  EXPECT_EQ(app.language(), "nl");
}

// Without the secret, with a wrong Host, as a preflight, from another origin or too large: refused,
// and no method runs.
TEST_F(BridgeServerTest, GuardsRefuseAndChangeNothing) {
  start();
  const std::string settings = R"([{"selection":["x:y"],"mode":"fastest","protocol":"auto"}])";
  auto without = [&](std::string text, const std::string& field) {
    size_t at = text.find(field);
    return text.erase(at, text.find("\r\n", at) + 2 - at);
  };
  std::string big = "[\"" + std::string(bridge_body_limit, 'a') + "\"]";
  struct Case {
    const char* what;
    std::string request;
    int status;
  } cases[] = {
      {"no secret", without(callText("SaveSettings", settings), "X-Ovelin-Secret"), 403},
      {"wrong Host", callText("SaveSettings", settings, "") /* Host replaced below */, 400},
      {"preflight",
       "OPTIONS /call/SaveSettings HTTP/1.1\r\nHost: " + hostPort +
           "\r\nOrigin: http://evil.example\r\nAccess-Control-Request-Method: POST\r\n"
           "Access-Control-Request-Headers: x-ovelin-secret\r\n\r\n",
       403},
      {"another origin", callText("SaveSettings", settings, "Origin: http://evil.example\r\n"), 403},
      {"too large", callText("SaveSettings", big), 413},
      {"a head past the bound", callText("SaveSettings", settings, "Cookie: " + std::string(9000, 'c') + "\r\n"), 431},
  };
  cases[1].request.replace(cases[1].request.find(hostPort), hostPort.size(),
                           "rebound.example:" + std::to_string(server->port()));
  for (const Case& c : cases) {
    std::string r = exchange(c.request);
    EXPECT_EQ(statusOf(r), c.status) << c.what << ": " << r.substr(0, 60);
    EXPECT_EQ(r.find("Access-Control-"), std::string::npos) << c.what;
  }
  EXPECT_EQ(calls.load(), 0);
  EXPECT_FALSE(std::filesystem::exists(root / "config" / "OvelinDNS" / "settings.json"));
}

TEST_F(BridgeServerTest, KeepsConnectionsAndAnswersPipelinedRequestsInOrder) {
  start();
  int fd = dial(server->port());
  ASSERT_GE(fd, 0);
  sendAll(fd, callText("SetLanguage", R"(["de"])") + callText("GetStatus", "[]"));
  std::string both = readToEnd(fd, 1s);
  size_t first = both.find("{\"value\":null}"), second = both.find("\"connected\":false");
  ASSERT_NE(first, std::string::npos) << both;
  ASSERT_NE(second, std::string::npos) << both;
  EXPECT_LT(first, second);
  sendAll(fd, "GET /lang/en.js HTTP/1.1\r\nHost: " + hostPort + "\r\n\r\n");
  EXPECT_EQ(statusOf(readResponse(fd)), 200);
  ::close(fd);
  EXPECT_EQ(app.language(), "de");
}

// A slow call holds only its own connection; the page's other calls go on.
TEST_F(BridgeServerTest, CallsOverlap) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  start([&](std::string_view m, std::string_view) -> Result<std::string> {
    if (m == "Probe") {
      std::unique_lock lock(mu);
      cv.wait_for(lock, 10s, [&] { return release; });
    }
    return std::string("\"") + std::string(m) + "\"";
  });
  int slow = dial(server->port());
  sendAll(slow, callText("Probe", "[]"));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(bodyOf(exchange(callText("GetStatus", "[]", "Connection: close\r\n"))), "{\"value\":\"GetStatus\"}");
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_EQ(bodyOf(readResponse(slow)), "{\"value\":\"Probe\"}");
  ::close(slow);
}

TEST_F(BridgeServerTest, BoundsConnectionsAndTheTimeARequestTakes) {
  times.request = 300ms;
  times.idle = 600ms;
  start();
  // A request that never ends is cut at its bound.
  int slow = dial(server->port());
  sendAll(slow, "GET / HTTP/1.1\r\nHost: ");
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(readToEnd(slow, 5s), "");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);
  ::close(slow);

  // At the bound of open connections a further one is closed at once; one freed makes room.
  std::vector<int> held;
  for (int i = 0; i < bridge_connection_limit; ++i) {
    held.push_back(dial(server->port()));
    sendAll(held.back(), "GET / HTTP/1.1\r\nHost: " + hostPort + "\r\n\r\n");
    EXPECT_EQ(statusOf(readResponse(held.back())), 200) << i;
  }
  int extra = dial(server->port());
  sendAll(extra, "GET / HTTP/1.1\r\nHost: " + hostPort + "\r\n\r\n");
  EXPECT_EQ(readToEnd(extra, 2s), "");
  ::close(extra);
  ::close(held.back());
  held.pop_back();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(statusOf(exchange("GET / HTTP/1.1\r\nHost: " + hostPort + "\r\nConnection: close\r\n\r\n")), 200);
  // Idle kept connections end after their bound.
  for (int fd : held) EXPECT_EQ(readToEnd(fd, 5s), "");
  for (int fd : held) ::close(fd);
}

TEST_F(BridgeServerTest, TheSocketClosesWithTheServer) {
  start();
  uint16_t port = server->port();
  int open = dial(port);
  ASSERT_GE(open, 0);
  server.reset();
  EXPECT_EQ(readToEnd(open, 2s), "");
  ::close(open);
  EXPECT_EQ(dial(port), -1);
}

TEST_F(BridgeServerTest, TakesTheAskedPortWhenItIsFree) {
  start();
  uint16_t port = server->port();
  // Taken (by the first server): the second gets a port of the system's choice.
  auto second =
      BridgeServer::start([](std::string_view, std::string_view) { return Result<std::string>("null"); }, port);
  ASSERT_TRUE(second) << second.error().text;
  EXPECT_NE((*second)->port(), port);
  server.reset();
  auto third =
      BridgeServer::start([](std::string_view, std::string_view) { return Result<std::string>("null"); }, port);
  ASSERT_TRUE(third) << third.error().text;
  EXPECT_EQ((*third)->port(), port);
}

}  // namespace
