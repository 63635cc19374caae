#include "core/async.h"

#include <openssl/crypto.h>

#include <thread>
#include <vector>

namespace ovelin {
namespace runtime {
namespace {

thread_local bool ioThread = false;

struct Pool {
  asio::io_context ctx;
  asio::executor_work_guard<asio::io_context::executor_type> work{ctx.get_executor()};
  std::vector<std::thread> threads;

  Pool() {
    // Each thread hands its OpenSSL state back when it ends. That only works until OpenSSL's own
    // clean-up at exit has run: initialised before the pool, its exit handler runs after the
    // pool's destructor has joined the threads.
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
    unsigned n = std::max(2u, std::min(4u, std::thread::hardware_concurrency()));
    for (unsigned i = 0; i < n; ++i)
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
