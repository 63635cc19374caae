#pragma once
// The local DNS forwarder: a plain DNS server on the loopback interface (UDP and TCP) that answers
// probe names itself, repeated queries from its cache, and everything else through a staggered
// race over its pool of upstreams.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/async.h"
#include "core/guarded.h"
#include "dns/message.h"
#include "proxy/cache.h"
#include "proxy/localzones.h"
#include "proxy/member.h"
#include "proxy/portal.h"
#include "proxy/probe_log.h"
#include "proxy/stats.h"

namespace ovelin::proxy {

struct Listener;  // listener.h

inline constexpr auto resolve_limit = 5s;           // per query, all members together
inline constexpr auto stagger = 400ms;              // between launches of successive members
inline constexpr auto tcp_read_limit = 3s;          // a TCP client must send each query within this
inline constexpr auto tcp_idle_limit = 5s;          // a TCP connection with nothing outstanding is closed after this
inline constexpr size_t max_inflight = 8192;        // queries being forwarded at once (UDP); more are dropped
inline constexpr size_t max_tcp_conns = 256;        // TCP connections served at once; more are closed
inline constexpr size_t max_tcp_pipelined = 32;     // queries outstanding on one TCP connection
inline constexpr int udp_receive_buffer = 4 << 20;  // octets; room for a burst of queries
inline constexpr uint16_t edns_udp_size = 1232;     // the UDP payload size our replies advertise

// The probe suffix: ".probe." + the product's web domain + ".".
const std::string& probeSuffix();

// How a packet reached the server: UDP replies are truncated to the client's limit.
enum class Via { udp, tcp };

// How the pool is ranked for each query. The names are what the settings file and the command
// line carry.
enum class PoolMode { priority, fastest, spread };

// "priority", "fastest" or "spread"; empty for a value outside the enumeration.
constexpr std::string_view to_string(PoolMode m) {
  switch (m) {
    case PoolMode::priority: return "priority";
    case PoolMode::fastest: return "fastest";
    case PoolMode::spread: return "spread";
  }
  return {};
}

// The mode named exactly so (case matters), or nothing.
constexpr std::optional<PoolMode> parsePoolMode(std::string_view name) {
  for (auto m : {PoolMode::priority, PoolMode::fastest, PoolMode::spread})
    if (to_string(m) == name) return m;
  return std::nullopt;
}

// What the front door (Server::admit) made of one packet: answered here, with the reply in wire
// form (empty: send nothing), or a query to forward, with its cache key (the key is meaningful
// only then).
struct Intake {
  dns::Bytes reply;
  std::shared_ptr<const dns::Message> query;  // set exactly when the query is to be forwarded
  std::string key;
  bool forward() const { return query != nullptr; }
};

class Server : public std::enable_shared_from_this<Server> {
 public:
  // Mode priority, a random secret, an empty pool, no listeners, counters 0.
  static std::shared_ptr<Server> New();
  ~Server();

  void SetSecret(const std::array<uint8_t, 16>& secret);
  // Installs a pool and a mode: closes the clients the new pool does not reuse, empties the cache
  // and starts every member's warm-up.
  void SetPool(std::vector<std::shared_ptr<Member>> pool, PoolMode mode);

  struct Bound {
    std::string host;
    uint16_t port = 0;
  };
  // Serves on 127.0.0.1:53 (and [::1]:53 where possible).
  Result<Bound> Start();
  // Serves on "host:port"; port 0 picks a free port shared by UDP and TCP.
  Result<Bound> StartAt(const std::string& address);
  // Serves on sockets opened elsewhere (the privileged helper's for 127.0.0.1:53 and [::1]:53): a
  // datagram and a listening stream socket on one IPv4 address and port are required, the same
  // port on an IPv6 address is served too. Owns the descriptors from the call on, failure or not.
  Result<Bound> StartOn(std::vector<int> fds);
  // Closes every listener and the pool's clients. Not to be called from an io thread.
  void Stop();

  // Starts every member's warm-up again (after a network change).
  void Rewarm();

  // Installs the network's local zones and resolvers (local.cpp) and empties the cache. Until the
  // first call the fixed zones have no server and are answered NXDOMAIN here.
  void SetLocalRoute(LocalRoute route);

  // The plain-DNS door for a network with a sign-in page (portal.h). Without an open window the
  // connectivity checks go to the network's resolvers (on) or nothing does (off).
  void SetChecksOnly(bool on);
  // Opens a window for the portal's host (rule portal) or for every name (rule all), for
  // window_limit at most. Its answers are never cached.
  void OpenWindow(PlainRule rule, std::string host);
  // Ends an open window and empties the cache of what was learnt while it was open (and before:
  // a resolver that answers every name with the portal's address must not be believed later).
  // True when a window was open.
  bool CloseWindow();
  WindowState Window() const;
  // True when the pool has members and every one of them has failed without a success for at
  // least `span`.
  bool Offline(Clock::duration span) const;
  // True when some member's latest exchange succeeded.
  bool AnyAnswering() const;
  PlainWindow& window() { return window_; }  // tests: its clock

  // The reply to a query, through the same front door and forwarding as a packet from a client;
  // none when it was to be forwarded and forwarding failed, or when a client would get nothing.
  Task<std::optional<dns::Message>> Resolve(dns::Message query);
  // True when some member answers the query (no cache, no counters).
  Task<bool> Reaches(dns::Message query);
  // True when a query for the name was answered since the last call for it.
  bool SawProbe(std::string name);
  Stats Snapshot() const;

