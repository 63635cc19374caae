/*
 * Turns the text of a request head into a decision, and an answer into octets, without touching a
 * socket. parseBridgeHead gives a BridgeRequest or a refusing status; BridgeRoutes::decide checks
 * the request and gives either a finished answer or the name of a page method. For a method, the
 * caller reads the body, makes the call and wraps its outcome with callResponse. serializeBridge
 * is the last step for an answer. Nothing is kept between requests but the host and secret fixed
 * at construction.
 */
#include "app/bridge.h"

#include <charconv>

#include "app/app.h"
#include "app/assets.h"
#include "app/tray.h"
#include "core/bytes.h"
#include "core/json.h"
#include "core/result.h"
#include "crypto/bytes.h"
#include "crypto/random.h"

namespace ovelin::app {

namespace {

// Served with every file of the page: nothing but the page's own origin may load or be fetched,
// and no other page may frame it.
constexpr std::string_view page_policy =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; font-src 'self' data:; "
    "connect-src 'self'; frame-src 'none'; object-src 'none'; frame-ancestors 'none'; base-uri 'none'; "
    "form-action 'none'";

constexpr std::string_view call_prefix = "/call/";

// The characters HTTP allows in a method or a field name. A blank is not among them, so "Host :"
// fails the token test.
bool tokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool token(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!tokenChar(c)) return false;
  return true;
}

// A field value: visible characters, blanks, tabs and octets past ASCII; no other control.
bool fieldValue(std::string_view s) {
  for (unsigned char c : s)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// True when a comma-separated list of tokens holds `want` (any case).
bool listHas(std::string_view list, std::string_view want) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view item = trim(list.substr(0, comma));
    // Only the item is lowered, so `want` must be lower case already: "Keep-Alive, Close" matches
    // "close" on its second item.
    if (asciiLower(item) == want) return true;
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
  }
  return false;
}

BridgeHead refuse(int status) { return BridgeHead{std::nullopt, status}; }

std::string_view reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 411: return "Length Required";
    case 413: return "Content Too Large";
    case 431: return "Request Header Fields Too Large";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    default: return "Error";
  }
}

BridgeResponse refusal(int status) {
  BridgeResponse r;
  r.status = status;
  r.close = true;  // the body, if any, is not read: nothing after it can be taken for a request
  return r;
}

bool pageMethod(std::string_view name) {
  for (std::string_view m : pageMethods())
    if (m == name) return true;
  return false;
}

std::string typeOf(std::string_view path) {
  std::string type(mimeType(path));
  if (type.starts_with("text/") || type == "application/json" || type == "image/svg+xml") type += "; charset=utf-8";
  return type;
}

}  // namespace

BridgeHead parseBridgeHead(std::string_view head) {
  if (head.size() > bridge_head_limit) return refuse(431);
  if (!head.ends_with("\r\n\r\n")) return refuse(400);
  head.remove_suffix(2);  // every line now ends in CRLF

  // Takes the next line off head. The search cannot miss: head ends in CRLF whenever it is not
  // empty, and it is called only then.
  auto nextLine = [&head](std::string_view& line) {
    size_t end = head.find("\r\n");
    line = head.substr(0, end);
    head.remove_prefix(end + 2);
    // A CR or LF inside a line is a bare one.
    return line.find_first_of("\r\n") == std::string_view::npos;
  };

  std::string_view line;
  if (!nextLine(line)) return refuse(400);
  // method SP target SP version, single spaces.
  size_t sp1 = line.find(' ');
  // A missing first blank passes npos on, so the test below covers either blank being absent.
  size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) return refuse(400);
  std::string_view method = line.substr(0, sp1), target = line.substr(sp1 + 1, sp2 - sp1 - 1),
                   version = line.substr(sp2 + 1);
  if (!token(method)) return refuse(400);
  if (target.empty() || target.front() != '/' || target.size() > 2048) return refuse(400);
  for (unsigned char c : target)
    if (c <= 0x20 || c >= 0x7f) return refuse(400);
  // Shape comes before number: "HTTP/2.0" is well formed and gets 505 below, while "HTTP/2" is too
  // short and gets 400.
  if (version.size() != 8 || !version.starts_with("HTTP/") || version[6] != '.') return refuse(400);
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return refuse(505);

  BridgeRequest r;
  r.method = method;
  r.target = target;
  r.close = version == "HTTP/1.0";
  bool hostSeen = false;
  size_t fields = 0;
  while (!head.empty()) {
    if (!nextLine(line)) return refuse(400);
    if (++fields > bridge_field_limit) return refuse(431);
    if (line.empty() || line.front() == ' ' || line.front() == '\t') return refuse(400);  // folded
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || !token(line.substr(0, colon))) return refuse(400);
    std::string name = asciiLower(line.substr(0, colon));
    std::string_view value = trim(line.substr(colon + 1));
    if (!fieldValue(value)) return refuse(400);
    // Fills a field that may appear one time only; a repeat is refused even with the same value.
    auto once = [&](std::optional<std::string>& slot) {
      if (slot) return false;
      slot = std::string(value);
      return true;
    };
    if (name == "host") {
      if (hostSeen) return refuse(400);
      hostSeen = true;
      r.host = value;
    } else if (name == "content-length") {
      size_t n = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      // from_chars takes no sign for an unsigned number and stops at the first non-digit, so "+5",
      // "-5" and "5, 5" all fail. A repeated field fails even with an equal number.
      if (r.contentLength || value.empty() || value.size() > 12 || ec != std::errc() ||
          end != value.data() + value.size())
        return refuse(400);
      r.contentLength = n;
    } else if (name == "transfer-encoding") {
      // A body's end is found from Content-Length alone, so a chunked body could not be delimited.
      return refuse(501);
    } else if (name == "connection") {
      if (listHas(value, "close")) r.close = true;
    } else if (name == "origin") {
      if (!once(r.origin)) return refuse(400);
    } else if (name == asciiLower(bridge_secret_header)) {
      if (!once(r.secret)) return refuse(400);
    } else if (name == "sec-fetch-site") {
      if (!once(r.fetchSite)) return refuse(400);
    } else if (name == "access-control-request-method") {
      if (!once(r.preflight)) return refuse(400);
    }
  }
  // HTTP/1.0 requests need a Host too, since decide compares it with the listening address.
  if (!hostSeen) return refuse(400);
  return BridgeHead{std::move(r), 0};
}

