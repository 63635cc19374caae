// The connection lifecycle: connect, serve, save, disconnect, crash recovery and the bypass watch.
#include "engine/engine.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#endif

#include <optional>
#include <random>

#include "core/async.h"
#include "core/build_config.h"
#include "core/error_codes.h"
#include "crypto/random.h"
#include "dns/message.h"
#include "engine/localnet.h"
#include "engine/netchange.h"
#include "engine/spreadkey.h"
#include "net/url.h"
#include "proxy/server.h"
#include "sysdns/sysdns.h"
#include "upstream/plain.h"

namespace ovelin::engine {

namespace {

constexpr auto check_limit = 1500ms;  // one exchange of answers and forwarderAnswering
constexpr auto lookup_limit = 3s;     // the system's look-up of a probe name
constexpr auto first_pass = 3s;       // bypass watch: first pass after connecting
constexpr auto later_pass = 20s;      // and then

std::string joined(const std::vector<std::string>& list, const char* sep) {
  std::string out;
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += sep;
    out += list[i];
  }
  return out;
}

// Blocks on a coroutine; an escaping exception counts as the given fallback.
template <class T>
T runOr(Task<T> task, T fallback) {
  try {
    return runtime::run(std::move(task));
  } catch (...) {
    return fallback;
  }
}

Task<bool> answersOne(std::string address) {
  dns::Message q = testQuery();
  Deadline d = after(check_limit);
  auto r = co_await upstream::plainExchange(address, std::move(q), d);
  co_return r && r->header.rcode == dns::rcode::NOERROR && !r->answer.empty();
}

Task<bool> answersAny(std::string address) {
  dns::Message q = testQuery();
  Deadline d = after(check_limit);
  auto r = co_await upstream::plainExchange(address, std::move(q), d);
  co_return r.has_value();
}

// The settings' mode (Valid leaves one of the three names; anything else ranks by priority).
proxy::PoolMode poolMode(const Settings& s) { return proxy::parsePoolMode(s.Mode).value_or(proxy::PoolMode::priority); }

Task<bool> reachesTask(std::shared_ptr<proxy::Server> server) {
  dns::Message q = testQuery();
  co_return co_await server->Reaches(std::move(q));
}

#ifndef _WIN32
// Whether this process lacks the right to open port 53 (neither root nor CAP_NET_BIND_SERVICE):
// then the system's helper opens the forwarder's sockets for it.
bool port53Denied() {
  if (::geteuid() == 0) return false;
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(53);
  bool denied = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno == EACCES;
  ::close(fd);
  return denied;
}
#endif

// Serves on 127.0.0.1:53: on sockets of its own, or, without the right to open that port, on the
// sockets the system's helper opens for it (so the program itself needs no privilege).
Result<proxy::Server::Bound> startSystem(proxy::Server& srv) {
  auto bound = srv.Start();
#ifndef _WIN32
  if (!bound && port53Denied()) {
    auto fds = sysdns::ForwarderSockets();
    if (!fds) {
      if (fds.error().text == error_code::denied) return fail(fds.error());
      return fail(bound.error().text + "; " + fds.error().text);
    }
    return srv.StartOn(std::move(*fds));
  }
#endif
  return bound;
}

}  // namespace

sysdns::DeadTest deadCheck(std::shared_ptr<proxy::Server> running) {
  auto verdict = std::make_shared<std::optional<bool>>();
  return [running, verdict](const std::vector<std::string>& servers) {
    if (answers(servers)) return false;
    if (!verdict->has_value()) {
      if (running) {
        *verdict = runOr(reachesTask(running), false);
      } else {
        auto probe = proxy::Server::New();  // opens no port
        probe->SetPool(buildPool(Load()), proxy::PoolMode::priority);
        *verdict = runOr(reachesTask(probe), false);
        probe->SetPool({}, proxy::PoolMode::priority);  // releases the clients
      }
    }
    return **verdict;
  };
}

dns::Message testQuery() {
  static const dns::Name name = *dns::Name::from("example.com.");
  dns::Message m = dns::query(name, dns::type::A, true);
  dns::addOpt(m, 1232);
  return m;
}

