#include "internal/httpapi/edge/answer_headers.h"

namespace stowage::httpapi {

namespace {

// The built application is one script module, one stylesheet and two SVG
// files, all from its own origin, with no inline script or style; it talks
// only to its own origin (fetch), and its only form posts there.
constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'; object-src 'none'";

}  // namespace

http::Headers commonHeaders() {
  http::Headers h;
  h.add("X-Content-Type-Options", "nosniff");
  h.add("Referrer-Policy", "no-referrer");
  return h;
}

void addPageHeaders(http::ResponseWriter& w) {
  w.header().add("X-Frame-Options", "DENY");
  w.header().add("Content-Security-Policy", kContentSecurityPolicy);
}

void addAPIHeaders(http::ResponseWriter& w) { w.header().add("Cache-Control", "no-store"); }

}  // namespace stowage::httpapi
