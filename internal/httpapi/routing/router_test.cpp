#include <gtest/gtest.h>

#include "internal/httpapi/dist_files.h"
#include "internal/httpapi/query.h"
#include "internal/httpapi/respond.h"
#include "internal/httpapi/router.h"
#include "internal/httpapi/static.h"
#include "tests/support/request.h"

namespace stowage::httpapi {
namespace {

class StringBody : public http::BodyReader {
 public:
  explicit StringBody(std::string s, size_t chunk = 3) : data_(std::move(s)), chunk_(chunk) {}
  void startRead(std::span<char> buf, Completion<Result<size_t>> done) override {
    size_t n = std::min({buf.size(), chunk_, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    done(n);
  }

 private:
  std::string data_;
  size_t chunk_;
  size_t pos_ = 0;
};

http::Request makeRequest(std::string method, std::string target, StringBody* body = nullptr) {
  http::Request r = testing::requestFor(std::move(method), target);
  r.body = body;
  return r;
}

struct Answer {
  int status;
  std::string location, contentType, body;
  http::ResponseWriter w;
};

Answer run(const http::Handler& h, http::Request r) {
  http::ResponseWriter w;
  blockOn(h(w, r));
  return Answer{w.status(), std::string(w.headers().get("Location").value_or("")),
                std::string(w.headers().get("Content-Type").value_or("")), std::string(w.body()), w};
}

Router testRouter() {
  Router router;
  auto named = [](std::string name) {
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

TEST(Query, FirstValueOfAKeyByFormRules) {
  struct Case {
    const char* query;
    const char* key;
    const char* want;
  } cases[] = {
      {"name=a%20b+c", "name", "a b c"},
      {"x=1&name=first&name=second", "name", "first"},
      {"na%6De=%D0%B0", "name", "\xd0\xb0"},
      {"name", "name", ""},
      {"name=", "name", ""},
      {"name=%2B%26%3D", "name", "+&="},
      {"name=a=b", "name", "a=b"},
      // A pair with a malformed escape or a raw ";" is skipped, not the query.
      {"name=%zz&name=ok", "name", "ok"},
      {"name=a;b&name=ok", "name", "ok"},
      {"bad=%&name=ok", "name", "ok"},
      {"&&name=ok&", "name", "ok"},
      {"Name=x", "name", ""},
      {"", "name", ""},
      {"name=raw \xff#", "name", "raw \xff#"},
  };
  for (const auto& c : cases) EXPECT_EQ(queryValue(c.query, c.key), c.want) << c.query;
}

TEST(Router, DispatchesByMethodAndSegments) {
  Router router = testRouter();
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
    EXPECT_EQ(a.status, 200) << c.method << " " << c.target;
    EXPECT_EQ(a.body, c.want) << c.method << " " << c.target;
  }
}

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
    EXPECT_EQ(a.w.headers().values("Cache-Control"), std::vector<std::string_view>{"no-store"}) << c.target;
  }
  // Encoded dots are not dot segments.
  EXPECT_EQ(run(h, makeRequest("GET", "/api/%2e%2e/me")).status, 200);
}

TEST(Respond, WritesTheExactJSONFormat) {
  http::ResponseWriter w;
  writeErr(w, 404, "папка <не> найдена & \"всё\"");
  EXPECT_EQ(w.status(), 404);
  EXPECT_EQ(w.headers().get("Content-Type").value_or(""), "application/json; charset=utf-8");
  EXPECT_EQ(w.body(), "{\"error\":\"папка \\u003cне\\u003e найдена \\u0026 \\\"всё\\\"\"}\n");

  http::ResponseWriter list;
  writeJSON(list, 200, std::vector<std::map<std::string, std::string>>{});
  EXPECT_EQ(list.body(), "[]\n");

  http::ResponseWriter sorted;
  writeJSON(sorted, 201, std::map<std::string, std::string>{{"url", "u"}, {"key", "k"}, {"B", "b"}});
  EXPECT_EQ(sorted.body(), "{\"B\":\"b\",\"key\":\"k\",\"url\":\"u\"}\n");
}

TEST(Respond, PathIDGrammar) {
  struct Case {
    std::string id;
    bool ok;
    int64_t want;
  } cases[] = {
      {"7", true, 7},     {"+7", true, 7},      {"-1", true, -1},  {"0", true, 0},
      {"abc", false, 0},  {"1.5", false, 0},    {"1_0", false, 0}, {" 1", false, 0},
      {"", false, 0},     {"9223372036854775808", false, 0},
  };
  for (const auto& c : cases) {
    http::Request r;
    r.pathValues = {{"id", c.id}};
    auto got = pathID(r);
    EXPECT_EQ(got.has_value(), c.ok) << c.id;
    if (got && c.ok) {
      EXPECT_EQ(*got, c.want);
    }
  }
}

struct LoginRecord {
  std::string username, password;
  int64_t level = 0;
};

Result<LoginRecord> decode(const std::string& body, size_t chunk = 3) {
  StringBody reader(body, chunk);
  http::Request r = makeRequest("POST", "/", &reader);
  LoginRecord rec;
  Status s = blockOn(
      readJSON(r, {{"username", &rec.username}, {"password", &rec.password}, {"level", &rec.level}}));
  if (!s) return fail(s.error());
  return rec;
}

TEST(Respond, ReadsRequestBodiesLeniently) {
  struct Case {
    std::string body;
    std::string username, password;
    int64_t level;
  } accepted[] = {
      {R"({"username":"анна","password":"p"})", "анна", "p", 0},
      {"null", "", "", 0},
      {"  {}  ", "", "", 0},
      {R"({"USERNAME":"a","UserName":"b"})", "b", "", 0},
      {R"({"username":"a","username":null})", "a", "", 0},
      {R"({"username":null,"level":3})", "", "", 3},
      {R"({"extra":{"deep":[1,2,{"x":true}]},"password":"s"})", "", "s", 0},
      {R"({"level":-2} trailing garbage)", "", "", -2},
      {R"({"username":"a"}{"username":"b"})", "a", "", 0},
      {"{\"u\xc5\xbf" "ername\":\"long s\"}", "long s", "", 0},
      {"{\"username\":\"bad\xff\"}", "bad\xef\xbf\xbd", "", 0},
      {R"({"username":"a\u003cb\n"})", "a<b\n", "", 0},
      // A lone surrogate escape reads as U+FFFD; a pair as its character.
      {R"({"username":"\ud800.txt"})", "\xef\xbf\xbd.txt", "", 0},
      {R"({"username":"\uDC00","password":"\ud83d\ude00"})", "\xef\xbf\xbd", "\xf0\x9f\x98\x80", 0},
      {R"({"username":"\ud800\ud83d\ude00\udbff"})", "\xef\xbf\xbd\xf0\x9f\x98\x80\xef\xbf\xbd", "", 0},
      {R"({"username":"\ud800\u0041\ud800\\ud800\ud800\n"})", "\xef\xbf\xbd" "A\xef\xbf\xbd\\ud800\xef\xbf\xbd\n", "", 0},
      {R"({"\ud800username":"x","password":"\"\ud800"})", "", "\"\xef\xbf\xbd", 0},
  };
  for (const auto& c : accepted) {
    for (size_t chunk : {size_t{1}, size_t{4096}}) {
      auto got = decode(c.body, chunk);
      ASSERT_TRUE(got) << c.body << ": " << got.error().text();
      EXPECT_EQ(got->username, c.username) << c.body;
      EXPECT_EQ(got->password, c.password) << c.body;
      EXPECT_EQ(got->level, c.level) << c.body;
    }
  }
  const char* refused[] = {
      "",
      "   ",
      "[]",
      R"("text")",
      "42",
      "true",
      "{",
      R"({"username":1})",
      R"({"username":true})",
      R"({"username":{}})",
      R"({"username":["a"]})",
      R"({"level":"3"})",
      R"({"level":1.0})",
      R"({"level":1e2})",
      R"({"level":9223372036854775808})",
      R"({"username":"a",})",
      R"({"username":"\ud800\u00"})",
      R"({"username":"\ud80g"})",
      R"({"username":"\ud800)",
  };
  for (const char* body : refused) EXPECT_FALSE(decode(body)) << body;