std::string probeName() {
  uint8_t raw[6];
  if (!crypto::fillRandom(raw)) {
    std::random_device rd;
    for (auto& b : raw) b = uint8_t(rd());
  }
  static const char hex[] = "0123456789abcdef";
  std::string name;
  for (uint8_t b : raw) {
    name += hex[b >> 4];
    name += hex[b & 15];
  }
  return name + ".probe." + build::domain;
}

bool answers(const std::vector<std::string>& servers) {
  if (servers.empty()) return false;
  // Room for every report: exchanges that end after the decision never wait for a reader.
  struct Shared {
    std::mutex m;
    std::condition_variable cv;
    size_t reported = 0;
    bool yes = false;
  };
  auto shared = std::make_shared<Shared>();
  for (auto& s : servers) {
    // Saved servers may carry resolvectl's port, zone or name: the query goes to address and port.
    auto server = sysdns::parseServer(s);
    if (!server) {
      std::lock_guard lock(shared->m);
      ++shared->reported;
      continue;
    }
    asio::co_spawn(runtime::strand(), answersOne(sysdns::endpointOf(*server)), [shared](std::exception_ptr e, bool ok) {
      std::lock_guard lock(shared->m);
      ++shared->reported;
      if (!e && ok) shared->yes = true;
      shared->cv.notify_all();
    });
  }
  std::unique_lock lock(shared->m);
  shared->cv.wait(lock, [&] { return shared->yes || shared->reported == servers.size(); });
  return shared->yes;
}

bool forwarderAnswering() {
  for (const char* address : {"127.0.0.1:53", "127.0.0.1:5354"})
    if (runOr(answersAny(address), false)) return true;
  return false;
}

bool reaches(proxy::Server& server) {
  std::string name = probeName();
  // getaddrinfo cannot be cancelled: it runs on a thread of its own, which may outlive this call.
  struct Shared {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
  };
  auto shared = std::make_shared<Shared>();
  std::thread([shared, name] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(name.c_str(), nullptr, &hints, &res) == 0) freeaddrinfo(res);
    std::lock_guard lock(shared->m);
    shared->done = true;
    shared->cv.notify_all();
  }).detach();
  {
    std::unique_lock lock(shared->m);
    shared->cv.wait_for(lock, lookup_limit, [&] { return shared->done; });
  }
  return server.SawProbe(name);
}

Engine::Engine() = default;

Engine::~Engine() {
  std::vector<Watcher> all;
  {
    std::lock_guard lock(wmu);
    closing = true;
    all = std::move(watchers);
  }
  wake.notify_all();
  for (auto& w : all)
    if (w.thread.joinable()) w.thread.join();
}

Result<void> Engine::Connect(const Settings& s) { return start(s, ""); }

Result<void> Engine::Serve(const Settings& s, const std::string& address) {
  // An empty address would mean a system connection.
  if (address.empty()) return fail("missing listen address");
  return start(s, address);
}

Result<void> Engine::start(const Settings& in, const std::string& address) {
  Settings s = Valid(in);
  if (!s.Oblivious && s.Selection.empty()) return fail(error_code::pick_one);

  std::lock_guard lock(mu);
  if (server) return {};
  // A switch-over left by a crash is put back first, whoever calls first at start-up.
  if (address.empty()) recoverLocked();

  auto srv = proxy::Server::New();
  srv->SetSecret(spreadKey());
  srv->SetPool(buildPool(s), poolMode(s));
  auto bound = address.empty() ? startSystem(*srv) : srv->StartAt(address);
  if (!bound) {
    srv->Stop();
    return fail(bound.error());
  }

  auto reply = runOr(srv->Resolve(testQuery()), std::optional<dns::Message>());
  if (!reply) {
    srv->Stop();
    return fail(error_code::no_answer);
  }

  // The network's own names go to its own servers from the first query on: the route is in place
  // before the system's lookups come here, so no search-domain name goes to a public resolver.
  srv->SetLocalRoute(currentRoute(bound->host, bound->port));
  bool sys = address.empty();
  std::string w;
  if (sys) {
    if (auto applied = sysdns::Apply(bound->host, bound->port); !applied) {
      srv->Stop();
      return fail(applied.error());
    }
    w = sysdns::check(bound->host);
  }

  server = srv;
  system = sys;
  warning = w;
  replaced.clear();
  listen = net::joinHostPort(bound->host, std::to_string(bound->port));
  since = std::chrono::system_clock::now();

  portal = {};
  if (windowClock) srv->window().setClock(windowClock);

  if (sys) {
    reapWatchers();
    uint64_t mine = 0;
    {
      std::lock_guard wl(wmu);
      mine = epoch;
    }
    std::string host = bound->host;
    int port = bound->port;
    startWatcher([this, srv, host, port, mine] { watchBypass(srv, host, port, mine); });
    startWatcher([this, srv, mine] { watchPortal(srv, mine); });
  }
  return {};
}

