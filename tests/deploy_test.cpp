// Deployments: browsers reach the store at another address than the service
// does (a reverse proxy that keeps the Host header), and the setup of the
// README's guide, built from the files under deploy/: the service and the
// store behind one nginx with TLS.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "internal/s3store/s3store.h"
#include "tests/support/http_client.h"
#include "tests/support/json_text.h"
#include "tests/support/nginx.h"
#include "tests/support/process.h"
#include "tests/support/s3_env.h"

namespace stowage {
namespace {

using namespace std::chrono_literals;
using testing::Nginx;
using testing::Process;
using testing::Response;
namespace fs = std::filesystem;

// Bytes that differ from position to position, so that a shifted or
// truncated copy shows.
std::string contentFor(const std::string& name, size_t size) {
  std::string out;
  out.reserve(size + 32);
  for (size_t i = 0; out.size() < size; ++i) out += name + ":" + std::to_string(i) + ";";
  out.resize(size);
  return out;
}

std::string firstMatch(const std::string& text, const std::string& pattern) {
  std::smatch m;
  return std::regex_search(text, m, std::regex(pattern)) ? m[1].str() : "";
}

class Deploy : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    dir_ = fs::temp_directory_path() / ("stowage-deploy-" + std::to_string(::getpid()) + "-" + name);
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "svc");
    bucket_ = "deploy-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++);
    auto client = s3store::New(testing::s3Config(bucket_));
    ASSERT_TRUE(client) << client.error().text();
    store_ = std::move(*client);
  }
  void TearDown() override {
    if (HasFailure() && service_) service_->printLines();
    service_.reset();
    for (const auto& prefix : prefixes_)
      if (auto left = blockOn(store_->List(Context(), prefix)))
        for (const auto& o : *left) (void)blockOn(store_->Delete(Context(), o.Key));
    fs::remove_all(dir_);
  }

  // The service on port_ (a free one unless chosen), with the run's store
  // and this test's bucket; `env` adds to and overrides those settings.
  void startService(const std::map<std::string, std::string>& env) {
    auto all = testing::s3Env();
    all["ADMIN_PASSWORD"] = "first-secret";
    all["S3_BUCKET"] = bucket_;
    for (const auto& [k, v] : env) all[k] = v;
    auto launch = [&](uint16_t port) {
      all["PORT"] = std::to_string(port);
      return std::make_unique<Process>(STOWAGE_BINARY, all, (dir_ / "svc").string());
    };
    // A port of its own choice is chosen again when it was taken before the
    // service bound it; a port chosen beforehand (a proxy's configuration
    // names it) is kept.
    if (port_ == 0)
      service_ = testing::startListening(launch, port_);
    else
      service_ = launch(port_);
    ASSERT_TRUE(service_->waitForLine("сервер запущен", 30s));
    for (int i = 0; i < 200; ++i) {
      try {
        if (testing::request(port_, "GET", "/healthz").status == 200) return;
      } catch (const std::exception&) {
      }
      std::this_thread::sleep_for(10ms);
    }
    FAIL() << "the service does not answer";
  }

  fs::path dir_;
  std::string bucket_;
  std::unique_ptr<s3store::Client> store_;
  std::vector<std::string> prefixes_;  // of the folders made, emptied at the end
  std::unique_ptr<Process> service_;
  uint16_t port_ = 0;
  static inline int counter_ = 0;
};

// Straight to the service over plain HTTP.
class Direct {
 public:
  explicit Direct(uint16_t port) : port_(port) {}

  Response call(const std::string& method, const std::string& target, const std::string& body = "",
                std::vector<std::string> headers = {}) {
    if (!cookie_.empty()) headers.push_back("Cookie: " + cookie_);
    return testing::request(port_, method, target, body, headers, 30s);
  }
  bool signIn() {
    Response r = call("POST", "/api/login", R"({"username":"admin","password":"first-secret"})");
    cookie_ = firstMatch(r.header("Set-Cookie"), "(session=[^;]+)");
    return r.status == 200 && !cookie_.empty();
  }

