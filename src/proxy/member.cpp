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

Member::Member(std::string k, std::string l, std::shared_ptr<upstream::Client> c, std::optional<upstream::Transport> p)
    : key(std::move(k)), label(std::move(l)), client(std::move(c)), prefer(p) {}

std::shared_ptr<Member> Member::Make(std::string key, std::string label, std::shared_ptr<upstream::Client> client,
                                     std::optional<upstream::Transport> prefer) {
  return std::make_shared<Member>(std::move(key), std::move(label), std::move(client), prefer);
}

Health Member::health() const {
  return health_.with([](const Health& h) { return h; });
}

double Member::speed() const {
  return health_.with([](const Health& h) { return h.ms; });
}

bool Member::healthy(Clock::time_point now) const {
  return health_.with([&](const Health& h) { return now > h.coolUntil; });
}

size_t Member::inFlight() const { return gate_.busy() + dotGate_.busy(); }

void Member::setFirstTransport(upstream::Transport proto) {
  health_.with([&](Health& h) { h.firstTransport = proto; });
}

Task<void> Member::warm() {
  auto self = shared_from_this();
  if (!client) co_return;
  auto protos = client->Protocols();
  if (prefer && std::find(protos.begin(), protos.end(), *prefer) != protos.end()) {
    setFirstTransport(*prefer);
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
  if (best) setFirstTransport(best->proto);
}

Task<Result<dns::Message>> Member::exchange(std::shared_ptr<const dns::Message> query) {
  return exchange(std::move(query), after(exchange_limit * 4));
}

Task<Result<dns::Message>> Member::exchange(std::shared_ptr<const dns::Message> query, Deadline until) {
  auto self = shared_from_this();  // attempts may outlive the pool that held this member
  // The transports in the client's order, the first transport first (no copy of the list: every
  // forwarded query comes here).
  std::array<upstream::Transport, 4> order{};
  size_t count = 0;
  if (client)
    for (auto p : client->Protocols())
      if (count < order.size()) order[count++] = p;
  std::span<upstream::Transport> protos(order.data(), count);
  auto first = health_.with([](const Health& h) { return h.firstTransport; });
  if (auto it = first ? std::find(protos.begin(), protos.end(), *first) : protos.end(); it != protos.end())
    std::rotate(protos.begin(), it, it + 1);
  Error last{"no transport available", nullptr};
  std::optional<FailedLeg> leg;  // the first transport that failed before one answered
  bool tried = false;
  auto start = Clock::now();
  for (auto& p : protos) {
    // A burst waits its turn here rather than opening more than the resolver takes at once.
    Gate& g = p == upstream::Transport::DoT ? dotGate_ : gate_;
    auto pass = g.tryEnter();
    if (!pass) {
      auto entering = g.enter(until);
      pass = co_await std::move(entering);
    }
    if (!pass) continue;  // no place before the query's time ran out: says nothing about the member
    tried = true;
    auto task = client->Exchange(earliest(after(exchange_limit), until), *query, p);
    auto r = co_await std::move(task);
    if (r)
      if (const char* fault = replyFault(*query, *r)) r = fail(std::string(upstream::to_string(p)) + " " + fault);
    if (!r) {
      last = r.error();
      if (!leg) leg = FailedLeg{p, std::string(upstream::to_string(p)) + ": " + last.text};
      continue;
    }
    bool refused = r->header.rcode == dns::rcode::REFUSED, servfail = r->header.rcode == dns::rcode::SERVFAIL;
    if (refused || servfail) {
      // A SERVFAIL, or a refusal with the resolver's reason about the name, says nothing about the
      // member's health.
      if (refused && !finalReply(*r)) recordFailure(FailureKind::refused, Error{"REFUSED", nullptr}, Clock::now());
      co_return r;
    }
    recordSuccess(p, Clock::now() - start, std::move(leg));
    co_return r;
  }
  if (!tried && !protos.empty()) co_return fail("too many queries in flight for this resolver");
  recordFailure(FailureKind::transport, last, Clock::now());
  co_return fail(std::move(last));
}

void Member::recordSuccess(upstream::Transport proto, Clock::duration took, std::optional<FailedLeg> leg) {
  double ms = double(std::chrono::duration_cast<std::chrono::microseconds>(took).count()) / 1000.0;
  health_.with([&](Health& h) {
    h.ms = h.ms == 0 ? ms : 0.8 * h.ms + 0.2 * ms;
    h.fails = 0;
    h.failingSince = {};
    if (leg) {
      h.lastErr = std::move(leg->error);
      h.errProto = leg->proto;
    } else if (!h.errProto || *h.errProto == proto) {
      h.lastErr.clear();  // the failed transport is still shown until it answers again
      h.errProto.reset();
    }
    h.coolUntil = {};
    // A transport that answered after another failed goes first from now on: a silent transport
    // then costs one wait, not one per query.
    if (!h.firstTransport || leg) h.firstTransport = proto;
    h.usedProto = proto;
    ++h.served;
  });
}

void Member::recordFailure(FailureKind kind, const Error& err, Clock::time_point now) {
  health_.with([&](Health& h) {
    if (h.fails++ == 0) h.failingSince = now;
    h.coolUntil = now + coolDown(h.fails);
    h.lastErr = kind == FailureKind::refused ? "REFUSED" : err.text;
    h.errProto.reset();
  });
}

const char* replyFault(const dns::Message& q, const dns::Message& r) {
  if (!r.header.qr) return "reply is not a response";
  if (r.header.opcode != q.header.opcode) return "reply is for another opcode";
  // RFC 6891 section 6.1.1: at most one OPT record.
  if (dns::optCount(r) > 1) return "reply has more than one OPT record";
  if (q.question.empty()) return nullptr;
  bool same = false;
  if (r.question.size() == 1) {
    const auto& a = q.question[0];
    const auto& b = r.question[0];
    same = a.type == b.type && a.cls == b.cls && a.name.same(b.name);
  } else {
    same = r.question.empty() && r.header.rcode != dns::rcode::NOERROR;  // an error may leave the question out
  }
  return same ? nullptr : "reply does not match the question";
}

bool finalReply(const dns::Message& r) {
  bool servfail = r.header.rcode == dns::rcode::SERVFAIL, refused = r.header.rcode == dns::rcode::REFUSED;
  if (!servfail && !refused) return false;
  for (uint16_t code : dns::extendedErrors(r)) {
    if (servfail && code >= 6 && code <= 12) return true;  // DNSSEC Bogus ... NSEC Missing
    if (refused && code >= 15 && code <= 17) return true;  // Blocked, Censored, Filtered
  }
  return false;
}

bool poorReply(const dns::Message& r) {
  return (r.header.rcode == dns::rcode::REFUSED || r.header.rcode == dns::rcode::SERVFAIL) && !finalReply(r);
}

}  // namespace ovelin::proxy
