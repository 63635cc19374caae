#pragma once
// Pieces shared by the HTTP client's HTTP/1.1 and HTTP/2 paths (private to src/net).
#include <atomic>
#include <functional>
#include <unordered_map>
#include <vector>
#include <memory>
#include <optional>
#include <string>

#include "net/http.h"
#include "net/tls.h"
#include "net/url.h"

struct nghttp2_session;

namespace ovelin::net {
struct HttpRoute {
  HttpRequest head;  // without a body
  Url url;
};
}  // namespace ovelin::net

namespace ovelin::net::http_internal {

std::string lower(std::string s);
// Rejects header names that are not tokens and values with CR, LF or NUL.
Result<void> validateHeaders(const Headers& headers);
// Headers of the caller that the client does not pass on (it frames the message itself).
bool skipRequestHeader(const std::string& lname, const std::string& value);
bool wantsContentLength(const std::string& method, size_t bodySize);

// Where a response goes: its status and headers, then its body up to `limit` octets, either kept
// or handed to `sink`. A redirect's body is read (a little) and dropped.
struct Receiver {
  size_t limit = 0;
  BodySink sink;
  HeadCheck check;
  bool follow = false;      // redirects are followed
  bool keepHeaders = true;  // the response's header fields are kept (the check sees them regardless)
  HttpResponse resp;
  size_t got = 0;
  bool redirect = false;  // a 3xx with a Location that the caller follows
  std::optional<std::string> location;

  // Fails when the check refuses the response: the caller then ends the exchange with that error.
  Result<void> begin(int status, Headers headers);
  // False when the body is longer than wanted (it was cut).
  Result<bool> data(std::span<const uint8_t> d);
  void reset();
};

struct H1Conn {
  std::unique_ptr<TlsStream> tls;
  std::string buf;  // octets read but not yet used
  Clock::time_point idleSince{};
  // Without tls: what a server sends, handed out feed_piece octets per read (the fuzz target).
  std::string_view feed;
  size_t feedPiece = 16 << 10;
};

// One request/response on an HTTP/1.1 connection; `body` is sent, the request's own body is not
// read. `reused` tells whether the connection served an earlier request; `retryable` comes back
// true when it failed before any octet of a response (an idle connection the server had closed);
// `reusable` when it may serve another request.
Task<Result<void>> h1Exchange(H1Conn& c, const HttpRequest& req, const std::vector<uint8_t>& body,
                              const std::string& hostHeader, const std::string& target, Receiver& rx, bool reused,
                              bool& retryable, bool& reusable);

// Reads one response from c (nothing is written): the part of h1_exchange after the request. `head`
// tells that the request was a HEAD (no body follows).
Task<Result<void>> h1Response(H1Conn& c, bool head, Receiver& rx, bool reused, bool& retryable, bool& reusable);

// Feeds `input` to a fresh HTTP/2 client session with one GET open, as the server's octets in
// pieces of `piece`, with no socket behind it; the request's outcome (the fuzz target).
Result<void> h2Feed(std::span<const uint8_t> input, size_t piece, Receiver& rx);

// The request as a stream sends it. The strings and headers are the caller's, read only when the
// stream is submitted (nghttp2 copies them), which is before the caller hears of its end; the body
// is the stream's own, as it may be sent later.
struct H2Request {
  const std::string& method;
  std::string scheme, authority;
  const std::string& path;
  const Headers& headers;
  std::vector<uint8_t> body;
};

// How an exchange on a connection ended.
struct H2Outcome {
  Result<void> result;
  bool refused = false;  // the server did not process it: safe to send again elsewhere
};

// One request on a connection. The connection owns it from submission to its end; its caller holds
// only a weak reference (to cancel it) and the completion in `notify`.
struct H2Stream : std::enable_shared_from_this<H2Stream> {
  H2Stream(Receiver* r, Deadline d) : rx(r), deadline(d) {}
  int32_t id = -1;
  Receiver* rx;  // the caller's, until its end
  const Deadline deadline;
  std::vector<uint8_t> body;
  size_t sent = 0;
  uint64_t seen = 0;  // the connection's `received` when the request went out
  int status = 0;
  Headers headers;
  size_t headerOctets = 0;  // of the response header fields kept so far (name + value + 32 each)
  size_t headerFields = 0;
  bool headersDone = false;
  bool done = false;     // finished: its caller is told at the next settle
  bool closed = false;   // nghttp2 closed the stream
  bool refused = false;  // the server did not process it: safe to retry elsewhere
  bool ended = false;    // its caller was told
  std::optional<Error> err;
  std::move_only_function<void(H2Outcome)> notify;
};

// An HTTP/2 connection shared by concurrent requests. Everything inside runs on `strand`; the
// pool reads `usable` and `max_streams` and keeps `reserved` and `idle_since` under its own lock.
struct H2Conn : std::enable_shared_from_this<H2Conn> {
  H2Conn() : expiry(strand) {}
  runtime::Strand strand = runtime::strand();
  std::unique_ptr<TlsStream> tls;
  nghttp2_session* session = nullptr;
  std::unordered_map<int32_t, std::shared_ptr<H2Stream>> streams;
  // Streams finished inside nghttp2's callbacks or by the connection: their callers are told
  // afterwards, outside nghttp2, so that a caller resuming at once finds the session at rest.
  std::vector<std::shared_ptr<H2Stream>> finished;
  bool settling = false;
  std::weak_ptr<HttpClient::Impl> owner;
  std::string key;
  std::vector<uint8_t> wbuf;  // what the writer is writing
  bool writing = false;
  bool dead = false;
  uint64_t received = 0;  // reads that brought something from the server
  std::optional<Error> deadErr;
  DeadlineWatch expiry;  // wakes `expire` at the earliest deadline of the requests in `streams`

  std::atomic<bool> usable{true};
  std::atomic<uint32_t> max_streams{100};
  int reserved = 0;  // requests assigned (pool lock)
  Clock::time_point idleSince{};

  ~H2Conn();
  static std::shared_ptr<H2Conn> start(std::unique_ptr<TlsStream> tls, std::weak_ptr<HttpClient::Impl> owner,
                                       std::string key, uint32_t assumedLimit);
  // Sends the request on the connection and completes with its outcome, on the caller's executor.
  // Ends by its response, its deadline, `cancel` or the connection's end.
  static Task<H2Outcome> ask(std::shared_ptr<H2Conn> self, std::shared_ptr<H2Stream> s, H2Request req);
  // Any thread: ends the connection (posted to its strand); running exchanges fail with `why`.
  void shutdown(Error why);
  // On the strand: ends one exchange with "context canceled".
  void cancel(const std::shared_ptr<H2Stream>& s);

  // On the strand.
  void submit(const std::shared_ptr<H2Stream>& s, H2Request& req);
  void flush();
  void writeSome();
  void failAll(Error why);
  void finish(H2Stream& s);
  void settle();
  void watch(Deadline d);
  void expire();
  void closeIfDrained();
};

}  // namespace ovelin::net::http_internal

namespace ovelin::net {
using http_internal::H1Conn;
using http_internal::H2Conn;
using http_internal::H2Request;
using http_internal::H2Stream;
using http_internal::Receiver;
void forgetH2Conn(const std::weak_ptr<HttpClient::Impl>& owner, const std::string& key, const H2Conn* c);
}  // namespace ovelin::net
