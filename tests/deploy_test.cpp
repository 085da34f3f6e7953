// Deployments: browsers reach the store at another address than the service
// does (a reverse proxy that keeps the Host header), and the setup of the
// README's guide, built from the files under deploy/: the service and the
// store behind one nginx with TLS.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <thread>

#include "internal/s3store/s3store.h"
#include "tests/support/http_client.h"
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

// The address in an upload-address answer, with JSON's \u0026 read back.
std::string urlOf(const std::string& answer) {
  std::string url = firstMatch(answer, R"("url":"([^"]+))");
  for (size_t at; (at = url.find("\\u0026")) != std::string::npos;) url.replace(at, 6, "&");
  return url;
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
    if (HasFailure() && service_) {
      service_->waitForLine("no such line", 200ms);
      for (const auto& l : service_->lines()) std::cerr << "service: " << l << "\n";
    }
    service_.reset();
    for (const auto& prefix : prefixes_)
      if (auto left = blockOn(store_->List(Context(), prefix)))
        for (const auto& o : *left) (void)blockOn(store_->Delete(Context(), o.Key));
    fs::remove_all(dir_);
  }

  // The service on port_, with the run's store and this test's bucket;
  // `env` adds to and overrides those settings.
  void startService(const std::map<std::string, std::string>& env) {
    auto all = testing::s3Env();
    port_ = testing::freePort();
    all["PORT"] = std::to_string(port_);
    all["ADMIN_PASSWORD"] = "first-secret";
    all["S3_BUCKET"] = bucket_;
    for (const auto& [k, v] : env) all[k] = v;
    service_ = std::make_unique<Process>(STOWAGE_BINARY, all, (dir_ / "svc").string());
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
  const std::string putURL = urlOf(address.body);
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

}  // namespace
}  // namespace stowage
