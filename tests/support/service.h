#pragma once
// The real service started for a test: its own directory and database, the
// run's object store under a bucket of the test's own, a free port, and the
// first administrator "admin" signed in on demand.
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "tests/support/http_client.h"
#include "tests/support/process.h"
#include "tests/support/s3_env.h"

namespace stowage::testing {

inline constexpr const char* kAdminPassword = "first-secret";

class Service {
 public:
  // `extra` adds to or overrides the environment.
  Service(const std::string& binary, const std::filesystem::path& dir, const std::string& bucket,
          const std::map<std::string, std::string>& extra = {})
      : dir_(dir), port_(freePort()) {
    env_ = s3Env();
    env_.insert({{"TZ", "UTC"}, {"PORT", std::to_string(port_)}, {"ADMIN_PASSWORD", kAdminPassword},
                 {"DB_PATH", (dir / "stowage.db").string()}, {"S3_BUCKET", bucket}});
    for (const auto& [k, v] : extra) env_[k] = v;
    process_ = std::make_unique<Process>(binary, env_, dir.string());
    if (!process_->waitForLine("сервер запущен")) throw std::runtime_error("the service did not start");
    for (int i = 0; i < 200; ++i) {
      try {
        if (request(port_, "GET", "/healthz").status == 200) return;
      } catch (const std::exception&) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    throw std::runtime_error("the service does not answer");
  }

  uint16_t port() const { return port_; }
  const std::map<std::string, std::string>& env() const { return env_; }
  std::filesystem::path db() const { return dir_ / "stowage.db"; }
  Process& process() { return *process_; }

  // The session cookie ("session=...") of a sign-in, or "" when refused.
  std::string signIn(const std::string& user, const std::string& password) const {
    Response r = request(port_, "POST", "/api/login", R"({"username":")" + user + R"(","password":")" + password + "\"}");
    std::string cookie = r.header("Set-Cookie");
    return r.status == 200 ? cookie.substr(0, cookie.find(';')) : "";
  }

  Response call(const std::string& cookie, const std::string& method, const std::string& target,
                const std::string& body = "", std::vector<std::string> headers = {}) const {
    if (!cookie.empty()) headers.push_back("Cookie: " + cookie);
    return request(port_, method, target, body, headers);
  }

 private:
  std::filesystem::path dir_;
  uint16_t port_;
  std::map<std::string, std::string> env_;
  std::unique_ptr<Process> process_;
};

}  // namespace stowage::testing
