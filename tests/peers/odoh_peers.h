#pragma once
// An Oblivious DoH target and relay for tests, each on its own peers::HttpsServer.
//
//   peers::OdohTarget target;                  // publishes a fresh X25519 key, answers a small zone
//   target.add("example.com.", "192.0.2.1");
//   peers::OdohRelay relay;                    // forwards POSTs to ?targethost=&targetpath=
//   relay.route("target.test", target.server().address());
//   Spec{.Bootstrap = {target.server().address()}, .ODoH = target.url(),
//        .Relays = {{relay.url(), {relay.server().address()}}}};
//
// The target answers 401 to a query sealed to a key id it no longer has (after rotate_key) and
// 400 to one it cannot open. The relay passes the target's status and body through, answers 502
// when it cannot reach the target, and can be told to answer a status of its own for a while.
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "crypto/bytes.h"
#include "peers/https_server.h"

namespace ovelin::peers {

class OdohTarget {
 public:
  // Serves the key document at /.well-known/odohconfigs and queries at `path`.
  explicit OdohTarget(HttpsServerOptions options = {}, std::string path = "/dns-query");
  ~OdohTarget();

  // An A record of the zone; other names are answered NXDOMAIN, other types with no records.
  void add(const std::string& name, const std::string& ipv4);
  // Replaces the key pair: queries sealed to the old key id are answered 401 from now on.
  void rotateKey();
  // The next `count` responses have one ciphertext octet flipped, so they fail authentication.
  void corruptNext(int count);
  // Answers the key document with this status (200: the document).
  void setConfigsStatus(int status);
  // While on, every query is answered SERVFAIL, as by a resolver whose back end fails.
  void setServfail(bool on);

  crypto::KeyPair key() const;
  std::string url(const std::string& host = "target.test") const;
  HttpsServer& server() { return server_; }
  int configFetches() const;  // requests for the key document so far
  int queries() const;        // queries opened so far

  struct State;

 private:
  std::shared_ptr<State> state_;
  HttpsServer server_;  // after state_: stops before the state goes
  std::string path_;
};

class OdohRelay {
 public:
  // Accepts POSTs at `path` and forwards them to https://targethost + targetpath.
  explicit OdohRelay(HttpsServerOptions options = {}, std::string path = "/proxy");
  ~OdohRelay();

  // Connects to `address` (an IP literal) for target host `host`; unrouted hosts that are IP
  // literals are reached directly, others fail (502).
  void route(const std::string& host, const std::string& address);
  // Answers `status` to the next `count` requests without forwarding them.
  void failNext(int status, int count);

  std::string url(const std::string& host = "relay.test") const;
  HttpsServer& server() { return server_; }
  int posts() const;  // requests received at the path, failed or forwarded

  struct State;

 private:
  std::shared_ptr<State> state_;
  HttpsServer server_;
  std::string path_;
};

}  // namespace ovelin::peers
