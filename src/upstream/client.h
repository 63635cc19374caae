#pragma once
// One public resolver's transports: a Client sends a DNS query by DoH, DoT, DoQ or ODoH and returns
// the answer, reaching the resolver through its bootstrap addresses, never the system's resolver.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/async.h"
#include "dns/message.h"
#include "net/dial.h"
#include "upstream/transport.h"

namespace ovelin::net {
class HttpClient;
struct HttpRoute;
}  // namespace ovelin::net

namespace ovelin::upstream {

// One oblivious relay.
struct Relay {
  std::string URL;                     // https URL; the target is appended as query
  std::vector<std::string> Bootstrap;  // IP literals of the relay's host
};

// The endpoints of one resolver. Empty fields mean "no such transport".
struct Spec {
  std::string DoH;                     // full https URL with path
  std::string DoTHost;                 // host name; port 853
  std::string DoQ;                     // "host:port"
  std::vector<std::string> Bootstrap;  // IP literals of the endpoint hosts, in the order to try
  std::string ODoH;                    // oblivious target URL
  std::vector<Relay> Relays;           // in order of preference
};

// A fallback look-up: given a deadline and a host name, its IP address texts.
using Resolver = std::function<Task<Result<std::vector<std::string>>>(Deadline ctx, std::string host)>;

// How long the first known address may take to connect before the fallback look-up joins in.
inline constexpr auto fallback_delay = 1s;

class Dialer;         // the bootstrap addresses, stored look-ups and the TCP dial (dialer.h)
class DotTransport;   // the DoT connections (dot.h)
class DoqTransport;   // the shared DoQ connection (doq.h)
class OdohTransport;  // the oblivious target's key and the relay rotation (odoh.h)

class Client : public std::enable_shared_from_this<Client> {
 public:
  // A new idle client; opens no connection. Makes the HTTP client only when DoH or ODoH is set.
  static std::shared_ptr<Client> New(Spec spec, Resolver fallback);
  Client(Spec spec, Resolver fallback);  // use New
  ~Client();

  // The transports this client supports, in the order DoH, DoT, DoQ, ODoH (ODoH only with relays).
  const std::vector<Transport>& Protocols() const { return protocols; }

  // Sends `msg` (only read, and only during this call) by `proto`; the reply carries msg's ID and is
  // cleaned by tidy. The deadline bounds the whole exchange. The client must be owned by a
  // shared_ptr; it stays alive until the exchange ends.
  Task<Result<dns::Message>> Exchange(Deadline ctx, const dns::Message& msg, Transport proto);

  // Closes idle connections (HTTP, DoT, the QUIC connection); DoT connections with queries on them
  // take no new ones and close when those are done. The client stays usable.
  void Close();

  // The message that actually travels: caller's ID and RD/CD/AD flags, the questions, one OPT
  // record with Client Subnet 0/0 and padding to a multiple of 128 octets.
  static dns::Message prepare(const dns::Message& msg);
  // Strips what prepare added from a reply: the added options, or the whole OPT record when the
  // caller sent none.
  static void tidy(dns::Message& reply, bool hadEDNS);

  const Spec spec;
  // Each part owns its own state; made in this order, as each uses the ones before it.
  const std::shared_ptr<Dialer> dialer;

 private:
  const std::vector<Transport> protocols;       // worked out once from spec: every exchange asks
  const std::unique_ptr<net::HttpClient> http;  // present exactly when DoH or ODoH is set
  // The DoH request but for its body, checked once; its error is every DoH exchange's.
  const Result<std::shared_ptr<const net::HttpRoute>> doh;

 public:
  const std::shared_ptr<DotTransport> dot;  // dials through the dialer, only while an exchange runs
  const std::unique_ptr<DoqTransport> doq;
  const std::unique_ptr<OdohTransport> odoh;  // posts through http

 private:
  // DoH takes the prepared message and returns the reply with the prepared ID, as each transport.
  Task<Result<dns::Message>> exchangeDoH(Deadline ctx, dns::Message prepared);
  // The transport's exchange, not yet started; a plain function, so that the coroutine awaiting it
  // keeps one small frame whichever transport it is.
  Task<Result<dns::Message>> send(Deadline ctx, dns::Message prepared, Transport proto);
  Task<Result<dns::Message>> exchangePrepared(std::shared_ptr<Client> self, Deadline ctx, dns::Message prepared,
                                              Transport proto, bool hadEDNS);
};

// A fallback look-up by plain DNS over UDP at the given servers ("192.0.2.1", "[::1]:5353", ...),
// 3 s per exchange: A then AAAA at each server in turn, the first server that yields addresses wins.
Resolver PlainResolver(std::vector<std::string> servers);

}  // namespace ovelin::upstream
