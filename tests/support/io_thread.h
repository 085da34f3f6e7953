#pragma once
// Running a piece of code on one of the server's I/O threads.
#include <functional>
#include <future>

#include "internal/httpserver/io_threads.h"

namespace stowage::testing {

// Runs fn on an I/O thread of a fresh set and returns once it has run.
inline void runOnIoThread(const std::function<void()>& fn) {
  http::IoThreads io;
  io.start();
  std::promise<void> ran;
  io.post([&] {
    fn();
    ran.set_value();
  });
  ran.get_future().wait();
  io.stop();
}

}  // namespace stowage::testing
