#include "upstream/odoh.h"

#include <atomic>
#include <map>
#include <optional>
#include <utility>

#include "net/http.h"
#include "net/url.h"

namespace ovelin::upstream {
namespace {

std::atomic<odohClockFn> clockFn{nullptr};

// One running key fetch; callers that arrive meanwhile wait for its outcome instead of fetching
// again.
using odohFetch = SharedResult<std::shared_ptr<const odohKey>>;

// The running fetch of each client, present only while it runs. Taken inside omu, never around it.
std::mutex fetchesMu;
std::map<const Client*, std::shared_ptr<odohFetch>> fetches;

// Ends a fetch on every path, a destroyed coroutine included, so that no waiter is left behind.
struct fetchGuard {
  const Client* client;
  std::shared_ptr<odohFetch> fetch;
  ~fetchGuard() { end(fail(canceled)); }  // does nothing when the fetch already ended

  // Leaves the table first, then wakes the waiters: a waiter that retries must not find the
  // finished fetch still listed and join it again.
  void end(Result<std::shared_ptr<const odohKey>> outcome) {
    {
      std::lock_guard lock(fetchesMu);
      if (auto it = fetches.find(client); it != fetches.end() && it->second == fetch) fetches.erase(it);
    }
    fetch->finish(std::move(outcome));
  }
};

Task<Result<std::shared_ptr<const odohKey>>> fetchKey(Client& c, Deadline ctx) {
  auto target = net::parse_url(c.spec.ODoH);
  if (!target) co_return fail(target.error());
  if (!c.http) co_return fail("ODoH not supported");
  net::HttpRequest req;
  req.url = "https://" + target->host_as_written() + "/.well-known/odohconfigs";
  req.headers.emplace_back("User-Agent", "");
  auto pending = c.http->request(std::move(req), ctx, 4096);
  auto resp = co_await std::move(pending);
  if (!resp) co_return fail(resp.error());
  if (resp->status != 200) co_return fail("ODoH key: HTTP " + std::to_string(resp->status));
  auto key = parseODoHConfigs(resp->body, odohNow());
  if (!key) co_return fail(key.error());
  co_return std::make_shared<const odohKey>(std::move(*key));
}

}  // namespace

void setODoHClock(odohClockFn clock) { clockFn.store(clock); }

Clock::time_point odohNow() {
  auto f = clockFn.load();
  return f ? f() : Clock::now();
}

Task<Result<std::shared_ptr<const odohKey>>> odohKeyFor(Client& c, Deadline ctx, bool refresh) {
  // A caller that waited for another's fetch and got its failure fetches itself while it has time:
  // the other caller's deadline or cancellation is not its own.
  for (int round = 0;; ++round) {
    std::shared_ptr<odohFetch> fetch;
    bool leader = false;
    {
      std::lock_guard lock(c.omu);
      if (!refresh && c.okey && odohNow() - c.okey->fetched < odohKeyLifetime) co_return c.okey;
      // A refresh joins a running fetch too: that fetch started no earlier than the key it replaces.
      std::lock_guard table(fetchesMu);
      auto& slot = fetches[&c];
      if (!slot) {
        slot = std::make_shared<odohFetch>();
        leader = true;
      }
      fetch = slot;
    }
    if (!leader) {
      auto r = co_await fetch->wait(ctx);
      if (r || round > 0 || Clock::now() >= ctx) co_return r;
      continue;
    }

    fetchGuard guard{&c, fetch};
    auto running = fetchKey(c, ctx);
    auto key = co_await std::move(running);
    if (key) {
      std::lock_guard lock(c.omu);
      c.okey = *key;
    }
    guard.end(key);
    co_return key;
  }
}

Relay odohRelay(Client& c) {
  std::lock_guard lock(c.omu);
  auto n = static_cast<int64_t>(c.spec.Relays.size());
  return c.spec.Relays[static_cast<std::size_t>(c.orelay % n)];
}

void odohRelayFailed(Client& c, const Relay& failed) {
  std::lock_guard lock(c.omu);
  auto n = static_cast<int64_t>(c.spec.Relays.size());
  if (n > 0 && c.spec.Relays[static_cast<std::size_t>(c.orelay % n)].URL == failed.URL) ++c.orelay;
}

Task<Result<dns::Message>> Client::exchangeODoH(Deadline ctx, dns::Message prepared) {
  if (spec.ODoH.empty() || spec.Relays.empty() || !http) co_return fail("ODoH not supported");
  uint16_t id = prepared.header.id;
  prepared.header.id = 0;
  auto wire = dns::pack(prepared, false);
  if (!wire) co_return fail(wire.error());
  auto target = net::parse_url(spec.ODoH);
  if (!target) co_return fail(target.error());

  // A relay that fails (unreachable, silent, an unexpected status) hands the exchange to the next
  // one, each relay at most once; while another relay remains untried, one gets half the time left,
  // so that a dead first relay leaves the next one time to answer.
  std::optional<Error> last;
  const size_t relays = spec.Relays.size();
  size_t relaysTried = 0;
  bool refreshed = false, refreshNow = false;
  for (;;) {
    auto getting = odohKeyFor(*this, ctx, std::exchange(refreshNow, false));
    auto key = co_await std::move(getting);
    if (!key) co_return fail(key.error());
    // Every attempt seals anew: a new HPKE context, never a reused one.
    auto sealed = sealODoH(**key, *wire);
    if (!sealed) co_return fail(sealed.error());
    Relay relay = odohRelay(*this);
    ++relaysTried;
    auto now = Clock::now();
    bool more = relaysTried < relays && now < ctx;
    Deadline d = more ? now + (ctx - now) / 2 : ctx;

    net::HttpRequest req;
    req.method = "POST";
    req.url = odohRequestURL(relay.URL, *target);
    req.headers.emplace_back("Content-Type", "application/oblivious-dns-message");
    req.headers.emplace_back("Accept", "application/oblivious-dns-message");
    req.headers.emplace_back("User-Agent", "");
    req.body = sealed->body;
    auto posting = http->request(std::move(req), d, 65535);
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
    odohRelayFailed(*this, relay);
    last = resp ? Error{"ODoH HTTP " + std::to_string(resp->status), nullptr} : resp.error();
    if (!more || Clock::now() >= ctx) co_return fail(*last);
  }
}

}  // namespace ovelin::upstream
