#pragma once
// Requests to handlers: a table of routes, each with the options that change
// how its requests are treated, and a fallback for every other request.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/work_pool.h"
#include "internal/httpserver/http.h"

namespace stowage::httpapi {

// What a route changes in how the server treats its requests.
// Handlers read them from their request (routeOptions).
struct RouteOptions {
  // The read and write limits of the route's requests in place of the
  // server's (RequestLimits); zero keeps the server's.
  std::chrono::nanoseconds timeLimit{0};
  // The largest body the route reads; zero for routes whose bodies are
  // small JSON documents, which their reader bounds itself.
  int64_t bodyLimit = 0;
  // Of a form body, what one request may keep in memory; the rest goes to a
  // spool file.
  int64_t formMemory = 0;
  // Where the route's steps that touch the disk run (writing a form's spool
  // file), never an I/O thread; none for routes without such steps.
  WorkPool* diskPool = nullptr;
};

// The options of the route that took the request, when they hold anything
// for its handler (body limit, form memory, disk pool); the defaults
// otherwise, and for a request no route took.
const RouteOptions& routeOptions(const http::Request& r);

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
    // Whether the options hold anything for the handler (the time limit is
    // the router's own business): only then do they ride on the request.
    bool forHandler = false;
  };
  std::vector<Route> routes_;
  http::Handler fallback_;
  static constexpr std::string_view kFallbackPattern = "/";
};

}  // namespace stowage::httpapi