 private:
  uint16_t port_;
  std::string cookie_;
};

// With S3_PUBLIC_ENDPOINT naming a proxy in front of the store, presigned
// addresses lead there and sign its host, while the service's own requests
// still go to the store directly: the proxy sees only the browser's.
TEST_F(Deploy, PresignedAddressesUseThePublicEndpoint) {
  const uint16_t proxyPort = testing::freePort();
  const std::string store = "127.0.0.1:" + std::to_string(testing::s3Port());
  const std::string publicHost = "localhost:" + std::to_string(proxyPort);
  Nginx proxy(dir_ / "nginx",
              "server {\n"
              "  listen 127.0.0.1:" + std::to_string(proxyPort) + ";\n"
              "  client_max_body_size 0;\n"
              "  proxy_request_buffering off;\n"
              "  proxy_buffering off;\n"
              "  location / {\n"
              "    proxy_pass http://" + store + ";\n"
              "    proxy_http_version 1.1;\n"
              "    proxy_set_header Host $http_host;\n"
              "  }\n"
              "}\n",
              proxyPort);
  startService({{"S3_PUBLIC_ENDPOINT", publicHost}});
  Direct api(port_);
  ASSERT_TRUE(api.signIn());
  Response folder = api.call("POST", "/api/admin/folders", R"({"name":"public"})");
  ASSERT_EQ(folder.status, 201) << folder.body;
  const std::string id = firstMatch(folder.body, R"("id":(\d+))");
  prefixes_.push_back(firstMatch(folder.body, R"("prefix":"([^"]+))"));
  const std::string files = "/api/folders/" + id + "/files";

  const std::string uploaded = contentFor("through the service", 3 << 20);
  Response up = api.call("POST", files + "/upload",
                         testing::multipartBody("b0undary", "file", "отчёт 1.bin", uploaded, ""),
                         {"Content-Type: multipart/form-data; boundary=b0undary"});
  ASSERT_EQ(up.status, 201) << up.body;

  // The download leads through the proxy and arrives whole.
  const std::string name = "%D0%BE%D1%82%D1%87%D1%91%D1%82%201.bin";
  Response redirect = api.call("GET", files + "/download?name=" + name);
  ASSERT_EQ(redirect.status, 302);
  const std::string location = redirect.header("Location");
  EXPECT_TRUE(location.starts_with("http://" + publicHost + "/" + bucket_ + "/")) << location;
  Response got = testing::fetch(location);
  EXPECT_EQ(got.status, 200) << got.body;
  EXPECT_TRUE(got.body == uploaded) << got.body.size() << " bytes";
  EXPECT_EQ(got.header("Content-Disposition"), s3store::contentDisposition("отчёт 1.bin"));
  // The signature holds the public host: the same address at the store's own
  // host is refused.
  std::string atStore = location;
  atStore.replace(7, publicHost.size(), store);
  EXPECT_EQ(testing::fetch(atStore).status, 403);

  // A presigned upload through the proxy, then read back through it.
  Response address = api.call("POST", files + "/upload-url", R"({"name":"put.bin"})");
  ASSERT_EQ(address.status, 200) << address.body;
  const std::string putURL = testing::jsonText(address.body, "url");
  EXPECT_TRUE(putURL.starts_with("http://" + publicHost + "/" + bucket_ + "/")) << putURL;
  const std::string put = contentFor("presigned", (2 << 20) + 5);
  Response stored = testing::fetch(putURL, "PUT", put);
  EXPECT_EQ(stored.status, 200) << stored.body;
  Response again = api.call("GET", files + "/download?name=put.bin");
  ASSERT_EQ(again.status, 302);
  Response back = testing::fetch(again.header("Location"));
  EXPECT_TRUE(back.status == 200 && back.body == put) << back.status << ", " << back.body.size() << " bytes";
  EXPECT_NE(api.call("GET", files).body.find(R"("name":"put.bin","size":2097157,)"), std::string::npos);

  // Exactly the three requests of the "browser" passed the proxy, with the
  // public host; the service's own (upload, existence checks, listing) did not.
  std::vector<std::string> logged = proxy.requests();
  ASSERT_EQ(logged.size(), 3u) << ::testing::PrintToString(logged);
  const std::string key = "/" + bucket_ + "/" + prefixes_[0] + "/";
  EXPECT_EQ(logged[0], "GET " + key + "отчёт 1.bin 200 " + publicHost);
  EXPECT_EQ(logged[1], "PUT " + key + "put.bin 200 " + publicHost);
  EXPECT_EQ(logged[2], "GET " + key + "put.bin 200 " + publicHost);
}

// ---- the guide's setup ---------------------------------------------------------

// Runs a shell command; its exit status and everything it wrote.
std::pair<int, std::string> run(const std::string& command) {
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (!p) return {-1, "popen failed"};
  std::string out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  int status = pclose(p);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces every `from` by `to`; the text must hold it, so that a changed
// guide cannot slip past the test untested.
void substitute(std::string& text, const std::string& from, const std::string& to) {
  size_t at = text.find(from);
  ASSERT_NE(at, std::string::npos) << "the guide no longer holds " << from;
  for (; at != std::string::npos; at = text.find(from, at + to.size())) text.replace(at, from.size(), to);
}

// A browser: libcurl trusting the test's own certificate, with the guide's
// names resolved to loopback. It follows no redirect and keeps the session
// cookie it is given.
class Browser {
 public:
  // `from`: the local address to connect from, when not the default.
  Browser(std::string caFile, std::vector<std::string> resolve, std::string from = "")
      : caFile_(std::move(caFile)), resolve_(std::move(resolve)), from_(std::move(from)) {}

  Response call(const std::string& method, const std::string& url, const std::string& body = "",
                std::vector<std::string> headers = {}) {
    if (!cookie_.empty()) headers.push_back("Cookie: " + cookie_);
    headers.push_back("Expect:");
    Response r;
    CURL* h = curl_easy_init();
    curl_slist* names = nullptr;
    for (const auto& n : resolve_) names = curl_slist_append(names, n.c_str());
    curl_slist* fields = nullptr;
    for (const auto& f : headers) fields = curl_slist_append(fields, f.c_str());
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_RESOLVE, names);
    curl_easy_setopt(h, CURLOPT_CAINFO, caFile_.c_str());
    if (!from_.empty()) curl_easy_setopt(h, CURLOPT_INTERFACE, from_.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, fields);
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (method == "POST" || method == "PUT") {
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    }
    curl_easy_setopt(h, CURLOPT_TIMEOUT, 60L);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &r.body);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Browser::onBody);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &r.headers);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Browser::onHeader);
    CURLcode rc = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    r.status = rc == CURLE_OK ? static_cast<int>(status) : 0;
    if (rc != CURLE_OK) r.body = curl_easy_strerror(rc);
    curl_slist_free_all(fields);
    curl_slist_free_all(names);
    curl_easy_cleanup(h);
    return r;
  }
  void keepCookie(std::string cookie) { cookie_ = std::move(cookie); }

 private:
  static size_t onBody(char* p, size_t, size_t n, void* out) {
    static_cast<std::string*>(out)->append(p, n);
    return n;
  }
  static size_t onHeader(char* p, size_t, size_t n, void* out) {
    std::string line(p, n);
    size_t colon = line.find(':');
    if (colon != std::string::npos && line.ends_with("\r\n"))
      static_cast<std::vector<std::pair<std::string, std::string>>*>(out)->emplace_back(
          line.substr(0, colon), line.substr(colon + 2, line.size() - colon - 4));
    return n;
  }

  std::string caFile_;
  std::vector<std::string> resolve_;
  std::string from_;
  std::string cookie_;
};

