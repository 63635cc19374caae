// The speed probe: every catalog variant measured at once with short-lived clients of its own.
#include <condition_variable>
#include <mutex>

#include "catalog/catalog.h"
#include "core/async.h"
#include "engine/engine.h"
#include "engine/pool.h"
#include "sysdns/sysdns.h"
#include "upstream/client.h"

namespace ovelin::engine {

namespace {

constexpr auto transport_limit = 6s;

Task<Result<int64_t>> timed(std::shared_ptr<upstream::Client> client, upstream::Transport proto) {
  Deadline d = after(transport_limit);
  // The warm-up absorbs the address look-up, the connection and the handshakes; it is not timed.
  dns::Message first = testQuery();
  auto warm = co_await within(d, client->Exchange(d, first, proto));
  if (!warm) co_return fail(warm.error());
  dns::Message second = testQuery();
  auto t0 = Clock::now();
  auto reply = co_await within(d, client->Exchange(d, second, proto));
  if (!reply) co_return fail(reply.error());
  int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
  co_return ms < 1 ? int64_t(1) : ms;
}

Task<ProbeResult> measure(std::string key, upstream::Spec spec, upstream::Resolver fallback) {
  auto client = upstream::Client::New(std::move(spec), std::move(fallback));
  ProbeResult r;
  r.Key = std::move(key);
  for (upstream::Transport proto : client->Protocols()) {
    auto t = co_await timed(client, proto);
    int64_t* field = proto == upstream::Transport::DoH   ? &r.DoH
                     : proto == upstream::Transport::DoT ? &r.DoT
                     : proto == upstream::Transport::DoQ ? &r.DoQ
                                                         : nullptr;
    if (!field) continue;  // no oblivious endpoint in a probe spec
    if (t)
      *field = *t;
    else
      r.Error = std::string(upstream::to_string(proto)) + ": " + t.error().text;
  }
  if (r.DoH >= 0 || r.DoT >= 0 || r.DoQ >= 0) r.Error.clear();
  client->Close();
  co_return r;
}

}  // namespace

Result<int64_t> timeExchange(const std::shared_ptr<upstream::Client>& client, upstream::Transport proto) {
  try {
    return runtime::run(timed(client, proto));
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

std::vector<ProbeResult> Probe() {
  upstream::Resolver fallback = upstream::PlainResolver(sysdns::originalServers());
  struct Item {
    std::string key;
    upstream::Spec spec;
  };
  std::vector<Item> items;
  for (auto& p : catalog::All())
    for (auto& v : p.Variants) items.push_back(Item{catalog::variantKey(p, v), specOf(v)});

  // Each measurement writes only its own slot; the caller waits until all have ended.
  struct Shared {
    std::mutex m;
    std::condition_variable cv;
    size_t left = 0;
    std::vector<ProbeResult> results;
  };
  auto shared = std::make_shared<Shared>();
  shared->left = items.size();
  shared->results.resize(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    shared->results[i].Key = items[i].key;
    asio::co_spawn(runtime::strand(), measure(items[i].key, std::move(items[i].spec), fallback),
                   [shared, i](std::exception_ptr e, ProbeResult r) {
                     std::lock_guard lock(shared->m);
                     if (!e) {
                       shared->results[i] = std::move(r);
                     } else {
                       try {
                         std::rethrow_exception(e);
                       } catch (const std::exception& x) {
                         shared->results[i].Error = x.what();
                       } catch (...) {
                         shared->results[i].Error = "probe failed";
                       }
                     }
                     if (--shared->left == 0) shared->cv.notify_all();
                   });
  }
  std::unique_lock lock(shared->m);
  shared->cv.wait(lock, [&] { return shared->left == 0; });
  return std::move(shared->results);
}

}  // namespace ovelin::engine
