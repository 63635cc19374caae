
#include <cstdio>
#include <ctime>

#include "cli/commands.h"
#include "cli/stop_signal.h"
#include "net/quic.h"
#include "net/tls.h"
#include "net/url.h"
#include "proxy/server.h"

namespace ovelin::cli {

namespace {

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    out.push_back(s.substr(start, at - start));
    if (at == std::string::npos) return out;
    start = at + 1;
  }
}

Result<std::vector<std::string>> addresses(const std::string& field, const std::string& list) {
  std::vector<std::string> out;
  for (auto& a : split(list, ',')) {
    if (!net::isIpLiteral(a)) return fail(field + ": not an IP address: " + quote(a));
    out.push_back(a);
  }
  return out;
}

Result<void> checkUrl(const std::string& field, const std::string& url) {
  auto u = net::parseUrl(url);
  if (!u) return fail(wrap(field + ": ", u.error()));
  if (u->scheme != "https") return fail(field + ": not an https URL: " + quote(url));
  return {};
}

int bad(const std::string& text) {
  std::fprintf(stderr, "ovelindns-cli forward: %s\n", text.c_str());
  return 2;
}

}  // namespace

Result<MemberSpec> parseMember(const std::string& text) {
  MemberSpec m;
  for (auto& field : split(text, ';')) {
    if (field.empty()) continue;
    size_t eq = field.find('=');
    if (eq == std::string::npos) return fail("field without '=': " + quote(field));
    std::string name = field.substr(0, eq), value = field.substr(eq + 1);
    if (value.empty()) return fail(name + ": empty value");
    if (name == "key") {
      m.key = value;
    } else if (name == "label") {
      m.label = value;
    } else if (name == "prefer") {
      auto t = upstream::parseTransport(value);
      if (!t || *t == upstream::Transport::ODoH) return fail("prefer: not DoH, DoT or DoQ: " + quote(value));
      m.prefer = t;
    } else if (name == "doh") {
      if (auto s = checkUrl(name, value); !s) return fail(s.error());
      m.spec.DoH = value;
    } else if (name == "dot") {
      m.spec.DoTHost = value;
    } else if (name == "doq") {
      if (auto hp = net::splitHostPort(value); !hp) return fail(wrap("doq: ", hp.error()));
      m.spec.DoQ = value;
    } else if (name == "bootstrap") {
      auto a = addresses(name, value);
      if (!a) return fail(a.error());
      m.spec.Bootstrap.insert(m.spec.Bootstrap.end(), a->begin(), a->end());
    } else if (name == "odoh") {
      if (auto s = checkUrl(name, value); !s) return fail(s.error());
      m.spec.ODoH = value;
    } else if (name == "relay") {
      upstream::Relay r;
      size_t at = value.find('@');
      r.URL = value.substr(0, at);
      if (auto s = checkUrl(name, r.URL); !s) return fail(s.error());
      if (at != std::string::npos) {
        auto a = addresses(name, value.substr(at + 1));
        if (!a) return fail(a.error());
        r.Bootstrap = std::move(*a);
      }
      m.spec.Relays.push_back(std::move(r));
    } else {
      return fail("unknown field " + quote(name));
    }
  }
  if (m.key.empty()) return fail("missing key=");
  if (m.spec.DoH.empty() && m.spec.DoTHost.empty() && m.spec.DoQ.empty() && m.spec.ODoH.empty())
    return fail("no endpoint (doh=, dot=, doq= or odoh=)");
  if (m.label.empty()) m.label = m.key;
  return m;
}

int forward(const Args& args) {
  std::string listen;
  proxy::PoolMode mode = proxy::PoolMode::priority;
  long statsEvery = 0;
  std::vector<MemberSpec> members;
  std::vector<std::string> cas;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-h" || a == "--help") {
      std::printf(
          "usage: ovelindns-cli forward --listen HOST:PORT [--mode priority|fastest|spread] [--ca FILE]\n"
          "         [--stats SECONDS] --upstream 'key=NAME;doh=URL;dot=HOST;doq=HOST:PORT;bootstrap=IP,IP' ...\n");
      return 0;
    }
    if (a != "--listen" && a != "--mode" && a != "--ca" && a != "--stats" && a != "--upstream")
      return bad("unknown argument " + quote(a));
    if (i + 1 >= args.size()) return bad(a + ": missing value");
    const std::string& v = args[++i];
    if (a == "--listen") {
      auto hp = net::splitHostPort(v);
      if (!hp) return bad("--listen: " + hp.error().text);
      listen = v;
    } else if (a == "--mode") {
      auto m = proxy::parsePoolMode(v);
      if (!m) return bad("--mode: not priority, fastest or spread: " + quote(v));
      mode = *m;
    } else if (a == "--ca") {
      cas.push_back(v);
    } else if (a == "--stats") {
      char* end = nullptr;
      statsEvery = std::strtol(v.c_str(), &end, 10);
      if (v.empty() || *end || statsEvery <= 0 || statsEvery > 86400)
        return bad("--stats: not a number of seconds: " + quote(v));
    } else {
      auto m = parseMember(v);
      if (!m) return bad("--upstream: " + m.error().text);
      members.push_back(std::move(*m));
    }
  }
  if (listen.empty()) return bad("--listen: required");
  if (members.empty()) return bad("--upstream: at least one required");
  // The anchor counts for every transport: OpenSSL (DoH, DoT) and GnuTLS (DoQ) alike.
  for (auto& f : cas) {
    if (auto s = net::addTrustAnchor(f); !s) return bad("--ca: " + s.error().text);
    if (auto s = net::addQuicTrustAnchor(f); !s) return bad("--ca: " + s.error().text);
  }

  StopSignal stop;  // before the io threads start

  auto server = proxy::Server::New();
  std::vector<std::shared_ptr<proxy::Member>> pool;
  for (auto& m : members)
    pool.push_back(proxy::Member::Make(m.key, m.label, upstream::Client::New(m.spec, nullptr), m.prefer));
  server->SetPool(std::move(pool), mode);
  auto bound = server->StartAt(listen);
  if (!bound) {
    std::fprintf(stderr, "ovelindns-cli forward: %s\n", bound.error().text.c_str());
    return 1;
  }
  std::printf("forwarding on %s\n", net::joinHostPort(bound->host, std::to_string(bound->port)).c_str());
  std::fflush(stdout);

  while (!stop.wait(statsEvery)) std::fprintf(stderr, "%s\n", proxy::toJson(server->Snapshot()).c_str());
  server->Stop();
  return 0;
}

}  // namespace ovelin::cli
