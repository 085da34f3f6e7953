// The static file rules and the built-in web application.
#include <gtest/gtest.h>

#include "internal/httpapi/webapp/dist_files.h"
#include "internal/httpapi/webapp/static.h"
#include "internal/httpapi/webapp/ui.h"
#include "tests/support/request.h"

namespace stowage::httpapi {
namespace {

using testing::Answer;
using testing::makeRequest;
using testing::run;

// The static rules, on a small tree of their own.
TEST(Static, RedirectsListingsAndTypes) {
  FileTree tree({{"index.html", "<!doctype html>entry"},
                 {"favicon.svg", "<svg/>"},
                 {"assets/app-1.js", "0123456789abcdef"},
                 {"assets/app-1.css", "body{}"},
                 {"assets/sub/x.txt", "x"}});
  // The co_return makes this lambda a coroutine, as a Handler must return a Task; serveTree itself
  // is not awaited. The tree is captured by reference, so it has to outlive h.
  http::Handler h = [&](http::ResponseWriter& w, http::Request& r) -> Task<void> {
    serveTree(tree, w, r, r.path);
    co_return;
  };
  // Redirect targets are relative to the requested path: "sub/" from /assets/sub resolves to
  // /assets/sub/, and "../favicon.svg" from /favicon.svg/ climbs out of the false directory to
  // /favicon.svg.
  struct Case {
    std::string target;
    int status;
    // The type and body are compared only for a 200, so the redirect rows leave them empty.
    std::string location, contentType, body;
  } cases[] = {
      {"/", 200, "", "text/html; charset=utf-8", "<!doctype html>entry"},
      {"/index.html", 301, "./", "", ""},
      {"/index.html?a=1", 301, "./?a=1", "", ""},
      {"/assets", 301, "assets/", "", ""},
      {"/assets/sub", 301, "sub/", "", ""},
      {"/favicon.svg/", 301, "../favicon.svg", "", ""},
      {"/favicon.svg", 200, "", "image/svg+xml", "<svg/>"},
      {"/assets/app-1.js", 200, "", "text/javascript; charset=utf-8", "0123456789abcdef"},
      {"/assets/app-1.css", 200, "", "text/css; charset=utf-8", "body{}"},
      {"/assets/", 200, "", "text/html; charset=utf-8",
       "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n"
       "<a href=\"app-1.css\">app-1.css</a>\n<a href=\"app-1.js\">app-1.js</a>\n<a href=\"sub/\">sub/</a>\n</pre>\n"},
  };
  for (const auto& c : cases) {
    Answer a = run(h, makeRequest("GET", c.target));
    EXPECT_EQ(a.status, c.status) << c.target;
    EXPECT_EQ(a.location, c.location) << c.target;
    if (c.status == 200) {
      EXPECT_EQ(a.contentType, c.contentType) << c.target;
      EXPECT_EQ(a.body, c.body) << c.target;
      // A listing is generated text and offers no ranges, while files do. A missing header reads
      // as "" here.
      EXPECT_EQ(a.w.headers().get("Accept-Ranges").value_or(""), c.target == "/assets/" ? "" : "bytes");
      // Files carry no validators, which decides how the conditional requests in
      // MultipleRangesAndConditions turn out.
      EXPECT_FALSE(a.w.headers().get("Last-Modified"));
      EXPECT_FALSE(a.w.headers().get("ETag"));
    }
  }
}

TEST(Static, ByteRanges) {
  FileTree tree(std::vector<EmbeddedFile>{{"a.js", "0123456789abcdef"}});
  http::Handler h = [&](http::ResponseWriter& w, http::Request& r) -> Task<void> {
    serveTree(tree, w, r, r.path);
    co_return;
  };
  struct Case {
    std::string range;
    int status;
    std::string contentRange, body;
  } cases[] = {
      {"bytes=0-9", 206, "bytes 0-9/16", "0123456789"},
      {"bytes=10-", 206, "bytes 10-15/16", "abcdef"},
      {"bytes=-3", 206, "bytes 13-15/16", "def"},
      {"bytes=14-100", 206, "bytes 14-15/16", "ef"},
      {"bytes=16-20", 416, "bytes */16", "invalid range: failed to overlap\n"},
      {"bytes=5-2", 416, "bytes */16", "invalid range\n"},
      {"items=0-1", 416, "bytes */16", "invalid range\n"},
  };
  for (const auto& c : cases) {
    // Built anew for each row, so that Range headers do not pile up on one request.
    http::Request r = makeRequest("GET", "/a.js");
    r.headers.add("Range", c.range);
    Answer a = run(h, r);
    EXPECT_EQ(a.status, c.status) << c.range;
    EXPECT_EQ(a.w.headers().get("Content-Range").value_or(""), c.contentRange) << c.range;
    EXPECT_EQ(a.body, c.body) << c.range;
  }
}

// Several ranges, conditions without validators, and answers that would
// outgrow the file: one table over a file of 4 KiB.
TEST(Static, MultipleRangesAndConditions) {
  std::string data(4096, 'x');
  data.replace(0, 16, "0123456789abcdef");
  FileTree tree(std::vector<EmbeddedFile>{{"a.js", data}});
  http::Handler h = [&](http::ResponseWriter& w, http::Request& r) -> Task<void> {
    serveTree(tree, w, r, r.path);
    co_return;
  };
  // The ranges add up to far less than the 4096 bytes of the file, so only the cost of the part
  // headers can lead to the whole file being sent.
  std::string manyTiny = "bytes=0-0";
  for (int i = 0; i < 200; ++i) manyTiny += ",0-0";  // 201 bytes asked, 20 KB of part headers
  // The overlapping row asks for 3001 + 3096 = 6097 bytes, more than 4096. Without an ETag or date
  // no If-Range can match, so the range is dropped and the whole file sent; "v1" likewise fails
  // If-Match with 412 and lets If-None-Match through to 200. Only * matches, even inside a list.
  struct Case {
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    size_t bodySize;  // 0: do not check
  } cases[] = {
      {"GET", {{"Range", "bytes=0-1,4-5"}}, 206, 0},
      {"GET", {{"Range", manyTiny}}, 200, 4096},
      {"GET", {{"Range", "bytes=0-3000,1000-4095"}}, 200, 4096},  // more bytes than the file
      {"GET", {{"Range", "bytes=0-9"}, {"If-Range", "\"v1\""}}, 200, 4096},
      {"GET", {{"Range", "bytes=0-9"}, {"If-Range", "Mon, 02 Jan 2006 15:04:05 GMT"}}, 200, 4096},
      {"GET", {{"If-None-Match", "*"}}, 304, 0},
      {"HEAD", {{"If-None-Match", "\"a\", *"}}, 304, 0},
      {"GET", {{"If-None-Match", "\"v1\""}}, 200, 4096},
      {"GET", {{"If-Match", "\"v1\""}}, 412, 0},
      {"GET", {{"If-Match", "*"}}, 200, 4096},
  };
  for (const auto& c : cases) {
    http::Request r = makeRequest(c.method, "/a.js");
    for (const auto& [k, v] : c.headers) r.headers.add(k, v);
    Answer a = run(h, r);
    // Cut to 30 characters because manyTiny is over 800 long. Every row needs at least one header
    // for front().
    std::string what = c.headers.front().first + ": " + c.headers.front().second.substr(0, 30);
    EXPECT_EQ(a.status, c.status) << what;
    if (c.bodySize) {
      EXPECT_EQ(a.body.size(), c.bodySize) << what;
    }
    if (c.status == 304 || c.status == 412) {
      EXPECT_EQ(a.body, "") << what;
    }
  }
  // The table checks only the status of this request; its parts are examined here.
  http::Request multi = makeRequest("GET", "/a.js");
  multi.headers.add("Range", "bytes=0-1,4-5");
  Answer a = run(h, multi);
  // Only the prefix is compared, as the boundary is not known beforehand.
  EXPECT_TRUE(a.contentType.starts_with("multipart/byteranges; boundary="));
  // The blank line ends the part's header, and the bytes 01 follow at once. The part carries the
  // file's own type, the answer the multipart one.
  EXPECT_NE(a.body.find("Content-Range: bytes 0-1/4096\r\nContent-Type: text/javascript; charset=utf-8\r\n\r\n01"),
            std::string::npos);
  EXPECT_NE(a.body.find("Content-Range: bytes 4-5/4096"), std::string::npos);
}

// The embedded web application and its fallback to the entry page.
TEST(UI, EntryPageForEveryPathThatNamesNoFile) {
  http::Handler ui = uiHandler();
  std::string script;
  // The script's full name is looked up in the embedded files, so the test does not depend on what
  // follows "index-".
  for (const auto& f : distFiles())
    if (f.path.starts_with("assets/index-") && f.path.ends_with(".js")) script = "/" + std::string(f.path);
  // Stops the test here, since script.substr(8) below would throw on an empty string.
  ASSERT_FALSE(script.empty());
  Answer root = run(ui, makeRequest("GET", "/"));
  // Fatal as well: root.body is what every fallback answer is compared with.
  ASSERT_EQ(root.status, 200);
  EXPECT_EQ(root.contentType, "text/html; charset=utf-8");
  EXPECT_NE(root.body.find("<div id=\"root\"></div>"), std::string::npos);
  EXPECT_NE(root.body.find("<title>Ларец</title>"), std::string::npos);

  // The encoded dots climb above the root once uiHandler decodes them, and must still end at the
  // entry page. A missing asset gets that page too, not a 404.
  for (std::string target : {"/login", "/admin", "/folders/7", "/api/nothing-here", "/assets/missing.js",
                             "/x/..%2f..", "/%2e%2e", "/?q=1"}) {
    // The fallback looks at the path alone, so the method makes no difference.
    for (std::string method : {"GET", "POST", "DELETE"}) {
      Answer a = run(ui, makeRequest(method, target));
      EXPECT_EQ(a.status, 200) << method << " " << target;
      EXPECT_EQ(a.body, root.body) << method << " " << target;
    }
  }
  Answer js = run(ui, makeRequest("GET", script));
  EXPECT_EQ(js.status, 200);
  EXPECT_EQ(js.contentType, "text/javascript; charset=utf-8");
  // Paths that do name an entry, directories included, keep the static rules and their redirects.
  EXPECT_EQ(run(ui, makeRequest("GET", "/index.html")).location, "./");
  EXPECT_EQ(run(ui, makeRequest("GET", "/assets")).location, "assets/");
  Answer listing = run(ui, makeRequest("GET", "/assets/"));
  // Dropping the 8 characters of "/assets/" leaves the bare file name, which is how a listing
  // links its entries.
  EXPECT_NE(listing.body.find("<a href=\"" + script.substr(8) + "\">"), std::string::npos);
  EXPECT_EQ(run(ui, makeRequest("GET", "/favicon.svg")).contentType, "image/svg+xml");
  EXPECT_EQ(run(ui, makeRequest("GET", "/icons.svg")).contentType, "image/svg+xml");
}


}  // namespace
}  // namespace stowage::httpapi
