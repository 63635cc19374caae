#pragma once
// A controllable HTTPS server for tests, in-process on 127.0.0.x with an ephemeral port and the
// test PKI's certificate. It speaks HTTP/1.1, and HTTP/2 when enabled (ALPN picks), and records
// what it saw so that tests can assert on it.
//
//   peers::HttpsServer srv;                               // h1 + h2 on 127.0.0.1, default cert
//   srv.handle("/dns-query", [](const peers::HttpsRequest& r) {
//     return peers::HttpsReply{.status = 200, .body = answer(r.body)};
//   });
//   client.request({.method = "POST", .url = srv.url("/dns-query"), ...});
//   EXPECT_EQ(srv.connections(), 1);
//
// Handlers run on the server's own thread; a reply's `delay` is waited with a timer, so a slow
// answer never holds up other requests. Paths without a handler answer 404.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "net/http.h"

namespace ovelin::peers {

struct HttpsRequest {
  std::string protocol;  // "h2" or "http/1.1"
  std::string method;
  std::string target;    // path and query as sent
  std::string path;      // target without the query
  net::Headers headers;  // names in lower case, in the order received (h1: Host; h2: no pseudo-headers)
  std::vector<uint8_t> body;
  int connection = 0;  // the connection's number, counting from 1 in accept order

  // The first value of a header (name in lower case), or empty.
  std::string header(const std::string& name) const;
  bool hasHeader(const std::string& name) const;
};

struct HttpsReply {
  int status = 200;
  net::Headers headers;  // sent as given (h2: names lower-cased); Content-Length is added
  std::vector<uint8_t> body;
  std::chrono::milliseconds delay{0};  // wait this long before answering
  bool close = false;                  // drop the whole connection instead of answering
  bool chunked = false;                // h1: send the body in chunks instead of with a length
  bool goaway = false;                 // h2: send GOAWAY after this answer (h1: Connection: close)
  int repeatHeaders = 1;               // send each header field this many times (h2: one HPACK entry, re-used)
  // These octets instead of a response: h1 then closes the connection; h2 sends them as they are
  // among its frames (the test frames them, for the request's stream) and leaves the stream open.
  std::string raw;
};

using HttpsHandler = std::function<HttpsReply(const HttpsRequest&)>;

struct HttpsServerOptions {
  std::string address = "127.0.0.1";
  uint16_t port = 0;                // 0: a free port
  bool h2 = true;                   // offer h2 by ALPN; false: HTTP/1.1 only
  std::string cert_file, key_file;  // empty: the test PKI's default certificate
  bool tls11Only = false;           // accept TLS 1.1 at most (to check that clients refuse it)
  uint32_t maxConcurrentStreams = 100;
};

class HttpsServer {
 public:
  explicit HttpsServer(HttpsServerOptions options = {});
  ~HttpsServer();  // stops and closes every connection
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  // Sets the handler for a path (without query); replaces an earlier one. Safe while running.
  void handle(const std::string& path, HttpsHandler handler);

  const std::string& address() const;
  uint16_t port() const;
  // "address:port" (IPv6 in brackets), what a dial function connects to.
  std::string hostport() const;
  // "https://<host>:<port><path>"; host defaults to "dns.test" (in the test certificate).
  std::string url(const std::string& path, const std::string& host = "dns.test") const;

  int connections() const;                     // TCP connections accepted
  int handshakes() const;                      // TLS handshakes completed
  std::vector<HttpsRequest> requests() const;  // every request so far, in arrival order
  void clearRequests();
  // Drops every open connection now (in-flight requests lose their answers).
  void closeAll();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// A dial function for net::HttpOptions that connects every "host:port" to `hostport` (a server's
// address), like a bootstrap list would; hosts not in `allowed` (when given) fail with
// "refusing to dial unexpected host %q" and no socket is opened.
net::DialFn dialTo(std::string hostport, std::vector<std::string> allowed = {});

}  // namespace ovelin::peers