  // The front door every query comes through, whichever way it came: drops what is no query,
  // answers malformed queries, other opcodes, probe names, the names answered here and cache hits
  // itself, and passes the rest on to be forwarded. Needs no upstream and never waits.
  Intake admit(std::span<const uint8_t> packet, Via via);
  // The wire reply for what the front door passed on (or the reply it made).
  Task<dns::Bytes> complete(Intake intake, Via via);
  // complete(admit(packet, via), via).
  Task<dns::Bytes> handle(dns::Bytes packet, Via via);

  // The parts the tests look into.
  Cache& cache() { return cache_; }
  const ProbeLog& probes() const { return probes_; }
  PoolMode mode() const;
  std::vector<std::shared_ptr<Member>> members() const;

  Server();  // use New

 private:
  struct Pool {
    std::vector<std::shared_ptr<Member>> members;
    PoolMode mode = PoolMode::priority;
    std::array<uint8_t, 16> secret{};
  };
  // Written only by Start, StartAt, StartOn, Stop and the destructor.
  struct Listeners {
    std::shared_ptr<Listener> udp, tcp;
    std::vector<std::shared_ptr<Listener>> extra;
  };
  // Forwards in flight by cache key, each with the pool generation it forwards to: identical queries
  // to the same pool share one upstream exchange.
  struct Forward {
    uint64_t gen = 0;
    std::shared_ptr<SharedResult<dns::Message>> result;
  };
  using Forwards = std::unordered_map<std::string, Forward>;
  // The staggered race over the ranked pool: the first good reply and its member.
  struct Answer {
    dns::Message msg;
    std::shared_ptr<Member> up;
  };

  static Result<Bound> listen(Listeners& l, std::weak_ptr<Server> self, const std::vector<std::string>& candidates);
  static Result<Bound> adopt(Listeners& l, std::weak_ptr<Server> self, std::vector<int> fds);
  static void closeListeners(Listeners& l);

  // The reply to a query that is no probe and missed the cache: shared with identical forwards in
  // flight, from the network's servers for a local name, else from the pool; stored in the cache.
  Task<std::optional<dns::Message>> resolveRemote(std::shared_ptr<const dns::Message> query, std::string key);
  Task<Result<Answer>> forward(Deadline ctx, std::shared_ptr<const dns::Message> query);
  // The pool ranked for a name (rank).
  std::vector<std::shared_ptr<Member>> order(const std::string& name) const;
  // Local names (local.cpp). The reply for a name answered here whatever the network (localhost,
  // invalid, local, onion, single labels that are no top-level domain), or none.
  // lname: the question's name in lower case, as the callers have it already.
  std::optional<dns::Message> reservedAnswer(const dns::Message& query, const std::string& lname) const;
  // The network's servers for a name in a local zone (lower case, final dot; possibly none), or
  // nullopt for a public name.
  std::optional<std::vector<std::string>> localServers(std::string_view lname) const;
  // The network's servers for a public name the plain door lets through now, with the rule that
  // did (counted); nullopt, rule closed, for any other name or when the network has no server.
  std::optional<std::vector<std::string>> plainServers(std::string_view lname, PlainRule& rule);
  // Asks the network's servers in turn over plain DNS; NXDOMAIN here when there are none. The
  // answer's member is null.
  Task<Result<Answer>> forwardLocal(Deadline ctx, std::shared_ptr<const dns::Message> query,
                                    std::vector<std::string> servers);
  // The wire reply to a query: the reply (SERVFAIL when none) with the query's id and question, an
  // OPT record exactly when the query had one, truncated to the client's limit over UDP.
  static dns::Bytes finish(const dns::Message& query, std::optional<dns::Message> reply, Via via);
  // The same for a forwarded query with cache key `key`: from the cache when the reply is stored there.
  dns::Bytes finishForwarded(const dns::Message& query, const std::string& key, std::optional<dns::Message> reply,
                             Via via);
  // The stored reply for `key` as the wire answer to `query` (its ID, its spelling of the name, its
  // limit), or nullopt when nothing is stored.
  std::optional<dns::Bytes> cachedWire(const dns::Message& query, const std::string& key, Via via);

  Guarded<Pool, std::shared_mutex> pool_;
  Guarded<Listeners> listeners_;
  ProbeLog probes_;
  Counters counters_;
  LocalRouting local_;
  PlainWindow window_;
  Cache cache_;
  Guarded<Forwards> pending_;
};

// The members ranked for a query name by the mode (priority: as given; fastest: by measured speed;
// spread: a keyed hash of the name's site), healthy members before those cooling down at `now`.
std::vector<std::shared_ptr<Member>> rank(std::vector<std::shared_ptr<Member>> members, PoolMode mode,
                                          const std::array<uint8_t, 16>& secret, std::string_view name,
                                          Clock::time_point now);

// An empty reply to a query, the one every reply made here starts from: its id and opcode, QR and
// RA set, for a standard query its RD and CD flags, its first question, the given rcode, no records.
dns::Message emptyReply(const dns::Message& query, uint8_t rcode);

// Packs a reply into at most `limit` octets. TC is set when answer records were dropped (or the
// reply came with it), and when authority records were dropped from a reply whose OPT record has
// DO set: a validator needs them (RFC 4035 section 3.1.1). Dropped additional records alone leave
// it clear.
Result<dns::Bytes> fitReply(const dns::Message& reply, size_t limit);

// Gives the reply an OPT record exactly when the query has one: ours (edns_udp_size, version 0,
// the query's DO flag, RFC 3225 section 3), keeping the reply's extended rcode and options.
void matchEdns(const dns::Message& query, dns::Message& reply);

// The site of a query name: its registrable domain by the Public Suffix List, lower case, without
// the final dot; the lower-cased name itself when it has none.
std::string site(std::string_view name);

}  // namespace ovelin::proxy
