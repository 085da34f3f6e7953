#pragma once
// Cancellation shared between a caller and the work it started. A context is
// a cheap handle; copies observe the same state. A child is cancelled when its
// parent is, never the other way round.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "internal/base/error.h"

namespace stowage {

inline const Error ErrCanceled = Error::make("context canceled");
inline const Error ErrDeadlineExceeded = Error::make("context deadline exceeded");

class Context {
 public:
  // A context that is never cancelled unless `cancel` is called on it.
  Context();
  Context child() const;

  // Cancels this context and its children with `reason`; later calls do nothing.
  void cancel(const Error& reason = ErrCanceled) const;
  bool done() const;
  // The reason of the cancellation, or nothing while the context is live.
  std::optional<Error> err() const;

  // Waits until cancelled. `waitFor` returns false when the time ran out first.
  void wait() const;
  bool waitFor(std::chrono::nanoseconds timeout) const;

  // Runs `fn` once on cancellation (at once, on this thread, if already
  // cancelled). The returned id unregisters it; 0 means it already ran.
  uint64_t onCancel(std::function<void()> fn) const;
  void removeOnCancel(uint64_t id) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

}  // namespace stowage
