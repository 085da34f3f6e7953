#pragma once
// Runs handlers off the I/O threads. Handlers may block (database, object
// store, password hashing), so the pool grows when every worker is busy and
// shrinks again when workers stay idle.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace stowage::http {

class WorkerPool {
 public:
  WorkerPool(size_t minThreads, size_t maxThreads);
  void post(std::function<void()> job);
  size_t threads() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace stowage::http
