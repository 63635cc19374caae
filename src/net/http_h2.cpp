// The HTTP/2 path of the client: nghttp2's client session over our TLS stream, driven on the
// connection's own strand; many requests share one connection.
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <list>

#include "net/http_internal.h"

namespace ovelin::net::http_internal {
namespace {

constexpr int32_t stream_window = 1 << 20;
constexpr int32_t connection_window = 16 << 20;
// A response's header fields, counted as HPACK counts them (name + value + 32). HPACK lets a server
// repeat a table entry with one octet, so the wire size says nothing about what we would store.
constexpr size_t max_header_octets = 64 << 10;
constexpr size_t max_header_fields = 100;

H2Conn& connOf(void* user) { return *static_cast<H2Conn*>(user); }

H2Stream* streamOf(nghttp2_session* session, int32_t id) {
  return static_cast<H2Stream*>(nghttp2_session_get_stream_user_data(session, id));
}

int onHeader(nghttp2_session* session, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
             const uint8_t* value, size_t valuelen, uint8_t, void*) {
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  auto* s = streamOf(session, frame->hd.stream_id);
  if (!s || s->headersDone) return 0;  // trailers are not kept
  s->headerOctets += namelen + valuelen + 32;
  if (++s->headerFields > max_header_fields || s->headerOctets > max_header_octets) {
    // nghttp2 resets the stream and skips the rest of the block (still decoding it for the table).
    if (!s->err) s->err = Error{"http2: response header block too large", nullptr};
    s->headers.clear();
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  }
  std::string_view n(reinterpret_cast<const char*>(name), namelen);
  std::string_view v(reinterpret_cast<const char*>(value), valuelen);
  if (n == ":status") {
    int status = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), status);
    s->status = ec == std::errc() ? status : 0;
    s->headers.clear();
  } else if (!n.starts_with(":") && (!s->rx || s->rx->keepHeaders || s->rx->check || s->rx->follow)) {
    s->headers.emplace_back(std::string(n), std::string(v));
  }
  return 0;
}

int onFrameRecv(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
  auto& c = connOf(user);
  switch (frame->hd.type) {
    case NGHTTP2_HEADERS: {
      auto* s = streamOf(session, frame->hd.stream_id);
      if (!s || s->headersDone || s->status < 200) return 0;
      s->headersDone = true;
      if (s->rx && !s->done) {
        if (auto b = s->rx->begin(s->status, std::move(s->headers)); !b) {
          s->err = b.error();
          nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_CANCEL);
          c.finish(*s);
        }
      }
      return 0;
    }
    case NGHTTP2_SETTINGS: {
      uint32_t m = nghttp2_session_get_remote_settings(session, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS);
      c.max_streams = std::max<uint32_t>(1, std::min<uint32_t>(m, 1000));
      return 0;
    }
    case NGHTTP2_GOAWAY:
      // Streams the server did process still finish; new requests go to a new connection.
      c.usable = false;
      forgetH2Conn(c.owner, c.key, &c);
      asio::post(c.strand, [self = c.shared_from_this()] { self->closeIfDrained(); });
      return 0;
    default: return 0;
  }
}

int onDataChunk(nghttp2_session* session, uint8_t, int32_t id, const uint8_t* data, size_t len, void* user) {
  auto* s = streamOf(session, id);
  if (!s || s->done || !s->rx || !s->headersDone) return 0;
  auto r = s->rx->data(std::span(data, len));
  if (!r || !*r) {
    // The caller's sink failed or the body is longer than wanted: stop the stream here.
    if (!r) s->err = r.error();
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
    connOf(user).finish(*s);
  }
  return 0;
}

int onStreamClose(nghttp2_session* session, int32_t id, uint32_t error_code, void* user) {
  auto* s = streamOf(session, id);
  if (!s) return 0;
  s->closed = true;
  if (s->done) return 0;
  if (s->err) {
    // failed here already (a header block over the cap): that reason stands
  } else if (error_code == NGHTTP2_NO_ERROR && s->headersDone) {
    // complete
  } else if (error_code == NGHTTP2_REFUSED_STREAM) {
    s->refused = !s->headersDone;
    s->err = Error{"http2: stream refused by the server", nullptr};
  } else if (error_code != NGHTTP2_NO_ERROR) {
    s->err = Error{std::string("http2: stream error: ") + nghttp2_http2_strerror(error_code), nullptr};
  } else {
    s->err = Error{"http2: stream ended without a response", nullptr};
  }
  connOf(user).finish(*s);
  return 0;
}