void Engine::startWatcher(std::function<void()> body) {
  std::lock_guard wl(wmu);
  if (closing) return;
  auto done = std::make_shared<bool>(false);
  watchers.push_back(Watcher{std::thread([this, body = std::move(body), done] {
                               body();
                               std::lock_guard l(wmu);
                               *done = true;
                             }),
                             done});
}

void Engine::watchPortal(std::shared_ptr<proxy::Server> srv, uint64_t mine) {
  constexpr auto tick = 1s;
  constexpr auto reach_every = 2s;  // members asked again while a portal holds them
  std::optional<Clock::time_point> lastCheck, lastReach;
  auto due = [](const std::optional<Clock::time_point>& last, Clock::duration every) {
    return !last || Clock::now() - *last >= every;
  };
  auto memberAnswers = [&] {
    lastReach = Clock::now();
    return runOr(reachesTask(srv), false);
  };
  for (;;) {
    {
      std::unique_lock lock(wmu);
      if (wake.wait_for(lock, tick, [&] { return closing || epoch != mine; })) return;
    }
    PortalFinding found;
    {
      std::lock_guard lock(mu);
      if (server != srv) return;
      found = portal;
    }
    auto win = srv->Window();
    if (win.rule == proxy::PlainRule::portal || win.rule == proxy::PlainRule::all) {
      // The window ends as soon as the portal lets the machine out, and at its limit regardless.
      bool out = srv->AnyAnswering() || (due(lastReach, reach_every) && memberAnswers());
      if (!out && srv->window().now() < win.until) continue;
      srv->CloseWindow();
      if (out) {
        srv->SetChecksOnly(false);
        found = {};
      }
      lastCheck = Clock::now();  // a window that ran out is not followed by a check at once
    } else if (!srv->Offline(portal_offline_after)) {
      // No check while members answer: an ordinary outage costs the network nothing.
      srv->SetChecksOnly(false);
      found = {};
    } else {
      srv->SetChecksOnly(true);
      if (found.portal && due(lastReach, reach_every) && memberAnswers()) {
        srv->SetChecksOnly(false);
        found = {};
      } else if (due(lastCheck, portal_check_every)) {
        lastCheck = Clock::now();
        SystemConnectivity system;
        {
          std::lock_guard lock(mu);
          system = systemSays;
        }
        found = findPortal(*srv, system);
      }
    }
    std::lock_guard lock(mu);
    if (server != srv) return;
    portal = found;
  }
}

engine::Status Engine::SignIn(bool all) {
  {
    std::lock_guard lock(mu);
    if (server && portal.portal)
      server->OpenWindow(all ? proxy::PlainRule::all : proxy::PlainRule::portal, portal.host);
  }
  return Status();
}

engine::Status Engine::SignInDone() {
  {
    std::lock_guard lock(mu);
    if (server) server->CloseWindow();
  }
  return Status();
}

void Engine::setWindowClock(proxy::PlainWindow::Now now) {
  std::lock_guard lock(mu);
  windowClock = now;
}

