/*
 * Runs an HTTPS server for tests that speaks HTTP/1.1 and HTTP/2 on a single io thread. Each
 * accepted connection gets a coroutine that does the TLS handshake, looks at the negotiated
 * protocol and hands over to the matching loop; both loops log the request and ask the handler
 * registered for its path. The reply object carries the misbehaviour to act out, such as a delay,
 * raw octets or an abrupt close. A mutex guards the handlers, log and counters that test threads
 * also use, while connections and HTTP/2 state belong to the io thread alone. A dial function at
 * the end sends a client's connections to a chosen server whatever host it asked for.
 */
#include "peers/https_server.h"

#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>

#include <array>
#include <asio.hpp>
#include <asio/ssl.hpp>
#include <charconv>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "core/async.h"
#include "net/url.h"
#include "peers/pki.h"

namespace ovelin::peers {
namespace {

using tcp = asio::ip::tcp;
using SslStream = asio::ssl::stream<tcp::socket>;

// The cast to unsigned char matters because std::tolower is undefined for negative values, which a
// plain char can hold.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// Walks the client's list of length-prefixed names once for each protocol in the server's order,
// so the client's own order does not count. For a list of "h2" and "http/1.1" the entries start at
// offsets 0 and 3. A non-null arg means h2 is enabled.
int selectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned inlen,
               void* arg) {
  bool h2 = arg != nullptr;
  // Prefer h2 when offered and enabled, else http/1.1.
  for (const char* want : {"h2", "http/1.1"}) {
    if (std::string_view(want) == "h2" && !h2) continue;
    for (unsigned i = 0; i < inlen;) {
      unsigned n = in[i];
      // An entry that claims to run past the end of the list stops the scan.
      if (i + 1 + n > inlen) break;
      if (std::string_view(reinterpret_cast<const char*>(in + i + 1), n) == want) {
        *out = in + i + 1;
        *outlen = static_cast<unsigned char>(n);
        return SSL_TLSEXT_ERR_OK;
      }
      i += 1 + n;
    }
  }
  // The handshake goes on without a protocol, and serve() then falls back to HTTP/1.1.
  return SSL_TLSEXT_ERR_NOACK;
}

}  // namespace

// The comparison is exact and stored names are lower case (serveH1() lowers them, HTTP/2 requires
// it), so ask in lower case. The first match wins. A missing header and an empty one both give an
// empty string; hasHeader() tells them apart.
std::string HttpsRequest::header(const std::string& name) const {
  for (const auto& [n, v] : headers)
    if (n == name) return v;
  return {};
}

bool HttpsRequest::hasHeader(const std::string& name) const {
  for (const auto& [n, v] : headers)
    if (n == name) return true;
  return false;
}

// Shared by the connection's coroutine, the handshake timer, the open set and the HTTP/2 state.
// close() may be called repeatedly; it closes the socket without a TLS goodbye, which makes
// pending reads and writes fail so that their coroutines end.
struct Conn {
  explicit Conn(tcp::socket s, asio::ssl::context& ctx) : tls(std::move(s), ctx) {}
  SslStream tls;
  int number = 0;
  bool closed = false;
  void close() {
    if (closed) return;
    closed = true;
    std::error_code ec;
    tls.lowest_layer().close(ec);
  }
};

