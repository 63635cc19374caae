#pragma once
// The connection engine: turns settings into a running forwarder, switches the system's DNS over
// to it and back, repairs a switch-over left behind by a crash, watches for lookups that bypass
// the forwarder, hands saved settings to a running forwarder and measures every variant's speed.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/result.h"
#include "engine/portal.h"
#include "engine/settings.h"
#include "proxy/stats.h"
#include "sysdns/sysdns.h"
#include "upstream/transport.h"

namespace ovelin::proxy {
class Server;
struct Member;
}  // namespace ovelin::proxy

namespace ovelin::upstream {
class Client;
}

namespace ovelin::dns {
struct Message;
}

namespace ovelin::engine {

// A network that holds the machine at a sign-in page, as the status shows it.
struct Portal {
  bool Found = false;  // the network needs the user to sign in
  std::string Url;     // its page, to open in the browser
  std::string Window;  // the plain-DNS window the user opened: "", "portal" or "all"
  int64_t Left = 0;    // whole seconds left of that window
};

// A copy of the engine's state for the window, the tray and the command line.
struct Status {
  bool Connected = false;
  std::string Listen;                             // "127.0.0.1:53", "[::1]:5354"; "" when disconnected
  std::string Warning;                            // "", "W_OVERRIDE|" + address, "W_BYPASS"
  std::chrono::system_clock::time_point Since{};  // the epoch when disconnected
  bool Recovered = false;
  std::string Replaced;   // dead former servers of the latest restore, joined with ", "
  proxy::Stats Stats;     // zero counters and no members when disconnected
  engine::Portal Portal;  // nothing found when disconnected
};

// "disconnected", "connected", or "portal" while a sign-in page was found or its window is open.
std::string stateOf(const Status& s);

// The page's status object: "connected", "listen", "warning", "since" (Unix seconds, 0 when
// disconnected), "recovered", "replaced", "version", "update", "os", "stats", "localZones" (the
// local zones in use; empty when disconnected), "localAnswers" (replies of the network's own
// resolvers), "state" (stateOf), "portal" ({"found", "url", "window", "left", "checkNames",
// "windowNames"}: the sign-in page, the window, and the connectivity checks and other names sent to
// the network's resolvers in plain DNS) in that order.
std::string statusJSON(const Status& s, const std::string& update = "");

// One variant's latency per transport in whole milliseconds (at least 1), -1 for none.
struct ProbeResult {
  std::string Key;
  int64_t DoH = -1;
  int64_t DoT = -1;
  int64_t DoQ = -1;
  std::string Error;  // "DoQ: ..." when no transport was measured; "" otherwise
  bool operator==(const ProbeResult&) const = default;
};

// {"key", "doh", "dot", "doq", "error"} and a list of them.
std::string probeJSON(const ProbeResult& r);
std::string probeJSON(const std::vector<ProbeResult>& rs);

// The members for the settings (already normalised): the oblivious targets with every relay, or
// the selection's variants with the protocol as preference. Opens no connection.
std::vector<std::shared_ptr<proxy::Member>> buildPool(const Settings& s);

// Every catalog variant measured at once, transports in sequence, 6 s per transport; results in
// catalog order. Blocks; never call from an io thread.
std::vector<ProbeResult> Probe();

// The time of one exchange over proto after an untimed warm-up exchange, both within 6 s.
// Whole milliseconds, 0 counted as 1.
Result<int64_t> timeExchange(const std::shared_ptr<upstream::Client>& client, upstream::Transport proto);

// A recursive A query for "example.com." with a new random ID and one OPT record (UDP size 1232).
dns::Message testQuery();

// A probe name: 12 random lower-case hex digits + ".probe." + the product's domain, no final dot.
std::string probeName();

// True when one of the servers (plain DNS, port 53) answers the test query with NOERROR and at
// least one answer record, 1.5 s each, all at once. An empty list: false.
bool answers(const std::vector<std::string>& servers);

// True when something answers DNS at 127.0.0.1:53 or else 127.0.0.1:5354 (any response code).
bool forwarderAnswering();

// The dead-server test of one Disconnect (bound to the running forwarder) or Recover (none: a
// temporary pool from the saved settings): true when none of the servers answers while the
// encrypted path works. The path is judged once per test object.
sysdns::DeadTest deadCheck(std::shared_ptr<proxy::Server> running);

// True when the system's own resolver sends a probe name to this forwarder (3 s lookup limit).
bool reaches(proxy::Server& server);

class Engine {
 public:
  Engine();
  ~Engine();  // ends the bypass watcher; does not disconnect
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Starts a forwarder on 127.0.0.1:53 and points the system's DNS at it. Connected already:
  // success, nothing changes. Errors: "E_PICK_ONE", the forwarder's port error, "E_NO_ANSWER",
  // the system DNS errors ("E_DENIED", ...).
  Result<void> Connect(const Settings& s);
  // Starts a forwarder at "host:port" without touching the system's DNS.
  Result<void> Serve(const Settings& s, const std::string& listen);
  // Restores the system's DNS (a system connection) and stops the forwarder. A failed restore
  // keeps the connection and returns the error. Not connected: success.
  Result<void> Disconnect();
  // At start-up: restores a switch-over left behind by an earlier run unless something answers
  // DNS on the loopback address. True when it restored. Runs once per engine, under the lock: a
  // system connection that gets there first runs it before it switches over, so a crash backup
  // is never reused and then undone under a new connection.
  bool Recover();
  // The current state (waits while a connect or disconnect runs).
  engine::Status Status();
  // Writes the settings file and installs a new pool in a running forwarder (unless the settings
  // select nothing).
  void Save(const Settings& s);
  // The speed probe (the free function Probe).
  std::vector<ProbeResult> Probe();

