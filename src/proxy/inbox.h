#pragma once
// A queue with room for every result, read by one coroutine: senders on any thread post their
// item to the reader's strand and wake it, so a late sender never blocks and never races.
#include <memory>
#include <optional>
#include <vector>

#include "core/async.h"

namespace ovelin::proxy {

template <class T>
class Inbox : public std::enable_shared_from_this<Inbox<T>> {
 public:
  // `reader` must be the strand the reading coroutine runs on.
  static std::shared_ptr<Inbox> make(asio::any_io_executor reader) {
    return std::shared_ptr<Inbox>(new Inbox(std::move(reader)));
  }

  // From any thread; the item is kept even when nobody reads any more.
  void send(T item) {
    asio::post(reader_, [self = this->shared_from_this(), item = std::move(item)]() mutable {
      self->items_.push_back(std::move(item));
      self->wake_.cancel();
    });
  }

  // On the reader's strand: the next item, or none once `until` has passed without one.
  Task<std::optional<T>> receive(Clock::time_point until) {
    if (items_.empty()) {
      wake_.expires_at(until);
      co_await wake_.async_wait(use_nothrow);
    }
    if (items_.empty()) co_return std::nullopt;
    std::optional<T> item(std::move(items_.front()));
    items_.erase(items_.begin());
    co_return item;
  }

 private:
  explicit Inbox(asio::any_io_executor reader) : reader_(reader), wake_(reader) {}
  asio::any_io_executor reader_;
  asio::steady_timer wake_;
  // Touched only on the reader's strand. A few items at most (one per attempt); unlike a deque, an
  // empty vector allocates nothing, and an inbox is made for every forwarded query.
  std::vector<T> items_;
};

}  // namespace ovelin::proxy
