/*
 * Lets one party cancel work while others poll, block or register a hook for it. Copies of a
 * Context share one State, whose mutex guards the reason, the hooks and the id counter. The first
 * reason stays; later cancels return at once.
 */
#include "internal/base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>

namespace stowage {

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Error> reason;
  std::map<uint64_t, std::function<void()>> hooks;
  uint64_t nextHook = 1;
};

Context::Context() : state_(std::make_shared<State>()) {}

void Context::cancel(const Error& reason) const {
  std::map<uint64_t, std::function<void()>> hooks;
  {
    std::lock_guard lk(state_->mu);
    if (state_->reason) return;
    state_->reason = reason;
    // Taken out under the lock but run after its release, so a hook may itself call done() or
    // onCancel() without deadlock.
    hooks.swap(state_->hooks);
  }
  state_->cv.notify_all();
  for (auto& [id, fn] : hooks) fn();
}

Context::Hook Context::onCancel(std::function<void()> fn) const {
  Hook hook;
  {
    std::lock_guard lk(state_->mu);
    if (!state_->reason) {
      hook.state_ = state_;
      hook.id_ = state_->nextHook++;
      state_->hooks.emplace(hook.id_, std::move(fn));
      return hook;
    }
  }
  // Already cancelled: fn runs at once on the caller's thread, and the returned hook is empty.
  fn();
  return hook;
}

Context::Hook::Hook(Hook&& other) noexcept : state_(std::move(other.state_)), id_(other.id_) {}

Context::Hook& Context::Hook::operator=(Hook&& other) noexcept {
  if (this != &other) {
    // Takes over the old registration and removes it at the end of this block; otherwise the
    // replaced hook would still fire.
    Hook dropped(std::move(*this));
    state_ = std::move(other.state_);
    id_ = other.id_;
  }
  return *this;
}

Context::Hook::~Hook() {
  if (!state_) return;
  std::lock_guard lk(state_->mu);
  state_->hooks.erase(id_);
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
