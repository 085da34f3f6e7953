#include "internal/base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>

namespace stowage {

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Error> reason;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t nextId = 1;
  std::shared_ptr<State> parent;
  uint64_t parentRegistration = 0;

  ~State() {
    if (parent && parentRegistration) Context(parent).removeOnCancel(parentRegistration);
  }
};

Context::Context() : state_(std::make_shared<State>()) {}

Context Context::child() const {
  auto s = std::make_shared<State>();
  s->parent = state_;
  std::weak_ptr<State> weak = s;
  s->parentRegistration = onCancel([weak, this_state = state_.get()] {
    if (auto c = weak.lock()) {
      std::optional<Error> why;
      {
        std::lock_guard lk(this_state->mu);
        why = this_state->reason;
      }
      Context(c).cancel(why.value_or(ErrCanceled));
    }
  });
  return Context(s);
}

void Context::cancel(const Error& reason) const {
  std::map<uint64_t, std::function<void()>> callbacks;
  {
    std::lock_guard lk(state_->mu);
    if (state_->reason) return;
    state_->reason = reason;
    callbacks.swap(state_->callbacks);
  }
  state_->cv.notify_all();
  for (auto& [id, fn] : callbacks) fn();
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

uint64_t Context::onCancel(std::function<void()> fn) const {
  {
    std::lock_guard lk(state_->mu);
    if (!state_->reason) {
      uint64_t id = state_->nextId++;
      state_->callbacks.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

void Context::removeOnCancel(uint64_t id) const {
  if (id == 0) return;
  std::lock_guard lk(state_->mu);
  state_->callbacks.erase(id);
}

}  // namespace stowage