struct HttpsServer::Impl : std::enable_shared_from_this<HttpsServer::Impl> {
  HttpsServerOptions opt;
  asio::io_context io;
  asio::ssl::context ctx{asio::ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  std::thread thread;
  uint16_t port = 0;

  mutable std::mutex mu;
  std::map<std::string, HttpsHandler> handlers;
  std::vector<HttpsRequest> log;
  int connections = 0, handshakes = 0;
  std::set<std::shared_ptr<Conn>> open;  // io thread only

  // The handler is copied out and called without the lock, so it may itself call handle() or
  // requests(). It runs on the io thread, where blocking would stall every connection; reply.delay
  // waits without doing so. Requests for unknown paths are logged too, then get a 404.
  HttpsReply dispatch(HttpsRequest req) {
    HttpsHandler h;
    {
      std::lock_guard lock(mu);
      log.push_back(req);
      auto it = handlers.find(req.path);
      if (it != handlers.end()) h = it->second;
    }
    if (!h) {
      HttpsReply none;
      none.status = 404;
      none.body = {'n', 'o', 't', ' ', 'f', 'o', 'u', 'n', 'd'};
      return none;
    }
    return h(req);
  }

  Task<void> acceptLoop();
  Task<void> serve(std::shared_ptr<Conn> c);
  Task<void> serveH1(std::shared_ptr<Conn> c);
  Task<void> serveH2(std::shared_ptr<Conn> c);
};

Task<void> HttpsServer::Impl::acceptLoop() {
  for (;;) {
    auto [ec, sock] = co_await acceptor.async_accept(use_nothrow);
    if (ec) {
      // Closing the acceptor is what ends this loop. Other accept errors are skipped and the next
      // connection is awaited.
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      continue;
    }
    auto c = std::make_shared<Conn>(std::move(sock), ctx);
    {
      std::lock_guard lock(mu);
      c->number = ++connections;
    }
    open.insert(c);
    asio::co_spawn(io, serve(c), asio::detached);
  }
}

Task<void> HttpsServer::Impl::serve(std::shared_ptr<Conn> c) {
  asio::steady_timer guard(io, std::chrono::seconds(10));
  guard.async_wait([c](std::error_code ec) {
    if (!ec) c->close();  // a handshake that never ends
  });
  auto [ec] = co_await c->tls.async_handshake(asio::ssl::stream_base::server, use_nothrow);
  // Cancelling completes the wait with an error, so the timer's handler leaves the connection
  // alone.
  guard.cancel();
  if (!ec) {
    {
      std::lock_guard lock(mu);
      ++handshakes;
    }
    const unsigned char* p = nullptr;
    unsigned n = 0;
    SSL_get0_alpn_selected(c->tls.native_handle(), &p, &n);
    // p is null when no protocol was agreed, and that case goes to HTTP/1.1.
    if (p && std::string_view(reinterpret_cast<const char*>(p), n) == "h2")
      co_await serveH2(c);
    else
      co_await serveH1(c);
  }
  c->close();
  open.erase(c);
}

// Handles requests one after another on a kept-alive connection. buf outlives each round, so
// octets of a following request that came in with this one are kept for the next turn. Returning
// at any point makes serve() close the connection.
Task<void> HttpsServer::Impl::serveH1(std::shared_ptr<Conn> c) {
  std::string buf;
  auto readMore = [&]() -> Task<bool> {
    std::array<char, 16384> tmp;
    auto [ec, n] = co_await c->tls.async_read_some(asio::buffer(tmp), use_nothrow);
    if (ec || n == 0) co_return false;
    buf.append(tmp.data(), n);
    co_return true;
  };
  for (;;) {
    size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      // A head that has not ended after 1 MiB ends the connection.
      if (buf.size() > (1 << 20)) co_return;
      bool more = co_await readMore();
      if (!more) co_return;
    }
    HttpsRequest req;
    req.protocol = "http/1.1";
    req.connection = c->number;
    std::string_view head(buf.data(), end);
    auto eol = head.find("\r\n");
    std::string_view line = head.substr(0, eol);
    // The target lies between the first and the last space. In "GET /a?b=1 HTTP/1.1" these are at
    // 3 and 10, which gives "/a?b=1". A line with fewer than two spaces ends the connection.
    auto sp1 = line.find(' '), sp2 = line.rfind(' ');
    if (sp1 == std::string_view::npos || sp2 == sp1) co_return;
    req.method = line.substr(0, sp1);
    req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t length = 0;
    bool closeAfter = line.substr(sp2 + 1) == "HTTP/1.0";
    // head stops before the blank line, so a request without headers has no line break in it and
    // rest stays empty. For the same reason the last header line has no break after it.
    std::string_view rest = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
    while (!rest.empty()) {
      auto e = rest.find("\r\n");
      std::string_view l = rest.substr(0, e);
      rest = e == std::string_view::npos ? std::string_view() : rest.substr(e + 2);
      auto colon = l.find(':');
      if (colon == std::string_view::npos) continue;
      std::string name = lower(std::string(l.substr(0, colon)));
      std::string value(l.substr(colon + 1));
      // For a value of nothing but spaces the search gives npos, and the whole value is erased.
      value.erase(0, value.find_first_not_of(' '));
      // Text that is not a number leaves length at 0, so no body is read.
      if (name == "content-length") std::from_chars(value.data(), value.data() + value.size(), length);
      if (name == "connection" && lower(value) == "close") closeAfter = true;
      req.headers.emplace_back(std::move(name), std::move(value));
    }
    // head, line and rest point into buf and are invalid from here on. What is still needed has
    // been copied into req by now.
    buf.erase(0, end + 4);
    while (buf.size() < length) {
      bool more = co_await readMore();
      if (!more) co_return;
    }
    req.body.assign(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(length));
    buf.erase(0, length);
    req.path = req.target.substr(0, req.target.find('?'));

    HttpsReply reply = dispatch(std::move(req));
    if (reply.delay.count() > 0) {
      asio::steady_timer t(io, reply.delay);
      co_await t.async_wait(use_nothrow);
    }
    // Checked after the delay, so a reply can stall first and then drop the connection without
    // sending an octet. The connection may also have been closed by closeAll() during the wait.
    if (reply.close || c->closed) co_return;
    if (!reply.raw.empty()) {
      // Raw octets replace the whole response, status line included, and the connection ends after
      // them.
      co_await asio::async_write(c->tls, asio::buffer(reply.raw), use_nothrow);
      co_return;
    }
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
    // The whole list is repeated in turn, a b a b, whereas HTTP/2 repeats each field in place, a a
    // b b.
    for (int i = 0; i < reply.repeatHeaders; ++i)
      for (const auto& [n, v] : reply.headers) out += n + ": " + v + "\r\n";
    // HTTP/1.1 has no GOAWAY frame; announcing the close and then closing takes its place.
    if (reply.goaway) {
      out += "Connection: close\r\n";
      closeAfter = true;
    }
    if (reply.chunked) {
      out += "Transfer-Encoding: chunked\r\n\r\n";
      // A body of 2500 octets goes out as chunks of 3e8, 3e8 and 1f4 (1000, 1000 and 500). Each
      // size carries an extension and a trailer follows the last chunk, so the client has to cope
      // with both. An empty body sends just the final zero chunk.
      const size_t piece = 1000;
      for (size_t i = 0; i < reply.body.size(); i += piece) {
        size_t n = std::min(piece, reply.body.size() - i);
        char hex[16];
        auto r = std::to_chars(hex, hex + sizeof hex, n, 16);
        out.append(hex, r.ptr).append(";ext=1\r\n");
        out.append(reinterpret_cast<const char*>(reply.body.data() + i), n).append("\r\n");
      }
      out += "0\r\nx-trailer: 1\r\n\r\n";
    } else {
      out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n\r\n";
      out.append(reinterpret_cast<const char*>(reply.body.data()), reply.body.size());
    }
    auto [ec, n] = co_await asio::async_write(c->tls, asio::buffer(out), use_nothrow);
    if (ec || closeAfter) co_return;
  }
}