void Engine::setSystemConnectivity(SystemConnectivity system) {
  std::lock_guard lock(mu);
  systemSays = std::move(system);
}

void Engine::reapWatchers() {
  std::vector<Watcher> finished;
  {
    std::lock_guard lock(wmu);
    for (auto it = watchers.begin(); it != watchers.end();) {
      if (*it->done) {
        finished.push_back(std::move(*it));
        it = watchers.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& w : finished) w.thread.join();
}

void Engine::watchBypass(std::shared_ptr<proxy::Server> srv, std::string host, int port, uint64_t mine) {
  auto pause = first_pass;
  NetworkWatch net;
  net.changed(networkPrint() + networksPrint(sysdns::currentNetworks(host, port)), suspendedMs());
  for (;;) {
    {
      std::unique_lock lock(wmu);
      if (wake.wait_for(lock, pause, [&] { return closing || epoch != mine; })) return;
    }
    pause = later_pass;
    {
      std::lock_guard lock(mu);
      if (server != srv) return;
    }
    // New adapters, another resolver configuration, other networks or a resume from sleep: the
    // local route follows the networks in force (first, so that no local name goes public in
    // between), and the transports each member found fastest (or working) may no longer be, so
    // the warm-up runs again.
    auto networks = sysdns::currentNetworks(host, port);
    if (net.changed(networkPrint() + networksPrint(networks), suspendedMs())) {
      srv->SetLocalRoute(routeFor(networks, ownSubnets(), host, port));
      srv->Rewarm();
    }
    bool ok = reaches(*srv);
    if (!ok) ok = reaches(*srv);
    std::string w = sysdns::check(host);
    if (!ok && w.empty()) w = "W_BYPASS";
    std::lock_guard lock(mu);
    if (server != srv) return;
    warning = w;
  }
}

void Engine::Save(const Settings& s) {
  Settings v = Valid(s);
  (void)writeSettings(v);  // best effort
  std::lock_guard lock(mu);
  if (server && (v.Oblivious || !v.Selection.empty())) server->SetPool(buildPool(v), poolMode(v));
}

Result<void> Engine::Disconnect() {
  std::shared_ptr<proxy::Server> old;
  {
    std::lock_guard lock(mu);
    if (!server) return {};
    if (system) {
      auto restored = sysdns::Restore(deadCheck(server));
      if (!restored) return fail(restored.error());
      replaced = joined(*restored, ", ");
    }
    old = std::move(server);
    server.reset();
    portal = {};
    system = false;
    listen.clear();
    warning.clear();
  }
  {
    std::lock_guard lock(wmu);
    ++epoch;
  }
  wake.notify_all();
  old->Stop();
  return {};
}

bool Engine::Recover() {
  std::lock_guard lock(mu);
  return recoverLocked();
}

bool Engine::recoverLocked() {
  if (recoveryTried || server) return false;
  recoveryTried = true;
  if (!sysdns::loadBackup()) return false;
  if (forwarderAnswering()) return false;  // a forwarder runs: leave the system and the backup alone
  auto restored = sysdns::Restore(deadCheck(nullptr));
  if (!restored) return false;
  recovered = true;
  replaced = joined(*restored, ", ");
  return true;
}

engine::Status Engine::Status() {
  engine::Status st;
  std::lock_guard lock(mu);
  st.Recovered = recovered;
  st.Replaced = replaced;
  if (server) {
    st.Connected = true;
    st.Listen = listen;
    st.Warning = warning;
    st.Since = since;
    st.Stats = server->Snapshot();
    auto win = server->Window();
    st.Portal.Found = portal.portal;
    st.Portal.Url = portal.url;
    if (win.rule == proxy::PlainRule::portal || win.rule == proxy::PlainRule::all) {
      st.Portal.Window = std::string(proxy::to_string(win.rule));
      auto left = win.until - server->window().now();
      st.Portal.Left = std::max<int64_t>(0, std::chrono::ceil<std::chrono::seconds>(left).count());
    }
  }
  return st;
}

std::vector<ProbeResult> Engine::Probe() { return engine::Probe(); }

}  // namespace ovelin::engine
