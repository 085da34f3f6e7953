#include "internal/httpserver/io_threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace stowage::http {
namespace {

using namespace std::chrono_literals;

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
