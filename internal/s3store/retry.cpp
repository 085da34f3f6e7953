/*
 * Decides whether a failed object-store request is worth repeating and drives the repeats. send
 * puts an Attempts object on the heap and starts the first try. Each answer comes back to settle,
 * which asks transientFault for a reason to repeat, then either calls go with a later start time
 * or hands the outcome to the callback. exchange wraps the same path for coroutines. One attempt
 * is in flight at a time, so the shared counters need no lock.
 */
#include "internal/s3store/retry.h"

#include <algorithm>
#include <memory>
#include <pugixml.hpp>
#include <random>
#include <string_view>

#include "internal/base/metrics.h"
#include "internal/log/log.h"

namespace stowage::s3store::detail {

namespace {

using Clock = Transport::Clock;

metrics::Plain<metrics::Counter> retriesTotal("stowage_object_store_retries_total",
                                              "Object-store requests sent again after a passing fault.");

// Error codes that name a passing condition of the store, whatever the status.
bool transientCode(std::string_view code) {
  return code == "SlowDown" || code == "RequestTimeout" || code == "InternalError";
}

// The whole answer of an error fits in a few hundred bytes; a large body of
// a successful answer (a listing page) is not parsed a second time.
bool mayBeErrorBody(const HttpResponse& r) {
  if (r.body.empty()) return false;
  if (r.status >= 300) return true;
  // A 2xx answer can still carry an error document. "<Error" found at byte 40 counts, at byte 256
  // it does not.
  const size_t at = r.body.find("<Error");
  return at != std::string::npos && at < 256;
}

}  // namespace

std::string errorCode(const HttpResponse& r) {
  if (!mayBeErrorBody(r)) return "";
  pugi::xml_document doc;
  if (!doc.load_buffer(r.body.data(), r.body.size(), pugi::parse_default, pugi::encoding_utf8)) return "";
  // pugixml returns "" for a missing node, so XML without an Error root or without a Code gives an
  // empty code.
  return doc.child("Error").child_value("Code");
}

// The code is tested before the status, so a 400 carrying RequestTimeout gives "HTTP 400
// RequestTimeout" and is repeated, even under IfNotDone. A bare 504 passes only under Always.
std::optional<std::string> transientFault(const Result<HttpResponse>& r, Repeat repeat) {
  if (repeat == Repeat::Never) return std::nullopt;
  if (!r) {
    const Error& e = r.error();
    if (e.is(ErrNoConnection) || (repeat == Repeat::Always && e.is(ErrNoAnswer))) return e.text();
    return std::nullopt;
  }
  const std::string code = errorCode(*r);
  std::string text = "HTTP " + std::to_string(r->status);
  if (!code.empty()) text += " " + code;
  if (transientCode(code)) return text;
  switch (r->status) {
    case 500:
    case 503:
      return text;
    case 502:
    case 504:
      // A gateway's answers: the store behind it may have acted.
      if (repeat == Repeat::Always) return text;
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

std::chrono::milliseconds backoff(int n, std::chrono::milliseconds base) {
  thread_local std::mt19937 gen{std::random_device{}()};
  std::uniform_real_distribution<double> factor(0.5, 1.5);
  // With a base of 100 ms, n = 3 gives 400 ms, then 200 to 600 ms after the random factor. The
  // clamp stops the doubling at 2^20 and keeps the shift in range.
  const double ms = static_cast<double>(base.count()) * static_cast<double>(int64_t{1} << std::clamp(n - 1, 0, 20));
  return std::chrono::milliseconds(static_cast<int64_t>(ms * factor(gen)));
}

namespace {

// Kept alive by the shared pointer that go puts into the transport's callback. The transport is
// held by reference and must outlive the call, while the policy is a copy.
struct Attempts : std::enable_shared_from_this<Attempts> {
  Attempts(Transport& t, const RetryPolicy& p, Call c, std::function<void(Result<HttpResponse>)> d)
      : transport(t), policy(p), call(std::move(c)), done(std::move(d)) {}

  Transport& transport;
  const RetryPolicy policy;
  const Call call;
  std::function<void(Result<HttpResponse>)> done;
  int sent = 0;
  std::optional<Clock::time_point> deadline;  // of all attempts together
  Context ctx;
  std::optional<Context> also;

  void go(Clock::time_point notBefore) {
    HttpRequest req = call.build();
    if (sent == 0) {
      ctx = req.ctx;
      also = req.also;
      if (req.total.count() > 0) deadline = Clock::now() + req.total;
    } else if (deadline) {
      // The rest of the first request's limit: with 10 s in total and a repeat due at 4.1 s, 5900
      // ms remain. At least 1 ms is kept, because go reads a total of 0 as no limit.
      req.total = std::max(std::chrono::milliseconds(1),
                           std::chrono::ceil<std::chrono::milliseconds>(*deadline - notBefore));
    }
    // Counted before start, since settle reads it from the callback.
    ++sent;
    transport.start(
        std::move(req), [self = shared_from_this()](Result<HttpResponse> r) { self->settle(std::move(r)); },
        notBefore);
  }

  void settle(Result<HttpResponse> r) {
    const bool stopped = ctx.done() || (also && also->done());
    // With retries = 3, the outcomes of attempts 1 to 3 may lead to a repeat and the fourth is
    // final.
    if (auto fault = transientFault(r, call.repeat); fault && !stopped && sent <= policy.retries) {
      const Clock::time_point at = Clock::now() + backoff(sent, policy.base);
      if (!deadline || at < *deadline) {
        if (call.key.empty())
          log::info("s3store: повтор запроса", {{"op", call.op}, {"attempt", sent + 1}, {"cause", *fault}});
        else
          log::info("s3store: повтор запроса",
                    {{"op", call.op}, {"key", call.key}, {"attempt", sent + 1}, {"cause", *fault}});
        if (policy.counter) policy.counter->fetch_add(1, std::memory_order_relaxed);
        retriesTotal.add();
        go(at);
        return;
      }
    }
    if (r) r->attempts = sent;
    // Moved to a local so that what the callback captured is released on return, not with the last
    // reference to this object.
    auto d = std::move(done);
    d(std::move(r));
  }
};

}  // namespace

void send(Transport& transport, const RetryPolicy& policy, Call call, std::function<void(Result<HttpResponse>)> done) {
  // The object must already belong to a shared_ptr when go runs, or shared_from_this throws. The
  // clock's epoch as start time means no wait.
  std::make_shared<Attempts>(transport, policy, std::move(call), std::move(done))->go(Clock::time_point{});
}

Task<Result<HttpResponse>> exchange(Transport& transport, const RetryPolicy& policy, Call call) {
  co_return co_await waitFor<Result<HttpResponse>>([&](Completion<Result<HttpResponse>> done) {
    // Read before sending, while still on the awaiting side; the callback runs on the transport's
    // thread, where this would give another answer.
    Executor* home = currentExecutor();
    send(transport, policy, std::move(call),
         [done, home](Result<HttpResponse> r) { resumeOn(home, done, std::move(r)); });
  });
}

}  // namespace stowage::s3store::detail
