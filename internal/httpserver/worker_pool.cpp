#include "internal/httpserver/worker_pool.h"

#include <chrono>
#include <thread>

namespace stowage::http {

namespace {

// How long queued work may sit without any worker taking a job before the
// pool adds a thread. Short enough that a pool full of blocked handlers
// recovers quickly, long enough that a burst of quick jobs does not breed
// threads that then only contend with each other.
constexpr auto kStallBeforeGrowing = std::chrono::milliseconds(2);
constexpr auto kIdleBeforeShrinking = std::chrono::seconds(30);

}  // namespace

struct WorkerPool::State {
  std::mutex mu;
  std::condition_variable work;     // workers wait here for jobs
  std::condition_variable stalled;  // the watcher waits here for a queue without idle workers
  std::deque<std::function<void()>> jobs;
  size_t minThreads, maxThreads;
  size_t threads = 0;
  size_t idle = 0;
  uint64_t taken = 0;  // jobs started so far

  void spawn(const std::shared_ptr<State>& self) {
    ++threads;
    std::thread([self] { self->run(); }).detach();
  }

  void run() {
    std::unique_lock lk(mu);
    for (;;) {
      ++idle;
      bool ready = work.wait_for(lk, kIdleBeforeShrinking, [&] { return !jobs.empty(); });
      --idle;
      if (!ready) {
        if (threads > minThreads) {
          --threads;
          return;
        }
        continue;
      }
      auto job = std::move(jobs.front());
      jobs.pop_front();
      ++taken;
      if (!jobs.empty() && idle == 0) stalled.notify_one();
      lk.unlock();
      job();
      job = nullptr;  // release captured state before waiting again
      lk.lock();
    }
  }

  // Adds a worker whenever queued jobs wait while no worker makes progress:
  // the workers are then blocked (database, object store, password hashing).
  void watch(const std::shared_ptr<State>& self) {
    std::unique_lock lk(mu);
    for (;;) {
      stalled.wait(lk, [&] { return !jobs.empty() && idle == 0; });
      uint64_t before = taken;
      stalled.wait_for(lk, kStallBeforeGrowing, [&] { return jobs.empty() || idle > 0; });
      if (!jobs.empty() && idle == 0 && taken == before && threads < maxThreads) spawn(self);
    }
  }
};

WorkerPool::WorkerPool(size_t minThreads, size_t maxThreads) : state_(std::make_shared<State>()) {
  state_->minThreads = minThreads;
  state_->maxThreads = maxThreads;
  std::lock_guard lk(state_->mu);
  for (size_t i = 0; i < minThreads; ++i) state_->spawn(state_);
  std::thread([s = state_] { s->watch(s); }).detach();
}

void WorkerPool::post(std::function<void()> job) {
  std::lock_guard lk(state_->mu);
  state_->jobs.push_back(std::move(job));
  if (state_->idle > 0)
    state_->work.notify_one();
  else
    state_->stalled.notify_one();
}

size_t WorkerPool::threads() const {
  std::lock_guard lk(state_->mu);
  return state_->threads;
}

}  // namespace stowage::http