  // Texts are held while they arrive: beyond 1 MiB the body is refused, in an
  // ignored member too. A long body of blanks is merely read.
  const std::string huge(2 << 20, 'x');
  EXPECT_FALSE(decode(R"({"username":")" + huge + R"("})", 64 * 1024));
  EXPECT_FALSE(decode(R"({"ignored":")" + huge + R"("})", 64 * 1024));
  EXPECT_TRUE(decode(R"({"username":"a")" + std::string(2 << 20, ' ') + "}", 64 * 1024));
}

// The static rules, on a small tree of their own.
TEST(Static, RedirectsListingsAndTypes) {
  FileTree tree({{"index.html", "<!doctype html>entry"},
                 {"favicon.svg", "<svg/>"},
                 {"assets/app-1.js", "0123456789abcdef"},
                 {"assets/app-1.css", "body{}"},
                 {"assets/sub/x.txt", "x"}});
  http::Handler h = [&](http::ResponseWriter& w, http::Request& r) -> Task<void> {
    serveTree(tree, w, r, r.path);
    co_return;
  };
  struct Case {
    std::string target;
    int status;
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
      EXPECT_EQ(a.w.headers().get("Accept-Ranges").value_or(""), c.target == "/assets/" ? "" : "bytes");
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
  std::string manyTiny = "bytes=0-0";
  for (int i = 0; i < 200; ++i) manyTiny += ",0-0";  // 201 bytes asked, 20 KB of part headers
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
    std::string what = c.headers.front().first + ": " + c.headers.front().second.substr(0, 30);
    EXPECT_EQ(a.status, c.status) << what;
    if (c.bodySize) {
      EXPECT_EQ(a.body.size(), c.bodySize) << what;
    }
    if (c.status == 304 || c.status == 412) {
      EXPECT_EQ(a.body, "") << what;
    }
  }
  http::Request multi = makeRequest("GET", "/a.js");
  multi.headers.add("Range", "bytes=0-1,4-5");
  Answer a = run(h, multi);
  EXPECT_TRUE(a.contentType.starts_with("multipart/byteranges; boundary="));
  EXPECT_NE(a.body.find("Content-Range: bytes 0-1/4096\r\nContent-Type: text/javascript; charset=utf-8\r\n\r\n01"),
            std::string::npos);
  EXPECT_NE(a.body.find("Content-Range: bytes 4-5/4096"), std::string::npos);
}