// ---------------------------------------------------------------------------------------------
// HTTP/2, with nghttp2's server session; everything on the server's one thread.

namespace {

// State of one HTTP/2 connection, used on the io thread only and therefore without a lock.
// nghttp2's callbacks get a raw pointer to it; self lets them and flush() obtain an owning one for
// work that runs later. It is weak because a strong one would keep the object alive for ever. Once
// dead is set, nothing more is queued or written.
struct H2Server {
  struct Stream {
    HttpsRequest req;
    std::vector<uint8_t> out;
    size_t sent = 0;
  };
  HttpsServer::Impl* srv = nullptr;
  std::shared_ptr<Conn> conn;
  nghttp2_session* session = nullptr;
  std::map<int32_t, Stream> streams;
  bool writing = false;
  bool dead = false;
  std::string rawOut;  // octets of replies sent as they are, after the session's own
  std::weak_ptr<H2Server> self;

  ~H2Server() {
    if (session) nghttp2_session_del(session);
  }

  void flush();
  void respond(int32_t id, HttpsReply reply);
  void start(int32_t id);
};

// The only writer on the connection, since the TLS stream allows one write at a time. Each round
// gathers what the session and rawOut hold, writes it, then looks again for what was queued
// meanwhile. Nothing suspends between finding no output and clearing writing, so a flush() cannot
// fall into the gap.
Task<void> h2WriteLoop(std::shared_ptr<H2Server> h) {
  std::vector<uint8_t> out;
  while (!h->dead) {
    out.clear();
    for (;;) {
      const uint8_t* data;
      ssize_t n = nghttp2_session_mem_send(h->session, &data);
      if (n <= 0) break;
      // Copied because nghttp2 keeps the data valid only until the next call to mem_send.
      out.insert(out.end(), data, data + n);
    }
    out.insert(out.end(), h->rawOut.begin(), h->rawOut.end());
    h->rawOut.clear();
    if (out.empty()) break;
    auto [ec, n] = co_await asio::async_write(h->conn->tls, asio::buffer(out), use_nothrow);
    if (ec) {
      h->dead = true;
      h->conn->close();
    }
  }
  h->writing = false;
}

// Does nothing while a write loop runs, as that loop picks up new output itself. The loop gets an
// owning pointer, so the state survives even if serveH2() returns during a write.
void H2Server::flush() {
  if (writing || dead) return;
  writing = true;
  asio::co_spawn(conn->tls.get_executor(), h2WriteLoop(self.lock()), asio::detached);
}

// nghttp2 calls this while frames are being produced, as often as flow control allows. With 40000
// octets and a length of 16384 it hands out 16384, 16384 and 7232, and the last call sets the end
// flag. If the stream is gone, the error returned resets that stream and not the whole connection.
ssize_t h2ReadBody(nghttp2_session* session, int32_t id, uint8_t* buf, size_t length, uint32_t* flags,
                   nghttp2_data_source*, void* user) {
  auto* h = static_cast<H2Server*>(user);
  auto it = h->streams.find(id);
  if (it == h->streams.end()) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  (void)session;
  auto& s = it->second;
  size_t n = std::min(length, s.out.size() - s.sent);
  if (n) std::memcpy(buf, s.out.data() + s.sent, n);
  s.sent += n;
  if (s.sent == s.out.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

// May run long after the request because of a delay, so the connection and the stream are looked
// up afresh. A close reply takes down the whole connection, with every other stream on it.
void H2Server::respond(int32_t id, HttpsReply reply) {
  if (dead) return;
  auto it = streams.find(id);
  if (it == streams.end()) return;  // the client reset it
  if (reply.close) {
    dead = true;
    conn->close();
    return;
  }
  if (!reply.raw.empty()) {
    // These octets bypass the session, so the client meets them where it expects the next frame.
    rawOut += reply.raw;
    flush();
    return;
  }
  // The list must be complete before nva is filled, because nva points into its strings and
  // growing the vector would move them. nghttp2 copies names and values on submission, so the list
  // may go when this returns.
  std::vector<std::pair<std::string, std::string>> fields = {{":status", std::to_string(reply.status)}};
  for (auto& [n, v] : reply.headers) fields.emplace_back(lower(n), v);
  fields.emplace_back("content-length", std::to_string(reply.body.size()));
  std::vector<nghttp2_nv> nva;
  // The status comes first and the length last, and each is sent once. One caller header with
  // repeatHeaders at 3 therefore gives five entries.
  for (size_t i = 0; i < fields.size(); ++i) {
    auto& [n, v] = fields[i];
    // The caller's fields repeated in place; HPACK then sends each repeat as one table index.
    int times = i == 0 || i + 1 == fields.size() ? 1 : std::max(1, reply.repeatHeaders);
    for (int k = 0; k < times; ++k)
      nva.push_back({reinterpret_cast<uint8_t*>(n.data()), reinterpret_cast<uint8_t*>(v.data()), n.size(), v.size(),
                     NGHTTP2_NV_FLAG_NONE});
  }
  // h2ReadBody() reads the body after this method has returned, so it has to live in the stream.
  it->second.out = std::move(reply.body);
  nghttp2_data_provider prd{};
  prd.read_callback = h2ReadBody;
  // Without a data provider the HEADERS frame itself ends the stream, which is how an empty body
  // is sent.
  nghttp2_submit_response(session, id, nva.data(), nva.size(), it->second.out.empty() ? nullptr : &prd);
  // Naming this stream as the last one lets it and earlier ones finish, while the client must take
  // later ones as not processed.
  if (reply.goaway) nghttp2_submit_goaway(session, NGHTTP2_FLAG_NONE, id, NGHTTP2_NO_ERROR, nullptr, 0);
  flush();
}

// Runs from the io queue after the request is complete; the stream may have been closed in
// between, and then there is nothing to do. dispatch() gets a copy of the request.
void H2Server::start(int32_t id) {
  auto it = streams.find(id);
  if (it == streams.end()) return;
  auto& req = it->second.req;
  req.path = req.target.substr(0, req.target.find('?'));
  HttpsReply reply = srv->dispatch(req);
  if (reply.delay.count() > 0) {
    auto t = std::make_shared<asio::steady_timer>(conn->tls.get_executor(), reply.delay);
    // The handler holds the timer itself, which would otherwise be destroyed on return and cancel
    // the wait, and an owning pointer to the connection's state.
    t->async_wait([t, h = self.lock(), id, reply = std::move(reply)](std::error_code) mutable {
      h->respond(id, std::move(reply));
    });
    return;
  }
  respond(id, std::move(reply));
}

int h2BeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* h = static_cast<H2Server*>(user);
  // Only a request's opening headers create an entry. Trailers are a different category and add to
  // the stream that exists.
  if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
    auto& s = h->streams[frame->hd.stream_id];
    s.req.protocol = "h2";
    s.req.connection = h->conn->number;
  }
  return 0;
}

// Called once per field. Pseudo-headers other than the method and path are dropped, so handlers do
// not see :scheme or :authority. Trailer fields end up among the ordinary headers.
int h2Header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen, const uint8_t* value,
             size_t valuelen, uint8_t, void* user) {
  auto* h = static_cast<H2Server*>(user);
  auto it = h->streams.find(frame->hd.stream_id);
  if (it == h->streams.end()) return 0;
  std::string n(reinterpret_cast<const char*>(name), namelen), v(reinterpret_cast<const char*>(value), valuelen);
  if (n == ":method")
    it->second.req.method = v;
  else if (n == ":path")
    it->second.req.target = v;
  else if (!n.starts_with(":"))
    it->second.req.headers.emplace_back(n, v);
  return 0;
}

