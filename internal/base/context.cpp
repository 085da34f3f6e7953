#include "internal/base/context.h"

#include <condition_variable>
#include <mutex>

namespace stowage {

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Error> reason;
};

Context::Context() : state_(std::make_shared<State>()) {}

void Context::cancel(const Error& reason) const {
  {
    std::lock_guard lk(state_->mu);
    if (state_->reason) return;
    state_->reason = reason;
  }
  state_->cv.notify_all();
}

bool Context::done() const {
  std::lock_guard lk(state_->mu);
  return state_->reason.has_value();
}

std::optional<Error> Context::err() const {
  std::lock_guard lk(state_->mu);
  return state_->reason;
}

void Context::wait() const {
  std::unique_lock lk(state_->mu);
  state_->cv.wait(lk, [&] { return state_->reason.has_value(); });
}

bool Context::waitFor(std::chrono::nanoseconds timeout) const {
  std::unique_lock lk(state_->mu);
  return state_->cv.wait_for(lk, timeout, [&] { return state_->reason.has_value(); });
}

}  // namespace stowage
