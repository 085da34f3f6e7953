// Routing by method and path segments, and the redirects to clean paths.
#include <gtest/gtest.h>

#include "internal/httpapi/routing/router.h"
#include "tests/support/request.h"

namespace stowage::httpapi {
namespace {

using testing::Answer;
using testing::makeRequest;
using testing::run;

// Each handler answers with its own name and the path values it received, so a body like "files
// id=7" shows both which route ran and what it was given.
Router testRouter() {
  Router router;
  auto named = [](std::string name) {
    // The captured name lives in the closure, not in the coroutine's frame, so the router holding
    // the handler has to outlive the task.
    return [name](http::ResponseWriter& w, http::Request& r) -> Task<void> {
      std::string out = name;
      for (const auto& [k, v] : r.pathValues) out += " " + k + "=" + v;
      w.write(out);
      co_return;
    };
  };
  router.handle("GET /api/me", named("me"));
  router.handle("POST /api/login", named("login"));
  router.handle("GET /api/folders/{id}/files", named("files"));
  router.handle("DELETE /api/folders/{id}/files", named("delete-files"));
  router.fallback(named("ui"));
  return router;
}

// Literals compare by case after decoding: "/API/me" misses while "/api/m%65" matches. A trailing
// slash, an extra segment or another method sends the request to the fallback, and only HEAD may
// borrow a GET route.
TEST(Router, DispatchesByMethodAndSegments) {
  Router router = testRouter();
  // Captures the router by reference, so router must stay in scope for as long as h is used.
  http::Handler h = [&](http::ResponseWriter& w, http::Request& r) { return router.serve(w, r); };
  struct Case {
    std::string method, target, want;
  } cases[] = {
      {"GET", "/api/me", "me"},
      {"HEAD", "/api/me", "me"},
      {"DELETE", "/api/me", "ui"},
      {"GET", "/api/me/", "ui"},
      {"GET", "/API/me", "ui"},
      {"GET", "/api/m%65", "me"},
      {"POST", "/api/login", "login"},
      {"GET", "/api/login", "ui"},
      {"GET", "/api/nothing-here", "ui"},
      {"GET", "/api/folders/7/files", "files id=7"},
      {"GET", "/api/folders/a%20b/files", "files id=a b"},
      {"DELETE", "/api/folders/-1/files?name=x", "delete-files id=-1"},
      {"PUT", "/api/folders/1/files", "ui"},
      {"GET", "/api/folders/7/files/extra", "ui"},
  };
  for (const auto& c : cases) {
    Answer a = run(h, makeRequest(c.method, c.target));
    // The fallback answers 200 here as well, so it is the body that tells a matched route from a
    // missed one.
    EXPECT_EQ(a.status, 200) << c.method << " " << c.target;
    EXPECT_EQ(a.body, c.want) << c.method << " " << c.target;
  }
}

// A route's options reach its handler through the request; other requests
// get the defaults.
TEST(Router, HandsTheRoutesOptionsToItsHandler) {
  Router router;
  auto bodyLimit = [](http::ResponseWriter& w, http::Request& r) -> Task<void> {
    w.write(std::to_string(routeOptions(r).bodyLimit));
    co_return;
  };
  // 5 << 20 is 5242880, the text expected below.
  router.handle("POST /upload", bodyLimit, {.bodyLimit = 5 << 20});
  // Without options nothing is attached to the request, and the handler reads the default limit of
  // 0.
  router.handle("POST /other", bodyLimit);
  router.fallback(bodyLimit);
  http::Handler h = [&](http::ResponseWriter& w, http::Request& r) { return router.serve(w, r); };
  EXPECT_EQ(run(h, makeRequest("POST", "/upload")).body, "5242880");
  EXPECT_EQ(run(h, makeRequest("POST", "/other")).body, "0");
  // The path is registered for POST only, so this GET reaches the fallback and must not see the
  // upload route's limit.
  EXPECT_EQ(run(h, makeRequest("GET", "/upload")).body, "0");
}

// In "/a/./b/../c/" the single dot drops out, ".." cancels b and the final slash stays, giving
// "/a/c/" with the query appended unchanged. Going above the root stops at "/". The login case
// shows that a POST is redirected like a GET.
TEST(Router, RedirectsUncleanPathsKeepingTheQuery) {
  Router router = testRouter();
  http::Handler h = [&](http::ResponseWriter& w, http::Request& r) { return router.serve(w, r); };
  struct Case {
    std::string method, target, location;
  } cases[] = {
      {"GET", "/api//me", "/api/me"},
      {"POST", "/api//login", "/api/login"},
      {"GET", "/a/./b/../c/?x=1&y", "/a/c/?x=1&y"},
      {"GET", "/../..", "/"},
      {"GET", "//", "/"},
  };
  for (const auto& c : cases) {
    Answer a = run(h, makeRequest(c.method, c.target));
    EXPECT_EQ(a.status, 307) << c.target;
    EXPECT_EQ(a.location, c.location) << c.target;
    // Comparing the whole list also fails an answer that carries Cache-Control twice.
    EXPECT_EQ(a.w.headers().values("Cache-Control"), std::vector<std::string_view>{"no-store"}) << c.target;
  }
  // Encoded dots are not dot segments.
  EXPECT_EQ(run(h, makeRequest("GET", "/api/%2e%2e/me")).status, 200);
}


}  // namespace
}  // namespace stowage::httpapi