int h2Data(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len, void* user) {
  auto* h = static_cast<H2Server*>(user);
  auto it = h->streams.find(id);
  if (it != h->streams.end()) it->second.req.body.insert(it->second.req.body.end(), data, data + len);
  return 0;
}

// A request is complete when END_STREAM arrives, on HEADERS if it has no body or trailers follow
// it, otherwise on the last DATA frame. nghttp2 has delivered the fields and data through the
// other callbacks by then.
int h2FrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* h = static_cast<H2Server*>(user);
  if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
      (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
    int32_t id = frame->hd.stream_id;
    // Handlers may take a while and must not run inside nghttp2's callback.
    asio::post(h->conn->tls.get_executor(), [hs = h->self.lock(), id] { hs->start(id); });
  }
  return 0;
}

// Called when a stream finishes as well as when it is reset. A delayed respond() then finds no
// entry and drops its reply.
int h2StreamClose(nghttp2_session*, int32_t id, uint32_t, void* user) {
  static_cast<H2Server*>(user)->streams.erase(id);
  return 0;
}

// One table serves all sessions and is kept for the life of the process. It holds no connection
// state; each callback gets that through its user pointer.
nghttp2_session_callbacks* h2Callbacks() {
  static nghttp2_session_callbacks* cbs = [] {
    nghttp2_session_callbacks* c;
    nghttp2_session_callbacks_new(&c);
    nghttp2_session_callbacks_set_on_begin_headers_callback(c, h2BeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(c, h2Header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(c, h2Data);
    nghttp2_session_callbacks_set_on_frame_recv_callback(c, h2FrameRecv);
    nghttp2_session_callbacks_set_on_stream_close_callback(c, h2StreamClose);
    return c;
  }();
  return cbs;
}

}  // namespace

// Feeds received octets to the session, whose callbacks fill the streams, and flushes whatever it
// wants to send back. self has to be set before the first flush() and before any callback runs, as
// both lock it.
Task<void> HttpsServer::Impl::serveH2(std::shared_ptr<Conn> c) {
  auto h = std::make_shared<H2Server>();
  h->srv = this;
  h->conn = c;
  h->self = h;
  nghttp2_session_server_new(&h->session, h2Callbacks(), h.get());
  nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, opt.maxConcurrentStreams}};
  // Queued before the first flush because SETTINGS must be the first frame a server sends.
  nghttp2_submit_settings(h->session, NGHTTP2_FLAG_NONE, settings, 1);
  h->flush();
  std::array<uint8_t, 16384> buf;
  while (!h->dead) {
    auto [ec, n] = co_await c->tls.async_read_some(asio::buffer(buf), use_nothrow);
    if (ec || h->dead) break;
    if (nghttp2_session_mem_recv(h->session, buf.data(), n) < 0) break;
    // Even without a reply the session may owe the client something, such as a settings
    // acknowledgement or a window update.
    h->flush();
    // The session wants neither direction once it is over, for instance when the last stream has
    // finished after a GOAWAY.
    if (!nghttp2_session_want_read(h->session) && !nghttp2_session_want_write(h->session)) break;
  }
  // A write loop or delayed reply may still hold the state; the flag makes it stop instead of
  // using the connection.
  h->dead = true;
}

