/*
 * Runs coroutines that nothing awaits, and lets a plain thread drive one to its end. spawn moves
 * the callback into the promise and resumes the frame; whichever of spawn and the final awaiter
 * reaches the rendezvous second calls finishSpawned. blockOnTask adds a LoopExecutor on its own
 * stack, made current through the thread-local pointer, and runs its jobs until the callback ends
 * the loop.
 */
#include "internal/base/task.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

#include "internal/base/thread_role.h"

namespace stowage {

namespace {

thread_local Executor* tCurrent = nullptr;

// A spawned task's frame keeps its `done` in the promise's place for a
// continuation: the frame is its own owner until it has finished.
using SpawnDone = std::function<void(std::exception_ptr)>;

void finishSpawned(std::coroutine_handle<> frame) {
  auto h = std::coroutine_handle<Task<void>::promise_type>::from_address(frame.address());
  std::unique_ptr<SpawnDone> done(static_cast<SpawnDone*>(h.promise().detachedState));
  std::exception_ptr error = h.promise().error;
  // The callback and the error were taken out first because the promise dies with the frame. By
  // the time done runs, the frame and its parameters are gone.
  h.destroy();
  (*done)(error);
}

// The calling thread's own queue of work, run until the task is over.
class LoopExecutor : public Executor {
 public:
  void post(std::function<void()> fn) override {
    std::lock_guard lk(mu_);
    jobs_.push_back(std::move(fn));
    cv_.notify_one();
  }
  void postAfter(std::chrono::nanoseconds delay, std::function<void()> fn) override {
    std::lock_guard lk(mu_);
    timed_.emplace(std::chrono::steady_clock::now() + delay, std::move(fn));
    cv_.notify_one();
  }
  void finish() {
    std::lock_guard lk(mu_);
    finished_ = true;
    // Notified under the lock: run cannot see finished_ and return, ending the loop's life, before
    // this call is over.
    cv_.notify_one();
  }
  void run() {
    std::unique_lock lk(mu_);
    for (;;) {
      while (!timed_.empty() && timed_.begin()->first <= std::chrono::steady_clock::now()) {
        jobs_.push_back(std::move(timed_.begin()->second));
        timed_.erase(timed_.begin());
      }
      if (jobs_.empty() && !finished_) {
        if (timed_.empty())
          cv_.wait(lk);
        else
          cv_.wait_until(lk, timed_.begin()->first);
        continue;
      }
      // Only reached empty once finished_ is set, so queued jobs still run, while timed ones not
      // yet due are dropped.
      if (jobs_.empty()) return;
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      // A job may post to this same loop, which would deadlock if mu_ were still held.
      lk.unlock();
      job();
      lk.lock();
    }
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> timed_;
  bool finished_ = false;
};

}  // namespace

Executor* currentExecutor() { return tCurrent; }

ExecutorScope::ExecutorScope(Executor* ex) : saved_(tCurrent) { tCurrent = ex; }
ExecutorScope::~ExecutorScope() { tCurrent = saved_; }

void spawn(Task<void> task, std::function<void(std::exception_ptr)> done) {
  auto h = task.release();
  auto& p = h.promise();
  p.detachedState = new SpawnDone(std::move(done));
  p.detachedDone = finishSpawned;
  h.resume();
  // When starterDone gives true, another thread may already be destroying the frame, so neither h
  // nor p is touched after that.
  if (!p.rendezvous.starterDone()) finishSpawned(h);  // it finished without waiting
}

void blockOnTask(Task<void> task) {
  forbidOnIoThread("blockOn");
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
