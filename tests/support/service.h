#pragma once
// The real executable serving on a free port with a fresh database and a
// bucket of its own in the run's local store, and calls to it as the first
// administrator or anybody else.
#include <gtest/gtest.h>
#include <strings.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/http_client.h"
#include "tests/support/json_text.h"
#include "tests/support/process.h"
#include "tests/support/s3_env.h"

namespace stowage::testing {

class Service {
 public:
  // `bucket` must be unique to the caller; `extra` adds or overrides
  // environment variables. The service works in `dir` when one is given (the
  // caller owns it), else in a directory of its own that goes with it.
  Service(const std::string& bucket, const std::map<std::string, std::string>& extra = {},
          const std::filesystem::path& dir = {})
      : bucket_(bucket), ownsDir_(dir.empty()) {
    dir_ = ownsDir_ ? std::filesystem::temp_directory_path() / ("stowage-svc-" + bucket) : dir;
    if (ownsDir_) std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    env_ = s3Env();
    env_.insert({{"ADMIN_PASSWORD", kAdminPassword}, {"S3_BUCKET", bucket}, {"DB_PATH", (dir_ / "stowage.db").string()}});
    for (const auto& [k, v] : extra) env_[k] = v;
    auto launch = [this](uint16_t port) {
      env_["PORT"] = std::to_string(port);
      return std::make_unique<Process>(STOWAGE_BINARY, env_, dir_.string());
    };
    // A port of its own choice is chosen again when it was taken before the
    // service bound it.
    if (extra.contains("PORT")) {
      port_ = static_cast<uint16_t>(std::stoi(extra.at("PORT")));
      process_ = launch(port_);
    } else {
      process_ = startListening(launch, port_);
    }
    started_ = process_->waitForLine("сервер запущен", std::chrono::seconds(30));
    for (int i = 0; started_ && i < 200 && call("GET", "/healthz").status != 200; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~Service() {
    if (::testing::Test::HasFailure()) process_->printLines();
    process_.reset();
    if (ownsDir_) std::filesystem::remove_all(dir_);
  }

  static constexpr const char* kAdminPassword = "first-secret";

  bool started() const { return started_; }
  uint16_t port() const { return port_; }
  Process& process() { return *process_; }
  const std::string& bucket() const { return bucket_; }
  // The environment it was started with.
  const std::map<std::string, std::string>& env() const { return env_; }
  std::filesystem::path db() const { return dir_ / "stowage.db"; }

  // One exchange; status 0 when no connection could be made.
  Response call(const std::string& method, const std::string& target, const std::string& body = "",
                const std::vector<std::string>& headers = {},
                std::chrono::milliseconds patience = std::chrono::seconds(5)) const {
    try {
      return request(port_, method, target, body, headers, patience);
    } catch (const std::exception&) {
      return {};
    }
  }
  // The session cookie of a sign-in, empty when it was refused.
  std::string signIn(const std::string& username, const std::string& password) const {
    Response r = call("POST", "/api/login", R"({"username":")" + username + R"(","password":")" + password + "\"}",
                      {"Content-Type: application/json"});
    std::smatch m;
    std::string cookie = r.header("Set-Cookie");
    return std::regex_search(cookie, m, std::regex("session=([^;]+)")) ? m[1].str() : "";
  }
  // A call with the session cookie (none when empty); a body without a
  // Content-Type among `headers` is sent as JSON.
  Response as(const std::string& cookie, const std::string& method, const std::string& target,
              const std::string& body = "", std::vector<std::string> headers = {}) const {
    if (!cookie.empty()) headers.push_back("Cookie: session=" + cookie);
    bool typed = std::any_of(headers.begin(), headers.end(), [](const std::string& h) {
      return h.size() > 13 && strncasecmp(h.c_str(), "Content-Type:", 13) == 0;
    });
    if (!body.empty() && !typed) headers.push_back("Content-Type: application/json");
    return call(method, target, body, headers);
  }

 private:
  std::string bucket_;
  bool ownsDir_;
  std::filesystem::path dir_;
  std::map<std::string, std::string> env_;
  uint16_t port_ = 0;
  std::unique_ptr<Process> process_;
  bool started_ = false;
};

}  // namespace stowage::testing
