#include "proxy/member.h"

#include <algorithm>
#include <array>
#include <span>

#include "proxy/inbox.h"
#include "upstream/client.h"

namespace ovelin::proxy {

namespace {

// One warm-up measurement: the first exchange sets up the connection, the second is timed.
Task<void> measure(std::shared_ptr<upstream::Client> client, upstream::Transport proto,
                   std::shared_ptr<Inbox<Timing>> out) {
  Timing t{proto, Clock::duration(-1)};
  auto name = dns::Name::from("example.com.");
  dns::Message q = dns::query(*name, dns::type::A, true);
  Deadline d = after(warm_limit);
  auto first = client->Exchange(d, q, proto);
  auto r1 = co_await std::move(first);
  if (r1) {
    auto start = Clock::now();
    auto second = client->Exchange(d, q, proto);
    auto r2 = co_await std::move(second);
    if (r2) t.took = Clock::now() - start;
  }
  out->send(std::move(t));
}

}  // namespace

Clock::duration coolDown(int64_t fails) { return std::chrono::seconds(int64_t(1) << std::clamp<int64_t>(fails, 0, 5)); }

std::shared_ptr<Member> Member::Make(std::string key, std::string label, std::shared_ptr<upstream::Client> client,
                                     std::optional<upstream::Transport> prefer) {
  auto u = std::make_shared<Member>();
  u->key = std::move(key);
  u->label = std::move(label);
  u->client = std::move(client);
  u->prefer = prefer;
  return u;
}

double Member::speed() const {
  std::lock_guard lock(mu);
  return ewma;
}

bool Member::healthy(Clock::time_point now) const {
  std::lock_guard lock(mu);
  return now > coolUntil;
}

Task<void> Member::warm() {
  auto self = shared_from_this();
  if (!client) co_return;
  auto protos = client->Protocols();
  if (prefer && std::find(protos.begin(), protos.end(), *prefer) != protos.end()) {
    std::lock_guard lock(mu);
    lastProto = prefer;
    co_return;
  }
  if (protos.empty()) co_return;
  auto inbox = Inbox<Timing>::make(co_await asio::this_coro::executor);
  for (auto& p : protos) asio::co_spawn(runtime::strand(), measure(client, p, inbox), [](std::exception_ptr) {});
  // Every measurement reports within its 4 s; the extra second only guards against a lost report.
  Deadline giveUp = after(warm_limit + 1s);
  std::optional<Timing> best;
  for (size_t got = 0; got < protos.size(); ++got) {
    auto next = inbox->receive(giveUp);
    auto t = co_await std::move(next);
    if (!t) break;
    if (t->took.count() < 0) continue;
    if (!best || t->took < best->took) best = std::move(t);  // of equal times the first received wins
  }
  if (best) {
    std::lock_guard lock(mu);
    lastProto = best->proto;
  }
}

Task<Result<dns::Message>> Member::exchange(std::shared_ptr<const dns::Message> query) {
  return exchange(std::move(query), after(exchange_limit * 4));
}

Task<Result<dns::Message>> Member::exchange(std::shared_ptr<const dns::Message> query, Deadline until) {
  auto self = shared_from_this();  // attempts may outlive the pool that held this member
  // The transports in the client's order, the last one that answered first (no copy of the list:
  // every forwarded query comes here).
  std::array<upstream::Transport, 4> order{};
  size_t count = 0;
  if (client)
    for (auto p : client->Protocols())
      if (count < order.size()) order[count++] = p;
  std::span<upstream::Transport> protos(order.data(), count);
  {
    std::lock_guard lock(mu);
    auto it = lastProto ? std::find(protos.begin(), protos.end(), *lastProto) : protos.end();
    if (it != protos.end()) std::rotate(protos.begin(), it, it + 1);
  }
  Error last{"no transport available", nullptr};
  std::string legErr;  // of the first transport that failed before one answered
  std::optional<upstream::Transport> legProto;
  bool tried = false;
  auto start = Clock::now();
  for (auto& p : protos) {
    // A burst waits its turn here rather than opening more than the resolver takes at once.
    Gate& g = p == upstream::Transport::DoT ? dotGate : gate;
    auto pass = g.tryEnter();
    if (!pass) {
      auto entering = g.enter(until);
      pass = co_await std::move(entering);
    }
    if (!pass) continue;  // no place before the query's time ran out: says nothing about the member
    tried = true;
    auto task = client->Exchange(earliest(after(exchange_limit), until), *query, p);
    auto r = co_await std::move(task);
    if (r && mismatched(*query, *r))
      r = fail(std::string(upstream::to_string(p)) + " reply does not match the question");
    if (!r) {
      last = r.error();
      if (legErr.empty()) legErr = std::string(upstream::to_string(p)) + ": " + last.text, legProto = p;
      continue;
    }
    if (r->header.rcode == dns::rcode::REFUSED) {
      recordFailure(Error{"REFUSED", nullptr}, Clock::now());
      co_return r;
    }
    if (r->header.rcode == dns::rcode::SERVFAIL) co_return r;  // says nothing about the member's health
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
    recordSuccess(p, double(us) / 1000.0, legErr, legProto);
    co_return r;
  }
  if (!tried && !protos.empty()) co_return fail("too many queries in flight for this resolver");
  recordFailure(last, Clock::now());
  co_return fail(std::move(last));
}

void Member::recordSuccess(upstream::Transport proto, double ms, const std::string& legErr,
                           std::optional<upstream::Transport> legProto) {
  std::lock_guard lock(mu);
  ewma = ewma == 0 ? ms : 0.8 * ewma + 0.2 * ms;
  fails = 0;
  if (!legErr.empty()) {
    lastErr = legErr;
    errProto = legProto;
  } else if (!errProto || *errProto == proto) {
    lastErr.clear();  // the failed transport is still shown until it answers again
    errProto.reset();
  }
  coolUntil = {};
  // A transport that answered after another failed goes first from now on: a silent transport
  // then costs one wait, not one per query.
  if (!lastProto || !legErr.empty()) lastProto = proto;
  usedProto = proto;
  ++served;
}

bool mismatched(const dns::Message& q, const dns::Message& r) {
  if (q.question.empty()) return false;
  if (r.question.size() != 1) return !(r.question.empty() && r.header.rcode != dns::rcode::NOERROR);
  const auto& a = q.question[0];
  const auto& b = r.question[0];
  return !(a.type == b.type && a.cls == b.cls && a.name.same(b.name));
}

bool poorReply(const dns::Message& r) {
  return r.header.rcode == dns::rcode::REFUSED || r.header.rcode == dns::rcode::SERVFAIL;
}

void Member::recordFailure(const Error& err, Clock::time_point now) {
  std::lock_guard lock(mu);
  ++fails;
  coolUntil = now + coolDown(fails);
  lastErr = err.text;
  errProto.reset();
}

}  // namespace ovelin::proxy
