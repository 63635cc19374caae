// Local names: the network's own zones go to the network's own resolvers over plain DNS, and a
// few names are answered here; neither ever reaches a public upstream.
#include <algorithm>

#include "crypto/random.h"
#include "proxy/psl.h"
#include "proxy/server.h"
#include "upstream/plain.h"

namespace ovelin::proxy {

namespace {

// A top-level domain the Public Suffix List names (its own NS, DS or SOA is public data).
bool listedTld(const std::string& label) {
  const psl_ctx_t* ctx = pslContext();
  return ctx && psl_is_public_suffix2(ctx, label.c_str(), PSL_TYPE_ANY | PSL_TYPE_NO_STAR_RULE);
}

constexpr uint32_t loopback_ttl = 300;
// Per attempt at one of the network's servers: its share of what is left, at least this.
constexpr auto min_attempt = 1s;

}  // namespace

void Server::SetLocalRoute(LocalRoute route) {
  local_.set(std::move(route));
  // Answers of the former route (another network's) must not outlive it.
  cache_.drop();
}

std::optional<dns::Message> Server::reservedAnswer(const dns::Message& q, const std::string& lname) const {
  if (q.question.size() != 1 || q.header.opcode != dns::opcode::QUERY) return std::nullopt;
  // localhost resolves to loopback, always and without asking anyone (RFC 6761 section 6.3).
  if (inZone(lname, "localhost.")) {
    auto r = emptyReply(q, dns::rcode::NOERROR);
    r.header.aa = true;
    const auto& qname = q.question[0].name;
    if (q.question[0].type == dns::type::A) r.answer.push_back(dns::aRecord(qname, loopback_ttl, "127.0.0.1"));
    if (q.question[0].type == dns::type::AAAA) r.answer.push_back(dns::aaaaRecord(qname, loopback_ttl, "::1"));
    return r;
  }
  // NXDOMAIN rather than REFUSED or SERVFAIL: glibc takes it as a final "no such name" and goes on
  // with its next search domain or NSS module (mDNS for .local), where the others end the lookup
  // with a temporary failure that programs retry. An onion address typed outside Tor never leaves
  // the machine (RFC 7686 section 2). A .local name is mDNS's unless a network announced its domain.
  if (inZone(lname, "invalid.") || inZone(lname, "onion.") || (inZone(lname, "local.") && !localServers(lname)))
    return emptyReply(q, dns::rcode::NXDOMAIN);
  size_t dot = lname.find('.');
  bool single = dot != std::string::npos && dot + 1 == lname.size() && dot > 0;
  // A bare host name the search list did not complete; one the network claims is asked of it.
  if (single && !listedTld(lname.substr(0, dot)) && !localServers(lname)) return emptyReply(q, dns::rcode::NXDOMAIN);
  return std::nullopt;
}

std::optional<std::vector<std::string>> Server::localServers(std::string_view lname) const {
  return local_.serversFor(lname);
}

std::optional<std::vector<std::string>> Server::plainServers(std::string_view lname, PlainRule& rule) {
  rule = window_.allows(lname);
  if (rule == PlainRule::closed) return std::nullopt;
  auto servers = local_.servers();
  if (servers.empty()) {
    rule = PlainRule::closed;
    return std::nullopt;
  }
  counters_.plainName(rule == PlainRule::checks);
  return servers;
}

void Server::SetChecksOnly(bool on) { window_.checksOnly(on); }

void Server::OpenWindow(PlainRule rule, std::string host) { window_.open(rule, std::move(host)); }

bool Server::CloseWindow() {
  bool was = window_.close();
  // Nothing of the window is stored, but what a forward begun in it might still store is refused.
  if (was) cache_.drop();
  return was;
}

WindowState Server::Window() const { return window_.state(); }

bool Server::Offline(Clock::duration span) const {
  auto pool = members();
  if (pool.empty()) return false;
  auto t = Clock::now();
  return std::all_of(pool.begin(), pool.end(), [&](const std::shared_ptr<Member>& m) {
    auto h = m->health();
    return h.fails > 0 && t - h.failingSince >= span;
  });
}

bool Server::AnyAnswering() const {
  auto pool = members();
  return std::any_of(pool.begin(), pool.end(), [](const std::shared_ptr<Member>& m) { return m->health().fails == 0; });
}

Task<Result<Server::Answer>> Server::forwardLocal(Deadline ctx, std::shared_ptr<const dns::Message> q,
                                                  std::vector<std::string> servers) {
  auto self = shared_from_this();
  if (servers.empty()) co_return Answer{emptyReply(*q, dns::rcode::NXDOMAIN), nullptr};
  std::optional<Answer> poor;
  std::optional<Error> latest;
  for (size_t i = 0; i < servers.size(); ++i) {
    auto now = Clock::now();
    if (now >= ctx) break;
    auto share = (ctx - now) / int(servers.size() - i);
    Deadline until = std::min<Deadline>(ctx, now + std::max<Clock::duration>(share, min_attempt));
    dns::Message ask = *q;
    (void)crypto::fillRandom(std::span(reinterpret_cast<uint8_t*>(&ask.header.id), sizeof ask.header.id));
    std::string address = upstream::withPort(servers[i]);
    auto r = co_await upstream::plainExchange(address, ask, until);
    if (r && r->header.tc) {
      // Too large for UDP: the same server over TCP; the truncated reply if that fails.
      if (auto t = co_await upstream::plainExchangeTcp(address, ask, until)) r = std::move(t);
    }
    if (!r) {
      latest = r.error();
      continue;
    }
    // Another question (type and class included), no response, two OPT records: no answer.
    if (const char* fault = replyFault(ask, *r); fault || r->question.size() != 1) {
      latest = Error{std::string(fault ? fault : "reply does not match the question") + " from " + address, nullptr};
      continue;
    }
    if (poorReply(*r)) {
      if (!poor) poor = Answer{std::move(*r), nullptr};
      continue;
    }
    counters_.localAnswer();
    co_return Answer{std::move(*r), nullptr};
  }
  if (poor) co_return std::move(*poor);
  co_return fail(latest ? std::move(*latest) : Error{deadline_exceeded, nullptr});
}

}  // namespace ovelin::proxy
