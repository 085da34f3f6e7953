#include "internal/httpserver/io_threads.h"

#include <algorithm>
#include <mutex>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "internal/base/thread_name.h"
#include "internal/base/thread_role.h"

namespace stowage::http {

namespace asio = boost::asio;

struct IoThreads::Work {
  asio::executor_work_guard<asio::io_context::executor_type> guard;
};

IoThreads::IoThreads()
    : count_(std::max(1u, std::thread::hardware_concurrency())),
      ioc_(std::make_unique<asio::io_context>(static_cast<int>(count_))) {}

IoThreads::~IoThreads() {
  stop();
  destroyContext();
}

// A post counts itself in before it touches the context and out once it has
// left it, so that stop can wait for it; one that comes after stop does not
// touch the context at all. Such a late post is dropped: its function is
// destroyed unrun, the same as every handler still queued when the context
// is destroyed, since no thread would ever run it. (Whatever waited for it
// stays suspended, as a handler waiting on the stopped server does.)
bool IoThreads::enter() {
  if ((posts_.fetch_add(1, std::memory_order_acquire) & kClosed) == 0) return true;
  leave();
  return false;
}

void IoThreads::leave() { posts_.fetch_sub(1, std::memory_order_release); }

void IoThreads::post(std::function<void()> fn) {
  if (!enter()) return;
  asio::post(*ioc_, std::move(fn));
  leave();
}

void IoThreads::postAfter(std::chrono::nanoseconds delay, std::function<void()> fn) {
  if (!enter()) return;
  auto timer = std::make_shared<asio::steady_timer>(*ioc_, delay);
  timer->async_wait([timer, fn = std::move(fn)](boost::system::error_code) { fn(); });
  leave();
}

namespace {

// One wait on a socket that belongs to someone else. The reactor knows the
// socket only while the wait is on: the end of the wait takes it out again
// before the waiting side continues, so its owner may close it then. A wait
// for either readiness is two operations on the one descriptor; the first to
// find its readiness cancels the other, and the wait ends when both have
// ended. A cancel from another thread and the end of the wait take turns
// under the mutex; a cancel that comes after the end finds nothing to do.
class AsioFdWait final : public FdWait, public std::enable_shared_from_this<AsioFdWait> {
 public:
  explicit AsioFdWait(asio::io_context& ioc) : sd_(ioc) {}
  void start(int fd, unsigned events, std::function<void(unsigned)> done) {
    std::lock_guard lock(mu_);
    done_ = std::move(done);
    boost::system::error_code ec;
    sd_.assign(fd, ec);
    if (ec || (events & (Executor::kReadable | Executor::kWritable)) == 0)
      return asio::post(sd_.get_executor(), [self = shared_from_this()] { self->done_(0); });
    for (unsigned event : {Executor::kReadable, Executor::kWritable}) {
      if ((events & event) == 0) continue;
      ++pending_;
      sd_.async_wait(event == Executor::kReadable ? asio::posix::stream_descriptor::wait_read
                                                  : asio::posix::stream_descriptor::wait_write,
                     [self = shared_from_this(), event](boost::system::error_code ec) { self->ended(event, !ec); });
    }
  }
  void cancel() override {
    std::lock_guard lock(mu_);
    boost::system::error_code ig;
    if (sd_.is_open()) sd_.cancel(ig);
  }

 private:
  void ended(unsigned event, bool ready) {
    {
      std::lock_guard lock(mu_);
      boost::system::error_code ig;
      if (ready) ready_ |= event;
      // The other half of a wait for either ends now too.
      if (--pending_ > 0) {
        if (ready) sd_.cancel(ig);
        return;
      }
      (void)sd_.release();
    }
    done_(ready_);
  }

  std::mutex mu_;
  asio::posix::stream_descriptor sd_;
  std::function<void(unsigned)> done_;
  int pending_ = 0;
  unsigned ready_ = 0;
};

}  // namespace

std::shared_ptr<FdWait> IoThreads::waitFd(int fd, unsigned events, std::function<void(unsigned ready)> done) {
  if (!enter()) return nullptr;
  auto wait = std::make_shared<AsioFdWait>(*ioc_);
  wait->start(fd, events, std::move(done));
  leave();
  return wait;
}

void IoThreads::start() {
  work_ = std::make_unique<Work>(Work{asio::make_work_guard(*ioc_)});
  for (size_t i = 0; i < count_; ++i)
    threads_.emplace_back([this] {
      nameThisThread("stowage-io");
      markIoThread();
      ExecutorScope scope(this);
      ioc_->run();
    });
}

void IoThreads::stop() {
  if (!ioc_) return;
  work_.reset();
  ioc_->stop();
  for (auto& t : threads_) t.join();
  threads_.clear();
  posts_.fetch_or(kClosed, std::memory_order_acq_rel);
  // Posts inside the context take microseconds.
  while ((posts_.load(std::memory_order_acquire) & ~kClosed) != 0) std::this_thread::yield();
}

void IoThreads::destroyContext() { ioc_.reset(); }

}  // namespace stowage::http
