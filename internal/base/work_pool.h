#pragma once
// A fixed set of threads for work that computes or blocks: password hashes,
// database statements. A coroutine hands a job over with
// `co_await pool.run(ctx, fn)` and continues on its own executor once the job
// is done; it holds no thread while the job waits for a free one. A job whose
// context is cancelled before a thread takes it never runs.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/metrics.h"
#include "internal/base/task.h"

namespace stowage {

class WorkPool {
 public:
  // `slots` jobs run at once, on as many threads of the pool's own, which
  // `name` names.
  explicit WorkPool(size_t slots, const char* name = "stowage-work");
  ~WorkPool();
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  // Runs fn() on one of the pool's threads. fn gives a Result or Status; a
  // job dropped for its cancelled context gives the context's error instead.
  // Waiting jobs take the threads by `priority`, lower first, and in the
  // order they came among equals.
  template <class F>
  Task<std::invoke_result_t<F&>> run(Context ctx, F fn, int priority = 0) {
    return hand(std::move(ctx), std::move(fn), priority);
  }
  // Runs fn() on one of the pool's threads, with no context that could drop
  // it and nobody waiting for it: for work that must be done there whatever
  // becomes of the request that caused it (closing a file). Jobs posted
  // before the pool is destroyed all run.
  void post(std::function<void()> fn);
  // Jobs waiting for a thread now.
  size_t queued();
  // From now on, the time each job waits for a thread goes into `waits`
  // while metrics are collected.
  void timeWaits(metrics::Histogram* waits) { waits_ = waits; }

  // Runs a short job right on the caller's thread when a slot is free and
  // nothing waits, holding the slot meanwhile: no hand-over on the common
  // path. Nothing when the pool is busy; the job must not wait for anything
  // (the caller may be an I/O thread).
  template <class F>
  std::optional<std::invoke_result_t<F&>> tryHere(F&& fn) {
    if (!enterIfFree()) return std::nullopt;
    if (waits_ && metrics::enabled()) waits_->observe(std::chrono::nanoseconds(0));
    struct Leave {
      WorkPool* pool;
      ~Leave() { pool->leave(); }
    } leave{this};
    return fn();
  }

 private:
  template <class F>
  Task<std::invoke_result_t<F&>> hand(Context ctx, F fn, int priority) {
    using R = std::invoke_result_t<F&>;
    co_return co_await waitFor<R>([&](Completion<R> done) {
      Executor* home = currentExecutor();
      enqueue(Job{ctx,
                  [&fn, &ctx, done, home](bool cancelled) {
                    R out = cancelled ? R(fail(*ctx.err())) : fn();
                    resumeOn(home, done, std::move(out));
                  },
                  priority});
    });
  }

  struct Job {
    Context ctx;
    std::function<void(bool cancelled)> fn;
    int priority = 0;
    std::chrono::steady_clock::time_point queuedAt{};
    bool posted = false;  // runs even when the pool stops first
  };
  bool enterIfFree();
  void leave();
  void enqueue(Job job);
  void work();

  const size_t slots_;
  const char* const name_;
  std::mutex mu_;
  std::condition_variable cv_;
  // By priority, then arrival.
  std::map<std::pair<int, uint64_t>, Job> queue_;
  uint64_t arrivals_ = 0;
  size_t running_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
  metrics::Histogram* waits_ = nullptr;
};

// Threads for bcrypt: one fewer than the cores (at least one), at a lower
// priority, so that a burst of sign-ins leaves the processor to everything
// else first.
WorkPool& passwordPool();
// How many for `cores` (0 when the system cannot tell).
size_t passwordThreadsFor(unsigned cores);

// A thread for writes to local files (uploads spooled to disk): a write the
// kernel holds back while it flushes must not stall an I/O thread.
WorkPool& filePool();

}  // namespace stowage
