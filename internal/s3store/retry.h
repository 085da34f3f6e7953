#pragma once
// Sending a request to the object store again when it failed for a passing
// reason: no connection, a connection that broke before the answer was
// complete, 500, 502, 503, 504, or the error codes SlowDown, RequestTimeout
// and InternalError. Whether a request may be repeated at all is the
// caller's call (Repeat); the pauses between attempts grow exponentially
// with jitter and wait on the transport's thread, never past the request's
// cancellation or its time limit. Every repeat is logged at INFO and counted.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "internal/base/error.h"
#include "internal/base/task.h"
#include "internal/s3store/transport.h"

namespace stowage::s3store::detail {

// Which failed attempts may be sent again.
enum class Repeat {
  Never,
  // The request does the same however often it arrives (HEAD, GET, DELETE,
  // the PUT of a part or of a whole object from a body read from its start):
  // every passing fault.
  Always,
  // A request that must not take effect twice (starting a multipart upload):
  // only when the store cannot have acted on it, that is when no connection
  // was made or the store itself answered 500 or 503 or one of the codes.
  IfNotDone,
};

struct RetryPolicy {
  int retries = 3;                      // attempts after the first
  std::chrono::milliseconds base{100};  // the first pause; doubled for each further one
  std::atomic<uint64_t>* counter = nullptr;  // counts every repeated attempt, when set
};

// The passing fault of an attempt's outcome, as text for the log; nothing
// when the outcome is a success or a fault that a repeat would not mend.
[[nodiscard]] std::optional<std::string> transientFault(const Result<HttpResponse>& r, Repeat repeat);

// The error code of an XML error answer ("NoSuchUpload"), empty when the
// answer is not one.
[[nodiscard]] std::string errorCode(const HttpResponse& r);

// The pause before repeat `n` (1 for the first): base * 2^(n-1), scaled by a
// random factor between 0.5 and 1.5.
[[nodiscard]] std::chrono::milliseconds backoff(int n, std::chrono::milliseconds base);

// One request that may be sent several times.
struct Call {
  std::string op;   // the operation, for the log ("list", "upload part 3", ...)
  std::string key;  // the object key, empty for the bucket
  Repeat repeat = Repeat::Never;
  // Makes the request afresh (signed at that moment) for every attempt. The
  // first one's `total` limits all attempts together.
  std::function<HttpRequest()> build;
};

// Sends the call, repeating it as its Repeat and the policy allow; `done`
// runs once with the last attempt's outcome (an answer carries the number
// of attempts), on the transport's thread.
void send(Transport& transport, const RetryPolicy& policy, Call call,
          std::function<void(Result<HttpResponse>)> done);

// The same for a coroutine, which continues on the executor it awaited from.
Task<Result<HttpResponse>> exchange(Transport& transport, const RetryPolicy& policy, Call call);

}  // namespace stowage::s3store::detail
