#pragma once
// Results that arrive from other threads (answers of transfers started
// earlier, say), taken one at a time and in the order they arrived by one
// coroutine. The coroutine looks without waiting (tryNext) or waits for the
// next one (co_await next()); a result pushed while it waits wakes it, on
// the inbox's home executor.
//
// Only one coroutine takes from an inbox; any number of threads push.
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "internal/base/task.h"

namespace stowage {

template <class T>
class Inbox {
 public:
  // The waiting coroutine continues on `home`, or on the pushing thread
  // when there is none.
  explicit Inbox(Executor* home) : home_(home) {}
  Inbox(const Inbox&) = delete;
  Inbox& operator=(const Inbox&) = delete;

  void push(T value) {
    std::unique_lock lk(mu_);
    if (!waiter_) {
      items_.push_back(std::move(value));
      return;
    }
    Completion<T> w = *waiter_;
    waiter_.reset();
    Executor* home = home_;
    lk.unlock();
    // The coroutine may end and free this inbox as soon as it runs: nothing
    // of the inbox is touched from here on.
    resumeOn(home, w, std::move(value));
  }

  // The oldest result that has arrived, without waiting.
  [[nodiscard]] std::optional<T> tryNext() {
    std::lock_guard lk(mu_);
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    return v;
  }

  // `co_await next()` gives the oldest result, waiting for one when none
  // has arrived yet.
  [[nodiscard]] auto next() {
    return waitFor<T>([this](Completion<T> c) {
      std::unique_lock lk(mu_);
      if (items_.empty()) {
        waiter_.emplace(c);
        return;
      }
      T v = std::move(items_.front());
      items_.pop_front();
      lk.unlock();
      c(std::move(v));
    });
  }

 private:
  Executor* const home_;
  std::mutex mu_;
  std::deque<T> items_;
  std::optional<Completion<T>> waiter_;
};

}  // namespace stowage
