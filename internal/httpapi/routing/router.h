#pragma once
// The one request handler of the service: the API route table, the health
// probe and the web application for every other request.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "internal/config/config.h"
#include "internal/httpserver/http.h"
#include "internal/store/store.h"

namespace stowage::httpapi {

// What a route changes in how the server treats its requests.
struct RouteOptions {
  // The read and write limits of the route's requests in place of the
  // server's (RequestLimits); zero keeps the server's.
  std::chrono::nanoseconds timeLimit{0};
};

// Matches "METHOD /literal/{id}/..." patterns segment by segment; GET
// patterns take HEAD too. Requests no pattern takes go to the fallback.
// Unclean paths are first redirected to their clean form, and requests
// from another site that would change state are refused before either.
// Routes and the redirects to clean paths answer with the API's headers, the
// fallback with the page's; the fields of every answer come from the server
// (commonHeaders).
class Router {
 public:
  void handle(std::string_view pattern, http::Handler handler, RouteOptions options = {});
  void fallback(http::Handler handler) { fallback_ = std::move(handler); }
  Task<void> serve(http::ResponseWriter& w, http::Request& r) const;

 private:
  struct Segment {
    std::string text;  // the literal, or the wildcard's name
    bool wildcard;
  };
  struct Route {
    std::string pattern;  // as registered, e.g. "GET /api/folders/{id}/files"
    std::string method;
    std::vector<Segment> segments;
    http::Handler handler;
    RouteOptions options;
  };
  std::vector<Route> routes_;
  http::Handler fallback_;
  static constexpr std::string_view kFallbackPattern = "/";
};

class ObjectStore;
http::Handler NewRouter(store::Store& st, ObjectStore& s3, const config::Config& cfg);

// Serves the built web application, with its entry page for every path that
// names no file.
http::Handler uiHandler();

}  // namespace stowage::httpapi
