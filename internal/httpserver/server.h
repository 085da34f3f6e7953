#pragma once
// The HTTP/1.1 server: one I/O thread per core drives every connection and
// runs the handlers, which are coroutines: a handler that waits (for the
// body, the database, a password hash, the object store) is suspended and
// holds no thread.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/httpserver/http.h"
#include "internal/httpserver/observer.h"

namespace stowage::http {

// What ListenAndServe returns after Shutdown.
inline const Error ErrServerClosed = Error::make("http: Server closed");

struct ServerOptions {
  std::string addr;  // ":8080" (every interface) or "host:port"
  Handler handler;
  std::chrono::milliseconds readTimeout{15'000};   // whole request, headers and body
  std::chrono::milliseconds writeTimeout{30'000};  // end of headers to end of answer
  std::chrono::milliseconds idleTimeout{60'000};   // between kept-alive requests
  // A body that gets no byte for this long fails, whatever time limits its
  // request was given (RequestLimits); within the read limit above it never
  // comes into play.
  std::chrono::milliseconds bodyStallTimeout{60'000};
  size_t maxHeaderBytes = 64 * 1024;
  // After the shutdown deadline, requests still running are cancelled and
  // get this long to undo what they started.
  std::chrono::milliseconds cancelGrace{3'000};
  // The server's own diagnostics (failed accept, a handler that threw).
  std::function<void(std::string_view)> errorLog;
  // Told about every connection and request when set (request log, metrics).
  std::shared_ptr<Observer> observer;
  // Fields put on every answer, the server's own refusals (400, 417, 431,
  // 501) included; a handler's field of the same name takes the place of one.
  Headers answerHeaders;
};

class Server {
 public:
  explicit Server(ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and serves until Shutdown; then returns ErrServerClosed. Any other
  // error means binding failed (failed accepts are reported and retried).
  Status ListenAndServe();
  // Stops accepting at once, closes idle connections and waits for requests
  // in progress until ctx is done; then cancels those still running, waits
  // up to cancelGrace for them to end, and fails with ctx's error.
  Status Shutdown(const Context& ctx);
  // The bound port once listening, else 0.
  uint16_t port() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace stowage::http
