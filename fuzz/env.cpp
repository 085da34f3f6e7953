// The .env reader. Input: the file's contents.
//
// Invariants: a variable the environment already holds is never changed
// (the environment wins over the file); each variable the file adds has a
// name without "=" and reads back. The settings' grammars (integer, boolean,
// duration) then read every value added.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/require.h"
#include "internal/base/text.h"
#include "internal/config/config.h"

extern char** environ;

namespace {

using stowage::fuzz::require;

std::set<std::string> environment() {
  std::set<std::string> out;
  for (char** e = environ; *e; ++e) out.emplace(*e);
  return out;
}

// The file lives in memory; the reader opens it through /proc.
int fileFd() {
  static const int fd = [] {
    int fd = ::memfd_create("dotenv", MFD_CLOEXEC);
    require(fd >= 0, "memfd_create");
    // Variables that a .env file commonly names, one of them set but empty.
    ::setenv("PORT", "8080", 1);
    ::setenv("S3_REGION", "", 1);
    return fd;
  }();
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fd = fileFd();
  require(::ftruncate(fd, 0) == 0 && ::pwrite(fd, data, size, 0) == static_cast<ssize_t>(size), "writing the file");
  const std::set<std::string> before = environment();

  stowage::config::loadDotEnv("/proc/self/fd/" + std::to_string(fd));

  std::vector<std::string> added;
  for (const std::string& entry : environment()) {
    if (before.contains(entry)) continue;
    size_t eq = entry.find('=');
    std::string name = entry.substr(0, eq);
    require(eq != std::string::npos && !name.empty(), "a variable without a name");
    const char* value = std::getenv(name.c_str());
    require(value != nullptr && entry.compare(eq + 1, std::string::npos, value) == 0, "a variable that reads back otherwise");
    (void)stowage::config::getEnvInt(name, 0);
    (void)stowage::config::getEnvBool(name, false);
    (void)stowage::config::getEnvDuration(name, {});
    added.push_back(std::move(name));
  }
  for (const std::string& entry : before) {
    size_t eq = entry.find('=');
    const char* value = std::getenv(entry.substr(0, eq).c_str());
    require(value != nullptr && entry.compare(eq + 1, std::string::npos, value) == 0, "a variable of the environment lost or changed");
  }
  for (const std::string& name : added) ::unsetenv(name.c_str());
  return 0;
}
