#pragma once
// The HTTPS client shared by DoH, ODoH and updates: HTTP/2 when ALPN selects h2 (many requests
// share one connection), HTTP/1.1 otherwise; idle connections reused; every connection made
// through the caller's dial function; no proxy.
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/async.h"
#include "net/dial.h"

namespace ovelin::net {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;  // absolute https URL, sent unchanged
  Headers headers;  // sent as given; no User-Agent is added
  std::vector<uint8_t> body;
  // False: the response's header fields are not kept in HttpResponse::headers (a DNS answer needs
  // none of them, and they cost an allocation or two each).
  bool keepHeaders = true;
};

struct HttpResponse {
  int status = 0;
  Headers headers;            // names in lower case
  std::vector<uint8_t> body;  // at most the request's body limit; longer bodies are cut
};

// Receives the body in pieces when streaming; an error ends the request with that error.
using BodySink = std::function<Result<void>(std::span<const uint8_t>)>;
// Sees a final response's status and headers before any body octet is handed on; an error ends the
// request with that error.
using HeadCheck = std::function<Result<void>(int status, const Headers& headers)>;

// A request checked once and sent many times with different bodies: see HttpClient::route.
struct HttpRoute;

// Makes a TCP connection to "host:port" (as the URL names it, port 443 by default).
using DialFn = std::function<Task<Result<tcp::socket>>(std::string hostport, Deadline deadline)>;

struct HttpOptions {
  DialFn dial;                   // required
  Clock::duration timeout = 6s;  // whole request: connect, send, read the body
  size_t maxIdlePerHost = 4;
  Clock::duration idleLifetime = 90s;
  // Follow 301-308 (at most 10). Off by default: a DNS request answered by a redirect fails with its
  // status, so that no server can send a query (or a sealed query) anywhere else from our address.
  bool followRedirects = false;
};

class HttpClient {
 public:
  explicit HttpClient(HttpOptions options);
  ~HttpClient();  // closes every connection
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request and reads at most body_limit octets of the body (the rest is discarded, the
  // connection not reused). Bounded by the deadline and the client's timeout. Safe to call from
  // any thread or coroutine at once.
  Task<Result<HttpResponse>> request(HttpRequest req, Deadline deadline, size_t bodyLimit);
  // The same, handing the body to `sink` as it arrives instead of keeping it; `check`, when given,
  // decides on the status and headers before the sink sees anything.
  Task<Result<HttpResponse>> stream(HttpRequest req, Deadline deadline, BodySink sink, HeadCheck check = nullptr);
  // Checks a request's URL and header fields once (its body is not kept), for `send` to use again
  // and again: a DNS query costs no parsing then. Fails as `request` would fail on them.
  static Result<std::shared_ptr<const HttpRoute>> route(HttpRequest head);
  // `request` with the route's URL and header fields and this body.
  Task<Result<HttpResponse>> send(std::shared_ptr<const HttpRoute> route, std::vector<uint8_t> body, Deadline deadline,
                                  size_t bodyLimit);
  // Closes every idle connection; the client stays usable.
  void closeIdle();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace ovelin::net
