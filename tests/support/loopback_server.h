#pragma once
// A handler served over real HTTP on 127.0.0.1, at a port of the system's
// choosing, from a thread of its own.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "internal/httpserver/server.h"

namespace stowage::testing {

class LoopbackServer {
 public:
  LoopbackServer() = default;
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;
  ~LoopbackServer() { stop(); }

  // Stops the server running, if any, then serves `handler`.
  void serve(http::Handler handler) {
    stop();
    http::ServerOptions opt;
    opt.addr = "127.0.0.1:0";
    opt.handler = std::move(handler);
    server_ = std::make_unique<http::Server>(opt);
    serving_ = std::thread([this] { (void)server_->ListenAndServe(); });
    while (server_->port() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  void stop() {
    if (!server_) return;
    EXPECT_TRUE(server_->Shutdown(Context()));
    serving_.join();
    server_.reset();
  }
  int port() const { return server_->port(); }

 private:
  std::unique_ptr<http::Server> server_;
  std::thread serving_;
};

}  // namespace stowage::testing
