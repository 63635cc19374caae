#pragma once
// The page's bridge over HTTP on loopback, for a browser's app window: the page's files and its
// methods, behind the guards a socket on a shared machine needs. Anyone on the machine can reach
// the port and any web page can make the browser send to it, so the files are public and a method
// call needs the secret of this run: the program puts it in the page address's fragment (which no
// request and no Referer carries) and the page sends it back in a header of its own, which only a
// script of the same origin can add without a preflight, and preflights are refused. The Host
// header must name the listening address itself, so that a name rebound to 127.0.0.1 reaches
// nothing. This part is plain logic (a request head in, an answer out); bridge_server.cpp carries
// it over the socket.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace ovelin::app {

// Bounds of one request and of the server.
inline constexpr std::size_t bridge_head_limit = 8192;                 // request line and header fields, octets
inline constexpr std::size_t bridge_field_limit = 48;                  // header fields
inline constexpr std::size_t bridge_body_limit = 65536;                // a call's arguments, octets
inline constexpr int bridge_connection_limit = 16;                     // open connections at once
inline constexpr auto bridge_request_time = std::chrono::seconds(10);  // a request's first octet to its last
inline constexpr auto bridge_idle_time = std::chrono::seconds(60);     // a kept connection between requests
// A call runs as long as its method does (an update's install is bounded at 10 min).
inline constexpr auto bridge_call_time = std::chrono::minutes(11);

// The header that carries the secret, and the secret's length (128 bits as lower-case hex).
inline constexpr std::string_view bridge_secret_header = "X-Ovelin-Secret";
inline constexpr std::size_t bridge_secret_length = 32;

// What the guards and the routes read of a request head.
struct BridgeRequest {
  std::string method;  // "GET", "POST", ...
  std::string target;  // as sent, an absolute path ("/index.html", "/call/GetStatus")
  std::string host;
  std::optional<std::string> origin, secret, fetchSite,
      preflight;  // Origin, the secret, Sec-Fetch-Site, Access-Control-Request-Method
  std::optional<std::size_t> contentLength;
  bool close = false;  // "Connection: close" or HTTP/1.0: no second request on this connection
};

// A parsed head, or the status that refuses it: 400 (malformed), 431 (too many or too long header
// fields), 501 (a transfer coding), 505 (not HTTP/1.x).
struct BridgeHead {
  std::optional<BridgeRequest> request;
  int status = 0;
};

// Parses a request head: the request line and the header fields, each ending in CRLF, then the
// empty line. Strict: bare CR or LF, folded lines, white space before a colon, a second Host or
// Content-Length, a target that is not an absolute path are all 400.
BridgeHead parseBridgeHead(std::string_view head);

// An answer, before it is written out.
struct BridgeResponse {
  int status = 200;
  std::string contentType;  // "" for none (and no body)
  std::string body;
  bool page = false;    // one of the page's files: sent with the page's content policy
  bool noBody = false;  // a HEAD request: the length of the body, not the body
  bool close = false;   // the connection ends after this answer
};

// The answer's octets: status line, header fields, body.
std::string serializeBridge(const BridgeResponse& r);

// The bridge of one run: its address and its secret, and what each request gets.
class BridgeRoutes {
 public:
  // `host`: the listening address as the Host header must name it ("127.0.0.1:49152").
  BridgeRoutes(std::string host, std::string secret);

  // What a request gets before its body is read: an answer (a refusal or a file), or the name of
  // the page's method to call with the body that follows.
  struct Decision {
    std::optional<BridgeResponse> answer;
    std::string method;
  };
  Decision decide(const BridgeRequest& r) const;

  const std::string& host() const { return host_; }
  // The page's address with the secret in its fragment.
  std::string pageURL() const;

 private:
  std::string host_, secret_;
};

// A method's result as the bridge sends it: {"value": <the result's JSON>} or {"error": "text"}.
BridgeResponse callResponse(bool ok, std::string_view resultOrError);

// A fresh secret: 16 octets from the system's random source as 32 hex digits ("" when the source
// fails, which the caller must treat as fatal).
std::string newBridgeSecret();

// Constant-time comparison of two texts of the same length (false for different lengths).
bool sameSecret(std::string_view a, std::string_view b);

}  // namespace ovelin::app
