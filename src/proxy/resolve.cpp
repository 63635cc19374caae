#include <algorithm>

#include "core/build_config.h"
#include "proxy/inbox.h"
#include "proxy/server.h"

namespace ovelin::proxy {

namespace {

// An empty reply to q: q's id and opcode, for a standard query its RD and CD flags, its first
// question, no records.
dns::Message emptyReply(const dns::Message& q, uint8_t rcode) {
  dns::Message r;
  r.header.id = q.header.id;
  r.header.qr = true;
  r.header.opcode = q.header.opcode;
  if (q.header.opcode == 0) {
    r.header.rd = q.header.rd;
    r.header.cd = q.header.cd;
  }
  r.header.rcode = rcode;
  if (!q.question.empty()) r.question.push_back(q.question[0]);
  return r;
}

// FORMERR to a packet that does not parse, built from its header alone.
dns::Bytes formerrFromHeader(std::span<const uint8_t> p) {
  uint8_t opcode = (p[2] >> 3) & 0x0F;
  uint8_t flags2 = uint8_t(0x80 | opcode << 3);
  uint8_t flags3 = dns::rcode::FORMERR;
  if (opcode == 0) {
    flags2 |= p[2] & 0x01;  // RD
    flags3 |= p[3] & 0x10;  // CD
  }
  return {p[0], p[1], flags2, flags3, 0, 0, 0, 0, 0, 0, 0, 0};
}

bool isProbe(const std::string& lname) {
  const std::string& suffix = probeSuffix();
  return lname.size() >= suffix.size() && lname.compare(lname.size() - suffix.size(), suffix.size(), suffix) == 0;
}

size_t udpLimit(const dns::Message& q) {
  const dns::Record* o = dns::opt(q);
  return o && dns::udp_size(*o) > 512 ? dns::udp_size(*o) : 512;
}

struct result {
  std::optional<dns::Message> msg;
  std::shared_ptr<Upstream> up;
  Error err;
};

// One member's attempt; it reports even after forward has returned, and updates its member.
Task<void> attempt(std::shared_ptr<Upstream> up, std::shared_ptr<const dns::Message> q,
                   std::shared_ptr<Inbox<result>> out) {
  auto task = up->exchange(q);
  auto r = co_await std::move(task);
  result res;
  res.up = std::move(up);
  if (r)
    res.msg = std::move(*r);
  else
    res.err = std::move(r.error());
  out->send(std::move(res));
}

}  // namespace

const std::string& probeSuffix() {
  static const std::string suffix = ".probe." + std::string(build::domain) + ".";
  return suffix;
}

Task<std::optional<dns::Message>> Server::Resolve(dns::Message q) {
  auto self = shared_from_this();
  if (q.question.empty()) co_return std::nullopt;
  std::string lname = q.question[0].name.lower_text();
  if (isProbe(lname)) {
    {
      std::lock_guard lock(pmu);
      probes.insert(std::move(lname));
    }
    co_return emptyReply(q, dns::rcode::NXDOMAIN);
  }
  std::string key = cacheKey(q);
  if (auto hit = cacheGet(key)) {
    countHit();
    co_return hit;
  }
  auto sq = std::make_shared<const dns::Message>(std::move(q));
  auto task = resolveRemote(std::move(sq), std::move(key));
  co_return co_await std::move(task);
}

void Server::countHit() {
  std::lock_guard lock(smu);
  ++queries;
  ++cacheHits;
}

Task<std::optional<dns::Message>> Server::resolveRemote(std::shared_ptr<const dns::Message> q, std::string key) {
  auto self = shared_from_this();
  auto task = forward(after(resolve_limit), q);
  auto r = co_await std::move(task);
  {
    std::lock_guard lock(smu);
    ++queries;
    if (!r) ++failures;
  }
  if (!r) co_return std::nullopt;
  cachePut(key, r->msg);
  {
    std::lock_guard lock(smu);
    active = r->up->Key;
  }
  co_return std::move(r->msg);
}

Task<Result<Server::Answer>> Server::forward(Deadline ctx, std::shared_ptr<const dns::Message> q) {
  auto self = shared_from_this();
  std::string name = q->question.empty() ? std::string() : q->question[0].name.text();
  auto ranked = order(name);
  if (ranked.empty()) co_return fail("no resolvers selected");

  auto inbox = Inbox<result>::make(co_await asio::this_coro::executor);
  size_t next = 0, inflight = 0;
  std::optional<Error> latest;
  auto launch = [&] {
    ++inflight;
    asio::co_spawn(runtime::strand(), attempt(ranked[next++], q, inbox), [](std::exception_ptr) {});
  };
  launch();
  Clock::time_point nextAt = Clock::now() + stagger;
  for (;;) {
    Clock::time_point until = next < ranked.size() ? std::min(nextAt, ctx) : ctx;
    auto wait = inbox->receive(until);
    auto got = co_await std::move(wait);
    if (got) {
      --inflight;
      if (got->msg) co_return Answer{std::move(*got->msg), std::move(got->up)};
      latest = std::move(got->err);
      if (next < ranked.size())
        launch();  // a failure hands over at once; the stagger timer keeps running
      else if (inflight == 0)
        co_return fail(std::move(*latest));
      continue;
    }
    auto t = Clock::now();
    if (t >= ctx) co_return fail(latest ? std::move(*latest) : Error{deadline_exceeded, nullptr});
    if (next < ranked.size() && t >= nextAt) {
      launch();
      nextAt = t + stagger;
    }
  }
}

Task<bool> Server::Reaches(dns::Message q) {
  auto self = shared_from_this();
  auto task = forward(after(resolve_limit), std::make_shared<const dns::Message>(std::move(q)));
  auto r = co_await std::move(task);
  co_return r.has_value();
}

bool Server::SawProbe(std::string name) {
  if (name.empty() || name.back() != '.') name += '.';
  for (auto& c : name)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  std::lock_guard lock(pmu);
  return probes.erase(name) > 0;
}

bool Server::handleLocal(std::span<const uint8_t> packet, Via via, dns::Bytes& out, dns::Message& q) {
  out.clear();
  // Too short for a header, or a response: dropped, so that no two servers can bounce packets.
  if (packet.size() < 12 || (packet[2] & 0x80)) return true;
  auto parsed = dns::parse(packet);
  if (!parsed) {
    out = formerrFromHeader(packet);
    return true;
  }
  q = std::move(*parsed);
  if (q.question.size() != 1) {
    out = finish(q, emptyReply(q, dns::rcode::FORMERR), via);
    return true;
  }
  std::string lname = q.question[0].name.lower_text();
  if (isProbe(lname)) {
    {
      std::lock_guard lock(pmu);
      probes.insert(std::move(lname));
    }
    out = finish(q, emptyReply(q, dns::rcode::NXDOMAIN), via);
    return true;
  }
  if (auto hit = cacheHitWire(cacheKey(q), q.header.id, via == Via::udp ? udpLimit(q) : 65535)) {
    countHit();
    out = std::move(*hit);
    return true;
  }
  return false;
}

dns::Bytes Server::finish(const dns::Message& q, std::optional<dns::Message> reply, Via via) {
  dns::Message r = reply ? std::move(*reply) : emptyReply(q, dns::rcode::SERVFAIL);
  r.header.id = q.header.id;
  size_t limit = via == Via::udp ? udpLimit(q) : 65535;
  if (auto w = dns::truncate(r, limit)) return std::move(*w);
  // A reply that cannot be encoded at all (a record over 64 KiB, say) is still answered.
  if (auto w = dns::truncate(emptyReply(q, dns::rcode::SERVFAIL), limit)) return std::move(*w);
  return {};
}

Task<dns::Bytes> Server::handle(dns::Bytes packet, Via via) {
  auto self = shared_from_this();
  dns::Bytes out;
  dns::Message q;
  if (handleLocal(packet, via, out, q)) co_return out;
  std::string key = cacheKey(q);
  auto sq = std::make_shared<const dns::Message>(std::move(q));
  auto task = resolveRemote(sq, std::move(key));
  auto reply = co_await std::move(task);
  co_return finish(*sq, std::move(reply), via);
}

}  // namespace ovelin::proxy
