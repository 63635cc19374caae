/*
 * Sends a DNS query over one of four transports and returns a reply fitted to what the caller
 * asked. Exchange builds a fresh message with prepare, send picks the transport, and
 * exchangePrepared awaits the reply and passes it through tidy. DoH is carried out here; the
 * others are handed to their own transport objects. DoH, DoT and DoQ share one Dialer, and ODoH
 * reaches it through the HTTP client.
 */
#include "upstream/client.h"

#include <algorithm>

#include "net/http.h"
#include "net/url.h"
#include "upstream/dialer.h"
#include "upstream/doq.h"
#include "upstream/dot.h"
#include "upstream/odoh.h"

namespace ovelin::upstream {

namespace {

// The HTTP client's dial: "host:port" through the dialer.
Task<Result<net::tcp::socket>> dialHostPort(std::shared_ptr<Dialer> dialer, std::string hostport, Deadline d) {
  // The dialer and the text are taken by value, so the coroutine's frame owns them while the dial
  // is suspended.
  auto hp = net::splitHostPort(hostport);
  if (!hp) co_return fail(hp.error());
  co_return co_await dialer->dial(d, hp->first, hp->second);
}

std::vector<Transport> protocolsOf(const Spec& spec) {
  std::vector<Transport> out;
  if (!spec.DoH.empty()) out.push_back(Transport::DoH);
  if (!spec.DoTHost.empty()) out.push_back(Transport::DoT);
  if (!spec.DoQ.empty()) out.push_back(Transport::DoQ);
  // An ODoH target without a relay is left out, since its queries travel through one.
  if (!spec.ODoH.empty() && !spec.Relays.empty()) out.push_back(Transport::ODoH);
  return out;
}

std::unique_ptr<net::HttpClient> httpFor(const Spec& spec, const std::shared_ptr<Dialer>& dialer) {
  if (spec.DoH.empty() && spec.ODoH.empty()) return nullptr;
  net::HttpOptions o;
  // The callback holds its own reference to the dialer, which therefore lives at least as long as
  // the HTTP client's use of it.
  o.dial = [dialer](std::string hostport, Deadline d) { return dialHostPort(dialer, std::move(hostport), d); };
  return std::make_unique<net::HttpClient>(std::move(o));
}

// The DoH request but for its body.
Result<std::shared_ptr<const net::HttpRoute>> dohRoute(const Spec& spec) {
  if (spec.DoH.empty()) return fail("DoH not supported");
  net::HttpRequest req;
  req.method = "POST";
  req.url = spec.DoH;
  // Names in lower case, as HTTP/2 sends them.
  req.headers = {
      {"content-type", "application/dns-message"}, {"accept", "application/dns-message"}, {"user-agent", ""}};
  // exchangeDoH reads only the status and the body of a reply.
  req.keepHeaders = false;
  return net::HttpClient::route(std::move(req));
}

}  // namespace

// Members are initialised in the order of their declaration, and "spec" below is the member,
// already filled from s. The DoT callback captures copies and not this. odoh gets a bare pointer
// to the HTTP client, so http must stay declared before it: it is then destroyed after it.
Client::Client(Spec s, Resolver f)
    : spec(std::move(s)),
      dialer(std::make_shared<Dialer>(spec, std::move(f))),
      protocols(protocolsOf(spec)),
      http(httpFor(spec, dialer)),
      doh(dohRoute(spec)),
      dot(std::make_shared<DotTransport>(
          [d = dialer, host = spec.DoTHost](Deadline ctx) { return dotConnect(d, host, ctx); })),
      doq(std::make_unique<DoqTransport>(spec.DoQ, dialer)),
      odoh(std::make_unique<OdohTransport>(spec.ODoH, spec.Relays, http.get())) {}

// Defined here because the header only forward-declares the transport classes, and unique_ptr
// needs the complete types to delete them.
Client::~Client() = default;

std::shared_ptr<Client> Client::New(Spec spec, Resolver fallback) {
  return std::make_shared<Client>(std::move(spec), std::move(fallback));
}

void Client::Close() {
  // Null when neither DoH nor ODoH is set; doq and dot exist for every Spec.
  if (http) http->closeIdle();
  doq->close();
  dot->close();
}

dns::Message Client::prepare(const dns::Message& msg) {
  dns::Message out;
  out.header.id = msg.header.id;
  out.header.rd = msg.header.rd;
  out.header.cd = msg.header.cd;
  out.header.ad = msg.header.ad;
  out.question = msg.question;
  // Only the DO bit is taken over from the caller's OPT record; its other options are not copied.
  const dns::Record* callerOpt = dns::opt(msg);
  auto& o = dns::addOpt(out, 1232, callerOpt && dns::doBit(*callerOpt));
  // Client Subnet 0/0: family 1, source and scope prefix 0, no address octets.
  constexpr uint8_t subnet[] = {
      uint8_t(dns::option::client_subnet >> 8), uint8_t(dns::option::client_subnet), 0, 4, 0, 1, 0, 0};
  // Pad to a whole multiple of 128 octets, counting the padding option's own 4 octets.
  size_t len = 12;
  // Names count at full length; 4 octets are a question's type and class, 10 a record's type,
  // class, TTL and data length. A query for example.com with an empty OPT record comes to 12 + 17
  // + 11 + 8 = 48. Adding the padding head gives 52, so n is 76 and the message 128 octets long.
  for (auto& q : out.question) len += q.name.wire.size() + 4;
  for (auto& r : out.additional) len += r.name.wire.size() + 10 + r.data.size();
  len += sizeof subnet;
  size_t rem = (len + 4) % 128;
  size_t n = rem == 0 ? 0 : 128 - rem;
  // Both options written at once: the padding option's head, then n zero octets.
  o.data.reserve(sizeof subnet + 4 + n);
  o.data.assign(subnet, subnet + sizeof subnet);
  // n is at most 127. When it is 0 the option is still written, with no content, as its 4 octets
  // were counted.
  const uint8_t padHead[] = {uint8_t(dns::option::padding >> 8), uint8_t(dns::option::padding), uint8_t(n >> 8),
                             uint8_t(n)};
  o.data.insert(o.data.end(), padHead, padHead + 4);
  o.data.resize(o.data.size() + n, 0);
  return out;
}

void Client::tidy(dns::Message& reply, bool hadEDNS) {
  auto& add = reply.additional;
  for (auto it = add.begin(); it != add.end(); ++it) {
    if (it->type != dns::type::OPT) continue;
    if (hadEDNS)
      dns::removeOptions(*it, {dns::option::client_subnet, dns::option::padding});
    else
      add.erase(it);
    // Only the first OPT record is handled. Returning at once also matters because erase has
    // invalidated the iterator.
    return;
  }
}

// A plain function and not a coroutine, so prepare copies what is needed before the caller gets
// the task, and msg may go away afterwards. shared_from_this throws when no shared_ptr owns the
// client.
Task<Result<dns::Message>> Client::Exchange(Deadline ctx, const dns::Message& msg, Transport proto) {
  // Everything that reads msg happens now, before the coroutine first suspends.
  return exchangePrepared(shared_from_this(), ctx, prepare(msg), proto, dns::opt(msg) != nullptr);
}

namespace {
// Wraps an error in a Task, so that send can refuse a query in the same form as a transport's
// answer.
Task<Result<dns::Message>> failed(std::string why) { co_return fail(std::move(why)); }
}  // namespace

Task<Result<dns::Message>> Client::send(Deadline ctx, dns::Message prepared, Transport proto) {
  switch (proto) {
    case Transport::DoH: return exchangeDoH(ctx, std::move(prepared));
    case Transport::DoT:
      if (spec.DoTHost.empty()) return failed("DoT not supported");
      return dot->exchange(ctx, std::move(prepared));
    case Transport::DoQ: return doq->exchange(ctx, std::move(prepared));
    case Transport::ODoH: return odoh->exchange(ctx, std::move(prepared));
  }
  // Reached only by a value outside the enumerators, such as a cast integer.
  return failed("unknown protocol " + std::to_string(static_cast<int>(proto)));
}

Task<Result<dns::Message>> Client::exchangePrepared(std::shared_ptr<Client> self, Deadline ctx, dns::Message prepared,
                                                    Transport proto, bool hadEDNS) {
  (void)self;  // keeps the client alive for the whole exchange
  auto task = send(ctx, std::move(prepared), proto);
  auto reply = co_await std::move(task);
  // An error passes through untouched; only a real reply is tidied.
  if (reply) tidy(*reply, hadEDNS);
  co_return reply;
}

Task<Result<dns::Message>> Client::exchangeDoH(Deadline ctx, dns::Message prepared) {
  // With ODoH alone the HTTP client exists but doh holds an error, so both are tested. A DoH URL
  // that route refused is reported here too, on each exchange.
  if (!http || !doh) co_return fail(http ? doh.error() : Error{"DoH not supported", nullptr});
  uint16_t id = prepared.header.id;
  prepared.header.id = 0;  // DoH queries carry ID 0 so that caches can share answers
  auto wire = dns::pack(prepared, false);
  if (!wire) co_return fail(wire.error());
  auto resp = co_await http->send(*doh, std::move(*wire), ctx, 65535);
  if (!resp) co_return fail(resp.error());
  if (resp->status != 200) co_return fail("DoH HTTP " + std::to_string(resp->status));
  auto reply = dns::parse(resp->body);
  if (!reply) co_return fail(wrap("DoH reply: ", reply.error()));
  // The reply gets the caller's ID back, whatever ID the server wrote.
  reply->header.id = id;
  co_return reply;
}

}  // namespace ovelin::upstream
