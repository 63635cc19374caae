/*
 * Fetches one small page over plain HTTP from a given IP address and turns the answer into status,
 * location and body. probeGet connects, builds the request and hands the socket to exchange, which
 * collects raw octets; parseProbeResponse then works on that buffer alone, without I/O. A read
 * that ends early is not an error in itself: the parser decides whether enough arrived, and a
 * shortened body still counts as a response.
 */
#include "net/probe_http.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <vector>

#include "core/bytes.h"
#include "net/dial.h"
#include "net/url.h"

namespace ovelin::net {

namespace {

constexpr size_t location_limit = 2048;

bool headerIs(std::string_view line, std::string_view name, std::string_view& value) {
  // The name must be given in lower case, since just the line's side is folded. The size test
  // comes first so that indexing the colon stays in range.
  if (line.size() <= name.size() || line[name.size()] != ':') return false;
  for (size_t i = 0; i < name.size(); ++i)
    if (asciiLower(line[i]) != name[i]) return false;
  value = line.substr(name.size() + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  return true;
}

// The chunked body's data as far as it goes (a cut or malformed framing ends it).
std::string unchunk(std::string_view in) {
  std::string out;
  while (out.size() < probe_body_limit) {
    size_t eol = in.find("\r\n");
    if (eol == std::string_view::npos) break;
    size_t size = 0;
    // A chunk extension is cut off: "1a;x=1" leaves "1a", a size of 26. Without a semicolon, find
    // gives npos and min picks eol.
    std::string_view digits = in.substr(0, std::min(eol, in.find(';')));
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), size, 16);
    if (ec != std::errc() || p == digits.data() || size == 0) break;
    in.remove_prefix(eol + 2);
    size_t take = std::min({size, in.size(), probe_body_limit - out.size()});
    out.append(in.substr(0, take));
    // The order matters: once take equals size, size is no larger than what is left, so size + 2
    // cannot wrap.
    if (take < size || in.size() < size + 2) break;
    in.remove_prefix(size + 2);
  }
  return out;
}

// Sends the request, then reads until the server closes or the limit is reached.
Task<Result<std::string>> exchange(tcp::socket sock, std::string request) {
  auto [werr, wn] = co_await asio::async_write(sock, asio::buffer(request), use_nothrow);
  if (werr) co_return fail(from(werr));
  std::string got(probe_read_limit, '\0');
  size_t have = 0;
  while (have < got.size()) {
    auto [rerr, n] = co_await sock.async_read_some(asio::buffer(got.data() + have, got.size() - have), use_nothrow);
    // Counted before the error is looked at, so octets delivered along with an error are kept.
    have += n;
    if (rerr) break;  // the server's close ends the response
  }
  got.resize(have);
  co_return got;
}

}  // namespace

Result<ProbeResponse> parseProbeResponse(std::string_view in) {
  size_t end = in.find("\r\n\r\n");
  if (end == std::string_view::npos) return fail("probe: incomplete response head");
  // The head keeps the CRLF of its last line, so the header loop finds a line end on every pass.
  std::string_view head = in.substr(0, end + 2), body = in.substr(end + 4);
  size_t eol = head.find("\r\n");
  std::string_view status = head.substr(0, eol);
  if (!(status.starts_with("HTTP/1.1 ") || status.starts_with("HTTP/1.0 ")) || status.size() < 12)
    return fail("probe: malformed status line");
  ProbeResponse r;
  std::string_view code = status.substr(9, 3);
  auto [p, ec] = std::from_chars(code.data(), code.data() + 3, r.status);
  // The lower bound also rejects a signed code such as "-12", which from_chars accepts.
  if (ec != std::errc() || p != code.data() + 3 || r.status < 100 || (status.size() > 12 && status[12] != ' '))
    return fail("probe: malformed status line");
  std::optional<size_t> length;
  bool chunked = false;
  for (head.remove_prefix(eol + 2); !head.empty();) {
    eol = head.find("\r\n");
    std::string_view line = head.substr(0, eol), value;
    head.remove_prefix(eol + 2);
    if (headerIs(line, "location", value)) {
      r.location = std::string(value.substr(0, location_limit + 1));  // one over: too long to use
    } else if (headerIs(line, "content-length", value)) {
      size_t n = 0;
      auto [q, e] = std::from_chars(value.data(), value.data() + value.size(), n);
      // A length with trailing text or one that overflows is ignored, and the body is then
      // whatever was read.
      if (e == std::errc() && q == value.data() + value.size()) length = n;
    } else if (headerIs(line, "transfer-encoding", value)) {
      std::string v(value);
      for (char& c : v) c = asciiLower(c);
      chunked = v.find("chunked") != std::string::npos;
    }
  }
  // Chunked framing wins over a Content-Length. Otherwise the smallest bound applies: a length of
  // 10 with 6 octets read gives 6.
  if (chunked)
    r.body = unchunk(body);
  else
    r.body = std::string(body.substr(0, std::min({length.value_or(body.size()), body.size(), probe_body_limit})));
  return r;
}

Task<Result<ProbeResponse>> probeGet(std::string ip, uint16_t port, std::string host, std::string path,
                                     Deadline deadline) {
  if (!isIpLiteral(ip)) co_return fail("probe: not an IP address: " + ip);
  std::vector<std::string> addresses{ip};
  auto dial = race(std::move(addresses), std::to_string(port), deadline);
  auto conn = co_await std::move(dial);
  if (!conn) co_return fail(conn.error());
  std::string request = "GET " + path + " HTTP/1.1\r\nHost: " + host +
                        "\r\nUser-Agent: connectivity-check\r\nAccept: */*\r\nConnection: close\r\n\r\n";
  // The deadline is the one the dial used, so time spent connecting is taken from the exchange.
  auto task = within(deadline, exchange(std::move(*conn), std::move(request)));
  auto got = co_await std::move(task);
  if (!got) co_return fail(got.error());
  co_return parseProbeResponse(*got);
}

}  // namespace ovelin::net
