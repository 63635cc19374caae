#pragma once
// One public resolver's transports: a Client sends a DNS query by DoH, DoT, DoQ or ODoH and returns
// the answer, reaching the resolver through its bootstrap addresses, never the system's resolver.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/async.h"
#include "dns/message.h"
#include "net/dial.h"

namespace asio::ssl {
template <typename Stream>
class stream;
}

namespace ovelin::net {
class HttpClient;
class QuicConnection;
using TlsStream = asio::ssl::stream<tcp::socket>;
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

// Transport names, compared exactly.
inline constexpr const char* DoH = "DoH";
inline constexpr const char* DoT = "DoT";
inline constexpr const char* DoQ = "DoQ";
inline constexpr const char* ODoH = "ODoH";

class DotTransport;  // the DoT connections (dot.h)
struct QuicConn;     // the shared DoQ connection (doq.cpp)
struct odohKey;      // an oblivious target's key (odoh_wire.h)

class Client : public std::enable_shared_from_this<Client> {
 public:
  // A new idle client; opens no connection. Makes the HTTP client only when DoH or ODoH is set.
  static std::shared_ptr<Client> New(Spec spec, Resolver fallback);
  ~Client();

  // The transports this client supports, in the order DoH, DoT, DoQ, ODoH (ODoH only with relays).
  std::vector<std::string> Protocols() const;

  // Sends `msg` (only read, and only during this call) by `proto`; the reply carries msg's ID and is
  // cleaned by tidy. The deadline bounds the whole exchange. The client must be owned by a
  // shared_ptr; it stays alive until the exchange ends.
  Task<Result<dns::Message>> Exchange(Deadline ctx, const dns::Message& msg, std::string proto);

  // Closes idle connections (HTTP, DoT, the QUIC connection); DoT connections with queries on them
  // take no new ones and close when those are done. The client stays usable.
  void Close();

  // The message that actually travels: caller's ID and RD/CD/AD flags, the questions, one OPT
  // record with Client Subnet 0/0 and padding to a multiple of 128 octets.
  static dns::Message prepare(const dns::Message& msg);
  // Strips what prepare added from a reply: the added options, or the whole OPT record when the
  // caller sent none.
  static void tidy(dns::Message& reply, bool hadEDNS);

  // A TCP connection to host:port through bootstrap addresses, stored look-ups and the fallback
  // look-up, which runs alongside when the known addresses are slow (fallback_delay) or at once
  // when there are none; its answer is capped per family.
  Task<Result<net::tcp::socket>> dial(Deadline ctx, std::string host, std::string port);
  // Whether host is one of this client's endpoint hosts, and its bootstrap addresses.
  std::pair<std::vector<std::string>, bool> bootstrap(const std::string& host) const;

  // Transports; each takes the prepared message and returns the reply with the prepared ID.
  Task<Result<dns::Message>> exchangeDoH(Deadline ctx, dns::Message prepared);
  Task<Result<dns::Message>> exchangeDoT(Deadline ctx, dns::Message prepared);
  Task<Result<dns::Message>> exchangeDoQ(Deadline ctx, dns::Message prepared);
  Task<Result<dns::Message>> exchangeODoH(Deadline ctx, dns::Message prepared);

  // DoT: a new, handshaken TLS connection to DoTHost port 853.
  Task<Result<std::unique_ptr<net::TlsStream>>> dialDoT(Deadline ctx);
  // DoQ: the live shared connection, dialing one if needed (concurrent callers share one dial).
  Task<Result<std::shared_ptr<QuicConn>>> quicConn(Deadline ctx);
  // DoQ: the dial of the caller that leads it (quicConn).
  Task<Result<std::shared_ptr<QuicConn>>> quicLead(Deadline ctx, std::shared_ptr<QuicConn> c, std::string good);
  // DoQ: tries at most 3 of the addresses one after the other; the connection and the address that
  // worked.
  Task<Result<std::pair<std::shared_ptr<net::QuicConnection>, std::string>>> quicDial(Deadline ctx,
                                                                                      std::vector<std::string> addrs,
                                                                                      std::string host,
                                                                                      std::string port);

  const Spec spec;
  const Resolver fallback;
  std::unique_ptr<net::HttpClient> http;  // present exactly when DoH or ODoH is set

  const std::shared_ptr<DotTransport> dot;  // dials through dialDoT, only while an exchange runs

  mutable std::mutex mu;  // guards resolved; always the innermost lock
  std::map<std::string, std::vector<std::string>> resolved;

  std::mutex omu;  // guards okey and orelay
  std::shared_ptr<const odohKey> okey;
  int64_t orelay = 0;

  std::mutex qmu;  // guards qconn and qgood
  std::shared_ptr<QuicConn> qconn;
  std::string qgood;

  Client(Spec spec, Resolver fallback);  // use New

 private:
  // Transport-specific parts of Close.
  void closeDoT();
  void closeDoQ();
  Task<Result<dns::Message>> exchangePrepared(std::shared_ptr<Client> self, Deadline ctx, dns::Message prepared,
                                              std::string proto, bool hadEDNS);
};

// A fallback look-up by plain DNS over UDP at the given servers ("192.0.2.1", "[::1]:5353", ...),
// 3 s per exchange: A then AAAA at each server in turn, the first server that yields addresses wins.
Resolver PlainResolver(std::vector<std::string> servers);

}  // namespace ovelin::upstream
