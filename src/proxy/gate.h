#pragma once
// A counting gate for coroutines: at most `limit` holders at once; the others wait in arrival order,
// each until its own deadline. The lock is never held across co_await: a waiter parks on a timer of
// its own, which a release expires on the waiter's strand.
#include <deque>
#include <memory>
#include <mutex>

#include "core/async.h"

namespace ovelin::proxy {

class Gate {
 public:
  explicit Gate(size_t limit) : limit_(limit) {}

  // Frees its place when destroyed.
  class Pass {
   public:
    Pass() = default;
    explicit Pass(Gate* g) : g_(g) {}
    Pass(Pass&& o) noexcept : g_(std::exchange(o.g_, nullptr)) {}
    Pass& operator=(Pass&& o) noexcept {
      if (this != &o) {
        if (g_) g_->release();
        g_ = std::exchange(o.g_, nullptr);
      }
      return *this;
    }
    ~Pass() {
      if (g_) g_->release();
    }
    explicit operator bool() const { return g_ != nullptr; }

   private:
    Gate* g_ = nullptr;
  };

  // A place if one is free and nobody waits for one; otherwise an empty pass.
  Pass tryEnter() {
    std::lock_guard lock(mu_);
    if (busy_ < limit_ && queue_.empty()) {
      ++busy_;
      return Pass(this);
    }
    return Pass();
  }

  // A place, or an empty pass once the deadline has passed without one. The gate must outlive
  // every pass and every waiter.
  Task<Pass> enter(Deadline d) {
    auto w = std::make_shared<Waiter>(co_await asio::this_coro::executor, d);
    {
      std::lock_guard lock(mu_);
      if (busy_ < limit_ && queue_.empty()) {
        ++busy_;
        co_return Pass(this);
      }
      queue_.push_back(w);
    }
    co_await w->timer.async_wait(use_nothrow);
    std::lock_guard lock(mu_);
    if (w->granted) co_return Pass(this);
    std::erase(queue_, w);
    co_return Pass();
  }

  size_t busy() const {
    std::lock_guard lock(mu_);
    return busy_;
  }
  size_t waiting() const {
    std::lock_guard lock(mu_);
    return queue_.size();
  }

 private:
  struct Waiter {
    Waiter(asio::any_io_executor ex, Deadline d) : timer(ex, d) {}
    asio::steady_timer timer;
    bool granted = false;  // under mu_
  };

  // Hands the place to the first waiter, or frees it.
  void release() {
    std::shared_ptr<Waiter> next;
    {
      std::lock_guard lock(mu_);
      if (queue_.empty()) {
        --busy_;
        return;
      }
      next = std::move(queue_.front());
      queue_.pop_front();
      next->granted = true;
    }
    asio::post(next->timer.get_executor(), [next] { next->timer.expires_at(Clock::time_point::min()); });
  }

  mutable std::mutex mu_;
  const size_t limit_;
  size_t busy_ = 0;
  std::deque<std::shared_ptr<Waiter>> queue_;
};

}  // namespace ovelin::proxy
