// The request log and the metrics listener of the real service.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <thread>
#include <tuple>

#include "tests/support/fault_proxy.h"
#include "tests/support/service.h"

namespace stowage {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::Response;
using testing::Service;

// Runs a real service over HTTP and checks what it reports about itself: its log lines and its
// metrics text. A test starts the service with chosen settings, sends requests, then reads the
// effects back: lineWith waits for a log line and field cuts one value out of it, while sample
// reads one number from scraped metrics. Log lines and counters can appear after the client has
// its answer, so the checks wait or pause first. SetUp must run before bucket() is used, since the
// bucket name is built from the test's name.
class OperationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    name_ = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    dir_ = fs::temp_directory_path() / ("stowage-ops-" + std::to_string(::getpid()) + "-" + name_);
    // A directory left by an earlier process with the same id would bring its old database along,
    // and the tests count on the first folder having id 1.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // S3 bucket names allow no capital letters, so with process id 42 the test RequestLog gets
  // "ops-42-requestlog". The lambda takes unsigned char because std::tolower is undefined for
  // negative values.
  std::string bucket() const {
    std::string b = "ops-" + std::to_string(::getpid()) + "-" + name_;
    std::transform(b.begin(), b.end(), b.begin(), [](unsigned char c) { return std::tolower(c); });
    return b;
  }

  std::string name_;
  fs::path dir_;
};

// The newest log line holding every one of `needles`, waiting for it.
std::string lineWith(Service& s, const std::vector<std::string>& needles, std::chrono::milliseconds patience = 5s) {
  // The needles may stand in any order, but all of them must be in the same line.
  auto matches = [&](const std::string& line) {
    for (const auto& n : needles)
      if (line.find(n) == std::string::npos) return false;
    return true;
  };
  // The deadline is tested after a scan, so the log is searched at least once even with no
  // patience left.
  auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    const auto& lines = s.process().lines();
    // Searching from the end matters when several requests share a route, as the two to /api/me
    // do.
    for (auto it = lines.rbegin(); it != lines.rend(); ++it)
      if (matches(*it)) return *it;
    if (std::chrono::steady_clock::now() > deadline) return "";
    // The result is ignored: this wait only paces the loop, and the next scan decides with the
    // full set. It uses front(), so needles must not be empty.
    s.process().waitForLine(needles.front(), 100ms);
  }
}

std::string field(const std::string& line, const std::string& key) {
  std::smatch m;
  if (std::regex_search(line, m, std::regex("\"" + key + "\":\"?([^\",}]*)"))) return m[1];
  return "";
}

// The boundary must equal the one in the callers' Content-Type header. The 8 bytes of "contents"
// are the number Metrics expects in the upload counter.
std::string uploadBody(const std::string& fileName) {
  return testing::multipartBody("b0undary", "file", fileName, "contents", "text/plain");
}

