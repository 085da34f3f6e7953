#include "internal/httpapi/operations/metrics_listener.h"

#include "internal/base/metrics.h"

namespace stowage::httpapi {
namespace {

// HEAD is answered like GET; the server leaves the body out.
Task<void> serveMetrics(http::ResponseWriter& w, http::Request& r) {
  if ((r.method != "GET" && r.method != "HEAD") || r.path != "/metrics") {
    w.header().set("Content-Type", "text/plain; charset=utf-8");
    w.writeHeader(404);
    w.write("404 page not found\n");
    co_return;
  }
  w.header().set("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
  w.write(metrics::exposition());
}

}  // namespace

http::Handler metricsHandler() { return serveMetrics; }

}  // namespace stowage::httpapi
