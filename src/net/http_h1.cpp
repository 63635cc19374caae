// The HTTP/1.1 path of the client: one request at a time per connection, keep-alive,
// Content-Length, chunked and read-to-close bodies.
#include <algorithm>
#include <charconv>

#include "net/http_internal.h"

namespace ovelin::net::http_internal {
namespace {

constexpr size_t max_head = 1 << 20;
constexpr size_t read_chunk = 16 << 10;

bool end_of_stream(const std::error_code& ec) {
  return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

Error read_error(const std::error_code& ec) {
  if (end_of_stream(ec)) return Error{"unexpected EOF", nullptr};
  return from(ec);
}

// Reads some more octets into c.buf; the error code of the read (none on success).
Task<std::error_code> read_more(H1Conn& c) {
  if (!c.tls) {
    size_t n = std::min(c.feed_piece, c.feed.size());
    if (n == 0) co_return asio::error::eof;
    c.buf.append(c.feed.substr(0, n));
    c.feed.remove_prefix(n);
    co_return std::error_code{};
  }
  size_t old = c.buf.size();
  c.buf.resize(old + read_chunk);
  auto [ec, n] = co_await c.tls->async_read_some(asio::buffer(c.buf.data() + old, read_chunk), use_nothrow);
  c.buf.resize(old + n);
  if (!ec && n == 0) ec = asio::error::eof;
  co_return ec;
}

std::string trim(std::string_view s) {
  auto b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(" \t");
  return std::string(s.substr(b, e - b + 1));
}

bool has_token(const std::string& list, std::string_view token) {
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

struct Head {
  int status = 0;
  bool http11 = false;
  Headers headers;
};

Result<Head> parse_head(std::string_view text) {
  Head h;
  auto eol = text.find("\r\n");
  std::string_view line = text.substr(0, eol);
  if (!line.starts_with("HTTP/1.") || line.size() < 12 || line[8] != ' ')
    return fail("malformed HTTP response " + quote(line));
  h.http11 = line[7] != '0';
  auto code = line.substr(9, 3);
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
    h.headers.emplace_back(lower(std::string(l.substr(0, colon))), trim(l.substr(colon + 1)));
  }
  return h;
}

std::string build_request(const HttpRequest& req, const std::string& host_header, const std::string& target) {
  std::string out = req.method + " " + target + " HTTP/1.1\r\nHost: " + host_header + "\r\n";
  for (const auto& [name, value] : req.headers) {
    if (skip_request_header(lower(name), value)) continue;
    out += name + ": " + value + "\r\n";
  }
  if (wants_content_length(req.method, req.body.size()))
    out += "Content-Length: " + std::to_string(req.body.size()) + "\r\n";
  out += "\r\n";
  return out;
}

}  // namespace

Task<Status> h1_exchange(H1Conn& c, const HttpRequest& req, const std::string& host_header, const std::string& target,
                         Receiver& rx, bool reused, bool& retryable, bool& reusable) {
  retryable = false;
  reusable = false;

  std::string head = build_request(req, host_header, target);
  std::array<asio::const_buffer, 2> out{asio::buffer(head), asio::buffer(req.body)};
  c.buf.clear();
  {
    auto [ec, n] = co_await asio::async_write(*c.tls, out, use_nothrow);
    if (ec) {
      retryable = reused;
      co_return fail(read_error(ec));
    }
  }
  co_return co_await h1_response(c, req.method == "HEAD", rx, reused, retryable, reusable);
}

Task<Status> h1_response(H1Conn& c, bool head, Receiver& rx, bool reused, bool& retryable, bool& reusable) {
  retryable = false;
  reusable = false;
  // Status line and headers; informational (1xx) answers are skipped.
  Head h;
  for (;;) {
    size_t end;
    while ((end = c.buf.find("\r\n\r\n")) == std::string::npos) {
      if (c.buf.size() > max_head) co_return fail("http: response headers too long");
      bool first = c.buf.empty();
      std::error_code ec = co_await read_more(c);
      if (ec) {
        retryable = reused && first && end_of_stream(ec);
        if (reused && first && ec == asio::error::connection_reset) retryable = true;
        co_return fail(read_error(ec));
      }
    }
    auto parsed = parse_head(std::string_view(c.buf).substr(0, end + 2));
    if (!parsed) co_return fail(parsed.error());
    c.buf.erase(0, end + 4);
    h = std::move(*parsed);
    if (h.status >= 200 || h.status == 101) break;
  }
  if (h.status == 101) co_return fail("http: unexpected protocol switch");

  bool keep_alive = h.http11;
  bool chunked = false;
  std::optional<uint64_t> length;
  for (const auto& [n, v] : h.headers) {
    if (n == "connection" && has_token(v, "close")) keep_alive = false;
    if (n == "transfer-encoding" && has_token(v, "chunked")) chunked = true;
    if (n == "content-length") {
      uint64_t len = 0;
      auto r = std::from_chars(v.data(), v.data() + v.size(), len);
      if (v.empty() || r.ec != std::errc() || r.ptr != v.data() + v.size() || (length && *length != len))
        co_return fail("http: bad Content-Length " + quote(v));
      length = len;
    }
  }
  if (auto b = rx.begin(h.status, std::move(h.headers)); !b) co_return b;
  if (head || h.status == 204 || h.status == 304) {
    reusable = keep_alive;
    co_return Status{};
  }

  // Hands what is buffered (up to n octets) to the receiver; false when it wants no more.
  auto deliver = [&](size_t n, bool& more) -> Status {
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
          std::error_code ec = co_await read_more(c);
          if (ec) co_return fail(read_error(ec));
        }
      }
      std::string_view line(c.buf.data(), eol);
      line = line.substr(0, line.find(';'));
      uint64_t size = 0;
      auto sz = trim(line);
      auto r = std::from_chars(sz.data(), sz.data() + sz.size(), size, 16);
      if (sz.empty() || r.ec != std::errc() || r.ptr != sz.data() + sz.size())
        co_return fail("http: malformed chunked encoding");
      c.buf.erase(0, eol + 2);
      if (size == 0) {
        // Trailers, up to the empty line.
        for (;;) {
          while ((eol = c.buf.find("\r\n")) == std::string::npos) {
            if (c.buf.size() > max_head) co_return fail("http: malformed chunked encoding");
            {
              std::error_code ec = co_await read_more(c);
              if (ec) co_return fail(read_error(ec));
            }
          }
          c.buf.erase(0, eol + 2);
          if (eol == 0) break;
        }
        break;
      }
      while (size > 0) {
        if (c.buf.empty()) {
          std::error_code ec = co_await read_more(c);
          if (ec) co_return fail(read_error(ec));
        }
        size_t n = static_cast<size_t>(std::min<uint64_t>(size, c.buf.size()));
        if (auto s = deliver(n, more); !s) co_return s;
        size -= n;
        if (!more) co_return Status{};  // cut: the connection is dropped
      }
      while (c.buf.size() < 2) {
        std::error_code ec = co_await read_more(c);
        if (ec) co_return fail(read_error(ec));
      }
      if (c.buf.compare(0, 2, "\r\n") != 0) co_return fail("http: malformed chunked encoding");
      c.buf.erase(0, 2);
    }
  } else if (length) {
    uint64_t left = *length;
    while (left > 0) {
      if (c.buf.empty()) {
        std::error_code ec = co_await read_more(c);
        if (ec) co_return fail(read_error(ec));
      }
      size_t n = static_cast<size_t>(std::min<uint64_t>(left, c.buf.size()));
      if (auto s = deliver(n, more); !s) co_return s;
      left -= n;
      if (!more) co_return Status{};
    }
  } else {
    // No length: the body runs to the end of the connection.
    keep_alive = false;
    for (;;) {
      if (!c.buf.empty()) {
        if (auto s = deliver(c.buf.size(), more); !s) co_return s;
        if (!more) co_return Status{};
      }
      std::error_code ec = co_await read_more(c);
      if (end_of_stream(ec)) break;
      if (ec) co_return fail(read_error(ec));
    }
  }
  // Octets beyond the response mean the peer does not speak in turn: do not reuse.
  reusable = keep_alive && c.buf.empty();
  co_return Status{};
}

}  // namespace ovelin::net::http_internal
