/*
 * Runs the HTTP server on loopback that carries requests to BridgeRoutes and the answers back.
 * start binds a port and launches acceptLoop, which gives each connection it keeps a serve
 * coroutine on a strand of its own. serve reads a head, asks the routes, runs the named method on
 * a separate thread if there is one, and writes the answer. State is shared by the server object
 * and these coroutines, so it can outlive the object. The destructor closes the sockets, which
 * makes pending reads and writes fail and the loops end.
 */
#include "app/bridge_server.h"

#include <atomic>
#include <future>
#include <set>
#include <thread>

#include "app/bridge.h"
#include "core/async.h"
#include "core/guarded.h"
#include "proxy/exclusive.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace ovelin::app {

using asio::ip::tcp;

namespace {

// Held by its serve coroutine and by State::conns, through which the destructor reaches the
// socket. Once serving starts, the socket is used on the strand only.
struct Conn {
  explicit Conn(tcp::socket s) : sock(std::move(s)), strand(runtime::strand()) {}
  tcp::socket sock;
  runtime::Strand strand;
};

// Sockets stay with this process: a program it starts never holds the port open.
template <class Socket>
void keepToProcess([[maybe_unused]] Socket& s) {
#ifdef _WIN32
  SetHandleInformation(reinterpret_cast<HANDLE>(static_cast<SOCKET>(s.native_handle())), HANDLE_FLAG_INHERIT, 0);
#endif
}

}  // namespace

struct BridgeServer::State {
  State(Call c, std::string host, std::string secret, BridgeTimes t)
      : call(std::move(c)),
        times(t),
        routes(std::move(host), std::move(secret)),
        acceptor(runtime::io()),
        strand(runtime::strand()) {}
  Call call;
  BridgeTimes times;
  BridgeRoutes routes;
  tcp::acceptor acceptor;
  runtime::Strand strand;  // the acceptor's
  // Raised by acceptLoop alone, so its check against the limit and the increment after it cannot
  // overshoot.
  std::atomic<int> open{0};
  Guarded<std::set<std::shared_ptr<Conn>>> conns;
  std::atomic<bool> stopped{false};
};

namespace {

using State = BridgeServer::State;

// Reads more octets into buf; false when the connection failed or closed.
Task<Result<void>> readMore(tcp::socket& s, std::string& buf) {
  char chunk[4096];
  auto [ec, n] = co_await s.async_read_some(asio::buffer(chunk), use_nothrow);
  if (ec) co_return fail(from(ec));
  buf.append(chunk, n);
  co_return Result<void>{};
}

// Reads until buf holds a whole head; its length, or 0 when it grows past the bound first.
Task<Result<size_t>> readHead(tcp::socket& s, std::string& buf) {
  for (;;) {
    size_t end = buf.find("\r\n\r\n");
    if (end != std::string::npos) co_return end + 4 <= bridge_head_limit ? end + 4 : 0;
    if (buf.size() >= bridge_head_limit) co_return 0;
    auto more = co_await readMore(s, buf);
    if (!more) co_return fail(more.error());
  }
}

// Counts what arrived along with the head: with n = 10 and 4 octets already in buf, it waits for 6
// more. Any surplus stays in buf for the next request.
Task<Result<void>> readBody(tcp::socket& s, std::string& buf, size_t n) {
  while (buf.size() < n) {
    auto more = co_await readMore(s, buf);
    if (!more) co_return more;
  }
  co_return Result<void>{};
}

// Reads and drops what the client still sends, up to a bound, until it closes its side.
constexpr auto linger_time = 1s;
Task<Result<void>> discard(tcp::socket& s) {
  char chunk[4096];
  // Stops at 4 * 65536 = 262144 octets. An error ends the loop unreported, since the client
  // closing its side is the expected end.
  for (size_t total = 0; total < 4 * bridge_body_limit;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(chunk), use_nothrow);
    if (ec) break;
    total += n;
  }
  co_return Result<void>{};
}

// Takes text by value, so the coroutine keeps it alive while async_write refers to it.
Task<Result<void>> writeAll(tcp::socket& s, std::string text) {
  auto [ec, n] = co_await asio::async_write(s, asio::buffer(text), use_nothrow);
  if (ec) co_return fail(from(ec));
  co_return Result<void>{};
}

