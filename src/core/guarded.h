#pragma once
// A value that can be reached only with its lock held: which mutex guards what is in the type,
// not in a comment. The function given to with() runs under the lock: it must not co_await, and
// should copy out rather than work long. What it returns is returned by value, so no reference to
// the value outlives the lock.
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace ovelin {

template <class T, class Mutex = std::mutex>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // fn(T&) under the exclusive lock.
  template <class F>
  auto with(F&& fn) {
    std::lock_guard lock(mu_);
    return std::forward<F>(fn)(value_);
  }

  // fn(const T&) under the lock; a shared one where the mutex has it, so readers run together.
  template <class F>
  auto with(F&& fn) const {
    if constexpr (requires(Mutex & m) { m.lock_shared(); }) {
      std::shared_lock lock(mu_);
      return std::forward<F>(fn)(std::as_const(value_));
    } else {
      std::lock_guard lock(mu_);
      return std::forward<F>(fn)(std::as_const(value_));
    }
  }

 private:
  mutable Mutex mu_;
  T value_{};
};

}  // namespace ovelin
