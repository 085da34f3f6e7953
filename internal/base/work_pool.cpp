/*
 * Runs queued jobs on the pool's own threads, and lets tryHere run short ones on the caller's
 * thread. Both kinds count in running_, so together they stay within slots_ until the pool stops.
 * The mutex mu_ guards the queue, the counters and the stop flag, and is released while a job
 * runs.
 */
#include "internal/base/work_pool.h"

#include <algorithm>

#include "internal/base/thread_name.h"

namespace stowage {

WorkPool::WorkPool(size_t slots, const char* name) : slots_(std::max<size_t>(1, slots)), name_(name) {
  for (size_t i = 0; i < slots_; ++i) threads_.emplace_back([this] { work(); });
}

WorkPool::~WorkPool() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

bool WorkPool::enterIfFree() {
  std::lock_guard lk(mu_);
  if (running_ >= slots_ || !queue_.empty()) return false;
  ++running_;
  return true;
}

void WorkPool::leave() {
  std::lock_guard lk(mu_);
  --running_;
  // A worker may be asleep only because this slot was taken, so giving it back has to wake one.
  if (!queue_.empty()) cv_.notify_one();
}

size_t WorkPool::queued() {
  std::lock_guard lk(mu_);
  return queue_.size();
}

void WorkPool::enqueue(Job job) {
  if (waits_ && metrics::enabled()) job.queuedAt = std::chrono::steady_clock::now();
  std::lock_guard lk(mu_);
  const int priority = job.priority;
  // The arrival number makes keys unique and breaks ties: (0, 7) runs before (1, 3), and (0, 3)
  // before (0, 7).
  queue_.emplace(std::make_pair(priority, arrivals_++), std::move(job));
  cv_.notify_one();
}

void WorkPool::post(std::function<void()> fn) {
  Job job{Context(), [fn = std::move(fn)](bool) { fn(); }};
  job.posted = true;
  enqueue(std::move(job));
}

void WorkPool::work() {
  nameThisThread(name_);
  std::unique_lock lk(mu_);
  for (;;) {
    // Stopping overrides the slot limit, so workers can drain posted jobs and exit.
    cv_.wait(lk, [&] { return stopping_ || (!queue_.empty() && running_ < slots_); });
    if (stopping_) {
      // Posted jobs still run; the others were waited for by coroutines
      // that will never be resumed.
      std::erase_if(queue_, [](const auto& entry) { return !entry.second.posted; });
      if (queue_.empty()) return;
    }
    Job job = std::move(queue_.begin()->second);
    queue_.erase(queue_.begin());
    ++running_;
    lk.unlock();
    if (job.queuedAt != std::chrono::steady_clock::time_point{})
      waits_->observe(std::chrono::steady_clock::now() - job.queuedAt);
    // Cancellation is read only now, after the wait in the queue; the job still gets called, with
    // true, so that its waiter receives an answer.
    job.fn(job.ctx.done());
    lk.lock();
    --running_;
    if (!queue_.empty()) cv_.notify_one();
  }
}

namespace {

metrics::PlainHistogram hashWaits("stowage_bcrypt_wait_seconds", "Time a password hash waits for a bcrypt thread.");
metrics::Single hashQueue("stowage_bcrypt_queue_length", "Password hashes waiting for a bcrypt thread.", "gauge",
                          [] { return static_cast<double>(passwordPool().queued()); });

}  // namespace

// Raising the count to two first avoids unsigned wrap-around: 0 or 1 core gives one thread, 8 give
// seven.
size_t passwordThreadsFor(unsigned cores) { return std::max(2u, cores) - 1; }

WorkPool& passwordPool() {
  static WorkPool& pool = []() -> WorkPool& {
    static WorkPool p(passwordThreadsFor(std::thread::hardware_concurrency()), "stowage-hash");
    p.timeWaits(&hashWaits);
    return p;
  }();
  return pool;
}

WorkPool& filePool() {
  static WorkPool pool(1, "stowage-file");
  return pool;
}

}  // namespace stowage
