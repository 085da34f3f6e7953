#pragma once
// Cancellation shared between a caller and the work it started. A context is
// a cheap handle; copies observe the same state. Work polls `done` (the
// database between steps, the server between reads) or waits for it.
#include <chrono>
#include <memory>
#include <optional>

#include "internal/base/error.h"

namespace stowage {

inline const Error ErrCanceled = Error::make("context canceled");
inline const Error ErrDeadlineExceeded = Error::make("context deadline exceeded");

class Context {
 public:
  Context();

  // Cancels the context with `reason`; later calls do nothing.
  void cancel(const Error& reason = ErrCanceled) const;
  bool done() const;
  // The reason of the cancellation, or nothing while the context is live.
  std::optional<Error> err() const;

  // Waits until cancelled. `waitFor` returns false when the time ran out first.
  void wait() const;
  bool waitFor(std::chrono::nanoseconds timeout) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace stowage
