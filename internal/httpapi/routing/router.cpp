/*
 * Takes a request through a fixed series of steps: the cross-site check, the redirect to a clean
 * path, the split into decoded segments, then a scan of the route table. Routes are tried in the
 * order handle added them and the first match wins, so a literal route must be added before a
 * wildcard route that would also cover it. The match leaves its path values, pattern and options
 * on the request, where the handler and routeOptions find them.
 */
#include "internal/httpapi/routing/router.h"

#include <memory>

#include "internal/base/text.h"
#include "internal/httpapi/edge/answer_headers.h"
#include "internal/httpapi/edge/cross_site.h"
#include "internal/httpapi/routing/respond.h"

namespace stowage::httpapi {

namespace {

// Its address is the key under which the route's options ride on a request.
struct OptionsKey {};
const OptionsKey kOptionsKey{};
// Lives as long as the program, so routeOptions can return a reference to it when a request
// carries no options.
const RouteOptions kNoOptions{};

// The views point into the caller's text and must not outlive it. A trailing slash yields an empty
// last segment: "/api/me/" gives "api", "me" and "", so it differs in length from "/api/me".
std::vector<std::string_view> splitSegments(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.starts_with('/')) path.remove_prefix(1);
  for (;;) {
    size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) return out;
    path.remove_prefix(slash + 1);
  }
}

// The clean form of a path as it arrived: repeated slashes collapse, "." and
// ".." segments resolve, a trailing slash stays.
std::string cleanRequestPath(std::string_view raw) {
  std::string clean = cleanPath(raw);
  // The root is left out because adding a slash to it would give "//", which is itself unclean.
  if (raw.ends_with('/') && clean != "/") clean += '/';
  return clean;
}

}  // namespace

const RouteOptions& routeOptions(const http::Request& r) {
  // The cast must name exactly the pointer type that serve stores, const RouteOptions*, or
  // any_cast throws.
  auto it = r.attached.find(&kOptionsKey);
  return it == r.attached.end() ? kNoOptions : *std::any_cast<const RouteOptions*>(it->second);
}

void Router::handle(std::string_view pattern, http::Handler handler, RouteOptions options) {
  size_t space = pattern.find(' ');
  Route route;
  route.pattern = std::string(pattern);
  route.method = std::string(pattern.substr(0, space));
  for (auto seg : splitSegments(pattern.substr(space + 1))) {
    // "{id}" is stored as the name "id"; "{}" is too short to hold a name and stays a literal.
    bool wildcard = seg.size() > 2 && seg.front() == '{' && seg.back() == '}';
    route.segments.push_back(Segment{std::string(wildcard ? seg.substr(1, seg.size() - 2) : seg), wildcard});
  }
  route.handler = std::move(handler);
  route.options = options;
  route.forHandler = options.bodyLimit != 0 || options.formMemory != 0 || options.diskPool != nullptr;
  routes_.push_back(std::move(route));
}

namespace {

// For answers already written in full: serve still owes its caller a task.
Task<void> answered() { co_return; }

}  // namespace

// Not a coroutine itself: it picks the handler and hands over its task, so a
// request costs no frame for the routing.
Task<void> Router::serve(http::ResponseWriter& w, http::Request& r) const {
  if (isCrossSite(r)) {
    addAPIHeaders(w);
    writeErr(w, 403, kCrossSiteRefusal);
    return answered();
  }
  std::string clean = cleanRequestPath(r.path);
  if (clean != r.path) {
    if (!r.rawQuery.empty()) clean += "?" + r.rawQuery;
    addAPIHeaders(w);
    // 307 makes the client repeat the same method and body, so a POST to an unclean path arrives
    // as a POST again.
    http::redirect(w, r, clean, 307);
    return answered();
  }
  auto rawSegments = splitSegments(r.path);
  std::vector<std::string> segments;
  segments.reserve(rawSegments.size());
  // Decoding comes after the split, so an encoded slash stays inside its segment: "a%2Fb" is one
  // segment, "a/b". A segment that does not decode is matched as it arrived.
  for (auto seg : rawSegments) segments.push_back(percentDecode(seg).value_or(std::string(seg)));

  for (const auto& route : routes_) {
    if (route.method != r.method && !(route.method == "GET" && r.method == "HEAD")) continue;
    if (route.segments.size() != segments.size()) continue;
    std::vector<std::pair<std::string, std::string>> values;
    bool match = true;
    // Both lists share their indices. A wildcard refuses an empty segment, so "/x/" does not match
    // "/x/{id}".
    for (size_t i = 0; i < segments.size() && match; ++i) {
      const Segment& want = route.segments[i];
      if (!want.wildcard)
        match = want.text == segments[i];
      else if (rawSegments[i].empty())
        match = false;
      else
        values.emplace_back(want.text, segments[i]);
    }
    if (!match) continue;
    r.pathValues = std::move(values);
    r.route = route.pattern;
    // This points into the route table, so the router must outlive the request and no route may be
    // added while requests run.
    if (route.forHandler) r.attached[&kOptionsKey] = &route.options;
    if (route.options.timeLimit > std::chrono::nanoseconds(0) && r.limits)
      r.limits->setTimeLimits(route.options.timeLimit, route.options.timeLimit);
    addAPIHeaders(w);
    return route.handler(w, r);
  }
  // A known path with the wrong method ends here too; there is no separate 405 answer.
  r.route = kFallbackPattern;
  addPageHeaders(w);
  return fallback_(w, r);
}

}  // namespace stowage::httpapi