// The README's deployment: deploy/nginx.conf in front of the service and the
// store with TLS (a certificate made here), the service configured by
// deploy/stowage.env. A browser signs in, uploads through the service, and
// downloads and uploads with presigned addresses, all over HTTPS.
TEST_F(Deploy, TheGuidesSetupServesOverHTTPS) {
  const fs::path tls = dir_ / "tls";
  fs::create_directories(tls);
  auto [made, openssl] = run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=files.test"
                             " -addext subjectAltName=DNS:files.test,DNS:s3.files.test"
                             " -keyout '" + (tls / "key.pem").string() + "' -out '" + (tls / "cert.pem").string() + "'");
  ASSERT_EQ(made, 0) << "openssl (installed by scripts/bootstrap): " << openssl;

  const uint16_t httpsPort = testing::freePort(), httpPort = testing::freePort();
  const std::string https = std::to_string(httpsPort), store = "127.0.0.1:" + std::to_string(testing::s3Port());
  port_ = testing::freePort();
  std::string conf = readFile(fs::path(STOWAGE_SOURCE_DIR) / "deploy/nginx.conf");
  substitute(conf, "files.example.org", "files.test");
  substitute(conf, "listen 80;", "listen 127.0.0.1:" + std::to_string(httpPort) + ";");
  substitute(conf, "listen 443 ssl;", "listen 127.0.0.1:" + https + " ssl;");
  substitute(conf, "/etc/ssl/stowage/fullchain.pem", (tls / "cert.pem").string());
  substitute(conf, "/etc/ssl/stowage/privkey.pem", (tls / "key.pem").string());
  substitute(conf, "http://127.0.0.1:8080;", "http://127.0.0.1:" + std::to_string(port_) + ";");
  substitute(conf, "http://127.0.0.1:7480;", "http://" + store + ";");
  substitute(conf, "location /stowage/ ", "location /" + bucket_ + "/ ");
  Nginx proxy(dir_ / "nginx", conf, httpsPort);

  // The environment file as the guide has it; what this machine differs in
  // comes from the environment, which wins over the file.
  fs::copy_file(fs::path(STOWAGE_SOURCE_DIR) / "deploy/stowage.env", dir_ / "svc/.env");
  startService({{"DB_PATH", (dir_ / "svc/stowage.db").string()},
                {"S3_PUBLIC_ENDPOINT", "s3.files.test:" + https}});

  const std::string site = "https://files.test:" + https;
  const std::vector<std::string> names{"files.test:" + https + ":127.0.0.1", "s3.files.test:" + https + ":127.0.0.1",
                                       "files.test:" + std::to_string(httpPort) + ":127.0.0.1"};
  Browser browser((tls / "cert.pem").string(), names);
  Response plain = browser.call("GET", "http://files.test:" + std::to_string(httpPort) + "/login");
  EXPECT_EQ(plain.status, 301);
  EXPECT_EQ(plain.header("Location"), "https://files.test/login");

  // As a browser signs in: with the page's Origin, which must match the
  // Host that reaches the service.
  Response login = browser.call("POST", site + "/api/login", R"({"username":"admin","password":"first-secret"})",
                                {"Content-Type: application/json", "Origin: " + site});
  ASSERT_EQ(login.status, 200) << login.body;
  const std::string setCookie = login.header("Set-Cookie");
  EXPECT_NE(setCookie.find("; Secure"), std::string::npos) << setCookie;
  EXPECT_NE(login.header("Strict-Transport-Security"), "");
  browser.keepCookie(firstMatch(setCookie, "(session=[^;]+)"));

  // A failed sign-in from another address, with a forged X-Forwarded-For:
  // the service logs the client as nginx saw it.
  Browser other((tls / "cert.pem").string(), names, "127.0.0.2");
  Response refused = other.call("POST", site + "/api/login", R"({"username":"admin","password":"wrong"})",
                                {"X-Forwarded-For: 203.0.113.9"});
  EXPECT_EQ(refused.status, 401) << refused.body;
  EXPECT_TRUE(service_->waitForLine(
      R"("msg":"login: неверный логин или пароль","username":"admin","addr":"127.0.0.2")", 5s));

  Response folder = browser.call("POST", site + "/api/admin/folders", R"({"name":"guide"})");
  ASSERT_EQ(folder.status, 201) << folder.body;
  const std::string files = site + "/api/folders/" + firstMatch(folder.body, R"("id":(\d+))") + "/files";
  prefixes_.push_back(firstMatch(folder.body, R"("prefix":"([^"]+))"));

  // An upload through nginx and the service, large enough to go to the store
  // in parts while it arrives.
  const std::string uploaded = contentFor("guide upload", (20 << 20) + 3);
  Response up = browser.call("POST", files + "/upload",
                             testing::multipartBody("b0undary", "file", "big.bin", uploaded, ""),
                             {"Content-Type: multipart/form-data; boundary=b0undary"});
  ASSERT_EQ(up.status, 201) << up.body;

  // The download: a redirect to the store's public name, over HTTPS.
  Response redirect = browser.call("GET", files + "/download?name=big.bin");
  ASSERT_EQ(redirect.status, 302) << redirect.body;
  const std::string location = redirect.header("Location");
  EXPECT_TRUE(location.starts_with("https://s3.files.test:" + https + "/" + bucket_ + "/")) << location;
  Response got = browser.call("GET", location);
  EXPECT_EQ(got.status, 200) << got.body.substr(0, 300);
  EXPECT_TRUE(got.body == uploaded) << got.body.size() << " bytes";

  // A presigned upload over HTTPS, read back the same way.
  Response address = browser.call("POST", files + "/upload-url", R"({"name":"direct.bin"})");
  ASSERT_EQ(address.status, 200) << address.body;
  const std::string putURL = testing::jsonText(address.body, "url");
  EXPECT_TRUE(putURL.starts_with("https://s3.files.test:" + https + "/" + bucket_ + "/")) << putURL;
  const std::string put = contentFor("guide presigned", (3 << 20) + 1);
  Response stored = browser.call("PUT", putURL, put, {"Content-Type: application/octet-stream"});
  EXPECT_EQ(stored.status, 200) << stored.body;
  Response again = browser.call("GET", files + "/download?name=direct.bin");
  ASSERT_EQ(again.status, 302);
  Response back = browser.call("GET", again.header("Location"));
  EXPECT_TRUE(back.status == 200 && back.body == put) << back.status << ", " << back.body.size() << " bytes";

  // Only the service's bucket is reachable through the store's name.
  EXPECT_EQ(browser.call("GET", "https://s3.files.test:" + https + "/").status, 404);
}

// The unit file passes systemd's own check, and keeps the database in the
// data directory it gives the service.
TEST(DeployFiles, SystemdUnitIsValidAndHoldsTheDatabase) {
  const fs::path source(STOWAGE_SOURCE_DIR);
  std::string unit = readFile(source / "deploy/stowage.service");
  substitute(unit, "ExecStart=/usr/local/bin/stowage", std::string("ExecStart=") + STOWAGE_BINARY);
  const fs::path dir = fs::temp_directory_path() / ("stowage-unit-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "stowage.service") << unit;
  auto [status, out] = run("systemd-analyze verify '" + (dir / "stowage.service").string() + "'");
  fs::remove_all(dir);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out, "") << "systemd-analyze (installed by scripts/bootstrap) warns";

  const std::string env = readFile(source / "deploy/stowage.env");
  const std::string state = firstMatch(unit, R"(\nStateDirectory=(\S+))");
  ASSERT_FALSE(state.empty());
  EXPECT_NE(unit.find("\nWorkingDirectory=/var/lib/" + state + "\n"), std::string::npos);
  EXPECT_NE(env.find("\nDB_PATH=/var/lib/" + state + "/"), std::string::npos);
  EXPECT_NE(unit.find("\nEnvironmentFile=/etc/stowage/stowage.env\n"), std::string::npos);
}

}  // namespace
}  // namespace stowage