  // The user's answer to a sign-in page that was found: opens the plain-DNS window for the
  // portal's names (all = false) or for every name (all = true), for 10 minutes at most or until a
  // member answers again. Nothing found (or not connected): nothing changes. The status after it.
  engine::Status SignIn(bool all);
  // The user is done signing in: the window ends now and the cache forgets what it learnt.
  engine::Status SignInDone();
  // Tests: the clock of every later connection's window (its 10-minute limit), and the system's
  // own connectivity verdict.
  void setWindowClock(proxy::PlainWindow::Now now);
  void setSystemConnectivity(SystemConnectivity system);

 private:
  Result<void> start(const Settings& s, const std::string& listen);
  bool recoverLocked();  // mu held
  void watchBypass(std::shared_ptr<proxy::Server> srv, std::string host, int port, uint64_t mine);
  // The sign-in page watch of one system connection: opens the connectivity checks while every
  // member fails, checks for a portal (at most once a minute, never while a member answers), and
  // ends a window at its limit or when a member answers again.
  void watchPortal(std::shared_ptr<proxy::Server> srv, uint64_t mine);
  void startWatcher(std::function<void()> body);  // mu held
  void reapWatchers();

  std::mutex mu;  // guards every field below
  std::shared_ptr<proxy::Server> server;
  bool system = false;
  std::string listen;
  std::string warning;
  std::chrono::system_clock::time_point since{};
  bool recovered = false;
  std::string replaced;
  bool recoveryTried = false;  // the start-up recovery has run (or been skipped) in this process
  PortalFinding portal;        // of the running connection
  proxy::PlainWindow::Now windowClock = nullptr;
  SystemConnectivity systemSays = systemConnectivity();

  // Bypass watchers: one per system connection; each ends at its first pass after its connection
  // ended, or at once when the engine is destroyed.
  struct Watcher {
    std::thread thread;
    std::shared_ptr<bool> done;  // set under wmu when the thread has finished
  };
  // Guards watchers, closing and epoch. Lock order mu, then wmu: start registers the watcher and
  // reaps finished ones with mu held; a watcher waits on wmu and releases it before it takes mu.
  std::mutex wmu;
  std::condition_variable wake;
  std::vector<Watcher> watchers;
  bool closing = false;
  uint64_t epoch = 0;  // bumped whenever a connection ends, to wake its watcher
};

}  // namespace ovelin::engine