// The embedded web application and its fallback to the entry page.
TEST(UI, EntryPageForEveryPathThatNamesNoFile) {
  http::Handler ui = uiHandler();
  std::string script;
  for (const auto& f : distFiles())
    if (f.path.starts_with("assets/index-") && f.path.ends_with(".js")) script = "/" + std::string(f.path);
  ASSERT_FALSE(script.empty());
  Answer root = run(ui, makeRequest("GET", "/"));
  ASSERT_EQ(root.status, 200);
  EXPECT_EQ(root.contentType, "text/html; charset=utf-8");
  EXPECT_NE(root.body.find("<div id=\"root\"></div>"), std::string::npos);
  EXPECT_NE(root.body.find("<title>Ларец</title>"), std::string::npos);

  for (std::string target : {"/login", "/admin", "/folders/7", "/api/nothing-here", "/assets/missing.js",
                             "/x/..%2f..", "/%2e%2e", "/?q=1"}) {
    for (std::string method : {"GET", "POST", "DELETE"}) {
      Answer a = run(ui, makeRequest(method, target));
      EXPECT_EQ(a.status, 200) << method << " " << target;
      EXPECT_EQ(a.body, root.body) << method << " " << target;
    }
  }
  Answer js = run(ui, makeRequest("GET", script));
  EXPECT_EQ(js.status, 200);
  EXPECT_EQ(js.contentType, "text/javascript; charset=utf-8");
  EXPECT_EQ(run(ui, makeRequest("GET", "/index.html")).location, "./");
  EXPECT_EQ(run(ui, makeRequest("GET", "/assets")).location, "assets/");
  Answer listing = run(ui, makeRequest("GET", "/assets/"));
  EXPECT_NE(listing.body.find("<a href=\"" + script.substr(8) + "\">"), std::string::npos);
  EXPECT_EQ(run(ui, makeRequest("GET", "/favicon.svg")).contentType, "image/svg+xml");
  EXPECT_EQ(run(ui, makeRequest("GET", "/icons.svg")).contentType, "image/svg+xml");
}

}  // namespace
}  // namespace stowage::httpapi
