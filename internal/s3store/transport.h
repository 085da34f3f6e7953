#pragma once
// HTTP exchanges with the object store on libcurl's multi interface. One
// thread of the transport's own drives every transfer at once and keeps one
// cache of connections for all of them, so a waiting transfer costs a socket
// and some memory, never a thread. Callers are coroutines: `perform` suspends
// the caller and resumes it on its own executor when the answer is in.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/task.h"

namespace stowage::s3store::detail {

// How much of a body that is still being written can be read: the exchange
// sends that much and waits, holding no thread, until its owner says more is
// readable (Transport::wake).
struct Growth {
  std::atomic<int64_t> readable{0};
};

// The bytes of a request: none, a span of memory that outlives the exchange,
// or `size` bytes of a file read with pread from `offset`; with `growth`, a
// file of which only the first growth->readable bytes exist so far.
struct BodySource {
  enum class Kind { None, Memory, File };
  Kind kind = Kind::None;
  const char* data = nullptr;
  int fd = -1;
  int64_t offset = 0;
  int64_t size = 0;
  std::shared_ptr<const Growth> growth;
};

struct HttpRequest {
  std::string method;  // GET, HEAD, PUT, POST, DELETE
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  BodySource body;
  Context ctx;                   // the caller's: cancelling it abandons the exchange
  std::optional<Context> also;   // a second context that abandons it too
  std::chrono::milliseconds total{0};  // limit on the whole exchange; 0: none
};

struct HttpResponse {
  long status = 0;
  std::string body;
  std::string etag;  // the ETag header, as sent
  int attempts = 1;  // how many times the request was sent (retry.h)
};

// The causes of exchanges that ended without an answer, kept inside their
// errors so that a caller can tell whether the request may be sent again:
// no connection could be made (the store never saw the request), or the
// connection broke or closed before the answer was complete (it may have).
inline const Error ErrNoConnection = Error::make("no connection");
inline const Error ErrNoAnswer = Error::make("no complete answer");

struct Limits {
  std::chrono::milliseconds connect{10'000};
  long lowSpeedBytes = 1;                 // an exchange slower than this...
  std::chrono::seconds lowSpeedTime{30};  // ...for this long is abandoned
  std::chrono::milliseconds bodyWait{5'000};  // a growing body that does not grow for this long is abandoned
  size_t maxAnswer = 32u << 20;           // answer bodies larger than this are refused
  long maxHostConnections = 256;          // further transfers wait inside the transport
};

class Transport {
 public:
  explicit Transport(Limits limits);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Starts the exchange, not before `notBefore` (a pause waits on the
  // transport's thread, holding no thread of its own); `done` runs exactly
  // once on the transport's thread (or at once on the calling thread when
  // the transport is stopping). The request's body must stay readable until
  // then.
  using Clock = std::chrono::steady_clock;
  void start(HttpRequest req, std::function<void(Result<HttpResponse>)> done, Clock::time_point notBefore = {});

  // The same for a coroutine: it continues on the executor it awaited from,
  // or on the transport's thread when it has none.
  Task<Result<HttpResponse>> perform(HttpRequest req);

  // More of a growing body is readable: the exchanges waiting for theirs
  // look again.
  void wake();

  struct Exchange;
  struct Sockets;

 private:
  void loop();

  const Limits limits_;
  std::unique_ptr<Sockets> sockets_;  // every connection's socket, for its exchanges
  void* multi_ = nullptr;  // CURLM*
  std::mutex mu_;
  std::vector<std::unique_ptr<Exchange>> queue_;
  std::vector<Exchange*> waitingForBody_;  // paused until their growing body grows; the thread's own
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace stowage::s3store::detail