// One connection, on its own strand: requests one after the other until either side ends it.
Task<void> serve(std::shared_ptr<State> st, std::shared_ptr<Conn> c) {
  std::string buf;  // octets read and not yet used
  for (;;) {
    // Octets left over from the last read already begin the next request, which then skips the
    // idle wait.
    if (buf.empty()) {
      auto first = co_await within(after(st->times.idle), readMore(c->sock, buf));
      if (!first) break;
    }
    // From its first octet, a request has a bounded time to arrive whole.
    Deadline end = after(st->times.request);
    // The same deadline covers the body below: if 10 seconds are allowed and the head takes 7, the
    // body has 3.
    auto headTask = within(end, readHead(c->sock, buf));
    auto headLen = co_await std::move(headTask);
    if (!headLen) break;
    BridgeResponse answer;
    std::string method, args;
    if (*headLen == 0) {
      answer.status = 431;
      answer.close = true;
    } else {
      BridgeHead head = parseBridgeHead(std::string_view(buf).substr(0, *headLen));
      // Erased only after parsing, which views buf; the request holds its own copies.
      buf.erase(0, *headLen);
      if (!head.request) {
        answer.status = head.status;
        answer.close = true;
      } else {
        BridgeRoutes::Decision d = st->routes.decide(*head.request);
        // A file answer means no body was announced, so buf is already at the next request; a
        // refusal closes instead.
        if (d.answer) {
          answer = std::move(*d.answer);
        } else {
          size_t n = head.request->contentLength.value_or(0);
          auto bodyTask = within(end, readBody(c->sock, buf, n));
          if (!co_await std::move(bodyTask)) break;
          args = buf.substr(0, n);
          buf.erase(0, n);
          method = std::move(d.method);
          answer.close = head.request->close;
        }
      }
    }
    if (!method.empty()) {
      // The method may block for minutes, so it gets a thread of its own. The result is shared
      // because that thread is not stopped when the wait runs out and may finish later.
      auto done = std::make_shared<SharedResult<std::string>>();
      std::thread([call = st->call, done, method, args = std::move(args)] {
        done->finish(call(method, args));
      }).detach();
      Result<std::string> r = co_await done->wait(after(bridge_call_time));
      // callResponse builds a fresh answer, which would lose the flag set above.
      bool close = answer.close;
      answer = callResponse(r.has_value(), r ? *r : r.error().text);
      answer.close = close;
    }
    auto write = within(after(st->times.request), writeAll(c->sock, serializeBridge(answer)));
    if (!co_await std::move(write) || answer.close) break;
  }
  // A lingering close: a client still sending a body that was refused would otherwise be reset,
  // and a reset can destroy the refusal on its way to it.
  asio::error_code ec;
  c->sock.shutdown(tcp::socket::shutdown_send, ec);
  if (!ec) {
    auto drain = within(after(linger_time), discard(c->sock));
    (void)co_await std::move(drain);
  }
  c->sock.close(ec);
}

Task<void> acceptLoop(std::shared_ptr<State> st) {
  for (;;) {
    auto [ec, sock] = co_await st->acceptor.async_accept(use_nothrow);
    if (ec) {
      if (ec == asio::error::operation_aborted || !st->acceptor.is_open() || st->stopped) co_return;
      // The pause keeps a lasting accept error from spinning this loop.
      asio::steady_timer pause(co_await asio::this_coro::executor, 50ms);
      co_await pause.async_wait(use_nothrow);
      continue;
    }
    if (st->open.load() >= bridge_connection_limit) continue;  // closed at once
    keepToProcess(sock);
    ++st->open;
    auto c = std::make_shared<Conn>(std::move(sock));
    st->conns.with([&](auto& set) { set.insert(c); });
    asio::co_spawn(c->strand, serve(st, c), [st, c](std::exception_ptr) {
      st->conns.with([&](auto& set) { set.erase(c); });
      --st->open;
    });
  }
}

Result<void> listen(tcp::acceptor& a, uint16_t port) {
  asio::error_code ec;
  a.open(tcp::v4(), ec);
  if (!ec) proxy::setExclusive(a, true, ec);
  if (!ec) a.bind(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    asio::error_code ignored;
    // Closed so that the caller can try again with the same acceptor, as opening an open one
    // fails.
    a.close(ignored);
    return fail(from(ec));
  }
  keepToProcess(a);
  return {};
}

}  // namespace

Result<std::unique_ptr<BridgeServer>> BridgeServer::start(Call call, uint16_t port, BridgeTimes times) {
  std::string secret = newBridgeSecret();
  if (secret.size() != bridge_secret_length) return fail("no random secret for the window's bridge");
  tcp::acceptor a(runtime::io());
  // A port that cannot be had, or 0, falls back to one the system picks; the "no port" error only
  // leads to that second try.
  auto ok = port != 0 ? listen(a, port) : fail("no port");
  if (!ok) ok = listen(a, 0);
  if (!ok) return fail(wrap("could not open the window's port: ", ok.error()));
  asio::error_code ec;
  // Read back because the system may have chosen the port, and the routes compare the Host header
  // with this exact number.
  uint16_t bound = a.local_endpoint(ec).port();
  if (ec) return fail(from(ec));
  auto st = std::make_shared<State>(std::move(call), "127.0.0.1:" + std::to_string(bound), std::move(secret), times);
  st->acceptor = std::move(a);
  asio::co_spawn(st->strand, acceptLoop(st), [](std::exception_ptr) {});
  return std::unique_ptr<BridgeServer>(new BridgeServer(st));
}

BridgeServer::~BridgeServer() {
  auto st = state_;
  st->stopped = true;
  auto shut = [st] {
    asio::error_code ec;
    st->acceptor.close(ec);
    // Walks a copy of the set, so it is not held while posting; each socket is closed on the
    // strand that uses it.
    for (const auto& c : st->conns.with([](auto& set) { return set; }))
      asio::post(c->strand, [c] {
        asio::error_code e;
        c->sock.shutdown(tcp::socket::shutdown_both, e);
        c->sock.close(e);
      });
  };
  // An I/O thread must not wait for work that may need that very thread, so it only posts.
  // Elsewhere the destructor returns once the acceptor is closed, while connections may still be
  // ending.
  if (runtime::onIoThread()) {
    asio::post(st->strand, shut);
    return;
  }
  std::promise<void> done;
  asio::post(st->strand, [&] {
    shut();
    done.set_value();
  });
  done.get_future().wait();
}

uint16_t BridgeServer::port() const {
  std::string_view host = state_->routes.host();
  return static_cast<uint16_t>(std::stoi(std::string(host.substr(host.rfind(':') + 1))));
}

std::string BridgeServer::pageURL() const { return state_->routes.pageURL(); }

}  // namespace ovelin::app
