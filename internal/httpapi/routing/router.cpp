#include "internal/httpapi/router.h"

#include <memory>

#include "internal/base/text.h"
#include "internal/base/work_pool.h"
#include "internal/httpapi/answer_headers.h"
#include "internal/httpapi/api.h"
#include "internal/httpapi/auth.h"
#include "internal/httpapi/cross_site.h"
#include "internal/httpapi/login_throttle.h"
#include "internal/httpapi/middleware.h"
#include "internal/httpapi/respond.h"
#include "internal/httpapi/static.h"

namespace stowage::httpapi {

namespace {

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
  if (raw.ends_with('/') && clean != "/") clean += '/';
  return clean;
}

}  // namespace

void Router::handle(std::string_view pattern, http::Handler handler, RouteOptions options) {
  size_t space = pattern.find(' ');
  Route route;
  route.pattern = std::string(pattern);
  route.method = std::string(pattern.substr(0, space));
  for (auto seg : splitSegments(pattern.substr(space + 1))) {
    bool wildcard = seg.size() > 2 && seg.front() == '{' && seg.back() == '}';
    route.segments.push_back(Segment{std::string(wildcard ? seg.substr(1, seg.size() - 2) : seg), wildcard});
  }
  route.handler = std::move(handler);
  route.options = options;
  routes_.push_back(std::move(route));
}

namespace {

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
    http::redirect(w, r, clean, 307);
    return answered();
  }
  auto rawSegments = splitSegments(r.path);
  std::vector<std::string> segments;
  segments.reserve(rawSegments.size());
  for (auto seg : rawSegments) segments.push_back(percentDecode(seg).value_or(std::string(seg)));

  for (const auto& route : routes_) {
    if (route.method != r.method && !(route.method == "GET" && r.method == "HEAD")) continue;
    if (route.segments.size() != segments.size()) continue;
    std::vector<std::pair<std::string, std::string>> values;
    bool match = true;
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
    if (route.options.timeLimit > std::chrono::nanoseconds(0) && r.limits)
      r.limits->setTimeLimits(route.options.timeLimit, route.options.timeLimit);
    addAPIHeaders(w);
    return route.handler(w, r);
  }
  r.route = kFallbackPattern;
  addPageHeaders(w);
  return fallback_(w, r);
}

http::Handler NewRouter(store::Store& st, ObjectStore& s3, const config::Config& cfg) {
  auto api = std::make_shared<API>(API{&st, &s3, &cfg, std::make_shared<LoginThrottle>(cfg.LoginThrottle)});
  auto router = std::make_shared<Router>();
  router->handle("GET /healthz", [](http::ResponseWriter& w, http::Request&) -> Task<void> {
    writeJSON(w, 200, std::map<std::string, std::string>{{"status", "ok"}});
    co_return;
  });
  auto bind = [api](Task<void> (API::*handler)(http::ResponseWriter&, http::Request&) const) -> http::Handler {
    return [api, handler](http::ResponseWriter& w, http::Request& r) { return ((*api).*handler)(w, r); };
  };
  router->handle("POST /api/login", bind(&API::handleLogin));
  router->handle("POST /api/logout", RequireAuth(*api, bind(&API::handleLogout)));
  router->handle("GET /api/me", RequireAuth(*api, bind(&API::handleMe)));
  router->handle("GET /api/folders", RequireAuth(*api, bind(&API::handleListFolders)));
  router->handle("GET /api/folders/{id}/files", RequireAuth(*api, bind(&API::handleListFiles)));
  router->handle("POST /api/folders/{id}/files/upload-url", RequireAuth(*api, bind(&API::handleUploadURL)));
  // Operators who serve people on slow links may give uploads longer.
  router->handle("POST /api/folders/{id}/files/upload", RequireAuth(*api, bind(&API::handleUploadFile)),
                 {.timeLimit = cfg.UploadTimeout});
  router->handle("GET /api/folders/{id}/files/download", RequireAuth(*api, bind(&API::handleDownload)));
  router->handle("DELETE /api/folders/{id}/files", RequireAuth(*api, bind(&API::handleDeleteFile)));
  router->handle("GET /api/admin/users", RequireAdmin(*api, bind(&API::handleAdminListUsers)));
  router->handle("POST /api/admin/users", RequireAdmin(*api, bind(&API::handleAdminCreateUser)));
  router->handle("DELETE /api/admin/users/{id}", RequireAdmin(*api, bind(&API::handleAdminDeleteUser)));
  router->handle("GET /api/admin/folders", RequireAdmin(*api, bind(&API::handleAdminListFolders)));
  router->handle("POST /api/admin/folders", RequireAdmin(*api, bind(&API::handleAdminCreateFolder)));
  router->handle("DELETE /api/admin/folders/{id}", RequireAdmin(*api, bind(&API::handleAdminDeleteFolder)));
  router->handle("GET /api/admin/folders/{id}/permissions",
                 RequireAdmin(*api, bind(&API::handleAdminFolderPermissions)));
  router->handle("PUT /api/admin/folders/{id}/permissions", RequireAdmin(*api, bind(&API::handleAdminSetPermission)));
  router->fallback(uiHandler());
  // Made now rather than by the first sign-in.
  (void)unknownUserHash();
  (void)passwordPool();
  (void)filePool();
  return [router, api](http::ResponseWriter& w, http::Request& r) { return router->serve(w, r); };
}

}  // namespace stowage::httpapi
