#include "peers/odoh_peers.h"

#include <cctype>
#include <utility>

#include "core/async.h"
#include "crypto/random.h"
#include "crypto/x25519.h"
#include "dns/message.h"
#include "net/dial.h"
#include "net/http.h"
#include "net/url.h"
#include "upstream/odoh_wire.h"

namespace ovelin::peers {
namespace {

const char* odohType = "application/oblivious-dns-message";

HttpsReply status(int code) {
  HttpsReply r;
  r.status = code;
  return r;
}

// The value of one query parameter, decoded (%XX and "+").
std::string param(const std::string& target, const std::string& name) {
  auto q = target.find('?');
  if (q == std::string::npos) return {};
  std::string query = target.substr(q + 1);
  for (size_t at = 0; at <= query.size();) {
    size_t end = query.find('&', at);
    if (end == std::string::npos) end = query.size();
    std::string part = query.substr(at, end - at);
    at = end + 1;
    auto eq = part.find('=');
    if (part.substr(0, eq) != name || eq == std::string::npos) continue;
    std::string out;
    for (size_t i = eq + 1; i < part.size(); ++i) {
      if (part[i] == '+') {
        out += ' ';
      } else if (part[i] == '%' && i + 2 < part.size()) {
        out += static_cast<char>(std::stoi(part.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        out += part[i];
      }
    }
    return out;
  }
  return {};
}

}  // namespace

struct OdohTarget::State {
  mutable std::mutex mu;
  crypto::KeyPair key;
  crypto::Bytes keyId;
  std::map<std::string, std::string> zone;  // lower-case name -> IPv4
  int corrupt = 0;
  int configsStatus = 200;
  bool servfail = false;
  int configFetches = 0, queries = 0;

  void newKey() {
    key = crypto::generateX25519().value();
    keyId = upstream::parseODoHConfigs(upstream::odohConfigs(key.publicKey)).value().id;
  }

  HttpsReply configs(const HttpsRequest&) {
    std::lock_guard lock(mu);
    ++configFetches;
    if (configsStatus != 200) return status(configsStatus);
    HttpsReply r;
    r.headers = {{"content-type", "application/octet-stream"}};
    r.body = upstream::odohConfigs(key.publicKey);
    return r;
  }

  HttpsReply query(const HttpsRequest& req) {
    if (req.method != "POST" || req.header("content-type") != odohType) return status(415);
    crypto::KeyPair k;
    crypto::Bytes id;
    {
      std::lock_guard lock(mu);
      k = key;
      id = keyId;
    }
    auto q = upstream::openODoHQuery(req.body, k.privateKey);
    if (!q) return status(400);
    if (q->keyId != id) return status(401);
    auto msg = dns::parse(q->message);
    if (!msg || msg->question.size() != 1) return status(400);
    auto reply = dns::replyTo(*msg, dns::rcode::NOERROR);
    auto& question = msg->question[0];
    bool flip = false;
    {
      std::lock_guard lock(mu);
      ++queries;
      std::string name = question.name.text();
      for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      auto it = zone.find(name);
      if (servfail)
        reply.header.rcode = dns::rcode::SERVFAIL;
      else if (it == zone.end())
        reply.header.rcode = dns::rcode::NXDOMAIN;
      else if (question.type == dns::type::A)
        reply.answer.push_back(dns::aRecord(question.name, 300, it->second));
      if (corrupt > 0) {
        --corrupt;
        flip = true;
      }
    }
    auto wire = dns::pack(reply, false);
    auto nonce = crypto::randomBytes(16);
    if (!wire || !nonce) return status(500);
    auto sealed = upstream::sealODoHResponse(*q, *wire, *nonce, 0);
    if (!sealed) return status(500);
    if (flip) sealed->back() ^= 0x01;  // the GCM tag
    HttpsReply r;
    r.headers = {{"content-type", odohType}};
    r.body = std::move(*sealed);
    return r;
  }
};

OdohTarget::OdohTarget(HttpsServerOptions options, std::string path)
    : state_(std::make_shared<State>()), server_(std::move(options)), path_(std::move(path)) {
  state_->newKey();
  server_.handle("/.well-known/odohconfigs", [s = state_](const HttpsRequest& r) { return s->configs(r); });
  server_.handle(path_, [s = state_](const HttpsRequest& r) { return s->query(r); });
}

OdohTarget::~OdohTarget() = default;

void OdohTarget::add(const std::string& name, const std::string& ipv4) {
  std::string n = name;
  for (auto& ch : n) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (n.empty() || n.back() != '.') n += '.';
  std::lock_guard lock(state_->mu);
  state_->zone[n] = ipv4;
}

void OdohTarget::rotateKey() {
  std::lock_guard lock(state_->mu);
  state_->newKey();
}

void OdohTarget::corruptNext(int count) {
  std::lock_guard lock(state_->mu);
  state_->corrupt = count;
}

void OdohTarget::setConfigsStatus(int code) {
  std::lock_guard lock(state_->mu);
  state_->configsStatus = code;
}

void OdohTarget::setServfail(bool on) {
  std::lock_guard lock(state_->mu);
  state_->servfail = on;
}

crypto::KeyPair OdohTarget::key() const {
  std::lock_guard lock(state_->mu);
  return state_->key;
}

std::string OdohTarget::url(const std::string& host) const { return server_.url(path_, host); }

int OdohTarget::configFetches() const {
  std::lock_guard lock(state_->mu);
  return state_->configFetches;
}

int OdohTarget::queries() const {
  std::lock_guard lock(state_->mu);
  return state_->queries;
}

struct OdohRelay::State {
  mutable std::mutex mu;
  std::map<std::string, std::string> routes;  // target host -> IP literal
  int failStatus = 0, failCount = 0;
  int posts = 0;
  std::unique_ptr<net::HttpClient> http;

  State() {
    net::HttpOptions o;
    o.dial = [this](std::string hostport, Deadline d) -> Task<Result<net::tcp::socket>> {
      auto hp = net::splitHostPort(hostport);
      if (!hp) co_return fail(hp.error());
      std::string address;
      {
        std::lock_guard lock(mu);
        if (auto it = routes.find(hp->first); it != routes.end()) address = it->second;
      }
      if (address.empty() && net::isIpLiteral(hp->first)) address = hp->first;
      if (address.empty()) co_return fail("relay: no route to " + quote(hp->first));
      std::vector<std::string> addrs{address};
      auto racing = net::race(std::move(addrs), hp->second, d);
      co_return co_await std::move(racing);
    };
    http = std::make_unique<net::HttpClient>(std::move(o));
  }

  // Runs on the relay server's own thread, which may block on the shared runtime.
  HttpsReply forward(const HttpsRequest& req) {
    {
      std::lock_guard lock(mu);
      ++posts;
      if (failCount > 0) {
        --failCount;
        return status(failStatus);
      }
    }
    if (req.method != "POST") return status(405);
    std::string host = param(req.target, "targethost"), path = param(req.target, "targetpath");
    if (host.empty() || path.empty() || path[0] != '/') return status(400);
    net::HttpRequest out;
    out.method = "POST";
    out.url = "https://" + host + path;
    out.headers = {{"Content-Type", odohType}, {"Accept", odohType}};
    out.body = req.body;
    auto resp = runtime::run(http->request(std::move(out), after(5s), 65535));
    if (!resp) return status(502);
    HttpsReply r;
    r.status = resp->status;
    r.headers = {{"content-type", odohType}};
    r.body = std::move(resp->body);
    return r;
  }
};

OdohRelay::OdohRelay(HttpsServerOptions options, std::string path)
    : state_(std::make_shared<State>()), server_(std::move(options)), path_(std::move(path)) {
  server_.handle(path_, [s = state_](const HttpsRequest& r) { return s->forward(r); });
}

OdohRelay::~OdohRelay() = default;

void OdohRelay::route(const std::string& host, const std::string& address) {
  std::lock_guard lock(state_->mu);
  state_->routes[host] = address;
}

void OdohRelay::failNext(int code, int count) {
  std::lock_guard lock(state_->mu);
  state_->failStatus = code;
  state_->failCount = count;
}

std::string OdohRelay::url(const std::string& host) const { return server_.url(path_, host); }

int OdohRelay::posts() const {
  std::lock_guard lock(state_->mu);
  return state_->posts;
}

}  // namespace ovelin::peers
