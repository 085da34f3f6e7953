#include "internal/httpserver/worker_pool.h"

#include <chrono>
#include <thread>

namespace stowage::http {

struct WorkerPool::State {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> jobs;
  size_t minThreads, maxThreads;
  size_t threads = 0;
  size_t idle = 0;

  void spawn(std::shared_ptr<State> self) {
    ++threads;
    std::thread([self] { self->run(); }).detach();
  }

  void run() {
    std::unique_lock lk(mu);
    for (;;) {
      ++idle;
      bool ready = cv.wait_for(lk, std::chrono::seconds(30), [&] { return !jobs.empty(); });
      --idle;
      if (!ready && threads > minThreads) {
        --threads;
        return;
      }
      if (jobs.empty()) continue;
      auto job = std::move(jobs.front());
      jobs.pop_front();
      lk.unlock();
      job();
      job = nullptr;  // release captured state before waiting again
      lk.lock();
    }
  }
};

WorkerPool::WorkerPool(size_t minThreads, size_t maxThreads) : state_(std::make_shared<State>()) {
  state_->minThreads = minThreads;
  state_->maxThreads = maxThreads;
}

void WorkerPool::post(std::function<void()> job) {
  std::lock_guard lk(state_->mu);
  state_->jobs.push_back(std::move(job));
  if (state_->idle < state_->jobs.size() && state_->threads < state_->maxThreads)
    state_->spawn(state_);
  else
    state_->cv.notify_one();
}

size_t WorkerPool::threads() const {
  std::lock_guard lk(state_->mu);
  return state_->threads;
}

}  // namespace stowage::http
