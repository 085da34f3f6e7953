// Folder access, listings and file transfers over real HTTP, with a real
// database file and the local S3-compatible store.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <ranges>
#include <regex>
#include <thread>

#include "internal/base/password.h"
#include "internal/httpapi/routes.h"
#include "internal/log/log.h"
#include "tests/support/test_database.h"
#include "tests/support/fault_proxy.h"
#include "tests/support/http_client.h"
#include "tests/support/loopback_server.h"
#include "tests/support/s3_bucket.h"
#include "tests/support/s3_env.h"
#include "tests/support/s3_inspect.h"

namespace stowage::httpapi {
namespace {

using namespace std::chrono_literals;
using testing::Response;
using testing::fetch;
using testing::multipartBody;
namespace fs = std::filesystem;

// Percent-encodes every byte but the unreserved ones.
std::string encode(std::string_view s) {
  // Uppercase digits, as percent-encoding is normally written: `я` is the bytes D1 8F and comes
  // out as `%D1%8F`.
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Read as unsigned: a plain char may be negative for bytes from 0x80 up, which isalnum does not
  // accept and which would make `c >> 4` a negative index into kHex.
  for (unsigned char c : s) {
    if (isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}


// Each test runs on both metadata databases.
class FilesTest : public ::testing::TestWithParam<testing::Backend> {
 protected:
  // Runs once for the whole suite, so the tests of both databases share one bucket and one direct
  // client. The process id in the name keeps test processes that run at the same time apart.
  static void SetUpTestSuite() {
    cfg_ = testing::s3Config("folders-test-" + std::to_string(::getpid()));
    cfg_.SessionTTL = std::chrono::hours(1);
    // Held as a raw pointer because it is static: TearDownTestSuite deletes it at a fixed point
    // instead of leaving it to static destruction at program exit.
    client_ = testing::clientWithBucket(cfg_).release();
    ASSERT_TRUE(client_);
  }
  static void TearDownTestSuite() {
    delete client_;
    client_ = nullptr;
  }

  // The order matters: the router takes the store and the client, and FileRoutes keeps references
  // to them, so both must exist before serving starts and stay alive until the server has stopped.
  void SetUp() override {
    auto st = db_.open();
    ASSERT_TRUE(st) << st.error().text();
    st_ = std::move(*st);
    // Tests share the bucket, so a random key prefix gives this test a folder of its own. Listings
    // and the clean-up go by this prefix.
    prefix_ = "docs-" + std::to_string(std::random_device()());
    auto folder = blockOn(st_->CreateFolder(Context(), "Документы", prefix_));
    ASSERT_TRUE(folder);
    folder_ = folder->ID;
    server_.serve(NewRouter(*st_, *client_, cfg_));
  }
  // Serves with a client of its own that reaches the store through `proxy`.
  void serveThroughProxy(const testing::FaultProxy& proxy) {
    // The changed endpoint goes into a second config, so `client_` still reaches the store
    // directly. What a test puts, lists or deletes through `client_` is therefore neither recorded
    // nor disturbed by the proxy.
    proxyCfg_ = cfg_;
    proxyCfg_.S3Endpoint = "127.0.0.1:" + std::to_string(proxy.port());
    auto client = s3store::New(proxyCfg_);
    ASSERT_TRUE(client);
    // Kept in the fixture and not in a local, because the router goes on using this client after
    // this helper has returned.
    proxyClient_ = std::move(*client);
    server_.serve(NewRouter(*st_, *proxyClient_, proxyCfg_));
  }
  void TearDown() override {
    // Stops first, so that no handler can add objects after the listing below. It also has to
    // happen before the members are destroyed: `proxyClient_` is declared after `server_` and thus
    // goes away before it.
    server_.stop();
    // Clean-up is best effort: a listing or deletion that fails here does not fail the test.
    auto left = blockOn(client_->List(Context(), prefix_));
    if (left)
      for (const auto& o : *left) (void)blockOn(client_->Delete(Context(), o.Key));
  }

  // A user with that role and, unless 0, that level on the folder; gives
  // their session cookie header.
  std::string user(const std::string& name, int level, const std::string& role = "user") {
    // Hashed once and reused for the users of the whole run, who share the password `pw`.
    static const std::string hash = *hashPassword("pw");
    // The checks in this helper are EXPECT and not ASSERT, since an ASSERT returns without a value
    // and does not compile in a function that returns a string.
    auto u = blockOn(st_->CreateUser(Context(), name, hash, role));
    EXPECT_TRUE(u);
    // Level 0 writes no permission at all, so a user made with it has no row for the folder
    // instead of a row holding 0.
    if (level) {
      EXPECT_TRUE(blockOn(st_->SetPermission(Context(), folder_, u->ID, level)));
    }
    // The name is pasted into the JSON without escaping, so callers must pass names free of
    // quotes, backslashes and control characters.
    auto r = call("POST", "/api/login", "", R"({"username":")" + name + R"(","password":"pw"})");
    EXPECT_EQ(r.status, 200) << r.body;
    std::string cookie = r.header("Set-Cookie");
    // Keeps the name=value pair and drops the attributes: `a=b; Path=/` becomes `Cookie: a=b`.
    // Without a semicolon, find gives npos and substr takes the whole value.
    return "Cookie: " + cookie.substr(0, cookie.find(';'));
  }

  Response call(const std::string& method, const std::string& target, const std::string& cookie,
                const std::string& body = "", std::vector<std::string> headers = {}) {
    // `cookie` is a complete header line as user() returns it. An empty one sends no Cookie
    // header, which is how a test calls without a session.
    if (!cookie.empty()) headers.push_back(cookie);
    return testing::request(server_.port(), method, target, body, headers);
  }
  std::string files() const { return "/api/folders/" + std::to_string(folder_) + "/files"; }

  Response upload(const std::string& cookie, const std::string& fileName, const std::string& content,
                  const std::string& contentType = "text/plain", const std::string& field = "file") {
    // The boundary is named twice, in the body and in the header below, and the two must agree for
    // the form to be readable.
    return call("POST", files() + "/upload", cookie, multipartBody("XyZ", field, fileName, content, contentType),
                {"Content-Type: multipart/form-data; boundary=XyZ"});
  }
  // The line feed at the end is part of the expected answer, as bodies are compared whole. The
  // text is not escaped, so it must hold nothing that JSON would escape.
  static std::string error(const std::string& text) { return R"({"error":")" + text + "\"}\n"; }

  static inline config::Config cfg_;
  static inline s3store::Client* client_ = nullptr;
  // Declared ahead of `st_` so that it is destroyed after it: the open store is gone before its
  // database is.
  testing::TestDatabase db_{GetParam()};
  std::unique_ptr<store::Store> st_;
  std::string prefix_;
  int64_t folder_ = 0;
  testing::LoopbackServer server_;
  config::Config proxyCfg_;
  std::unique_ptr<s3store::Client> proxyClient_;
};

// The generator puts the database's name into the test name, so a failure shows which backend it
// came from.
INSTANTIATE_TEST_SUITE_P(Backends, FilesTest, ::testing::ValuesIn(testing::kBackends),
                         [](const auto& info) { return std::string(testing::backendName(info.param)); });

// Every file route for levels 0 to 3 and an administrator without rows.
TEST_P(FilesTest, LevelMatrixOfTheFileRoutes) {
  // Placed directly in the store because a download answers 404 for a missing file, and the
  // download route runs before the upload route below.
  ASSERT_TRUE(blockOn(client_->Put(Context(), prefix_ + "/a.txt", s3store::Body::memory(std::string_view("abc")), 3, "")));
  // Neither `none` nor `admin` has a permission row. They differ in role alone, so the
  // administrator's access cannot come from a grant.
  std::map<std::string, std::string> cookies{{"none", user("none", 0)},  {"view", user("view", 1)},
                                             {"upload", user("upload", 2)}, {"full", user("full", 3)},
                                             {"admin", user("boss", 0, "admin")}};
  // `required` is the lowest level the route accepts and `success` the status it gives from there
  // up. `run` takes the cookie, so the same request can be sent as different users.
  struct Route {
    std::string name;
    int required;
    int success;
    std::function<Response(const std::string&)> run;
  };
  // The deletion names a file that does not exist. It still answers 204, and leaves `a.txt` and
  // `b.txt` alone.
  std::vector<Route> routes{
      {"list", 1, 200, [&](const std::string& c) { return call("GET", files(), c); }},
      {"download", 1, 302, [&](const std::string& c) { return call("GET", files() + "/download?name=a.txt", c); }},
      {"upload-url", 2, 200,
       [&](const std::string& c) { return call("POST", files() + "/upload-url", c, R"({"name":"b.txt"})"); }},
      {"upload", 2, 201, [&](const std::string& c) { return upload(c, "b.txt", "bbb"); }},
      {"delete", 3, 204, [&](const std::string& c) { return call("DELETE", files() + "?name=zzz", c); }},
  };
  // The administrator is listed as 3, the level administrators act at without a row.
  std::map<std::string, int> levels{{"none", 0}, {"view", 1}, {"upload", 2}, {"full", 3}, {"admin", 3}};
  for (const auto& route : routes) {
    for (const auto& [who, level] : levels) {
      Response r = route.run(cookies[who]);
      // Five routes by five users give 25 requests. By the levels above, 16 succeed (view 2,
      // upload 4, full 5, admin 5) and 9 are refused, 5 of them for the user without a row.
      if (level >= route.required) {
        EXPECT_EQ(r.status, route.success) << route.name << " as " << who << ": " << r.body;
      } else {
        EXPECT_EQ(r.status, 403) << route.name << " as " << who;
        EXPECT_EQ(r.body, error("недостаточно прав")) << route.name << " as " << who;
      }
    }
  }
  // Without a session nothing gets through; a bad or unknown id is told apart
  // before any rights are looked at.
  EXPECT_EQ(call("GET", files(), "").status, 401);
  // A user without rights and an administrator must get the same answers here, which shows that
  // the id is checked ahead of the level.
  for (std::string who : {"none", "admin"}) {
    Response bad = call("GET", "/api/folders/abc/files", cookies[who]);
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.body, error("некорректный id"));
    // The largest signed 64-bit number: it parses as an id, but no folder has it, hence 404 and
    // not 400.
    Response missing = call("DELETE", "/api/folders/9223372036854775807/files?name=a", cookies[who]);
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, error("папка не найдена"));
  }
  // One more than the largest signed 64-bit number, so it overflows the id and counts as malformed
  // instead of unknown.
  EXPECT_EQ(call("GET", "/api/folders/9223372036854775808/files", cookies["admin"]).status, 400);
}

TEST_P(FilesTest, FolderListShowsGrantedFoldersWithLevels) {
  // Made after the folder of SetUp, and followed by `Zeta`. The expected list relies on
  // consecutive ids in the new database: `folder_`, then this one, then `folder_ + 2`.
  auto other = blockOn(st_->CreateFolder(Context(), "Архив", "archive-x"));
  ASSERT_TRUE(other);
  ASSERT_TRUE(blockOn(st_->CreateFolder(Context(), "Zeta", "zeta-x")));
  std::string viewer = user("viewer", 2);
  auto id = [](int64_t v) { return std::to_string(v); };
  EXPECT_EQ(call("GET", "/api/folders", viewer).body, R"([{"id":)" + id(folder_) + R"(,"name":"Документы","level":2}])" "\n");
  // Without a grant the answer is an empty JSON array, not null and not a refusal.
  EXPECT_EQ(call("GET", "/api/folders", user("nobody", 0)).body, "[]\n");
  Response all = call("GET", "/api/folders", user("root", 0, "admin"));
  EXPECT_EQ(all.status, 200);
  // By name in byte order: Latin before Cyrillic.
  EXPECT_EQ(all.body, R"([{"id":)" + id(folder_ + 2) + R"(,"name":"Zeta","level":3},{"id":)" + id(other->ID) +
                          R"(,"name":"Архив","level":3},{"id":)" + id(folder_) + R"(,"name":"Документы","level":3}])"
                          "\n");
}

// Uploads through the server, listing, download through the redirect and
// deletion, with names that need escaping on every leg.
TEST_P(FilesTest, UploadListDownloadDelete) {
  std::string cookie = user("writer", 3);
  // The names hold characters that mean something in a query. A raw `+` could be read as a space
  // and a raw `&` would end the parameter, so `a+b%c&d.txt` travels as `a%2Bb%25c%26d.txt`.
  for (std::string name : {"отчёт 1.pdf", "a+b%c&d.txt", "Q&A (draft).txt"}) {
    SCOPED_TRACE(name);
    std::string content = "content of " + name;
    Response up = upload(cookie, name, content, "application/pdf");
    ASSERT_EQ(up.status, 201) << up.body;
    // The pattern contains `)"`, which would end a plain raw string, so the literal carries the
    // delimiter `re`.
    std::regex answer(R"re(\{"name":"(.*)","size":(\d+),"lastModified":"(.*)"\}\n)re");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(up.body, m, answer)) << up.body;
    // Sizes count bytes, not characters: for `отчёт 1.pdf` the content is 11 + 10 + 6 = 27 bytes,
    // though it has 22 characters.
    EXPECT_EQ(m[2], std::to_string(content.size()));

    Response list = call("GET", files(), cookie);
    // Looks for the size and not the name, because the JSON answer may escape characters of the
    // name, such as `&`. The file of the previous round is deleted by then, so its size cannot
    // match here.
    EXPECT_NE(list.body.find("\"size\":" + std::to_string(content.size())), std::string::npos) << list.body;

    Response down = call("GET", files() + "/download?name=" + encode(name), cookie);
    ASSERT_EQ(down.status, 302) << down.body;
    std::string location = down.header("Location");
    EXPECT_EQ(down.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_TRUE(down.body.starts_with("<a href=\"http://")) << down.body;
    EXPECT_TRUE(down.body.ends_with("\">Found</a>.\n\n")) << down.body;
    // Follows the redirect by hand and without the session cookie: the presigned address has to
    // work on its own.
    Response bytes = fetch(location);
    EXPECT_EQ(bytes.status, 200) << bytes.body;
    EXPECT_EQ(bytes.body, content);
    // The name the browser will save under must survive the trip through the signed address, so
    // the header is compared with what contentDisposition builds for the original name.
    EXPECT_EQ(bytes.header("Content-Disposition"), s3store::contentDisposition(name));
    EXPECT_EQ(bytes.header("Content-Type"), "application/pdf");

    EXPECT_EQ(call("DELETE", files() + "?name=" + encode(name), cookie).status, 204);
    // Deleting is idempotent: a file that is already gone gives 204 again, while the download
    // after it gives 404.
    EXPECT_EQ(call("DELETE", files() + "?name=" + encode(name), cookie).status, 204);  // again
    Response gone = call("GET", files() + "/download?name=" + encode(name), cookie);
    EXPECT_EQ(gone.status, 404);
    EXPECT_EQ(gone.body, error("файл не найден"));
  }
  EXPECT_EQ(call("GET", files(), cookie).body, "[]\n");
}

TEST_P(FilesTest, UploadFormRules) {
  std::string cookie = user("writer", 2);
  // The path of a file name is dropped; without a content type the store
  // keeps the default one; the same name again replaces the file.
  ASSERT_EQ(upload(cookie, "dir/a.txt", "first", "").status, 201);
  Response again = upload(cookie, "dir/a.txt", "second", "");
  EXPECT_EQ(again.status, 201);
  // Size 6 is that of `second`; the earlier content, `first`, has 5 bytes. The name comes back
  // without `dir/`.
  EXPECT_TRUE(again.body.starts_with(R"({"name":"a.txt","size":6,"lastModified":")")) << again.body;
  Response down = call("GET", files() + "/download?name=a.txt", cookie);
  Response bytes = fetch(down.header("Location"));
  EXPECT_EQ(bytes.body, "second");
  EXPECT_EQ(bytes.header("Content-Type"), "application/octet-stream");

  // The requests are sent while this array is being built, in the order written. The loop after it
  // only compares the answers already received.
  struct Case {
    std::string what;
    Response answer;
    int status;
    std::string error;
  } cases[] = {
      {"not multipart", call("POST", files() + "/upload", cookie, "file=x", {"Content-Type: application/x-www-form-urlencoded"}),
       400, "не удалось прочитать файл"},
      {"no boundary", call("POST", files() + "/upload", cookie, "x", {"Content-Type: multipart/form-data"}), 400,
       "не удалось прочитать файл"},
      {"truncated", call("POST", files() + "/upload", cookie, "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"t\"\r\n\r\nabc",
                         {"Content-Type: multipart/form-data; boundary=XyZ"}),
       400, "не удалось прочитать файл"},
      {"another field", upload(cookie, "a.txt", "x", "text/plain", "document"), 400, "нужно поле file"},
      {"file field without a file name", upload(cookie, "", "x", "text/plain"), 400, "нужно поле file"},
      {"name refused", upload(cookie, "..", "x"), 400, "недопустимое имя файла"},
      {"name with a tab", upload(cookie, "a\tb", "x"), 400, "недопустимое имя файла"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.answer.status, c.status) << c.what;
    EXPECT_EQ(c.answer.body, error(c.error)) << c.what;
  }
}

TEST_P(FilesTest, NamesRefusedOnEveryRoute) {
  std::string cookie = user("writer", 3);
  // Covers the empty name, the two dot names, a slash, a name of 201 bytes that is too long, and
  // the control characters line feed and 0x7F.
  for (std::string name : std::vector<std::string>{"", ".", "..", "a/b", std::string(201, 'n'), "a\nb", "a\x7f"}) {
    // Encoding is what lets a line feed or a slash reach the name check: a raw line feed would
    // break the request line.
    std::string q = encode(name);
    for (const auto& r : {call("GET", files() + "/download?name=" + q, cookie), call("DELETE", files() + "?name=" + q, cookie),
                          call("POST", files() + "/upload-url", cookie, R"({"name":")" + (name == "a\nb" ? "a\\nb" : name == "a\x7f" ? "a\\u007f" : name) + "\"}")}) {
      EXPECT_EQ(r.status, 400) << q;
      EXPECT_EQ(r.body, error("недопустимое имя файла")) << q;
    }
  }
  // Leaving the parameter out is treated like an empty name.
  EXPECT_EQ(call("GET", files() + "/download", cookie).body, error("недопустимое имя файла"));
  // Bodies of the upload-address route.
  struct Case {
    std::string body;
    std::string error;
  } cases[] = {
      {"", "некорректный запрос"},          {"[]", "некорректный запрос"},
      {R"({"name":1})", "некорректный запрос"}, {"null", "недопустимое имя файла"},
      {"{}", "недопустимое имя файла"},
  };
  // An empty body, an array and a number for the name are malformed requests. `null` and `{}`
  // parse but leave the name empty, so they are refused by the name check instead.
  for (const auto& c : cases) {
    Response r = call("POST", files() + "/upload-url", cookie, c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(r.body, error(c.error)) << c.body;
  }
}

// The presigned upload address works as given: a PUT to it stores the file.
TEST_P(FilesTest, PresignedUploadAddress) {
  std::string cookie = user("writer", 2);
  Response r = call("POST", files() + "/upload-url", cookie, R"({"name":"прямо & сразу.txt"})");
  ASSERT_EQ(r.status, 200) << r.body;
  std::regex answer(R"re(\{"name":"прямо \\u0026 сразу.txt","url":"(http://[^"]+)"\}\n)re");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(r.body, m, answer)) << r.body;
  // Undoes the JSON escape, since the address needs real `&` characters between its query
  // parameters.
  std::string url = std::regex_replace(m[1].str(), std::regex(R"(\\u0026)"), "&");
  // The lifetime is given in seconds: 900 is 15 minutes.
  EXPECT_NE(url.find("X-Amz-Expires=900"), std::string::npos);
  EXPECT_EQ(fetch(url, "PUT", "direct bytes").status, 200);
  Response list = call("GET", files(), cookie);
  // `direct bytes` is 12 bytes long, so the listing shows the content that was put straight into
  // the store.
  EXPECT_NE(list.body.find(R"("name":"прямо \u0026 сразу.txt","size":12)"), std::string::npos) << list.body;
}

// Objects that other tools placed: markers are skipped, deeper keys listed
// with their path, names in byte order, times in UTC with milliseconds.
TEST_P(FilesTest, ListingOfObjectsPlacedByOthers) {
  for (std::string key : {"/", "/sub/", "/sub/a.txt", "/B.txt", "/a", "/a.txt", "/я.txt"})
    ASSERT_TRUE(blockOn(client_->Put(Context(), prefix_ + key, s3store::Body::memory(std::string_view("x")), 1, "")));
  // A neighbour whose key begins with the same characters but continues with `x/` and not `/`. It
  // must not show up, so the folder has to end at the slash.
  ASSERT_TRUE(blockOn(client_->Put(Context(), prefix_ + "x/other.txt", s3store::Body::memory(std::string_view("x")), 1, "")));
  Response list = call("GET", files(), user("viewer", 1));
  ASSERT_EQ(list.status, 200);
  // The fraction of a second is optional and may have one to three digits. Seconds must be
  // followed by it or directly by `Z`.
  std::regex entry(R"re(\{"name":"([^"]+)","size":1,"lastModified":"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,3})?Z)"\})re");
  std::vector<std::string> names;
  for (std::sregex_iterator it(list.body.begin(), list.body.end(), entry), end; it != end; ++it) names.push_back((*it)[1]);
  // Byte order puts `B` (0x42) ahead of `a` (0x61), `a` ahead of the longer `a.txt`, and the
  // Cyrillic name last, as its bytes start at 0xD1.
  EXPECT_EQ(names, (std::vector<std::string>{"B.txt", "a", "a.txt", "sub/a.txt", "я.txt"})) << list.body;
  (void)blockOn(client_->Delete(Context(), prefix_ + "x/other.txt"));
}

// What the store sees of a download: exactly one HEAD; presigning asks it
// nothing.
TEST_P(FilesTest, DownloadCostsOneHeadAndPresigningNoRequest) {
  // Goes through `client_`, around the proxy, so it does not count among the requests compared
  // below.
  ASSERT_TRUE(blockOn(client_->Put(Context(), prefix_ + "/a.txt", s3store::Body::memory(std::string_view("abc")), 3, "")));
  testing::FaultProxy proxy(testing::s3Port());
  serveThroughProxy(proxy);
  std::string cookie = user("writer", 2);
  Response down = call("GET", files() + "/download?name=a.txt", cookie);
  EXPECT_EQ(down.status, 302);
  EXPECT_EQ(call("POST", files() + "/upload-url", cookie, R"({"name":"b.txt"})").status, 200);
  // Compares the whole record, so an extra request from either route would fail the test. The path
  // holds the bucket first and then the key.
  EXPECT_EQ(proxy.requests(), std::vector<std::string>{"HEAD /" + cfg_.S3Bucket + "/" + prefix_ + "/a.txt HTTP/1.1"});
  // `proxy` is a local and is destroyed before TearDown runs, so the server that uses it is
  // stopped here.
  server_.stop();
}

// A store that fails: every file route answers 500 with the fixed text, and
// the same requests succeed once the store is back.
TEST_P(FilesTest, StoreFaultsAnswerInternalErrors) {
  testing::FaultProxy proxy(testing::s3Port());
  serveThroughProxy(proxy);
  std::string cookie = user("writer", 3);
  using F = testing::FaultProxy;
  struct Fault {
    std::string what;
    F::Setting setting;
  } faults[] = {
      {"500", {F::Fault::Answer, "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n"}},
      {"503", {F::Fault::Answer, "HTTP/1.1 503 Slow Down\r\nRetry-After: 1\r\nContent-Length: 0\r\n\r\n"}},
      {"malformed XML", {F::Fault::Answer, "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n<List><Co"}},
      {"reset", {F::Fault::ResetAfter, "", 10, F::Direction::ToClient}},
  };
  // A braced list is evaluated from left to right, so the upload comes before the download and the
  // deletion. With a working store that order is what gives the download a file to find.
  auto run = [&] {
    return std::vector<Response>{call("GET", files(), cookie), upload(cookie, "f.txt", "data"),
                                 call("GET", files() + "/download?name=f.txt", cookie),
                                 call("DELETE", files() + "?name=f.txt", cookie)};
  };
  for (const auto& f : faults) {
    // The fault stays in force for the four requests of run() and is replaced by the next one in
    // the following round.
    proxy.set(f.setting);
    auto answers = run();
    for (size_t i = 0; i < answers.size(); ++i) {
      // The broken XML comes with status 200, so requests that go by the status alone do not fail
      // on it, and their answers are not checked.
      if (f.what == "malformed XML" && i > 0) continue;  // only a listing reads a body
      EXPECT_EQ(answers[i].status, 500) << f.what << " #" << i << ": " << answers[i].body;
      EXPECT_EQ(answers[i].body, error("внутренняя ошибка")) << f.what << " #" << i;
    }
  }
  proxy.pass();
  auto answers = run();
  std::vector<int> statuses;
  for (const auto& a : answers) statuses.push_back(a.status);
  // The same server and client recover without a restart: listing 200, upload 201, download 302,
  // deletion 204.
  EXPECT_EQ(statuses, (std::vector<int>{200, 201, 302, 204}));
  server_.stop();
}

// A store that refuses to complete a multipart upload (in the body of a 200
// answer, as S3 may): the upload answers 500, and neither the object nor its
// parts stay behind.
TEST_P(FilesTest, RefusedCompletionLeavesNothingBehind) {
  testing::FaultProxy proxy(testing::s3Port());
  serveThroughProxy(proxy);
  std::string cookie = user("writer", 3);
  const std::string refusal = "<Error><Code>InternalError</Code><Message>try again</Message></Error>";
  // Matches the request that completes a multipart upload. The one that starts it has `?uploads`
  // and passes, as do the parts, which are PUTs, and the DELETE that aborts the upload.
  proxy.set({.fault = testing::FaultProxy::Fault::AnswerTo,
             .answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(refusal.size()) +
                       "\r\nConnection: close\r\n\r\n" + refusal,
             .match = R"(^POST .*\?uploadId=)"});
  // 20 << 20 is 20 MiB, or 20,971,520 bytes.
  const std::string big(20 << 20, 'z');  // past the single-request limit: a multipart upload
  Response answer = upload(cookie, "big.bin", big);
  EXPECT_EQ(answer.status, 500) << answer.body;
  EXPECT_EQ(answer.body, error("внутренняя ошибка"));
  // Asked through `client_`, past the proxy, so the answer is the real state of the store.
  EXPECT_FALSE(blockOn(client_->Exists(Context(), prefix_ + "/big.bin")).value());
  EXPECT_TRUE(testing::openUploads(*client_, prefix_ + "/").empty()) << "parts linger";
  proxy.pass();
  // The same file under the same name now goes through, so the refused attempt does not block a
  // later one.
  EXPECT_EQ(upload(cookie, "big.bin", big).status, 201);
  server_.stop();
}

// A file past the in-memory budget goes on to the store while the form still
// arrives, yet nothing is visible until the form is whole and checked. The
// file of a form shaped as its length foretells goes as one request; other
// shapes, and a store that refuses that request, still store it whole. A
// form that then turns out malformed, a client that hangs up and an earlier
// part of the same field leave nothing of it behind.
TEST_P(FilesTest, LargeFileIsStoredWhileTheFormArrives) {
  testing::FaultProxy proxy(testing::s3Port());
  serveThroughProxy(proxy);
  std::string cookie = user("writer", 2);
  std::string content(80 << 20, '\0');  // every 8 bytes their own offset: misplaced bytes show
  // Each group of 8 bytes holds its own position, so swapped, repeated or shifted pieces change
  // the content. A uniform fill would hide them.
  for (size_t i = 0; i + 8 <= content.size(); i += 8) std::memcpy(&content[i], &i, 8);
  const std::string big = "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.bin\"\r\n\r\n";
  const std::string small = "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"small.txt\"\r\n\r\nsmall\r\n";
  const std::string storeFailure = "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  struct Case {
    std::string what;
    std::string before;  // parts ahead of the big one
    std::string end;     // sent once the content is in the store
    bool hangUp;
    bool refusePut;  // the store answers the single PUT of the file with 500
    bool oneRequest;  // the file goes to the store as one PUT
    int status;
    std::string stored;  // the file the folder holds afterwards
  } cases[] = {
      {"whole form", "", "\r\n--XyZ--\r\n", false, false, true, 201, "big.bin"},
      {"a value after the file", "", "\r\n--XyZ\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nhi\r\n--XyZ--\r\n",
       false, false, false, 201, "big.bin"},
      {"closing line without a line end", "", "\r\n--XyZ--", false, false, false, 201, "big.bin"},
      {"the store refuses the single request", "", "\r\n--XyZ--\r\n", false, true, false, 201, "big.bin"},
      {"form ends inside its delimiter", "", "\r\n--Xy", false, false, false, 400, ""},
      {"client hangs up", "", "", true, false, false, 0, ""},
      {"an earlier part is the file", small, "\r\n--XyZ--\r\n", false, false, false, 201, "small.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.refusePut)
      proxy.set({.fault = testing::FaultProxy::Fault::AnswerTo, .answer = storeFailure, .match = R"(^PUT [^?]*/big\.bin HTTP)"});
    testing::RawConn conn(server_.port());
    // The forms differ in what follows the content: 11 bytes for the ordinary ending, 9 when the
    // closing line has no line end. A file size derived from the form's length is therefore off by
    // two in the second case.
    const std::string body = c.before + big + content + c.end;
    // The proxy's counters run on through the cases, so the figures at the start of this one are
    // kept and later readings are compared with them.
    const size_t sentBefore = proxy.bytesFromClients(), requestsBefore = proxy.requests().size();
    // Sent over a raw connection so that the form can stop in the middle: `c.end` is held back.
    // For the client that hangs up, the announced length is one byte more than is ever sent, which
    // leaves the body incomplete when the connection closes.
    conn.send("POST " + files() + "/upload HTTP/1.1\r\nHost: 127.0.0.1\r\n" + cookie +
              "\r\nContent-Type: multipart/form-data; boundary=XyZ\r\nContent-Length: " +
              std::to_string(body.size() + (c.hangUp ? 1 : 0)) + "\r\n\r\n" + c.before + big + content);
    // Skipped when `small.txt` comes first: that part is the file to keep, so the big one need not
    // reach the store early.
    if (c.before.empty()) {
      // Most of the file reaches the store before the body ends.
      auto deadline = std::chrono::steady_clock::now() + 10s;
      // Waits for half the content, 41,943,040 of 83,886,080 bytes, and polls because the transfer
      // runs alongside the test. The deadline turns a missing early transfer into a failure
      // instead of a hang.
      while (proxy.bytesFromClients() - sentBefore < content.size() / 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
      EXPECT_GE(proxy.bytesFromClients() - sentBefore, content.size() / 2) << "nothing was sent early";
      // Needs an empty folder at the start of the case, which the deletions at the end of the loop
      // provide.
      EXPECT_EQ(call("GET", files(), cookie).body, "[]\n") << "visible before the form was whole";
    }
    if (c.hangUp) {
      // Closes the sending side, so the server sees the body end early, then reads whatever it may
      // still answer. No status is checked for this case.
      conn.closeWrite();
      conn.readAll(5s);
    } else {
      conn.send(c.end);
      Response answer = testing::parseResponse(conn.readResponse(false, 30s));
      EXPECT_EQ(answer.status, c.status) << answer.body;
      if (c.status == 400) {
        EXPECT_EQ(answer.body, error("не удалось прочитать файл"));
      }
    }
    // Lifts the fault before the checks, since the download below goes through the same proxy.
    proxy.pass();
    if (c.oneRequest) {
      std::vector<std::string> writes;
      // Looks at what was recorded since this case began and keeps writes alone, as the listing
      // above left a read there too. A multipart upload would show its POSTs and several PUTs.
      for (const auto& line : proxy.requests() | std::views::drop(requestsBefore))
        if (line.starts_with("PUT ") || line.starts_with("POST ")) writes.push_back(line);
      ASSERT_EQ(writes.size(), 1u) << ::testing::PrintToString(writes);
      // `[^?]*` rules out a query before the name, so the PUT of a part, which carries one, does
      // not pass for the single request.
      EXPECT_TRUE(std::regex_search(writes[0], std::regex(R"(^PUT [^?]*/big\.bin HTTP)"))) << writes[0];
    }
    // The handler of a client that hung up ends on its own time.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    // Polls for up to 10 seconds until no upload is open; the check after it decides whether parts
    // were left.
    while (!testing::openUploads(*client_, prefix_ + "/").empty() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(testing::openUploads(*client_, prefix_ + "/").empty()) << "parts linger";
    auto listed = blockOn(client_->List(Context(), prefix_));
    ASSERT_TRUE(listed);
    // Counts what the folder really holds: one object after a form that was accepted, none after a
    // broken one or a client that hung up.
    EXPECT_EQ(listed->size(), c.stored.empty() ? 0u : 1u);
    if (c.stored == "big.bin") {
      Response down = call("GET", files() + "/download?name=big.bin", cookie);
      // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of 80 MiB.
      EXPECT_TRUE(fetch(down.header("Location")).body == content) << "the stored bytes differ";
    } else if (!c.stored.empty()) {
      EXPECT_EQ(listed->at(0).Name, c.stored);
    }
    // Empties the folder for the next case, whose early listing expects `[]` and whose count
    // starts from nothing.
    for (const auto& o : *listed) (void)blockOn(client_->Delete(Context(), o.Key));
  }
}

}  // namespace
}  // namespace stowage::httpapi
