#pragma once
// Coroutines for work that waits. A request handler is a `Task`: it reads as
// straight-line code, and where it waits (for the client's body, the
// database, a password hash, the object store) it `co_await`s and gives its
// thread back until the wait is over.
//
// Where it continues: every wait that ends on another thread (a work pool,
// the object store's transfer thread, a timer) hands the coroutine back to
// the executor it suspended on through `resumeOn`. A handler therefore always
// runs on one of the server's I/O threads, though not necessarily on its
// connection's strand: the connection reaches its socket through its own
// strand, so the handler needs none.
//
// No symmetric transfer: the sanitizer build cannot turn the hand-over into a
// tail call, so a loop of awaits that complete at once would grow the stack.
// Instead an await that completes during its start simply does not suspend,
// and one that completes later is resumed by whoever completes it.
//
// Three faults of g++ 12's coroutines to steer clear of: a braced init list
// inside a co_await expression is refused; `co_await (c ? f() : g())`
// crashes; and a lambda temporary with copied captures inside a co_await
// expression has been seen to have them destroyed twice (capture by
// reference there, or name the awaiter first).
#include <atomic>
#include <chrono>
#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace stowage {

// A wait for a socket to become ready, started by Executor::waitFd.
class FdWait {
 public:
  virtual ~FdWait() = default;
  // Ends the wait early, from any thread: its function is called with false
  // unless readiness came first. After the end it does nothing.
  virtual void cancel() = 0;
};

// Where suspended work continues: the pool of threads it belongs to.
class Executor {
 public:
  virtual ~Executor() = default;
  virtual void post(std::function<void()> fn) = 0;
  // Runs fn on this executor once `delay` has passed.
  virtual void postAfter(std::chrono::nanoseconds delay, std::function<void()> fn) = 0;
  // What a socket wait watches for, and what it found: a mask of these.
  static constexpr unsigned kReadable = 1, kWritable = 2;
  // Calls done on this executor once the socket `fd` is ready for any of
  // `events` (kReadable, kWritable or both), with the mask of those found
  // ready, or with 0 when the wait is cancelled or fails; exactly once. The
  // socket stays the caller's, who keeps it open until done has been called
  // and may close it from then on. An executor that cannot watch sockets
  // gives nothing, and the caller waits on its own thread.
  virtual std::shared_ptr<FdWait> waitFd(int fd, unsigned events, std::function<void(unsigned ready)> done) {
    (void)fd, (void)events, (void)done;
    return nullptr;
  }
  // Whether waitFd watches sockets here.
  virtual bool watchesSockets() const { return false; }
};

// The executor of the calling thread: the server's I/O threads and blockOn
// set one; other threads have none.
Executor* currentExecutor();

// Makes `ex` the calling thread's executor for the life of the scope.
class ExecutorScope {
 public:
  explicit ExecutorScope(Executor* ex);
  ~ExecutorScope();
  ExecutorScope(const ExecutorScope&) = delete;
  ExecutorScope& operator=(const ExecutorScope&) = delete;

 private:
  Executor* saved_;
};

namespace detail {

// Decides who continues after an asynchronous step: the side that arrives
// second. If the step finished before its starter was done starting it, the
// starter just carries on without suspending; otherwise the finisher resumes.
class Rendezvous {
 public:
  // The starter, after starting: true when the caller must stay suspended.
  bool starterDone() noexcept { return !arrived_.exchange(true, std::memory_order_acq_rel); }
  // The finisher: true when it must resume the waiting caller.
  bool finisherDone() noexcept { return arrived_.exchange(true, std::memory_order_acq_rel); }

 private:
  std::atomic<bool> arrived_{false};
};

struct PromiseBase {
  std::coroutine_handle<> continuation;
  // Set instead of a continuation when no coroutine awaits the task (spawn):
  // called with the finished frame, which it then owns.
  void (*detachedDone)(std::coroutine_handle<>) = nullptr;
  void* detachedState = nullptr;
  Rendezvous rendezvous;
  std::exception_ptr error;

  struct FinalAwaiter {
    bool await_ready() noexcept { return false; }
    template <class P>
    void await_suspend(std::coroutine_handle<P> self) noexcept {
      PromiseBase& p = self.promise();
      // Whoever continues may destroy this frame at once: nothing of it is
      // touched after the hand-over.
      if (!p.rendezvous.finisherDone()) return;
      if (p.detachedDone) return p.detachedDone(self);
      if (p.continuation) p.continuation.resume();
    }
    void await_resume() noexcept {}
  };

