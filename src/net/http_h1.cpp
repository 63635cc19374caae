// The HTTP/1.1 path of the client: one request at a time per connection, keep-alive,
// Content-Length, chunked and read-to-close bodies.
#include <algorithm>
#include <charconv>

#include "net/http_internal.h"

namespace ovelin::net::http_internal {
namespace {

// Checked before each further read, so an unfinished head can grow to 1048576 + 16384 octets
// before it is refused.
constexpr size_t max_head = 1 << 20;
constexpr size_t read_chunk = 16 << 10;

// A peer that closes TCP without a TLS close_notify shows up as stream_truncated; it counts as an
// end of stream just like eof.
bool endOfStream(const std::error_code& ec) {
  return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

Error readError(const std::error_code& ec) {
  if (endOfStream(ec)) return Error{"unexpected EOF", nullptr};
  return from(ec);
}

// Reads some more octets into c.buf; the error code of the read (none on success).
Task<std::error_code> readMore(H1Conn& c) {
  if (!c.tls) {
    // A feedPiece of 0 gives n == 0 and so reads as end of stream, even with feed left.
    size_t n = std::min(c.feedPiece, c.feed.size());
    if (n == 0) co_return asio::error::eof;
    c.buf.append(c.feed.substr(0, n));
    c.feed.remove_prefix(n);
    co_return std::error_code{};
  }
  size_t old = c.buf.size();
  c.buf.resize(old + read_chunk);
  auto [ec, n] = co_await c.tls->async_read_some(asio::buffer(c.buf.data() + old, read_chunk), use_nothrow);
  // Cuts the zero-filled tail back to what really arrived, on failure too; otherwise padding would
  // be parsed as response octets.
  c.buf.resize(old + n);
  // An empty read without an error becomes eof, so the callers' loops, which wait for c.buf to
  // grow, cannot spin.
  if (!ec && n == 0) ec = asio::error::eof;
  co_return ec;
}

std::string trim(std::string_view s) {
  auto b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(" \t");
  return std::string(s.substr(b, e - b + 1));
}

// Only the list is lower-cased, so token must be given in lower case. "Keep-Alive, Close" splits
// at the comma at 10; the second item, " close", is trimmed and matches "close".
bool hasToken(const std::string& list, std::string_view token) {
  std::string l = lower(list);
  size_t pos = 0;
  while (pos <= l.size()) {
    size_t comma = l.find(',', pos);
    if (trim(std::string_view(l).substr(pos, comma == std::string::npos ? std::string::npos : comma - pos)) == token)
      return true;
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  return false;
}

// Holds copies, not views: h1Response erases the parsed text from c.buf while the Head lives on.
struct Head {
  int status = 0;
  bool http11 = false;
  Headers headers;
};

Result<Head> parseHead(std::string_view text) {
  Head h;
  auto eol = text.find("\r\n");
  std::string_view line = text.substr(0, eol);
  // "HTTP/1.1 200" is the shortest line accepted, at 12 characters: minor version at index 7,
  // space at 8, code at 9 to 11.
  if (!line.starts_with("HTTP/1.") || line.size() < 12 || line[8] != ' ')
    return fail("malformed HTTP response " + quote(line));
  h.http11 = line[7] != '0';
  auto code = line.substr(9, 3);
  // All three characters must be digits: "20x" stops the parse early, "099" is below 100, and
  // "2000" fails because index 12 is not a space.
  if (std::from_chars(code.data(), code.data() + 3, h.status).ptr != code.data() + 3 || h.status < 100 ||
      (line.size() > 12 && line[12] != ' '))
    return fail("malformed HTTP status code " + quote(code));
  std::string_view rest = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 2);
  while (!rest.empty()) {
    auto e = rest.find("\r\n");
    std::string_view l = rest.substr(0, e);
    rest = e == std::string_view::npos ? std::string_view() : rest.substr(e + 2);
    if (l.empty()) continue;
    auto colon = l.find(':');
    if (colon == std::string_view::npos || colon == 0) return fail("malformed MIME header line: " + std::string(l));
    // Names are lower-cased here because h1Response compares them with lower-case literals.
    // Repeated fields stay separate entries.
    h.headers.emplace_back(lower(std::string(l.substr(0, colon))), trim(l.substr(colon + 1)));
  }
  return h;
}

std::string buildRequest(const HttpRequest& req, size_t bodySize, const std::string& hostHeader,
                         const std::string& target) {
  std::string out = req.method + " " + target + " HTTP/1.1\r\nHost: " + hostHeader + "\r\n";
  for (const auto& [name, value] : req.headers) {
    // The lower-cased name serves only this test; the caller's spelling is what goes out.
    if (skipRequestHeader(lower(name), value)) continue;
    out += name + ": " + value + "\r\n";
  }
  if (wantsContentLength(req.method, bodySize)) out += "Content-Length: " + std::to_string(bodySize) + "\r\n";
  out += "\r\n";
  return out;
}

}  // namespace

Task<Result<void>> h1Exchange(H1Conn& c, const HttpRequest& req, const std::vector<uint8_t>& body,
                              const std::string& hostHeader, const std::string& target, Receiver& rx, bool reused,
                              bool& retryable, bool& reusable) {
  retryable = false;
  reusable = false;

  std::string head = buildRequest(req, body.size(), hostHeader, target);
  // The buffers only point at head and body, so both must stay alive and unchanged until the write
  // completes.
  std::array<asio::const_buffer, 2> out{asio::buffer(head), asio::buffer(body)};
  c.buf.clear();
  {
    auto [ec, n] = co_await asio::async_write(*c.tls, out, use_nothrow);
    if (ec) {
      retryable = reused;
      co_return fail(readError(ec));
    }
  }
  co_return co_await h1Response(c, req.method == "HEAD", rx, reused, retryable, reusable);
}

// Both flags start false, so an early return leaves the connection unfit for reuse unless it sets
// otherwise. The body's framing is chosen in order: chunked, then Content-Length, then read to
// close.
Task<Result<void>> h1Response(H1Conn& c, bool head, Receiver& rx, bool reused, bool& retryable, bool& reusable) {
  retryable = false;
  reusable = false;
  // Status line and headers; informational (1xx) answers are skipped.
  Head h;
  for (;;) {
    size_t end;
    while ((end = c.buf.find("\r\n\r\n")) == std::string::npos) {
      if (c.buf.size() > max_head) co_return fail("http: response headers too long");
      // Taken before the read, because readMore appends to c.buf.
      bool first = c.buf.empty();
      std::error_code ec = co_await readMore(c);
      if (ec) {
        retryable = reused && first && endOfStream(ec);
        if (reused && first && ec == asio::error::connection_reset) retryable = true;
        co_return fail(readError(ec));
      }
    }
    // end + 2 keeps the CRLF of the last header line but not the empty line; the erase below
    // removes all four octets.
    auto parsed = parseHead(std::string_view(c.buf).substr(0, end + 2));
    if (!parsed) co_return fail(parsed.error());
    c.buf.erase(0, end + 4);
    h = std::move(*parsed);
    if (h.status >= 200 || h.status == 101) break;
  }
  if (h.status == 101) co_return fail("http: unexpected protocol switch");

  // HTTP/1.0 connections are not kept, whatever their Connection header says; the loop below can
  // only turn this off.
  bool keep_alive = h.http11;
  bool chunked = false;
  std::optional<uint64_t> length;
  for (const auto& [n, v] : h.headers) {
    if (n == "connection" && hasToken(v, "close")) keep_alive = false;
    if (n == "transfer-encoding" && hasToken(v, "chunked")) chunked = true;
    if (n == "content-length") {
      uint64_t len = 0;
      auto r = std::from_chars(v.data(), v.data() + v.size(), len);
      // The whole value must be one decimal number that fits 64 bits: "5, 5" and "+5" fail.
      // Repeated fields pass only when equal, as 5 and 5.
      if (v.empty() || r.ec != std::errc() || r.ptr != v.data() + v.size() || (length && *length != len))
        co_return fail("http: bad Content-Length " + quote(v));
      length = len;
    }
  }
  // Moves the headers out, so everything needed from them must be read in the loop above.
  if (auto b = rx.begin(h.status, std::move(h.headers)); !b) co_return b;
  if (head || h.status == 204 || h.status == 304) {
    reusable = keep_alive;
    co_return Result<void>{};
  }

  // Hands what is buffered (up to n octets) to the receiver; false when it wants no more.
  auto deliver = [&](size_t n, bool& more) -> Result<void> {
    // The span points into c.buf and is valid only until the erase on the next line.
    auto r = rx.data(std::span(reinterpret_cast<const uint8_t*>(c.buf.data()), n));
    c.buf.erase(0, n);
    if (!r) return fail(r.error());
    more = *r;
    return {};
  };

  bool more = true;
  if (chunked) {
    for (;;) {
      size_t eol;
      while ((eol = c.buf.find("\r\n")) == std::string::npos) {
        if (c.buf.size() > 4096) co_return fail("http: malformed chunked encoding");
        {
          std::error_code ec = co_await readMore(c);
          if (ec) co_return fail(readError(ec));
        }
      }
      std::string_view line(c.buf.data(), eol);
      // Drops chunk extensions: "1a;x=y" leaves "1a", which is parsed as hexadecimal 26.
      line = line.substr(0, line.find(';'));
      uint64_t size = 0;
      auto sz = trim(line);
      auto r = std::from_chars(sz.data(), sz.data() + sz.size(), size, 16);
      if (sz.empty() || r.ec != std::errc() || r.ptr != sz.data() + sz.size())
        co_return fail("http: malformed chunked encoding");
      // This invalidates line; sz is a copy and is not affected.
      c.buf.erase(0, eol + 2);
      if (size == 0) {
        // Trailers, up to the empty line.
        for (;;) {
          while ((eol = c.buf.find("\r\n")) == std::string::npos) {
            if (c.buf.size() > max_head) co_return fail("http: malformed chunked encoding");
            {
              std::error_code ec = co_await readMore(c);
              if (ec) co_return fail(readError(ec));
            }
          }
          c.buf.erase(0, eol + 2);
          // For "0\r\n\r\n" the size line is already gone, so the first pass finds eol == 0 and
          // ends. A trailer line takes one pass of its own before that.
          if (eol == 0) break;
        }
        break;
      }
      while (size > 0) {
        if (c.buf.empty()) {
          std::error_code ec = co_await readMore(c);
          if (ec) co_return fail(readError(ec));
        }
        // With size 26 and 10 octets buffered, n is 10 and 16 remain. The minimum is taken in 64
        // bits, before narrowing to size_t.
        size_t n = static_cast<size_t>(std::min<uint64_t>(size, c.buf.size()));
        if (auto s = deliver(n, more); !s) co_return s;
        size -= n;
        if (!more) co_return Result<void>{};  // cut: the connection is dropped
      }
      // The CRLF that closes a chunk's data may be split between reads, so both octets are awaited
      // before comparing.
      while (c.buf.size() < 2) {
        std::error_code ec = co_await readMore(c);
        if (ec) co_return fail(readError(ec));
      }
      if (c.buf.compare(0, 2, "\r\n") != 0) co_return fail("http: malformed chunked encoding");
      c.buf.erase(0, 2);
    }
  } else if (length) {
    uint64_t left = *length;
    while (left > 0) {
      if (c.buf.empty()) {
        std::error_code ec = co_await readMore(c);
        if (ec) co_return fail(readError(ec));
      }
      // Never hands over octets past the declared length; a surplus stays in c.buf and prevents
      // reuse below.
      size_t n = static_cast<size_t>(std::min<uint64_t>(left, c.buf.size()));
      if (auto s = deliver(n, more); !s) co_return s;
      left -= n;
      // Returns with reusable still false, since the rest of the body may be unread.
      if (!more) co_return Result<void>{};
    }
  } else {
    // No length: the body runs to the end of the connection.
    keep_alive = false;
    for (;;) {
      // Delivers first, as the read that completed the head may have brought body octets too.
      if (!c.buf.empty()) {
        if (auto s = deliver(c.buf.size(), more); !s) co_return s;
        if (!more) co_return Result<void>{};
      }
      std::error_code ec = co_await readMore(c);
      // Here the end of the stream completes the body, while in the two framed cases it is an
      // error.
      if (endOfStream(ec)) break;
      if (ec) co_return fail(readError(ec));
    }
  }
  // Octets beyond the response mean the peer does not speak in turn: do not reuse.
  reusable = keep_alive && c.buf.empty();
  co_return Result<void>{};
}

}  // namespace ovelin::net::http_internal
