#pragma once
// Cancellation shared between a caller and the work it started. A context is
// a cheap handle; copies observe the same state. Work polls `done` (the
// database between steps, the server between reads) or waits for it.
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
  struct State;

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

  // Keeps a function to call once the context is cancelled; dropping the
  // hook forgets it.
  class [[nodiscard]] Hook {
   public:
    Hook() = default;
    Hook(Hook&& other) noexcept;
    Hook& operator=(Hook&& other) noexcept;
    ~Hook();

   private:
    friend class Context;
    std::shared_ptr<State> state_;
    uint64_t id_ = 0;
  };
  // Calls fn on the cancelling thread when the context is cancelled, or at
  // once on this thread when it already is. A cancellation under way may
  // still call fn while the hook is being dropped, so fn owns what it uses.
  Hook onCancel(std::function<void()> fn) const;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace stowage
