#pragma once
// The process-wide io_context and the few helpers every network module uses with it.
#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/result.h"
#include "core/time.h"

namespace ovelin {

template <class T = void>
using Task = asio::awaitable<T>;

// Completion token for coroutines that want error codes instead of exceptions.
inline constexpr auto use_nothrow = asio::experimental::as_tuple(asio::use_awaitable);

namespace runtime {

// The process-wide io_context, run by a small pool of threads started on first use.
asio::io_context& io();
// True on one of the pool's threads (where blocking waits are forbidden).
bool onIoThread();
// Test builds only: the io_context's unfinished work (operations waiting, handlers queued, the
// pool's own guard), which a coroutine or connection left behind keeps above its resting level.
long pendingWork();
// A new strand on the io_context. Every independent coroutine is spawned on a strand of its own, so
// that its parts (and the branches of `within`) never run on two threads at once.
using Strand = asio::strand<asio::io_context::executor_type>;
inline Strand strand() { return asio::make_strand(io()); }

// Runs a coroutine on the io_context and blocks the calling thread until it completes. Never call
// from an io thread.
template <class T>
T run(Task<T> task) {
  std::promise<T> done;
  auto result = done.get_future();
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(strand(), std::move(task), [&done](std::exception_ptr e) {
      if (e)
        done.set_exception(e);
      else
        done.set_value();
    });
  } else {
    // co_spawn wants a default-constructible value; results such as sockets are not.
    auto boxed = [](Task<T> t) -> Task<std::optional<T>> { co_return co_await std::move(t); };
    asio::co_spawn(strand(), boxed(std::move(task)), [&done](std::exception_ptr e, std::optional<T> value) {
      if (e)
        done.set_exception(e);
      else
        done.set_value(std::move(*value));
    });
  }
  return result.get();
}

}  // namespace runtime

// A platform error (asio, system) as the system's Error with the platform's own text.
Error from(const std::error_code& ec);

// Waits until the deadline; false when the wait was cancelled first.
Task<bool> sleepUntil(Deadline d);

// Runs op, but gives up at the deadline with "context deadline exceeded"; the op is cancelled
// through its cancellation slot (sockets close their pending operations).
template <class T>
Task<Result<T>> within(Deadline d, Task<Result<T>> op) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, d);
  // Boxed because the operators need a default-constructible value; results such as sockets are not.
  auto boxed = [](Task<Result<T>> t) -> Task<std::optional<Result<T>>> { co_return co_await std::move(t); };
  auto r = co_await (boxed(std::move(op)) || timer.async_wait(use_nothrow));
  if (r.index() == 0) co_return std::move(*std::get<0>(r));
  co_return fail(deadline_exceeded);
}

// One timer for the deadlines of many operations that share a strand: it wakes at the earliest
// deadline it was given, and the owner's `onDue` then looks through its operations, ends those due
// and arms it again for the next. An operation thus costs no timer of its own; a wait holds only a
// weak reference, so that it keeps nothing alive.
class DeadlineWatch {
 public:
  explicit DeadlineWatch(const runtime::Strand& s) : timer_(s) {}

  // Makes the timer expire no later than d.
  template <class T>
  void arm(Deadline d, std::weak_ptr<T> owner, void (T::*onDue)()) {
    if (d >= at_) return;
    at_ = d;
    timer_.expires_at(d);  // a wait for a later time ends as cancelled
    timer_.async_wait([owner = std::move(owner), onDue](std::error_code ec) {
      if (ec) return;
      if (auto self = owner.lock()) ((*self).*onDue)();
    });
  }
  // Called first thing in onDue: the timer is unarmed until the next arm.
  void fired() { at_ = Deadline::max(); }
  void cancel() { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
  Deadline at_ = Deadline::max();
};

// A result that one coroutine produces and any number of others wait for, each until its own
// deadline. The lock is never held across co_await: a waiter parks on a timer of its own, which
// `finish` expires on the waiter's strand (that also covers a waiter that has registered but not yet
// started to wait).
template <class T>
class SharedResult {
 public:
  Task<Result<T>> wait(Deadline d) {
    auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, d);
    {
      std::lock_guard lock(mu_);
      if (result_) co_return *result_;
      waiters_.push_back(timer);
    }
    co_await timer->async_wait(use_nothrow);
    std::lock_guard lock(mu_);
    if (!result_) {
      std::erase(waiters_, timer);
      co_return fail(deadline_exceeded);
    }
    co_return *result_;
  }

  // Records the result and wakes the waiters; does nothing once a result is recorded.
  void finish(Result<T> r) {
    std::vector<std::shared_ptr<asio::steady_timer>> wake;
    {
      std::lock_guard lock(mu_);
      if (result_) return;
      result_ = std::move(r);
      wake.swap(waiters_);
    }
    for (auto& t : wake) asio::post(t->get_executor(), [t] { t->expires_at(Clock::time_point::min()); });
  }

  // The result, once recorded.
  std::optional<Result<T>> peek() {
    std::lock_guard lock(mu_);
    return result_;
  }

 private:
  std::mutex mu_;
  std::optional<Result<T>> result_;
  std::vector<std::shared_ptr<asio::steady_timer>> waiters_;
};

}  // namespace ovelin

// g++ 12 and co_await: an object built with braces inside a co_await expression is destroyed twice
// (an aggregate such as `co_await send(Request{.url = u})` frees its strings twice) or does not
// compile (a list such as `{"h2", "http/1.1"}`: "array used as initializer"). So such an argument is
// built in a named variable first, and the co_await takes the variable. tests/layout/check-layout
// rejects braces inside a co_await expression.
