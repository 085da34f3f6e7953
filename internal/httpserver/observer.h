#pragma once
// What the server reports about its connections and requests, for the
// request log and the metrics. Nothing here depends on the networking
// library.
#include <chrono>
#include <cstdint>
#include <string_view>

#include "internal/httpserver/http.h"

namespace stowage::http {

// One request at its end: answered, cut by a time limit, or left by its
// client.
struct FinishedRequest {
  const Request& request;
  // The status sent; when the answer could not be sent, the status the
  // handler chose, or 0 when it chose none.
  int status = 0;
  uint64_t bytesIn = 0;   // body bytes read
  uint64_t bytesOut = 0;  // bytes of the answer written (status line, header, body)
  std::chrono::steady_clock::duration duration{};
};

// Called on the connection's thread; implementations must be quick and
// thread-safe.
class Observer {
 public:
  virtual ~Observer() = default;
  virtual void connectionOpened() = 0;
  virtual void connectionClosed() = 0;
  // Before the handler runs (it may set request.id).
  virtual void requestStarted(Request& request) = 0;
  virtual void requestFinished(const FinishedRequest& finished) = 0;
};

}  // namespace stowage::http