std::string serializeBridge(const BridgeResponse& r) {
  std::string out = "HTTP/1.1 " + std::to_string(r.status) + " ";
  out.append(reason(r.status)).append("\r\n");
  if (!r.contentType.empty()) out.append("Content-Type: ").append(r.contentType).append("\r\n");
  // The full body's size even for HEAD, where the body itself is left out below.
  out.append("Content-Length: ").append(std::to_string(r.body.size())).append("\r\n");
  out.append("Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\nReferrer-Policy: no-referrer\r\n");
  out.append("Cross-Origin-Resource-Policy: same-origin\r\n");
  if (r.page) out.append("Content-Security-Policy: ").append(page_policy).append("\r\nX-Frame-Options: DENY\r\n");
  if (r.status == 405) out.append("Allow: GET, HEAD, POST\r\n");
  if (r.close) out.append("Connection: close\r\n");
  out.append("\r\n");
  if (!r.noBody) out.append(r.body);
  return out;
}

BridgeRoutes::BridgeRoutes(std::string host, std::string secret) : host_(std::move(host)), secret_(std::move(secret)) {}

std::string BridgeRoutes::pageURL() const { return "http://" + host_ + "/index.html#" + secret_; }

// The host and origin guards come first and cover files as well as calls; the path then splits the
// rest. Each refusal closes the connection, because a body may still be unread.
BridgeRoutes::Decision BridgeRoutes::decide(const BridgeRequest& r) const {
  // The address itself, byte for byte: a name that resolves here (DNS rebinding) is refused.
  if (r.host != host_) return {refusal(400), {}};
  // No cross-origin use at all: a preflight is refused, and so is any request another origin sent.
  if (r.method == "OPTIONS" || r.preflight) return {refusal(403), {}};
  if (r.origin && *r.origin != "http://" + host_) return {refusal(403), {}};

  // Without a '?' the whole target stays; "/call/GetStatus?x=1" is routed as "/call/GetStatus".
  std::string_view path = std::string_view(r.target).substr(0, r.target.find('?'));
  if (path.starts_with(call_prefix)) {
    std::string_view name = path.substr(call_prefix.size());
    if (!pageMethod(name)) return {refusal(404), {}};
    if (r.method != "POST") return {refusal(405), {}};
    // Checked only when sent: a client that leaves this field out must still show the secret.
    if (r.fetchSite && *r.fetchSite != "same-origin") return {refusal(403), {}};
    if (!r.secret || !sameSecret(*r.secret, secret_)) return {refusal(403), {}};
    // Even a call without arguments must state a length, as the caller reads that many octets
    // next.
    if (!r.contentLength) return {refusal(411), {}};
    if (*r.contentLength > bridge_body_limit) return {refusal(413), {}};
    return {std::nullopt, std::string(name)};
  }

  if (r.method != "GET" && r.method != "HEAD") return {refusal(405), {}};
  // The connection can stay open after a file, and an unread body would then be taken for the next
  // request.
  if (r.contentLength.value_or(0) > 0) return {refusal(400), {}};
  BridgeResponse ok;
  ok.noBody = r.method == "HEAD";
  ok.close = r.close;
  ok.page = true;
  if (path == "/favicon.ico") {
    ok.contentType = "image/x-icon";
    ok.body = icoFromPNG(trayIconPNG());
    return {ok, {}};
  }
  // Only the table's paths: no decoding, so "%2e%2e" or a backslash names nothing.
  std::optional<Asset> file = path.find_first_of("%\\") == std::string_view::npos ? frontendFile(path) : std::nullopt;
  if (!file) return {refusal(404), {}};
  // Taken from the file found, not from the request: "/" has no extension, but the file it names
  // is "index.html".
  ok.contentType = typeOf(file->path);
  ok.body = file->bytes;
  return {ok, {}};
}

// A result is already JSON and goes in unquoted, so "null" gives {"value":null}; an error is plain
// text and is quoted first. Both go out with status 200, so the page tells them apart by the key.
BridgeResponse callResponse(bool ok, std::string_view text) {
  BridgeResponse r;
  r.contentType = "application/json";
  // Octets from the network may be anything: the page must still get JSON it can read.
  r.body = ok ? "{\"value\":" + validUtf8(text) + "}" : "{\"error\":" + jsonString(validUtf8(text)) + "}";
  return r;
}

std::string newBridgeSecret() {
  auto b = crypto::randomBytes(bridge_secret_length / 2);
  if (!b) return "";
  return crypto::hex(*b);
}

bool sameSecret(std::string_view a, std::string_view b) { return crypto::equal(crypto::view(a), crypto::view(b)); }

}  // namespace ovelin::app
