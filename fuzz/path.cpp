// Request paths: percent-decoding, lexical cleaning, the route table and the
// built-in files. Input: one byte choosing the method, the request-target,
// and optionally a line feed followed by a Range header value.
//
// Invariants: a cleaned path starts with "/", holds no empty, "." or ".."
// segment (so it never leaves the root), and cleaning it again changes
// nothing; a redirect to the clean form of a path is not redirected again.
#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>

#include "fuzz/require.h"
#include "internal/base/text.h"
#include "internal/httpapi/routing/router.h"
#include "internal/httpapi/webapp/static.h"
#include "internal/httpapi/webapp/ui.h"
#include "tests/support/request.h"

namespace {

using stowage::fuzz::require;
namespace http = stowage::http;
namespace httpapi = stowage::httpapi;

void checkClean(std::string_view clean) {
  require(clean.starts_with('/'), "a cleaned path that does not start at the root");
  require(stowage::cleanPath(clean) == clean, "cleaning a cleaned path changes it");
  if (clean == "/") return;
  require(!clean.ends_with('/'), "a cleaned path with a trailing slash");
  for (size_t start = 1; start <= clean.size();) {
    size_t slash = std::min(clean.find('/', start), clean.size());
    std::string_view segment = clean.substr(start, slash - start);
    require(!segment.empty() && segment != "." && segment != "..", "a cleaned path with an empty, . or .. segment");
    start = slash + 1;
  }
}

// The route shapes of the service (literal, wildcard, GET taking HEAD) in
// front of the built web application.
const httpapi::Router& router() {
  static const httpapi::Router r = [] {
    httpapi::Router r;
    auto answer = [](http::ResponseWriter& w, http::Request& req) -> stowage::Task<void> {
      for (const auto& [name, value] : req.pathValues) require(!value.empty(), "an empty wildcard value");
      w.writeHeader(204);
      co_return;
    };
    r.handle("GET /healthz", answer);
    r.handle("POST /api/login", answer);
    r.handle("GET /api/folders/{id}/files", answer);
    r.handle("DELETE /api/admin/users/{id}", answer);
    r.handle("PUT /api/admin/folders/{id}/permissions", answer);
    r.fallback(httpapi::uiHandler());
    return r;
  }();
  return r;
}

http::ResponseWriter serve(std::string method, std::string_view target, std::string_view range) {
  http::Request r = stowage::testing::requestFor(std::move(method), target);
  if (!range.empty()) r.headers.set("Range", range);
  http::ResponseWriter w;
  stowage::blockOn(router().serve(w, r));
  return w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const char* const kMethods[] = {"GET", "HEAD", "POST", "PUT", "DELETE"};
  if (size == 0) return 0;
  std::string method = kMethods[data[0] % std::size(kMethods)];
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  size_t lf = input.find('\n');
  std::string_view target = input.substr(0, lf);
  std::string_view range = lf == std::string_view::npos ? std::string_view() : input.substr(lf + 1);

  std::string_view path = target.substr(0, target.find('?'));
  checkClean(stowage::cleanPath("/" + std::string(path)));
  auto decoded = stowage::percentDecode(path);
  if (decoded) checkClean(stowage::cleanPath("/" + *decoded));

  // The server answers 400 to anything else.
  if (!path.starts_with('/') || !decoded) return 0;
  http::ResponseWriter w = serve(method, target, range);
  if (w.status() == 307) {
    auto location = w.headers().get("Location");
    require(location.has_value(), "a redirect without a Location");
    http::ResponseWriter again = serve(method, *location, range);
    require(again.status() != 307, "a redirect to a path that redirects again");
  }
  if (w.status() == 206) {
    auto length = w.headers().get("Content-Length");
    require(length && *length == std::to_string(w.body().size()), "a partial answer whose length is not its body's");
  }
  return 0;
}
