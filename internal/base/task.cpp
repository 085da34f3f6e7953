#include "internal/base/task.h"

#include <condition_variable>
#include <deque>
#include <mutex>

namespace stowage {

namespace {

thread_local Executor* tCurrent = nullptr;

// A coroutine that starts at once and frees itself at its end.
struct Detached {
  struct promise_type {
    Detached get_return_object() noexcept { return {}; }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    void unhandled_exception() noexcept { std::terminate(); }
  };
};

Detached drive(Task<void> task, std::function<void(std::exception_ptr)> done) {
  std::exception_ptr error;
  try {
    co_await std::move(task);
  } catch (...) {
    error = std::current_exception();
  }
  done(error);
}

// The calling thread's own queue of work, run until the task is over.
class LoopExecutor : public Executor {
 public:
  void post(std::function<void()> fn) override {
    std::lock_guard lk(mu_);
    jobs_.push_back(std::move(fn));
    cv_.notify_one();
  }
  void finish() {
    std::lock_guard lk(mu_);
    finished_ = true;
    cv_.notify_one();
  }
  void run() {
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [&] { return finished_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lk.unlock();
      job();
      lk.lock();
    }
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool finished_ = false;
};

}  // namespace

Executor* currentExecutor() { return tCurrent; }

ExecutorScope::ExecutorScope(Executor* ex) : saved_(tCurrent) { tCurrent = ex; }
ExecutorScope::~ExecutorScope() { tCurrent = saved_; }

void spawn(Task<void> task, std::function<void(std::exception_ptr)> done) {
  drive(std::move(task), std::move(done));
}

void blockOnTask(Task<void> task) {
  LoopExecutor loop;
  ExecutorScope scope(&loop);
  std::exception_ptr error;
  spawn(std::move(task), [&](std::exception_ptr e) {
    error = e;
    loop.finish();
  });
  loop.run();
  if (error) std::rethrow_exception(error);
}

}  // namespace stowage