  std::suspend_always initial_suspend() noexcept { return {}; }
  FinalAwaiter final_suspend() noexcept { return {}; }
  void unhandled_exception() noexcept { error = std::current_exception(); }
};

template <class T>
struct Promise : PromiseBase {
  std::optional<T> value;
  template <class U>
  void return_value(U&& v) {
    value.emplace(std::forward<U>(v));
  }
  T take() {
    if (error) std::rethrow_exception(error);
    return std::move(*value);
  }
};

template <>
struct Promise<void> : PromiseBase {
  void return_void() noexcept {}
  void take() {
    if (error) std::rethrow_exception(error);
  }
};

}  // namespace detail

// A coroutine that starts when it is awaited and yields one T. Owned by the
// awaiting side; awaited at most once.
template <class T = void>
class [[nodiscard]] Task {
 public:
  struct promise_type : detail::Promise<T> {
    Task get_return_object() { return Task(std::coroutine_handle<promise_type>::from_promise(*this)); }
  };

  Task(Task&& other) noexcept : h_(std::exchange(other.h_, {})) {}
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      if (h_) h_.destroy();
      h_ = std::exchange(other.h_, {});
    }
    return *this;
  }
  ~Task() {
    if (h_) h_.destroy();
  }

  bool await_ready() const noexcept { return false; }
  bool await_suspend(std::coroutine_handle<> caller) noexcept {
    h_.promise().continuation = caller;
    h_.resume();
    return h_.promise().rendezvous.starterDone();
  }
  T await_resume() { return h_.promise().take(); }

  // Gives up ownership of the frame (for spawn).
  std::coroutine_handle<promise_type> release() { return std::exchange(h_, {}); }

 private:
  explicit Task(std::coroutine_handle<promise_type> h) : h_(h) {}
  std::coroutine_handle<promise_type> h_;
};

// Hands the outcome of an asynchronous step back to the coroutine that waits
// for it. Call exactly once, from any thread; the coroutine continues on the
// calling thread (or, when called while the step is still being started,
// right after the start).
template <class T>
class Completion {
 public:
  struct State {
    std::optional<T> value;
    detail::Rendezvous rendezvous;
    std::coroutine_handle<> waiter;
  };
  explicit Completion(State* s) : s_(s) {}
  void operator()(T value) const {
    s_->value.emplace(std::move(value));
    if (s_->rendezvous.finisherDone()) s_->waiter.resume();
  }

 private:
  State* s_;
};

// Hands `value` to `done` on `home`, the executor the waiting coroutine
// suspended on: a handler waiting for a pool job, the object store or a timer
// continues on the I/O threads, never on the thread that finished the step.
// Without an executor (a test's plain thread) it continues right here.
template <class T, class Done>
void resumeOn(Executor* home, Done done, T value) {
  if (!home) return done(std::move(value));
  home->post([done = std::move(done), value = std::move(value)]() mutable { done(std::move(value)); });
}

// `co_await waitFor<T>(start)` calls start(Completion<T>) and suspends until
// the completion is called; gives its value.
template <class T, class Start>
auto waitFor(Start start) {
  struct Awaiter {
    Start start;
    typename Completion<T>::State state;
    bool await_ready() const noexcept { return false; }
    bool await_suspend(std::coroutine_handle<> h) {
      state.waiter = h;
      start(Completion<T>(&state));
      return state.rendezvous.starterDone();
    }
    T await_resume() { return std::move(*state.value); }
  };
  return Awaiter{std::move(start), {}};
}

// Runs `task` with no one awaiting it. `done` is called once it has finished,
// with the exception it ended with, if any, on the thread that finished it
// (right inside spawn when the task never waited).
void spawn(Task<void> task, std::function<void(std::exception_ptr)> done);

// Runs `task` to its end on the calling thread, which serves as its executor
// meanwhile; for callers outside any coroutine (start-up, tests). It blocks:
// on an I/O thread it stops the process (thread_role.h).
void blockOnTask(Task<void> task);

template <class T>
T blockOn(Task<T> task) {
  if constexpr (std::is_void_v<T>) {
    blockOnTask(std::move(task));
  } else {
    std::optional<T> out;
    blockOnTask([](Task<T> t, std::optional<T>& o) -> Task<void> { o.emplace(co_await std::move(t)); }(
        std::move(task), out));
    return std::move(*out);
  }
}

}  // namespace stowage
