#include "upstream/odoh.h"

#include <optional>
#include <utility>

#include "net/http.h"
#include "net/url.h"

namespace ovelin::upstream {

// Ends a fetch on every path, a destroyed coroutine included, so that no waiter is left behind.
struct OdohTransport::FetchGuard {
  OdohTransport& owner;
  std::shared_ptr<Fetch> fetch;
  ~FetchGuard() { end(fail(canceled)); }  // does nothing when the fetch already ended

  // Leaves the transport first, then wakes the waiters: a waiter that retries must not find the
  // finished fetch still there and join it again.
  void end(Result<std::shared_ptr<const OdohKey>> outcome) {
    {
      std::lock_guard lock(owner.mu_);
      if (owner.fetch_ == fetch) owner.fetch_.reset();
    }
    fetch->finish(std::move(outcome));
  }
};

OdohTransport::OdohTransport(std::string target, std::vector<Relay> relays, net::HttpClient* http)
    : target_(std::move(target)), relays_(std::move(relays)), http_(http) {}

OdohTransport::~OdohTransport() = default;

Clock::time_point OdohTransport::keyNow() const {
  auto f = clock_.load();
  return f ? f() : Clock::now();
}

Task<Result<std::shared_ptr<const OdohKey>>> OdohTransport::fetchKey(Deadline ctx) {
  auto target = net::parseUrl(target_);
  if (!target) co_return fail(target.error());
  if (!http_) co_return fail("ODoH not supported");
  net::HttpRequest req;
  req.url = "https://" + target->hostAsWritten() + "/.well-known/odohconfigs";
  req.headers.emplace_back("User-Agent", "");
  auto pending = http_->request(std::move(req), ctx, 4096);
  auto resp = co_await std::move(pending);
  if (!resp) co_return fail(resp.error());
  if (resp->status != 200) co_return fail("ODoH key: HTTP " + std::to_string(resp->status));
  auto parsed = parseODoHConfigs(resp->body, keyNow());
  if (!parsed) co_return fail(parsed.error());
  co_return std::make_shared<const OdohKey>(std::move(*parsed));
}

Task<Result<std::shared_ptr<const OdohKey>>> OdohTransport::key(Deadline ctx, bool refresh) {
  // A caller that waited for another's fetch and got its failure fetches itself while it has time:
  // the other caller's deadline or cancellation is not its own.
  for (int round = 0;; ++round) {
    std::shared_ptr<Fetch> fetch;
    bool leader = false;
    {
      std::lock_guard lock(mu_);
      if (!refresh && key_ && keyNow() - key_->fetched < odohKeyLifetime) co_return key_;
      // A refresh joins a running fetch too: that fetch started no earlier than the key it replaces.
      if (!fetch_) {
        fetch_ = std::make_shared<Fetch>();
        leader = true;
      }
      fetch = fetch_;
    }
    if (!leader) {
      auto r = co_await fetch->wait(ctx);
      if (r || round > 0 || Clock::now() >= ctx) co_return r;
      continue;
    }

    FetchGuard guard{*this, fetch};
    auto running = fetchKey(ctx);
    auto got = co_await std::move(running);
    if (got) {
      std::lock_guard lock(mu_);
      key_ = *got;
    }
    guard.end(got);
    co_return got;
  }
}

Relay OdohTransport::relay() const {
  std::lock_guard lock(mu_);
  auto n = static_cast<int64_t>(relays_.size());
  return relays_[static_cast<std::size_t>(rotation_ % n)];
}

void OdohTransport::relayFailed(const Relay& failed) {
  std::lock_guard lock(mu_);
  auto n = static_cast<int64_t>(relays_.size());
  if (n > 0 && relays_[static_cast<std::size_t>(rotation_ % n)].URL == failed.URL) ++rotation_;
}

Task<Result<dns::Message>> OdohTransport::exchange(Deadline ctx, dns::Message prepared) {
  if (target_.empty() || relays_.empty() || !http_) co_return fail("ODoH not supported");
  uint16_t id = prepared.header.id;
  prepared.header.id = 0;
  auto wire = dns::pack(prepared, false);
  if (!wire) co_return fail(wire.error());
  auto target = net::parseUrl(target_);
  if (!target) co_return fail(target.error());

  // A relay that fails (unreachable, silent, an unexpected status) hands the exchange to the next
  // one, each relay at most once; while another relay remains untried, one gets half the time left,
  // so that a dead first relay leaves the next one time to answer.
  std::optional<Error> last;
  const size_t relays = relays_.size();
  size_t relaysTried = 0;
  bool refreshed = false, refreshNow = false;
  for (;;) {
    auto getting = key(ctx, std::exchange(refreshNow, false));
    auto current = co_await std::move(getting);
    if (!current) co_return fail(current.error());
    // Every attempt seals anew: a new HPKE context, never a reused one.
    auto sealed = sealODoH(**current, *wire);
    if (!sealed) co_return fail(sealed.error());
    Relay through = relay();
    ++relaysTried;
    auto now = Clock::now();
    bool more = relaysTried < relays && now < ctx;
    Deadline d = more ? now + (ctx - now) / 2 : ctx;

    net::HttpRequest req;
    req.method = "POST";
    req.url = odohRequestURL(through.URL, *target);
    req.headers.emplace_back("content-type", "application/oblivious-dns-message");
    req.headers.emplace_back("accept", "application/oblivious-dns-message");
    req.headers.emplace_back("user-agent", "");
    req.body = sealed->body;
    req.keepHeaders = false;
    auto posting = http_->request(std::move(req), d, 65535);
    auto resp = co_await std::move(posting);
    if (resp && (resp->status == 400 || resp->status == 401) && !refreshed) {
      // The target may have a new key: fetch it and seal again, through the same relay.
      last = Error{"ODoH HTTP " + std::to_string(resp->status), nullptr};
      refreshed = refreshNow = true;
      --relaysTried;
      continue;
    }
    if (resp && resp->status == 200) {
      auto opened = sealed->open(resp->body);
      if (!opened) {
        if (refreshed) co_return fail(opened.error());
        // Sealed to a key the target no longer holds, or damaged: a fresh key and seal, once.
        last = opened.error();
        refreshed = refreshNow = true;
        --relaysTried;
        continue;
      }
      auto reply = dns::parse(*opened);
      if (!reply) co_return fail(wrap("ODoH reply: ", reply.error()));
      reply->header.id = id;
      co_return std::move(*reply);
    }
    if (resp && (resp->status == 400 || resp->status == 401))
      co_return fail("ODoH HTTP " + std::to_string(resp->status));
    // The relay's failure: the next relay, if one is left and there is time.
    relayFailed(through);
    last = resp ? Error{"ODoH HTTP " + std::to_string(resp->status), nullptr} : resp.error();
    if (!more || Clock::now() >= ctx) co_return fail(*last);
  }
}

}  // namespace ovelin::upstream
