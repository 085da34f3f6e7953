#include "internal/httpserver/io_threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "internal/base/password.h"
#include "internal/base/thread_role.h"
#include "tests/support/io_thread.h"

namespace stowage::http {
namespace {

using namespace std::chrono_literals;
using testing::runOnIoThread;

// The I/O threads carry their mark; other threads do not.
TEST(IoThreads, MarkTheirThreads) {
  bool marked = false;
  runOnIoThread([&] { marked = onIoThread(); });
  EXPECT_TRUE(marked);
  EXPECT_FALSE(onIoThread());
}

// Calls that block stop the process when an I/O thread reaches them, in
// every build; off the I/O threads they run.
TEST(IoThreadsDeathTest, BlockingCallsStopTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    std::function<void()> call;
  } cases[] = {
      {"hashPassword", [] { (void)hashPassword("пароль"); }},
      {"checkPassword", [] { (void)checkPassword("$2b$10$abcdefghijklmnopqrstuu", "пароль"); }},
      {"blockOn", [] { blockOn([]() -> Task<void> { co_return; }()); }},
  };
  for (const auto& c : cases) {
    EXPECT_DEATH(runOnIoThread(c.call), std::string("stowage: ") + c.name + " must not run on an I/O thread")
        << c.name;
    c.call();
  }
}

// Threads that post while the I/O threads stop and their context is
// destroyed: no post may be inside the context when it goes (the thread
// sanitizer and the address sanitizer builds see it if one is), and a post
// that comes later runs nowhere and lets go of what it holds.
TEST(IoThreads, PostsRacingTheStopNeverReachADestroyedContext) {
  IoThreads io;
  io.start();
  std::atomic<bool> quit{false};
  std::atomic<int> ran{0}, posted{0};
  std::vector<std::thread> posters;
  for (int i = 0; i < 3; ++i)
    posters.emplace_back([&, i] {
      while (!quit) {
        if (i == 0)
          io.postAfter(1us, [&] { ++ran; });
        else
          io.post([&] { ++ran; });
        ++posted;
      }
    });
  while (ran < 1000) std::this_thread::sleep_for(1ms);
  io.stop();
  const int ranBeforeStop = ran;
  io.destroyContext();
  const int postedBeforeEnd = posted;
  while (posted < postedBeforeEnd + 1000) std::this_thread::yield();
  quit = true;
  for (auto& t : posters) t.join();
  EXPECT_EQ(ran, ranBeforeStop);

  auto held = std::make_shared<int>(0);
  bool run = false;
  io.post([held, &run] { run = true; });
  io.postAfter(0ns, [held, &run] { run = true; });
  EXPECT_FALSE(run);
  EXPECT_EQ(held.use_count(), 1);
}

}  // namespace
}  // namespace stowage::http