// One "request" line per finished request, whatever ended it, with the
// route's pattern and never a path, query, cookie, file name or password;
// an error line of a request carries the same id.
TEST_F(OperationsTest, RequestLog) {
  // The service reaches the object store through this proxy, so a store failure can be switched on
  // later without a restart. Declared before the service, it is destroyed after it.
  testing::FaultProxy proxy(testing::s3Port());
  Service service(bucket(), {{"LOG_REQUESTS", "true"}, {"S3_ENDPOINT", "127.0.0.1:" + std::to_string(proxy.port())}}, dir_);
  std::string admin = service.signIn("admin", Service::kAdminPassword);
  ASSERT_FALSE(admin.empty());
  ASSERT_EQ(service.as(admin, "POST", "/api/admin/folders", R"({"name":"docs"})").status, 201);
  // Folder 1 is the one just created; the download and listing requests below use the same id and
  // file name.
  ASSERT_EQ(service.as(admin, "POST", "/api/folders/1/files/upload", uploadBody("secret-upload.txt"),
                         {"Content-Type: multipart/form-data; boundary=b0undary"})
                .status,
            201);

  // The fragments in want also fix the order of the attributes, since one fragment spans several
  // of them. signedIn says whether the line must name a user.
  const struct {
    std::string name;
    std::function<void()> send;
    std::vector<std::string> want;
    bool signedIn;
  } cases[] = {
      {"signed out", [&] { EXPECT_EQ(service.call("GET", "/api/me").status, 401); },
       {R"("method":"GET","route":"/api/me","status":401,"bytesIn":0,"bytesOut":)"}, false},
      {"signed in", [&] { EXPECT_EQ(service.as(admin, "GET", "/api/me?secret-query=1").status, 200); },
       {R"("method":"GET","route":"/api/me","status":200,"bytesIn":0,"bytesOut":)", R"("userId":1,)"}, true},
      {"static file", [&] { EXPECT_EQ(service.call("GET", "/favicon.svg").status, 200); },
       {R"("method":"GET","route":"/","status":200,)"}, false},
      {"download redirect",
       [&] { EXPECT_EQ(service.as(admin, "GET", "/api/folders/1/files/download?name=secret-upload.txt").status, 302); },
       {R"("route":"/api/folders/{id}/files/download","status":302,)"}, true},
      {"client gone",
       [&] {
         // Announces 50 bytes but sends the 11 of {"username", which is the expected bytesIn. The
         // pause lets them arrive before the connection closes at the end of the lambda.
         testing::RawConn c(service.port());
         c.send("POST /api/login HTTP/1.1\r\nHost: x\r\nContent-Length: 50\r\n\r\n{\"username\"");
         std::this_thread::sleep_for(200ms);
       },
       {R"("method":"POST","route":"/api/login","status":400,"bytesIn":11,)"}, false},
      // The body stops coming: the request's time limit (30 s from its
      // header) ends it.
      {"cut by a time limit",
       [&] {
         // Here 12 bytes of the body arrive, one more than above because of the colon. The session
         // cookie is valid, so the line must carry a userId although the body never completes.
         testing::RawConn c(service.port());
         c.send("POST /api/admin/users HTTP/1.1\r\nHost: x\r\nCookie: session=" + admin +
                "\r\nContent-Length: 50\r\n\r\n{\"username\":");
         bool closed = false;
         // The 40 s wait outlasts the 30 s limit, so the close seen here comes from the service.
         c.readAll(40s, &closed);
         EXPECT_TRUE(closed);
       },
       {R"("method":"POST","route":"/api/admin/users","status":400,"bytesIn":12,"bytesOut":0,)"}, true},
  };
  for (const auto& c : cases) {
    c.send();
    std::string line = lineWith(service, c.want);
    ASSERT_FALSE(line.empty()) << c.name;
    EXPECT_TRUE(line.find(R"("level":"INFO","msg":"request","method":")") != std::string::npos) << line;
    // Comparing two booleans tests both directions: a userId must be present when signed in and
    // absent otherwise.
    EXPECT_EQ(line.find("\"userId\"") != std::string::npos, c.signedIn) << line;
    EXPECT_EQ(field(line, "client"), "127.0.0.1") << line;
    EXPECT_FALSE(field(line, "requestId").empty()) << line;
    // Exactly three decimals are required, and the trailing comma means another attribute follows.
    EXPECT_TRUE(std::regex_search(line, std::regex(R"("durationMs":\d+\.\d{3},)"))) << line;
  }

  // An error line carries the id of its request's line.
  proxy.set({.fault = testing::FaultProxy::Fault::Answer,
             .answer = "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"});
  // The proxy now answers with a 500, so the listing fails inside the service. This comes after
  // the cases above because the upload needs a working store.
  EXPECT_EQ(service.as(admin, "GET", "/api/folders/1/files").status, 500);
  std::string error = lineWith(service, {R"("level":"ERROR","msg":"листинг файлов","err":")"});
  std::string request = lineWith(service, {R"("route":"/api/folders/{id}/files","status":500,)"});
  ASSERT_FALSE(error.empty());
  ASSERT_FALSE(request.empty());
  EXPECT_EQ(field(error, "requestId"), field(request, "requestId"));
  // The id must also be the last attribute, after those the error line has of its own.
  EXPECT_TRUE(error.ends_with(",\"requestId\":\"" + field(request, "requestId") + "\"}")) << error;

  // Keeps what follows the first '='. Without one, find returns npos and adding 1 wraps to 0, so
  // the whole string is kept.
  std::string token = admin.substr(admin.find('=') + 1);
  // Goes over the whole log, error lines included. "/api/folders/1" stands for a concrete path,
  // which must appear only as its pattern with {id}.
  for (const auto& line : service.process().lines()) {
    for (const std::string& secret : {std::string("secret-upload"), std::string("secret-query"), token,
                                      std::string(Service::kAdminPassword), std::string("/api/folders/1")})
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
  }
}

// Without LOG_REQUESTS, lines stay exactly as they were: no request lines,
// no ids.
TEST_F(OperationsTest, NoRequestLogByDefault) {
  // The setting is present but holds "yes", and this must not switch the request log on;
  // RequestLog uses "true".
  Service service(bucket(), {{"LOG_REQUESTS", "yes"}, {"METRICS_ADDR", "localhost:9464"}}, dir_);
  EXPECT_EQ(service.call("GET", "/api/me").status, 401);
  EXPECT_FALSE(service.signIn("admin", Service::kAdminPassword).empty());
  // The absence of a line cannot be waited for, so late lines get a fixed time to arrive.
  std::this_thread::sleep_for(200ms);
  for (const auto& line : service.process().lines()) {
    // The missing closing quote is deliberate: the text matches both the message "request" and the
    // key "requestId".
    EXPECT_EQ(line.find("\"request"), std::string::npos) << line;
  }
}

// The value of one sample line of the exposition, -1 when absent.
double sample(const std::string& text, const std::string& series) {
  // The newline ties the match to the start of a line and the space ends the name, so HELP and
  // TYPE lines and longer names do not match.
  size_t at = text.find("\n" + series + " ");
  if (at == std::string::npos) return -1;
  // Skips the newline, the name and the space: for "\nprocess_threads 9" that is 15 + 2
  // characters, which lands on the 9. stod stops at the end of the number.
  return std::stod(text.substr(at + series.size() + 2));
}

// Runs a known workload and compares exact counts, then checks that counters grow, that the
// listener refuses other requests, and that random paths do not add labels without limit.
TEST_F(OperationsTest, Metrics) {
  const uint16_t metricsPort = testing::freePort();
  Service service(bucket(), {{"METRICS_ADDR", "127.0.0.1:" + std::to_string(metricsPort)}}, dir_);
  // Uses EXPECT so that a failed check still returns the body to the caller.
  auto scrape = [&] {
    Response r = testing::request(metricsPort, "GET", "/metrics");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r.header("Referrer-Policy"), "no-referrer");
    return r.body;
  };
  // A mixed workload: sign-ins that succeed and fail, reads, an upload, a
  // listing, a download.
  std::string admin = service.signIn("admin", Service::kAdminPassword);
  ASSERT_FALSE(admin.empty());
  EXPECT_EQ(service.signIn("admin", "wrong-password"), "");
  ASSERT_EQ(service.as(admin, "POST", "/api/admin/folders", R"({"name":"docs"})").status, 201);
  ASSERT_EQ(service.as(admin, "POST", "/api/folders/1/files/upload", uploadBody("a.txt"),
                         {"Content-Type: multipart/form-data; boundary=b0undary"})
                .status,
            201);
  EXPECT_EQ(service.as(admin, "GET", "/api/folders/1/files").status, 200);
  EXPECT_EQ(service.as(admin, "GET", "/api/folders/1/files/download?name=a.txt").status, 302);
  EXPECT_EQ(service.as(admin, "GET", "/api/me").status, 200);
  std::this_thread::sleep_for(100ms);  // a request is counted once its answer is out

  std::string text = scrape();
  for (std::string_view name :
       {"stowage_http_requests_total", "stowage_http_request_duration_seconds", "stowage_http_requests_in_flight",
        "stowage_http_connections_open", "stowage_http_received_bytes_total", "stowage_http_sent_bytes_total",
        "stowage_http_masked_faults_total", "stowage_signins_total", "stowage_bcrypt_queue_length",
        "stowage_bcrypt_wait_seconds", "stowage_db_queue_wait_seconds", "stowage_object_store_requests_total",
        "stowage_object_store_request_duration_seconds", "stowage_upload_bytes_total",
        "stowage_upload_spooled_bytes_total", "stowage_form_memory_bytes", "process_resident_memory_bytes",
        "process_open_fds", "process_threads", "process_cpu_seconds_total", "process_start_time_seconds"})
    EXPECT_NE(text.find("\n# TYPE " + std::string(name) + " "), std::string::npos) << name;
  // One sign-in had the right password and one the wrong, so both outcomes stand at 1.
  EXPECT_EQ(sample(text, R"(stowage_signins_total{outcome="succeeded"})"), 1);
  EXPECT_EQ(sample(text, R"(stowage_signins_total{outcome="failed"})"), 1);
  // Counts the file's content alone, without the multipart wrapping around it.
  EXPECT_EQ(sample(text, "stowage_upload_bytes_total"), 8);
  EXPECT_EQ(sample(text, R"(stowage_object_store_requests_total{operation="put",outcome="2xx"})"), 1);
  EXPECT_EQ(sample(text, R"(stowage_object_store_requests_total{operation="list",outcome="2xx"})"), 1);
  EXPECT_EQ(sample(text, R"(stowage_object_store_requests_total{operation="head",outcome="2xx"})"), 1);
  // Memory and thread counts depend on the machine, so only lower bounds are checked.
  EXPECT_GT(sample(text, "process_resident_memory_bytes"), 1e6);
  EXPECT_GT(sample(text, "process_threads"), 4);

  // Counters move.
  const std::string me = R"(stowage_http_requests_total{route="/api/me",method="GET",status="2xx"})";
  const double before = sample(text, me);
  // The workload asked for /api/me once. An absent series would read as -1 and fail here.
  EXPECT_EQ(before, 1);
  EXPECT_EQ(service.as(admin, "GET", "/api/me").status, 200);
  EXPECT_EQ(service.as(admin, "GET", "/api/me").status, 200);
  std::this_thread::sleep_for(100ms);
  text = scrape();
  EXPECT_EQ(sample(text, me), before + 2);
  // The histogram's count must agree with the request counter: 1 + 2 = 3 for both.
  EXPECT_EQ(sample(text, R"(stowage_http_request_duration_seconds_count{route="/api/me",method="GET"})"), before + 2);

  // HEAD is answered like GET, without the body.
  testing::RawConn head(metricsPort);
  // With Connection: close the end of the answer is the end of the connection, so readAll need not
  // run to its 5 s limit.
  head.send("HEAD /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  Response headAnswer = testing::parseResponse(head.readAll(5s));
  EXPECT_EQ(headAnswer.status, 200);
  EXPECT_EQ(headAnswer.header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(headAnswer.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(headAnswer.body, "");

  // The listener serves nothing else; the public port never serves metrics.
  // Its refusals carry the headers of every answer too.
  for (const auto& [method, target, status] : std::vector<std::tuple<std::string, std::string, int>>{
           {"GET", "/", 404},
           {"GET", "/metrics/", 404},
           {"POST", "/metrics", 404},
           {"GET", "/api/me", 404},
           {"GET", "/metrics%zz", 400}}) {
    // "%zz" is not a valid percent escape, hence 400 where the other targets get 404.
    Response r = testing::request(metricsPort, method, target);
    EXPECT_EQ(r.status, status) << method << " " << target;
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff") << method << " " << target;
    EXPECT_EQ(r.header("Referrer-Policy"), "no-referrer") << method << " " << target;
  }
  Response pub = service.call("GET", "/metrics");
  EXPECT_EQ(pub.body.find("stowage_"), std::string::npos);

  // 10 000 random paths leave the label values bounded.
  std::mt19937 rng(7);
  // One connection serves the whole loop, and each answer is read before the next request goes
  // out.
  testing::RawConn conn(service.port());
  for (int i = 0; i < 10000; ++i) {
    std::string token = std::to_string(rng());
    std::string path = i % 3 == 0   ? "/api/folders/" + token + "/files"
                       : i % 3 == 1 ? "/" + token + "/x"
                                    : "/api/" + token;
    // The path repeats every 3 rounds and the method every 5, so BREW meets all three path shapes,
    // at i = 0, 5 and 10. Being an unknown method, it must not become a label value.
    const char* method = i % 5 == 0 ? "BREW" : "GET";
    conn.send(std::string(method) + " " + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_FALSE(conn.readResponse().empty()) << i;
  }
  text = scrape();
  // Counts sample lines by their leading newline and opening brace, so HELP and TYPE lines stay
  // out.
  size_t series = 0;
  for (size_t at = text.find("\nstowage_http_requests_total{"); at != std::string::npos;
       at = text.find("\nstowage_http_requests_total{", at + 1))
    ++series;
  EXPECT_LE(series, 20u) << text;
  EXPECT_EQ(text.find("BREW"), std::string::npos);
  // The same seed gives the same first number, which is the token of the path sent at i = 0.
  std::mt19937 again(7);
  EXPECT_EQ(text.find("/" + std::to_string(again())), std::string::npos);

  // The whole exposition passes Prometheus' own checker.
  fs::path file = dir_ / "metrics.txt";
  // The temporary stream closes at the end of this statement, so the text is on disk before
  // promtool reads it.
  std::ofstream(file) << text;
  // Standard error joins standard output, so complaints end up in the failure message. promtool
  // has to be on the PATH.
  std::string cmd = "promtool check metrics < " + file.string() + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  int status = ::pclose(p);
  EXPECT_EQ(status, 0) << out;
  // Output is a failure even with exit status 0, so a mere remark from the checker counts.
  EXPECT_EQ(out, "") << out;
}

}  // namespace
}  // namespace stowage
