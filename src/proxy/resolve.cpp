#include <algorithm>

#include "core/build_config.h"
#include "core/bytes.h"
#include "proxy/inbox.h"
#include "proxy/server.h"

namespace ovelin::proxy {

namespace {

// The reply to a packet that does not parse, built from its header alone: FORMERR, or NOTIMP for an
// opcode other than QUERY.
dns::Bytes replyFromHeader(std::span<const uint8_t> p) {
  uint8_t opcode = (p[2] >> 3) & 0x0F;
  uint8_t flags2 = uint8_t(0x80 | opcode << 3);
  uint8_t flags3 = uint8_t(0x80 | (opcode == dns::opcode::QUERY ? dns::rcode::FORMERR : dns::rcode::NOTIMP));  // RA
  if (opcode == dns::opcode::QUERY) {
    flags2 |= p[2] & 0x01;  // RD
    flags3 |= p[3] & 0x10;  // CD
  }
  return {p[0], p[1], flags2, flags3, 0, 0, 0, 0, 0, 0, 0, 0};
}

// Only names of the form the engine asks for: twelve hexadecimal digits, then the suffix. Others
// under the suffix are forwarded like any name.
bool isProbe(const std::string& lname) {
  const std::string& suffix = probeSuffix();
  constexpr size_t digits = 12;
  if (lname.size() != digits + suffix.size() || lname.compare(digits, suffix.size(), suffix) != 0) return false;
  for (size_t i = 0; i < digits; ++i) {
    char c = lname[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

size_t udpLimit(const dns::Message& q) {
  const dns::Record* o = dns::opt(q);
  return o && dns::udpSize(*o) > 512 ? dns::udpSize(*o) : 512;
}

// What of an upstream's reply this server does not pass on as it came. It is no authority for the
// names it forwards (RFC 1035 section 4.1.1: AA clear) and offers recursion itself (RA set, as on
// every reply made here); it sets AD only for a query that asked for it with AD or DO (RFC 6840
// section 5.7), so that the reply follows its own query; and a TTL with its top bit set counts as 0
// (RFC 2181 section 8).
void tidyReply(const dns::Message& q, dns::Message& r) {
  r.header.aa = false;
  r.header.ra = true;
  const dns::Record* o = dns::opt(q);
  if (!q.header.ad && !(o && dns::doBit(*o))) r.header.ad = false;
  for (auto* section : {&r.answer, &r.authority, &r.additional})
    for (auto& rec : *section)
      if (rec.type != dns::type::OPT && (rec.ttl & 0x80000000u)) rec.ttl = 0;
}

struct Outcome {
  std::optional<dns::Message> msg;
  std::shared_ptr<Member> up;
  Error err;
};

// One member's attempt; it reports even after forward has returned, and updates its member.
Task<void> attempt(std::shared_ptr<Member> up, std::shared_ptr<const dns::Message> q,
                   std::shared_ptr<Inbox<Outcome>> out, Deadline until) {
  auto task = up->exchange(q, until);
  auto r = co_await std::move(task);
  Outcome res;
  res.up = std::move(up);
  if (r)
    res.msg = std::move(*r);
  else
    res.err = std::move(r.error());
  out->send(std::move(res));
}

}  // namespace

dns::Message emptyReply(const dns::Message& q, uint8_t rcode) {
  dns::Message r;
  r.header.id = q.header.id;
  r.header.qr = true;
  r.header.opcode = q.header.opcode;
  r.header.ra = true;
  if (q.header.opcode == dns::opcode::QUERY) {
    r.header.rd = q.header.rd;
    r.header.cd = q.header.cd;
  }
  r.header.rcode = rcode;
  if (!q.question.empty()) r.question.push_back(q.question[0]);
  return r;
}

Result<dns::Bytes> fitReply(const dns::Message& r, size_t limit) {
  auto w = dns::truncate(r, limit);
  if (!w || r.header.tc || w->size() < 12 || !((*w)[2] & 0x02)) return w;
  size_t answers = get16(w->data() + 6), authority = get16(w->data() + 8);
  const dns::Record* o = dns::opt(r);
  bool proofsCut = o && dns::doBit(*o) && authority < r.authority.size();
  if (answers == r.answer.size() && !proofsCut) (*w)[2] &= uint8_t(~0x02);  // only data nobody needs went
  return w;
}

void matchEdns(const dns::Message& q, dns::Message& r) {
  auto& add = r.additional;
  auto it = std::find_if(add.begin(), add.end(), [](const dns::Record& x) { return x.type == dns::type::OPT; });
  std::optional<dns::Record> theirs;
  if (it != add.end()) theirs = *it;
  std::erase_if(add, [](const dns::Record& x) { return x.type == dns::type::OPT; });
  const dns::Record* qo = dns::opt(q);
  if (!qo) return;
  if (!theirs) {
    dns::addOpt(r, edns_udp_size, dns::doBit(*qo));
    return;
  }
  theirs->name = dns::Name{};
  theirs->cls = edns_udp_size;
  theirs->ttl &= 0xFF00FFFFu;  // version 0
  dns::setDoBit(*theirs, dns::doBit(*qo));
  add.push_back(std::move(*theirs));
}

const std::string& probeSuffix() {
  static const std::string suffix = ".probe." + std::string(build::domain) + ".";
  return suffix;
}

Intake Server::admit(std::span<const uint8_t> packet, Via via) {
  Intake in;
  // Too short for a header, or a response: dropped, so that no two servers can bounce packets.
  if (packet.size() < 12 || (packet[2] & 0x80)) return in;
  auto parsed = dns::parse(packet);
  if (!parsed) {
    in.reply = replyFromHeader(packet);
    return in;
  }
  const dns::Message& q = *parsed;
  auto here = [&](dns::Message r) {
    in.reply = finish(q, std::move(r), via);
    return std::move(in);
  };
  const dns::Record* o = dns::opt(q);
  // More than one OPT record: FORMERR (RFC 6891 section 6.1.1).
  if (o && dns::optCount(q) > 1) return here(emptyReply(q, dns::rcode::FORMERR));
  // An EDNS version we do not speak: BADVERS (16: extended rcode 1, header rcode 0) with our OPT.
  if (o && (o->ttl >> 16 & 0xFF) != 0) {
    auto r = emptyReply(q, dns::rcode::NOERROR);
    dns::addOpt(r, edns_udp_size, false).ttl |= uint32_t(1) << 24;
    return here(std::move(r));
  }
  // Only standard queries are served: an UPDATE, NOTIFY, STATUS or DSO message, or an unassigned
  // opcode, is neither forwarded nor cached (RFC 1035 section 4.1.1: NOTIMP).
  if (q.header.opcode != dns::opcode::QUERY) return here(emptyReply(q, dns::rcode::NOTIMP));
  if (q.question.size() != 1) return here(emptyReply(q, dns::rcode::FORMERR));
  std::string lname = q.question[0].name.lowerText();
  if (isProbe(lname)) {
    probes_.remember(std::move(lname));
    return here(emptyReply(q, dns::rcode::NXDOMAIN));
  }
  if (auto r = reservedAnswer(q, lname)) return here(std::move(*r));
  // Zone transfers are no business of a forwarder: refused here rather than passed to resolvers
  // that refuse them too and would look broken for it.
  if (uint16_t t = q.question[0].type; t == dns::type::AXFR || t == dns::type::IXFR)
    return here(emptyReply(q, dns::rcode::REFUSED));
  in.key = cacheKey(q, lname);
  if (auto hit = cachedWire(q, in.key, via)) {
    counters_.hit();
    in.reply = std::move(*hit);
    return in;
  }
  in.query = std::make_shared<const dns::Message>(std::move(*parsed));
  return in;
}

Task<dns::Bytes> Server::complete(Intake in, Via via) {
  auto self = shared_from_this();
  if (!in.forward()) co_return std::move(in.reply);
  auto task = resolveRemote(in.query, in.key);
  auto r = co_await std::move(task);
  co_return finishForwarded(*in.query, in.key, std::move(r), via);
}

Task<dns::Bytes> Server::handle(dns::Bytes packet, Via via) {
  auto self = shared_from_this();
  auto task = complete(admit(packet, via), via);
  co_return co_await std::move(task);
}

Task<std::optional<dns::Message>> Server::Resolve(dns::Message q) {
  auto self = shared_from_this();
  auto packet = dns::pack(q);
  if (!packet) co_return std::nullopt;
  // In-process: no datagram limit.
  auto in = admit(*packet, Via::tcp);
  dns::Bytes wire;
  if (in.forward()) {
    auto task = resolveRemote(in.query, in.key);
    auto r = co_await std::move(task);
    if (!r) co_return std::nullopt;
    wire = finishForwarded(*in.query, in.key, std::move(r), Via::tcp);
  } else {
    wire = std::move(in.reply);
  }
  auto reply = dns::parse(wire);
  if (!reply) co_return std::nullopt;
  co_return std::move(*reply);
}

Task<std::optional<dns::Message>> Server::resolveRemote(std::shared_ptr<const dns::Message> q, std::string key) {
  auto self = shared_from_this();
  // Identical queries in flight share one forward: the first one forwards, the others wait for it.
  // A forward for a pool that has since been replaced is not joined.
  uint64_t gen = cache_.generation();
  std::shared_ptr<SharedResult<dns::Message>> shared;
  bool first = false;
  pending_.with([&](Forwards& pending) {
    auto& slot = pending[key];
    // One to an earlier pool is left to finish on its own; it no longer owns the slot.
    if (!slot.result || slot.gen != gen) {
      slot = Forward{gen, std::make_shared<SharedResult<dns::Message>>()};
      first = true;
    }
    shared = slot.result;
  });
  std::optional<dns::Message> reply;
  std::shared_ptr<Member> by;  // whose reply it is; none for a shared or a local one
  if (!first) {
    auto wait = shared->wait(after(resolve_limit + 1s));
    auto r = co_await std::move(wait);
    if (r) {
      reply = std::move(*r);
      matchEdns(*q, *reply);
    }
  } else {
    // Names of the network's own zones go to its own resolvers, and only there.
    auto network = localServers(keyName(key));
    // While the plain door is open (a network with a sign-in page), the names its rules let
    // through go there too, and only those.
    PlainRule plain = PlainRule::closed;
    if (!network && !window_.shut()) [[unlikely]]
      network = plainServers(keyName(key), plain);
    // The pool is always asked with EDNS (its transports add it anyway), so that a resolver's
    // extended error reaches the race even for a client that sent none; matchEdns takes the OPT
    // record off again.
    auto ask = q;
    if (!network && !dns::opt(*q)) {
      auto withOpt = std::make_shared<dns::Message>(*q);
      dns::addOpt(*withOpt, edns_udp_size, false);
      ask = std::move(withOpt);
    }
    auto task =
        network ? forwardLocal(after(resolve_limit), q, std::move(*network)) : forward(after(resolve_limit), ask);
    auto r = co_await std::move(task);
    if (r) {
      reply = std::move(r->msg);
      by = std::move(r->up);
      tidyReply(*q, *reply);
      matchEdns(*q, *reply);
      if (plain == PlainRule::closed) cache_.put(key, *reply, gen);
    }
    bool joined = true;
    pending_.with([&](Forwards& pending) {
      if (auto it = pending.find(key); it != pending.end() && it->second.result == shared) pending.erase(it);
      // Out of the map nobody can join any more: a forward nobody joined keeps no copy of its reply.
      joined = shared.use_count() > 1;
    });
    if (joined) shared->finish(reply ? Result<dns::Message>(*reply) : Result<dns::Message>(fail("no reply")));
  }
  counters_.forwarded(reply.has_value(), by ? &by->key : nullptr);
  co_return reply;
}

Task<Result<Server::Answer>> Server::forward(Deadline ctx, std::shared_ptr<const dns::Message> q) {
  auto self = shared_from_this();
  std::string name = q->question.empty() ? std::string() : q->question[0].name.text();
  auto ranked = order(name);
  if (ranked.empty()) co_return fail("no resolvers selected");
  // One member has no one to race or to hand over to: its exchange is awaited here, under the same
  // deadline, without an attempt, an inbox and their hand-offs in between.
  if (ranked.size() == 1) {
    auto task = ranked[0]->exchange(q, ctx);
    auto r = co_await std::move(task);
    if (!r) co_return fail(std::move(r.error()));
    co_return Answer{std::move(*r), std::move(ranked[0])};
  }

  // The attempts run on this coroutine's strand: they only wait on their upstreams, so sharing it
  // costs nothing, and the query stays on one thread with no hand-off to a strand of each attempt's
  // own.
  auto ex = co_await asio::this_coro::executor;
  auto inbox = Inbox<Outcome>::make(ex);
  size_t next = 0, inflight = 0;
  std::optional<Error> latest;
  // A REFUSED or SERVFAIL does not end the race while other members may still answer; it is the
  // reply only when nothing better comes. One that is final (a validation failure, a name the
  // resolver's policy blocks) ends it: the next member is not asked.
  std::optional<Answer> poor;
  auto launch = [&] {
    ++inflight;
    asio::co_spawn(ex, attempt(ranked[next++], q, inbox, ctx), asio::detached);
  };
  launch();
  Clock::time_point nextAt = Clock::now() + stagger;
  for (;;) {
    Clock::time_point until = next < ranked.size() ? std::min(nextAt, ctx) : ctx;
    auto wait = inbox->receive(until);
    auto got = co_await std::move(wait);
    if (got) {
      --inflight;
      if (got->msg && !poorReply(*got->msg)) co_return Answer{std::move(*got->msg), std::move(got->up)};
      if (got->msg) {
        if (!poor) poor = Answer{std::move(*got->msg), std::move(got->up)};
      } else {
        latest = std::move(got->err);
      }
      if (next < ranked.size())
        launch();  // a failure hands over at once; the stagger timer keeps running
      else if (inflight == 0)
        co_return poor ? Result<Answer>(std::move(*poor)) : Result<Answer>(fail(std::move(*latest)));
      continue;
    }
    auto t = Clock::now();
    if (t >= ctx) {
      if (poor) co_return std::move(*poor);
      co_return fail(latest ? std::move(*latest) : Error{deadline_exceeded, nullptr});
    }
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
  name = asciiLower(name);
  return probes_.take(name);
}

std::optional<dns::Bytes> Server::cachedWire(const dns::Message& q, const std::string& key, Via via) {
  auto hit = cache_.hitWire(key, q.header.id, via == Via::udp ? udpLimit(q) : 65535);
  if (!hit) return std::nullopt;
  // The question as the client spelled it (same length: the key matched without case).
  const auto& n = q.question[0].name.wire;
  if (hit->size() >= 12 + n.size() && ((*hit)[4] << 8 | (*hit)[5]) == 1)
    std::copy(n.begin(), n.end(), hit->begin() + 12);
  return hit;
}

dns::Bytes Server::finishForwarded(const dns::Message& q, const std::string& key, std::optional<dns::Message> reply,
                                   Via via) {
  // A reply the forward has just stored leaves as a hit does: copied from its stored form rather
  // than packed a second time.
  if (reply)
    if (auto hit = cachedWire(q, key, via)) return std::move(*hit);
  return finish(q, std::move(reply), via);
}

dns::Bytes Server::finish(const dns::Message& q, std::optional<dns::Message> reply, Via via) {
  dns::Message r = reply ? std::move(*reply) : emptyReply(q, dns::rcode::SERVFAIL);
  r.header.id = q.header.id;
  if (q.question.size() == 1 && r.question.size() == 1 && r.question[0].name.same(q.question[0].name))
    r.question[0].name = q.question[0].name;  // the client's spelling (a shared or cached reply may differ)
  matchEdns(q, r);
  size_t limit = via == Via::udp ? udpLimit(q) : 65535;
  if (auto w = fitReply(r, limit)) return std::move(*w);
  // A reply that cannot be encoded at all (a record over 64 KiB, say) is still answered.
  auto servfail = emptyReply(q, dns::rcode::SERVFAIL);
  matchEdns(q, servfail);
  if (auto w = fitReply(servfail, limit)) return std::move(*w);
  return {};
}

}  // namespace ovelin::proxy
