#pragma once
// The threads that run the server's I/O context: one per core, fixed. They
// are also the executor that suspended handlers continue on, which other
// threads (work pools, the object-store transfer thread, timers) post to.
// Private to the server.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "internal/base/task.h"

namespace boost::asio {
class io_context;
}

namespace stowage::http {

class IoThreads final : public Executor {
 public:
  // Creates the context, for one thread per core.
  IoThreads();
  ~IoThreads() override;
  IoThreads(const IoThreads&) = delete;
  IoThreads& operator=(const IoThreads&) = delete;

  boost::asio::io_context& context() { return *ioc_; }

  void post(std::function<void()> fn) override;
  void postAfter(std::chrono::nanoseconds delay, std::function<void()> fn) override;
  std::shared_ptr<FdWait> waitFd(int fd, unsigned events, std::function<void(unsigned ready)> done) override;
  bool watchesSockets() const override { return true; }

  // Runs the threads; they keep running, with or without work, until stop.
  void start();
  // Ends the threads, leaving handlers not yet run in the context, and shuts
  // the context to posts: it returns once no post is inside the context any
  // more, and later posts are dropped.
  void stop();
  // After stop: destroys the context, and with it the handlers it still
  // holds and whatever they keep alive.
  void destroyContext();

 private:
  // Posts inside the context now, and kClosed once stop has shut it: one
  // word, so that a post and stop cannot pass each other unseen.
  static constexpr uint64_t kClosed = uint64_t{1} << 63;
  [[nodiscard]] bool enter();
  void leave();

  const size_t count_;
  std::unique_ptr<boost::asio::io_context> ioc_;
  struct Work;
  std::unique_ptr<Work> work_;  // keeps the threads running while they have nothing to do
  std::vector<std::thread> threads_;
  std::atomic<uint64_t> posts_{0};
};

}  // namespace stowage::http
