/*
 * Holds the set of resolvers in use and decides in which order a query tries them. SetPool swaps
 * in new members, closes clients no longer used and starts a warm-up of each member. For a query,
 * order() takes a snapshot of members, mode and secret under the pool's lock and hands it to
 * rank(), which puts healthy members before cooling ones and then sorts by speed or by a keyed
 * hash of the name's site.
 */
#include <algorithm>
#include <unordered_set>

#include "core/bytes.h"
#include "crypto/random.h"
#include "crypto/sha256.h"
#include "proxy/psl.h"
#include "proxy/server.h"
#include "upstream/client.h"

namespace ovelin::proxy {

namespace {

uint64_t score(const std::array<uint8_t, 16>& secret, const std::string& site, const std::string& key) {
  crypto::Bytes in(secret.begin(), secret.end());
  in.insert(in.end(), site.begin(), site.end());
  // Keeps the two strings apart: without it, site "ab" with key "c" would hash like site "a" with
  // key "bc".
  in.push_back(0);
  in.insert(in.end(), key.begin(), key.end());
  auto d = crypto::sha256(in);
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | d[i];
  return v;
}

// Keeps the member alive until its warm-up ends, whatever happens to the pool meanwhile.
Task<void> warmOne(std::shared_ptr<Member> u) { co_await u->warm(); }

}  // namespace

std::string site(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  std::string n = asciiLower(name);
  if (n.empty()) return n;
  const psl_ctx_t* ctx = pslContext();
  const char* reg = ctx ? psl_registrable_domain(ctx, n.c_str()) : nullptr;
  return reg ? std::string(reg) : n;
}

Server::Server() = default;

std::shared_ptr<Server> Server::New() {
  auto s = std::make_shared<Server>();
  s->pool_.with([](Pool& p) { (void)crypto::fillRandom(p.secret); });
  return s;
}

// A new secret changes every score, so in spread mode sites may move to other members.
void Server::SetSecret(const std::array<uint8_t, 16>& s) {
  pool_.with([&](Pool& p) { p.secret = s; });
}

void Server::SetPool(std::vector<std::shared_ptr<Member>> pool, PoolMode m) {
  std::vector<std::shared_ptr<Member>> old;
  pool_.with([&](Pool& p) {
    old = std::move(p.members);
    p.members = pool;
    p.mode = m;
  });
  // Members may share a client: one the new pool still uses stays open, and each of the others is
  // closed once, outside the lock.
  std::unordered_set<const upstream::Client*> kept, closed;
  for (auto& u : pool) kept.insert(u->client.get());
  for (auto& u : old)
    if (u->client && !kept.count(u->client.get()) && closed.insert(u->client.get()).second) u->client->Close();

  cache_.drop();
  for (auto& u : pool) asio::co_spawn(runtime::strand(), warmOne(u), [](std::exception_ptr) {});
}

void Server::Rewarm() {
  for (auto& u : members()) asio::co_spawn(runtime::strand(), warmOne(u), [](std::exception_ptr) {});
}

std::vector<std::shared_ptr<Member>> Server::members() const {
  return pool_.with([](const Pool& p) { return p.members; });
}

PoolMode Server::mode() const {
  return pool_.with([](const Pool& p) { return p.mode; });
}

std::vector<std::shared_ptr<Member>> Server::order(const std::string& name) const {
  std::vector<std::shared_ptr<Member>> all;
  PoolMode m{};
  std::array<uint8_t, 16> key;
  pool_.with([&](const Pool& p) {
    all = p.members;
    m = p.mode;
    key = p.secret;
  });
  return rank(std::move(all), m, key, name, Clock::now());
}

std::vector<std::shared_ptr<Member>> rank(std::vector<std::shared_ptr<Member>> all, PoolMode m,
                                          const std::array<uint8_t, 16>& key, std::string_view name,
                                          Clock::time_point t) {
  // Healthy members first, cooling ones after, each in pool order (no copy when all are healthy).
  auto cool = std::stable_partition(all.begin(), all.end(), [t](const auto& u) { return u->healthy(t); });

  if (m == PoolMode::fastest) {
    // Speeds are read once, as a running exchange could change them mid-sort. A member without a
    // success yet has 0 and so goes first.
    std::vector<std::pair<double, std::shared_ptr<Member>>> ranked;
    for (auto it = all.begin(); it != cool; ++it) ranked.emplace_back((*it)->speed(), *it);
    std::stable_sort(ranked.begin(), ranked.end(), [](auto& a, auto& b) { return a.first < b.first; });
    for (size_t i = 0; i < ranked.size(); ++i) all[i] = ranked[i].second;
  } else if (m == PoolMode::spread) {
    std::string s = site(name);
    // The highest score leads within each group, so removing a member moves only the sites it led;
    // the others keep theirs.
    for (auto [from, to] : {std::pair{all.begin(), cool}, std::pair{cool, all.end()}}) {
      std::vector<std::pair<uint64_t, std::shared_ptr<Member>>> ranked;
      for (auto it = from; it != to; ++it) ranked.emplace_back(score(key, s, (*it)->key), *it);
      std::stable_sort(ranked.begin(), ranked.end(), [](auto& a, auto& b) { return a.first > b.first; });
      for (size_t i = 0; i < ranked.size(); ++i) from[ptrdiff_t(i)] = ranked[i].second;
    }
  }
  return all;
}

}  // namespace ovelin::proxy
