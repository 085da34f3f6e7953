#include "internal/httpapi/operations/request_log.h"

#include <atomic>
#include <cstdio>
#include <vector>

#include "internal/base/crypto.h"
#include "internal/base/metrics.h"
#include "internal/base/text.h"
#include "internal/httpapi/edge/client_address.h"
#include "internal/log/log.h"

namespace stowage::httpapi {
namespace {

using metrics::Counter;
using metrics::Family;
using metrics::Gauge;
using metrics::Histogram;

Family<Counter> requestsTotal("stowage_http_requests_total", "Finished HTTP requests by route pattern, method and status class.",
                              {"route", "method", "status"});
Family<Histogram> requestSeconds("stowage_http_request_duration_seconds",
                                 "Time from a request's header to the end of its answer, by route pattern and method.",
                                 {"route", "method"});
metrics::Plain<Gauge> inFlight("stowage_http_requests_in_flight", "HTTP requests being handled.");
metrics::Plain<Gauge> openConnections("stowage_http_connections_open", "Open client connections.");
metrics::Plain<Counter> receivedBytes("stowage_http_received_bytes_total", "Bytes of request bodies received.");
metrics::Plain<Counter> sentBytes("stowage_http_sent_bytes_total", "Bytes of answers sent, headers included.");

// The route pattern without its method: "/api/folders/{id}/files".
std::string_view routePath(std::string_view pattern) {
  size_t space = pattern.find(' ');
  return space == std::string_view::npos ? pattern : pattern.substr(space + 1);
}

// Methods beyond these come from clients that are not ours; they share one
// label value, so that no client can grow the label set.
std::string_view methodLabel(std::string_view method) {
  for (std::string_view known : {"GET", "HEAD", "POST", "PUT", "DELETE", "OPTIONS", "PATCH"})
    if (method == known) return known;
  return "other";
}

std::string_view statusClass(int status) {
  static constexpr std::string_view kClasses[] = {"0", "1xx", "2xx", "3xx", "4xx", "5xx"};
  int c = status / 100;
  return c >= 1 && c <= 5 ? kClasses[c] : kClasses[0];
}

class RequestObserver : public http::Observer {
 public:
  RequestObserver(bool log, bool count, std::vector<IPNetwork> trusted)
      : log_(log), count_(count), trusted_(std::move(trusted)) {
    // Ids are unique within the process and hard to confuse across restarts.
    auto seed = randomBytes(4);
    prefix_ = seed ? hexLower(*seed) : "0";
  }

  void connectionOpened() override {
    if (count_) openConnections.add(1);
  }
  void connectionClosed() override {
    if (count_) openConnections.add(-1);
  }

  void requestStarted(http::Request& r) override {
    if (count_) inFlight.add(1);
    if (log_) {
      char buf[32];
      std::snprintf(buf, sizeof buf, "-%llx", static_cast<unsigned long long>(++next_));
      r.id = prefix_ + buf;
    }
  }

  void requestFinished(const http::FinishedRequest& f) override {
    const http::Request& r = f.request;
    std::string_view route = routePath(r.route);
    std::string_view method = methodLabel(r.method);
    auto duration = std::chrono::duration_cast<std::chrono::nanoseconds>(f.duration);
    if (count_) {
      inFlight.add(-1);
      requestsTotal.with({route, method, statusClass(f.status)}).add();
      requestSeconds.with({route, method}).observe(duration);
      receivedBytes.add(f.bytesIn);
      sentBytes.add(f.bytesOut);
    }
    if (!log_) return;
    const double ms = static_cast<double>(duration.count()) / 1e6;
    // The route's pattern, never the path: file names stay out of the log,
    // as do the query, cookies and bodies. A fault of the server behind the
    // status follows it as "cause"; a signed-in user's id comes before the
    // client.
    std::vector<log::Attr> attrs{{"method", method}, {"route", route}, {"status", f.status}};
    if (!r.fault.empty()) attrs.push_back({"cause", r.fault});
    attrs.insert(attrs.end(), {{"bytesIn", f.bytesIn}, {"bytesOut", f.bytesOut}, {"durationMs", ms}});
    if (r.userID != 0) attrs.push_back({"userId", r.userID});
    attrs.insert(attrs.end(), {{"client", clientAddress(r, trusted_)}, {"requestId", r.id}});
    log::info("request", attrs);
  }

 private:
  const bool log_, count_;
  const std::vector<IPNetwork> trusted_;  // proxies whose X-Forwarded-For names the client
  std::string prefix_;
  std::atomic<uint64_t> next_{0};
};

}  // namespace

std::shared_ptr<http::Observer> requestObserver(bool logRequests, bool countMetrics,
                                                std::vector<IPNetwork> trustedProxies) {
  if (!logRequests && !countMetrics) return nullptr;
  return std::make_shared<RequestObserver>(logRequests, countMetrics, std::move(trustedProxies));
}

}  // namespace stowage::httpapi