// ---------------------------------------------------------------------------------------------

HttpsServer::HttpsServer(HttpsServerOptions options) : impl_(std::make_shared<Impl>()) {
  // The asio calls below throw on failure, so a bad certificate or a taken port surfaces as an
  // exception, before the thread exists.
  auto& im = *impl_;
  im.opt = std::move(options);
  if (im.opt.cert_file.empty()) {
    im.opt.cert_file = pki().cert_file;
    im.opt.key_file = pki().key_file;
  }
  SSL_CTX* sc = im.ctx.native_handle();
  if (im.opt.tls11Only) {
    // OpenSSL's higher security levels rule out these old protocol versions, so the level has to
    // drop to 0 for such a handshake to work.
    SSL_CTX_set_security_level(sc, 0);
    SSL_CTX_set_cipher_list(sc, "DEFAULT:@SECLEVEL=0");
    SSL_CTX_set_min_proto_version(sc, TLS1_VERSION);
    SSL_CTX_set_max_proto_version(sc, TLS1_1_VERSION);
  } else {
    SSL_CTX_set_min_proto_version(sc, TLS1_2_VERSION);
  }
  im.ctx.use_certificate_chain_file(im.opt.cert_file);
  im.ctx.use_private_key_file(im.opt.key_file, asio::ssl::context::pem);
  // The pointer value 1 is just a flag for selectAlpn() and is never dereferenced.
  SSL_CTX_set_alpn_select_cb(sc, selectAlpn, im.opt.h2 ? reinterpret_cast<void*>(1) : nullptr);

  tcp::endpoint ep(asio::ip::make_address(im.opt.address), im.opt.port);
  im.acceptor.open(ep.protocol());
  im.acceptor.set_option(tcp::acceptor::reuse_address(true));
  im.acceptor.bind(ep);
  im.acceptor.listen();
  // Read back after binding, so that port 0 turns into the port the system chose. The socket
  // already listens before the thread starts, so clients can connect as soon as the constructor
  // returns.
  im.port = im.acceptor.local_endpoint().port();
  asio::co_spawn(im.io, im.acceptLoop(), asio::detached);
  im.thread = std::thread([&im] { im.io.run(); });
}

