#include "upstream/client.h"

#include <algorithm>

#include "net/http.h"
#include "net/url.h"
#include "upstream/dot.h"
#include "upstream/doq.h"
#include "upstream/fallback_dial.h"

namespace ovelin::upstream {

namespace {

// The host name of a URL, or empty when it does not parse.
std::string url_host(const std::string& url) {
  if (url.empty()) return {};
  auto u = net::parse_url(url);
  return u ? u->host : std::string();
}

}  // namespace

Client::Client(Spec s, Resolver f)
    : spec(std::move(s)),
      fallback(std::move(f)),
      dot(std::make_shared<DotTransport>([this](Deadline ctx) { return dialDoT(ctx); })) {}

Client::~Client() = default;

std::shared_ptr<Client> Client::New(Spec spec, Resolver fallback) {
  auto c = std::make_shared<Client>(std::move(spec), std::move(fallback));
  if (!c->spec.DoH.empty() || !c->spec.ODoH.empty()) {
    net::HttpOptions o;
    std::weak_ptr<Client> weak = c;
    o.dial = [weak](std::string hostport, Deadline d) -> Task<Result<net::tcp::socket>> {
      auto self = weak.lock();
      if (!self) co_return fail(canceled);
      auto hp = net::split_host_port(hostport);
      if (!hp) co_return fail(hp.error());
      co_return co_await self->dial(d, hp->first, hp->second);
    };
    c->http = std::make_unique<net::HttpClient>(std::move(o));
  }
  return c;
}

std::vector<std::string> Client::Protocols() const {
  std::vector<std::string> out;
  if (!spec.DoH.empty()) out.push_back(DoH);
  if (!spec.DoTHost.empty()) out.push_back(DoT);
  if (!spec.DoQ.empty()) out.push_back(DoQ);
  if (!spec.ODoH.empty() && !spec.Relays.empty()) out.push_back(ODoH);
  return out;
}

void Client::Close() {
  if (http) http->close_idle();
  closeDoQ();
  closeDoT();
}

dns::Message Client::prepare(const dns::Message& msg) {
  dns::Message out;
  out.header.id = msg.header.id;
  out.header.rd = msg.header.rd;
  out.header.cd = msg.header.cd;
  out.header.ad = msg.header.ad;
  out.question = msg.question;
  const dns::Record* caller_opt = dns::opt(msg);
  auto& o = dns::add_opt(out, 1232, caller_opt && dns::do_bit(*caller_opt));
  // Client Subnet 0/0: family 1, source and scope prefix 0, no address octets.
  dns::add_option(o, {dns::option::client_subnet, {0, 1, 0, 0}});
  // Pad to a whole multiple of 128 octets, counting the padding option's own 4 octets.
  size_t len = 12;
  for (auto& q : out.question) len += q.name.wire.size() + 4;
  for (auto& r : out.additional) len += r.name.wire.size() + 10 + r.data.size();
  size_t rem = (len + 4) % 128;
  size_t n = rem == 0 ? 0 : 128 - rem;
  dns::add_option(o, {dns::option::padding, dns::Bytes(n, 0)});
  return out;
}

void Client::tidy(dns::Message& reply, bool hadEDNS) {
  auto& add = reply.additional;
  for (auto it = add.begin(); it != add.end(); ++it) {
    if (it->type != dns::type::OPT) continue;
    if (hadEDNS)
      dns::remove_options(*it, {dns::option::client_subnet, dns::option::padding});
    else
      add.erase(it);
    return;
  }
}

Task<Result<dns::Message>> Client::Exchange(Deadline ctx, const dns::Message& msg, std::string proto) {
  // Everything that reads msg happens now, before the coroutine first suspends.
  return exchangePrepared(shared_from_this(), ctx, prepare(msg), std::move(proto), dns::opt(msg) != nullptr);
}

Task<Result<dns::Message>> Client::exchangePrepared(std::shared_ptr<Client> self, Deadline ctx, dns::Message prepared,
                                                    std::string proto, bool hadEDNS) {
  (void)self;  // keeps the client alive for the whole exchange
  Result<dns::Message> reply = fail("unknown protocol " + quote(proto));
  if (proto == DoH)
    reply = co_await exchangeDoH(ctx, std::move(prepared));
  else if (proto == DoT)
    reply = co_await exchangeDoT(ctx, std::move(prepared));
  else if (proto == DoQ)
    reply = co_await exchangeDoQ(ctx, std::move(prepared));
  else if (proto == ODoH)
    reply = co_await exchangeODoH(ctx, std::move(prepared));
  if (reply) tidy(*reply, hadEDNS);
  co_return reply;
}

Task<Result<dns::Message>> Client::exchangeDoH(Deadline ctx, dns::Message prepared) {
  if (!http) co_return fail("DoH not supported");
  uint16_t id = prepared.header.id;
  prepared.header.id = 0;  // DoH queries carry ID 0 so that caches can share answers
  auto wire = dns::pack(prepared, false);
  if (!wire) co_return fail(wire.error());
  net::HttpRequest req;
  req.method = "POST";
  req.url = spec.DoH;
  req.headers = {
      {"Content-Type", "application/dns-message"}, {"Accept", "application/dns-message"}, {"User-Agent", ""}};
  req.body = std::move(*wire);
  auto resp = co_await http->request(std::move(req), ctx, 65535);
  if (!resp) co_return fail(resp.error());
  if (resp->status != 200) co_return fail("DoH HTTP " + std::to_string(resp->status));
  auto reply = dns::parse(resp->body);
  if (!reply) co_return fail(wrap("DoH reply: ", reply.error()));
  reply->header.id = id;
  co_return reply;
}

std::pair<std::vector<std::string>, bool> Client::bootstrap(const std::string& host) const {
  for (auto& r : spec.Relays) {
    auto h = url_host(r.URL);
    if (!h.empty() && h == host) return {r.Bootstrap, true};
  }
  if (!spec.DoTHost.empty() && spec.DoTHost == host) return {spec.Bootstrap, true};
  if (!spec.DoQ.empty()) {
    if (auto hp = net::split_host_port(spec.DoQ); hp && hp->first == host) return {spec.Bootstrap, true};
  }
  for (auto* url : {&spec.DoH, &spec.ODoH}) {
    auto h = url_host(*url);
    if (!h.empty() && h == host) return {spec.Bootstrap, true};
  }
  return {{}, false};
}

Task<Result<net::tcp::socket>> Client::dial(Deadline ctx, std::string host, std::string port) {
  std::vector<std::string> addrs;
  if (net::is_ip_literal(host)) {
    addrs.push_back(host);
    co_return co_await net::race(std::move(addrs), port, ctx);
  }
  auto boot = bootstrap(host);
  if (!boot.second) co_return fail("refusing to dial unexpected host " + quote(host));
  addrs = std::move(boot.first);
  {
    std::lock_guard lock(mu);
    if (auto it = resolved.find(host); it != resolved.end())
      addrs.insert(addrs.end(), it->second.begin(), it->second.end());
  }
  ConnectAny<net::tcp::socket> race = [port](std::vector<std::string> to, Deadline d) {
    return net::race(std::move(to), port, d);
  };
  co_return co_await dialWithFallback(ctx, weak_from_this(), std::move(host), std::move(addrs), std::move(race));
}

}  // namespace ovelin::upstream
