#pragma once
// The metrics listener's one page.
#include "internal/httpserver/http.h"

namespace stowage::httpapi {

// GET (and HEAD) /metrics in the Prometheus text format, 404 for everything
// else.
http::Handler metricsHandler();

}  // namespace stowage::httpapi