HttpsServer::~HttpsServer() {
  auto& im = *impl_;
  // The acceptor and the open set belong to the io thread, so the closing is posted there. close()
  // does not change the set; serve() erases its entry later, which keeps this loop valid.
  asio::post(im.io, [&im] {
    std::error_code ec;
    im.acceptor.close(ec);
    for (auto& c : im.open) c->close();
  });
  // Let the closed connections wind down, then stop.
  asio::post(im.io, [&im] { asio::post(im.io, [&im] { im.io.stop(); }); });
  // The explicit stop is needed because run() would otherwise go on until pending timers, such as
  // a long reply delay, had expired. im stays valid because impl_ is released after this join.
  im.thread.join();
}

// Replaces an earlier handler for the same path, also while the server runs. The path must match
// exactly and without a query, as dispatch() looks it up that way.
void HttpsServer::handle(const std::string& path, HttpsHandler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->handlers[path] = std::move(handler);
}

// The address and port are fixed by the constructor, so these accessors need no lock.
const std::string& HttpsServer::address() const { return impl_->opt.address; }
uint16_t HttpsServer::port() const { return impl_->port; }
std::string HttpsServer::hostport() const { return net::joinHostPort(impl_->opt.address, std::to_string(impl_->port)); }
std::string HttpsServer::url(const std::string& path, const std::string& host) const {
  return "https://" + net::joinHostPort(host, std::to_string(impl_->port)) + path;
}