ssize_t readBody(nghttp2_session* session, int32_t id, uint8_t* buf, size_t length, uint32_t* flags,
                 nghttp2_data_source*, void*) {
  auto* s = streamOf(session, id);
  if (!s) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  size_t n = std::min(length, s->body.size() - s->sent);
  if (n) std::memcpy(buf, s->body.data() + s->sent, n);
  s->sent += n;
  if (s->sent == s->body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

nghttp2_session_callbacks* callbacks() {
  static nghttp2_session_callbacks* cbs = [] {
    nghttp2_session_callbacks* c;
    nghttp2_session_callbacks_new(&c);
    nghttp2_session_callbacks_set_on_header_callback(c, onHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(c, onFrameRecv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(c, onDataChunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(c, onStreamClose);
    return c;
  }();
  return cbs;
}

nghttp2_nv nv(const std::string& name, const std::string& value) {
  return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                    NGHTTP2_NV_FLAG_NONE};
}

// A waiting request's completion lives in its stream, and holds (through its caller) the client that
// holds this connection: a cycle that the connection's end breaks. At exit the io_context destroys
// this loop, suspended in its read, without ending anything; the streams go with it then.
struct DropStreamsAtTeardown {
  H2Conn& c;
  ~DropStreamsAtTeardown() {
    auto streams = std::move(c.streams);
    auto finished = std::move(c.finished);
  }
};

Task<void> readLoop(std::shared_ptr<H2Conn> c) {
  DropStreamsAtTeardown teardown{*c};
  std::array<uint8_t, 16384> buf;
  for (;;) {
    auto [ec, n] = co_await c->tls->async_read_some(asio::buffer(buf), use_nothrow);
    if (c->dead) co_return;
    if (ec) {
      // The server closed or cut the connection (after a GOAWAY, an idle limit, a restart): a
      // request it had not begun to answer is tried once more on a new connection.
      for (auto& [id, s] : c->streams)
        if (!s->done && !s->headersDone) s->refused = true;
      c->failAll(ec == asio::error::eof || ec == asio::ssl::error::stream_truncated
                     ? Error{"http2: server closed the connection", nullptr}
                     : from(ec));
      co_return;
    }
    n += readBuffered(*c->tls, std::span<uint8_t>(buf.data() + n, buf.size() - n));
    ++c->received;
    ssize_t rv = nghttp2_session_mem_recv(c->session, buf.data(), n);
    if (rv < 0) {
      c->failAll(Error{std::string("http2: ") + nghttp2_strerror(static_cast<int>(rv)), nullptr});
      co_return;
    }
    c->flush();
    if (!nghttp2_session_want_read(c->session) && !nghttp2_session_want_write(c->session)) {
      c->failAll(Error{"http2: connection closed", nullptr});
      co_return;
    }
    // Callers resume here, after nghttp2 has returned; a request they send at once is written
    // together with whatever this read made nghttp2 send.
    c->settle();
    if (c->dead) co_return;
  }
}

}  // namespace

H2Conn::~H2Conn() {
  if (session) nghttp2_session_del(session);
}

std::shared_ptr<H2Conn> H2Conn::start(std::unique_ptr<TlsStream> tls, std::weak_ptr<HttpClient::Impl> owner,
                                      std::string key, uint32_t assumedLimit) {
  auto c = std::make_shared<H2Conn>();
  c->max_streams = std::max<uint32_t>(1, assumedLimit);
  c->tls = std::move(tls);
  c->owner = std::move(owner);
  c->key = std::move(key);
  nghttp2_session_client_new(&c->session, callbacks(), c.get());
  std::array<nghttp2_settings_entry, 2> settings{
      {{NGHTTP2_SETTINGS_ENABLE_PUSH, 0}, {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, stream_window}}};
  nghttp2_submit_settings(c->session, NGHTTP2_FLAG_NONE, settings.data(), settings.size());
  nghttp2_session_set_local_window_size(c->session, NGHTTP2_FLAG_NONE, 0, connection_window);
  asio::post(c->strand, [c] {
    asio::co_spawn(c->strand, readLoop(c), asio::detached);
    c->flush();
  });
  return c;
}

// The writer starts after what the strand already has to run, so that requests arriving together
// leave in one TLS record and one system call.
void H2Conn::flush() {
  if (writing || dead) return;
  writing = true;
  asio::post(strand, [self = shared_from_this()] { self->writeSome(); });
}

// Writes what nghttp2 has to send (about 64 KiB at a time) until it has nothing more. A plain
// chain of completions: a coroutine per burst would cost a frame and a pass through the scheduler.
void H2Conn::writeSome() {
  if (dead) {
    writing = false;
    return;
  }
  wbuf.clear();
  for (;;) {
    const uint8_t* data = nullptr;
    ssize_t n = nghttp2_session_mem_send(session, &data);
    if (n < 0) {
      writing = false;
      failAll(Error{std::string("http2: ") + nghttp2_strerror(static_cast<int>(n)), nullptr});
      return;
    }
    if (n == 0) break;
    wbuf.insert(wbuf.end(), data, data + n);
    if (wbuf.size() >= 64 << 10) break;
  }
  if (wbuf.empty()) {
    writing = false;
    return;
  }
  asio::async_write(*tls, asio::buffer(wbuf),
                    asio::bind_executor(strand, [self = shared_from_this()](std::error_code ec, size_t) {
                      if (ec) {
                        self->writing = false;
                        self->failAll(from(ec));
                        return;
                      }
                      self->writeSome();
                    }));
}

void H2Conn::finish(H2Stream& s) {
  if (s.done) return;
  s.done = true;
  finished.push_back(s.shared_from_this());
}

// Tells the callers of finished streams. A caller may resume right here and send another request
// on this connection; settle is not entered again meanwhile, the loop picks such ends up.
void H2Conn::settle() {
  if (settling) return;
  settling = true;
  while (!finished.empty()) {
    auto s = std::move(finished.back());
    finished.pop_back();
    if (s->ended) continue;
    s->ended = true;
    if (s->id >= 0) {
      if (!s->closed && !dead) {
        // Given up or cut: the server may stop sending.
        nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_CANCEL);
        flush();
      }
      if (!dead) nghttp2_session_set_stream_user_data(session, s->id, nullptr);
      streams.erase(s->id);
    }
    s->rx = nullptr;
    H2Outcome out{s->err ? Result<void>(fail(*s->err)) : Result<void>{}, s->refused};
    auto notify = std::move(s->notify);
    closeIfDrained();
    if (notify) notify(std::move(out));
  }
  settling = false;
}

void H2Conn::failAll(Error why) {
  if (dead) return;
  dead = true;
  usable = false;
  deadErr = why;
  expiry.cancel();
  for (auto& [id, s] : streams) {
    if (s->done) continue;
    s->err = why;
    finish(*s);
  }
  std::error_code ec;
  if (tls) tls->lowest_layer().close(ec);
  forgetH2Conn(owner, key, this);
  settle();
}

void H2Conn::closeIfDrained() {
  // A connection the pool no longer hands out ends with its last stream.
  if (!usable && !dead && streams.empty()) failAll(Error{"http2: connection closed", nullptr});
}

void H2Conn::shutdown(Error why) {
  asio::post(strand, [self = shared_from_this(), why = std::move(why)]() mutable { self->failAll(std::move(why)); });
}

void H2Conn::cancel(const std::shared_ptr<H2Stream>& s) {
  if (s->done) return;
  s->err = Error{canceled, nullptr};
  finish(*s);
  settle();
}

void H2Conn::watch(Deadline d) { expiry.arm(d, weak_from_this(), &H2Conn::expire); }

// Ends every stream whose deadline has passed and waits for the next.
void H2Conn::expire() {
  expiry.fired();
  if (dead) return;
  auto now = Clock::now();
  Deadline next = Deadline::max();
  bool distrust = false;
  for (auto& [id, s] : streams) {
    if (s->done) continue;
    if (s->deadline <= now) {
      distrust |= s->seen == received;
      s->err = Error{deadline_exceeded, nullptr};
      finish(*s);
    } else {
      next = std::min(next, s->deadline);
    }
  }
  // Nothing at all came back while a request waited out its time: the connection may be gone
  // without a word (a middlebox that forgot it, a server that swallows everything), and TCP would
  // never say so. New requests go to a new connection; this one ends with its last stream.
  if (distrust && usable) {
    usable = false;
    forgetH2Conn(owner, key, this);
  }
  if (next != Deadline::max()) watch(next);
  settle();
}

void H2Conn::submit(const std::shared_ptr<H2Stream>& s, H2Request& req) {
  if (s->done) {  // cancelled before it started
    settle();
    return;
  }
  if (dead) {
    s->refused = true;
    s->err = deadErr.value_or(Error{"http2: connection closed", nullptr});
    finish(*s);
    settle();
    return;
  }
  // The request's own strings are referenced where they can be; only lower-cased names and the
  // length are made here.
  static const std::string method = ":method", scheme = ":scheme", authority = ":authority", path = ":path",
                           contentLength = "content-length";
  std::list<std::string> made;  // keeps its strings in place; costs nothing while names are lower case
  std::string length;
  std::array<nghttp2_nv, 16> fixed;
  std::vector<nghttp2_nv> more;
  size_t count = 0;
  auto add = [&](const std::string& n, const std::string& v) {
    if (count < fixed.size()) {
      fixed[count++] = nv(n, v);
      return;
    }
    if (more.empty()) more.assign(fixed.begin(), fixed.end());
    more.push_back(nv(n, v));
    ++count;
  };
  add(method, req.method);
  add(scheme, req.scheme);
  add(authority, req.authority);
  add(path, req.path);
  for (auto& [name, value] : req.headers) {
    bool isLower = std::none_of(name.begin(), name.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
    const std::string& n = isLower ? name : made.emplace_back(lower(name));
    if (skipRequestHeader(n, value)) continue;
    add(n, value);
  }
  if (wantsContentLength(req.method, req.body.size())) add(contentLength, length = std::to_string(req.body.size()));

  s->body = std::move(req.body);
  nghttp2_data_provider provider{};
  provider.read_callback = readBody;
  int32_t id = nghttp2_submit_request(session, nullptr, more.empty() ? fixed.data() : more.data(), count,
                                      s->body.empty() ? nullptr : &provider, s.get());
  if (id < 0) {
    if (id == NGHTTP2_ERR_STREAM_ID_NOT_AVAILABLE) {
      usable = false;
      forgetH2Conn(owner, key, this);
      s->refused = true;
    }
    s->err = Error{std::string("http2: ") + nghttp2_strerror(id), nullptr};
    finish(*s);
    settle();
    return;
  }
  s->id = id;
  s->seen = received;
  streams.emplace(id, s);
  watch(s->deadline);
  flush();
}

Task<H2Outcome> H2Conn::ask(std::shared_ptr<H2Conn> self, std::shared_ptr<H2Stream> s, H2Request req) {
  // Both hand-offs are dispatches: each runs at once where its strand is free, so a response
  // resumes its caller without a pass through the scheduler.
  auto token = asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable);
  return asio::async_initiate<decltype(token), void(H2Outcome)>(
      [](auto handler, std::shared_ptr<H2Conn> c, std::shared_ptr<H2Stream> s, H2Request req) {
        s->notify = [h = std::move(handler)](H2Outcome o) mutable {
          auto ex = asio::get_associated_executor(h);
          asio::dispatch(ex, [h = std::move(h), o = std::move(o)]() mutable { std::move(h)(std::move(o)); });
        };
        auto strand = c->strand;
        asio::dispatch(strand,
                       [c = std::move(c), s = std::move(s), req = std::move(req)]() mutable { c->submit(s, req); });
      },
      token, std::move(self), std::move(s), std::move(req));
}

Result<void> h2Feed(std::span<const uint8_t> input, size_t piece, Receiver& rx) {
  auto c = std::make_shared<H2Conn>();
  // Dead from the start: work a frame posts (a GOAWAY's clean-up) finds nothing to close.
  c->dead = true;
  nghttp2_session_client_new(&c->session, callbacks(), c.get());
  std::array<nghttp2_settings_entry, 2> settings{
      {{NGHTTP2_SETTINGS_ENABLE_PUSH, 0}, {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, stream_window}}};
  nghttp2_submit_settings(c->session, NGHTTP2_FLAG_NONE, settings.data(), settings.size());
  nghttp2_session_set_local_window_size(c->session, NGHTTP2_FLAG_NONE, 0, connection_window);
  auto s = std::make_shared<H2Stream>(&rx, Deadline::max());
  const std::vector<std::pair<std::string, std::string>> fields = {
      {":method", "GET"}, {":scheme", "https"}, {":authority", "dns.test"}, {":path", "/dns-query"}};
  std::vector<nghttp2_nv> nva;
  for (auto& [n, v] : fields) nva.push_back(nv(n, v));
  int32_t id = nghttp2_submit_request(c->session, nullptr, nva.data(), nva.size(), nullptr, s.get());
  if (id < 0) return fail(std::string("http2: ") + nghttp2_strerror(id));
  s->id = id;
  c->streams.emplace(id, s);
  auto drain = [&] {
    const uint8_t* out = nullptr;
    while (nghttp2_session_mem_send(c->session, &out) > 0) {
    }
  };
  drain();
  Result<void> result;
  piece = std::max<size_t>(piece, 1);
  while (!input.empty() && !s->done) {
    size_t n = std::min(piece, input.size());
    ssize_t rv = nghttp2_session_mem_recv(c->session, input.data(), n);
    if (rv < 0) {
      result = fail(std::string("http2: ") + nghttp2_strerror(static_cast<int>(rv)));
      break;
    }
    input = input.subspan(n);
    drain();
  }
  nghttp2_session_set_stream_user_data(c->session, id, nullptr);
  c->streams.clear();
  c->finished.clear();
  if (!result) return result;
  if (s->err) return fail(*s->err);
  if (!s->done) return fail("http2: no complete response");
  return {};
}

}  // namespace ovelin::net::http_internal
