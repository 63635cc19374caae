/*
 * Opens or adopts the sockets the forwarder serves on and closes them again. Start and StartAt go
 * through listen, which opens addresses itself, while StartOn goes through adopt, which sorts
 * sockets already open. Both succeed only with a UDP and a TCP listener on the same port, kept in
 * Listeners, and refuse while such a pair is held. Stop gives the pair up and also empties the
 * member pool.
 */
#include "net/url.h"
#include "proxy/listener.h"
#include "proxy/server.h"
#include "upstream/client.h"

namespace ovelin::proxy {

Server::~Server() {
  // Listeners hold only a weak reference; close them so that their loops end.
  listeners_.with([](Listeners& l) {
    for (auto* one : {&l.udp, &l.tcp})
      if (*one) (*one)->close();
    for (auto& one : l.extra) one->close();
  });
}

Result<Server::Bound> Server::Start() {
  // weak_from_this yields an empty reference unless a shared_ptr already owns the server, so one
  // must exist before any start.
  auto r = listeners_.with([&](Listeners& l) { return listen(l, weak_from_this(), {"127.0.0.1:53"}); });
  if (!r) return r;
  return Bound{"127.0.0.1", r->port};
}

Result<Server::Bound> Server::StartAt(const std::string& address) {
  auto hp = net::splitHostPort(address);
  if (!hp) return fail(hp.error());
  auto r = listeners_.with([&](Listeners& l) { return listen(l, weak_from_this(), {address}); });
  if (!r) return r;
  return Bound{hp->first, r->port};
}

Result<Server::Bound> Server::StartOn(std::vector<int> fds) {
  return listeners_.with([&](Listeners& ls) { return adopt(ls, weak_from_this(), std::move(fds)); });
}

// Every descriptor that becomes a listener ends up either served or closed, on the failure paths
// too.
Result<Server::Bound> Server::adopt(Listeners& ls, std::weak_ptr<Server> self, std::vector<int> fds) {
  auto& [udp, tcp, extra] = ls;
  std::vector<std::shared_ptr<Listener>> all;
  std::string failures;
  for (int fd : fds) {
    auto l = Listener::adopt(fd);
    if (l)
      all.push_back(*l);
    else
      failures += (failures.empty() ? "" : "; ") + l.error().text;
  }
  auto closeAll = [&] {
    for (auto& l : all) l->close();
  };
  // Checked only after the descriptors are wrapped, so that closeAll can close them on refusal.
  if (udp || tcp) {
    closeAll();
    return fail("the forwarder is already serving");
  }
  auto address = [](const std::shared_ptr<Listener>& l) {
    asio::error_code ec;
    return l->udp ? l->udp->local_endpoint(ec).address() : l->tcp->local_endpoint(ec).address();
  };
  std::shared_ptr<Listener> u, t;
  for (auto& l : all)
    if (!u && l->udp && address(l).is_v4()) u = l;
  for (auto& l : all)
    if (u && !t && l->tcp && address(l) == address(u) && l->port() == u->port()) t = l;
  if (!u || !t) {
    closeAll();
    if (failures.empty()) failures = "no IPv4 datagram and stream socket on one port";
    return fail("could not open a local DNS port: " + failures);
  }
  udp = u;
  tcp = t;
  for (auto& l : all) {
    if (l == u || l == t) continue;
    // Another family on the same port (the IPv6 loopback); anything else is not ours to serve.
    if (address(l).is_v6() && l->port() == u->port())
      extra.push_back(l);
    else
      l->close();
  }
  udp->serve(self);
  tcp->serve(self);
  for (auto& l : extra) l->serve(self);
  return Bound{address(u).to_string(), u->port()};
}

// Candidates are tried in order and the first to give both sockets wins; the reasons the others
// failed are joined into one error.
Result<Server::Bound> Server::listen(Listeners& ls, std::weak_ptr<Server> self,
                                     const std::vector<std::string>& candidates) {
  auto& [udp, tcp, extra] = ls;
  if (udp || tcp) return fail("the forwarder is already serving");
  std::string failures;
  auto note = [&](const std::string& text) {
    if (!failures.empty()) failures += "; ";
    failures += text;
  };
  for (auto& cand : candidates) {
    auto hp = net::splitHostPort(cand);
    if (!hp) {
      note(hp.error().text);
      continue;
    }
    asio::error_code ec;
    auto ip = asio::ip::make_address(hp->first, ec);
    if (ec) {
      note("listen udp " + cand + ": " + from(ec).text);
      continue;
    }
    unsigned long want = 0;
    try {
      want = std::stoul(hp->second);
    } catch (...) {
      // stoul throws on text without a number; 65536 is one past the last port, so the range check
      // below rejects it.
      want = 65536;
    }
    if (want > 65535) {
      note("listen udp " + cand + ": invalid port");
      continue;
    }
    // With port 0 the UDP socket picks a free port and TCP must get the same one; another program
    // may take it in between, so a few tries are allowed.
    std::shared_ptr<Listener> u, t;
    for (int attempt = 0; attempt < (want == 0 ? 8 : 1) && !t; ++attempt) {
      auto ur = Listener::openUdp({ip, uint16_t(want)});
      if (!ur) {
        note("listen udp " + cand + ": " + ur.error().text);
        break;
      }
      uint16_t port = (*ur)->port();
      auto tr = Listener::openTcp({ip, port});
      if (!tr) {
        (*ur)->close();
        // On the eighth try this is false (7 + 1 < 8), so the last failure is noted instead of
        // lost.
        if (want == 0 && attempt + 1 < 8) continue;
        note("listen tcp " + cand + ": " + tr.error().text);
        break;
      }
      u = *ur;
      t = *tr;
    }
    if (!t) continue;

    uint16_t port = u->port();
    udp = u;
    tcp = t;
    udp->serve(self);
    tcp->serve(self);
    // The IPv6 loopback on the same port where possible; without it, IPv4 only.
    auto v6 = asio::ip::address_v6::loopback();
    if (auto e = Listener::openUdp({v6, port})) {
      extra.push_back(*e);
      (*e)->serve(self);
    }
    if (auto e = Listener::openTcp({v6, port})) {
      extra.push_back(*e);
      (*e)->serve(self);
    }
    return Bound{"127.0.0.1", port};
  }
  return fail("could not open a local DNS port: " + failures);
}

// Clearing the pointers as well as closing is what lets a later start pass the check for a held
// pair.
void Server::closeListeners(Listeners& ls) {
  for (auto* l : {&ls.udp, &ls.tcp}) {
    if (*l) (*l)->close();
    l->reset();
  }
  for (auto& l : ls.extra) l->close();
  ls.extra.clear();
}

void Server::Stop() {
  listeners_.with([](Listeners& l) { closeListeners(l); });
  std::vector<std::shared_ptr<Member>> old;
  // The members are swapped out first, so that their clients are closed outside the pool's guard.
  pool_.with([&](Pool& p) { old.swap(p.members); });
  for (auto& u : old)
    if (u->client) u->client->Close();
}

}  // namespace ovelin::proxy