int HttpsServer::connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->connections;
}
int HttpsServer::handshakes() const {
  std::lock_guard lock(impl_->mu);
  return impl_->handshakes;
}
// Returns a copy, so the caller can look through it while new requests are being logged.
std::vector<HttpsRequest> HttpsServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->log;
}
void HttpsServer::clearRequests() {
  std::lock_guard lock(impl_->mu);
  impl_->log.clear();
}
// Waits until the io thread has closed every connection. The wait is also what keeps done alive
// for the posted function. Calling this from a handler would deadlock, because handlers run on the
// very thread it waits for.
void HttpsServer::closeAll() {
  std::promise<void> done;
  asio::post(impl_->io, [this, &done] {
    for (auto& c : impl_->open) c->close();
    done.set_value();
  });
  done.get_future().wait();
}

// The requested target is only checked against allowed, where an empty list admits every host; the
// connection itself goes to hostport. That must hold an IP address, since make_address() does not
// resolve names. The captured strings live in the returned function and not in the coroutine, so
// it must outlive any dial in progress.
net::DialFn dialTo(std::string hostport, std::vector<std::string> allowed) {
  return [hostport, allowed](std::string target, Deadline deadline) -> Task<Result<tcp::socket>> {
    auto hp = net::splitHostPort(target);
    if (!hp) co_return fail(hp.error());
    if (!allowed.empty() && std::find(allowed.begin(), allowed.end(), hp->first) == allowed.end())
      co_return fail("refusing to dial unexpected host " + quote(hp->first));
    auto to = net::splitHostPort(hostport);
    if (!to) co_return fail(to.error());
    tcp::endpoint ep(asio::ip::make_address(to->first), static_cast<uint16_t>(std::stoi(to->second)));
    // Captures nothing and takes the endpoint by value, so the coroutine holds all it needs in its
    // own frame.
    auto connect = [](tcp::endpoint ep) -> Task<Result<tcp::socket>> {
      tcp::socket s(runtime::io());
      auto [ec] = co_await s.async_connect(ep, use_nothrow);
      if (ec) co_return fail(from(ec));
      co_return std::move(s);
    };
    co_return co_await within(deadline, connect(ep));
  };
}

}  // namespace ovelin::peers
