#pragma once
// Debian's nginx on loopback, in the foreground, with a configuration of the
// test's own: a reverse proxy in front of the service or the store, as
// deployments put one. Stopped by its PID.
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "tests/support/process.h"
#include "tests/support/raw_client.h"

namespace stowage::testing {

class Nginx {
 public:
  static constexpr const char* kBinary = "/usr/sbin/nginx";

  // `servers` holds the server blocks of the http block; every request is
  // logged to accessLog(). Files live under `dir`.
  // Returns once `port` (one the servers listen on) accepts connections.
  Nginx(const std::filesystem::path& dir, const std::string& servers, uint16_t port) : dir_(dir) {
    namespace fs = std::filesystem;
    if (!fs::exists(kBinary)) throw std::runtime_error("nginx is not installed: run scripts/bootstrap");
    fs::create_directories(dir_);
    // Workers run as an unprivileged user when started as root; they only
    // need to reach the temporary paths.
    fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    const std::string d = dir_.string();
    std::ofstream(dir_ / "nginx.conf") << "worker_processes 1;\n"
                                       << "pid " << d << "/nginx.pid;\n"
                                       << "error_log " << d << "/error.log;\n"
                                       << "daemon off;\n"
                                       << "events { worker_connections 1024; }\n"
                                       << "http {\n"
                                       << "  log_format requests escape=json '$request_method $uri $status $http_host';\n"
                                       << "  access_log " << d << "/access.log requests;\n"
                                       << "  client_body_temp_path " << d << "/body; proxy_temp_path " << d
                                       << "/proxy;\n"
                                       << "  fastcgi_temp_path " << d << "/fastcgi; uwsgi_temp_path " << d
                                       << "/uwsgi; scgi_temp_path " << d << "/scgi;\n"
                                       << servers << "\n}\n";
    process_ = std::make_unique<Process>(kBinary, std::map<std::string, std::string>{}, d,
                                         std::vector<std::string>{"-e", d + "/error.log", "-c", d + "/nginx.conf"});
    for (int i = 0; i < 250; ++i) {
      try {
        RawConn probe(port);
        return;
      } catch (const std::exception&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    throw std::runtime_error("nginx did not start: " + errorLog());
  }
  ~Nginx() {
    process_->signal(SIGTERM);  // the master stops its workers
    process_->wait(std::chrono::seconds(10));
  }
  Nginx(const Nginx&) = delete;

  std::string accessLog() const { return (dir_ / "access.log").string(); }
  // The lines logged so far, one per request: method, path, status, Host.
  std::vector<std::string> requests() const { return lines(accessLog()); }
  std::string errorLog() const {
    std::string all;
    for (const auto& l : lines(dir_ / "error.log")) all += l + "\n";
    return all;
  }

 private:
  static std::vector<std::string> lines(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  std::filesystem::path dir_;
  std::unique_ptr<Process> process_;
};

}  // namespace stowage::testing
