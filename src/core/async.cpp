#include "core/async.h"

#include <openssl/crypto.h>

#ifdef __linux__
#include <sched.h>
#endif

#include <algorithm>
#include <thread>
#include <vector>

namespace ovelin {
namespace runtime {
namespace {

thread_local bool ioThread = false;

// The processors this process may run on: the affinity mask where there is one.
unsigned usableProcessors() {
#ifdef __linux__
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return unsigned(CPU_COUNT(&set));
#endif
  return std::thread::hardware_concurrency();
}

// Up to 4 threads, no more than the processors the process may use: threads that cannot run at the
// same time add nothing but hand-offs of work between them (a wake-up and a switch each).
unsigned poolSize() { return std::clamp(usableProcessors(), 1u, 4u); }

struct Pool {
  const unsigned size = poolSize();
  asio::io_context ctx{int(size)};
  asio::executor_work_guard<asio::io_context::executor_type> work{ctx.get_executor()};
  std::vector<std::thread> threads;

  Pool() {
    // Each thread hands its OpenSSL state back when it ends. That only works until OpenSSL's own
    // clean-up at exit has run: initialised before the pool, its exit handler runs after the
    // pool's destructor has joined the threads.
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
    for (unsigned i = 0; i < size; ++i)
      threads.emplace_back([this] {
        ioThread = true;
        ctx.run();
        OPENSSL_thread_stop();
      });
  }
  ~Pool() {
    work.reset();
    ctx.stop();
    for (auto& t : threads) t.join();
  }
};

Pool& pool() {
  static Pool p;
  return p;
}

}  // namespace

asio::io_context& io() { return pool().ctx; }
bool onIoThread() { return ioThread; }

#ifdef OVELIN_TEST_HOOK
namespace {
// Asio keeps the count private; an explicit instantiation may name a private member, and the
// friend it defines hands the member pointer out.
struct WorkCount {
  using type = asio::detail::atomic_count asio::detail::scheduler::*;
  friend type member(WorkCount);
};
template <class Tag, typename Tag::type M>
struct Reach {
  friend typename Tag::type member(Tag) { return M; }
};
template struct Reach<WorkCount, &asio::detail::scheduler::outstanding_work_>;
}  // namespace

long pendingWork() { return (asio::use_service<asio::detail::scheduler>(io()).*member(WorkCount{})).load(); }
#endif

}  // namespace runtime

Error from(const std::error_code& ec) {
  if (ec == asio::error::operation_aborted) return Error{canceled, nullptr};
  if (ec == asio::error::timed_out) return Error{"i/o timeout", nullptr};
  return Error{ec.message(), nullptr};
}

Task<bool> sleepUntil(Deadline d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  auto [ec] = co_await t.async_wait(use_nothrow);
  co_return !ec;
}

}  // namespace ovelin
