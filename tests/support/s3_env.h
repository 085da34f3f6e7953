#pragma once
// The local S3-compatible store that the test run started (scripts/test
// exports its settings). Tests that need it fail loudly without it.
#include <cstdlib>
#include <map>
#include <stdexcept>
#include <string>

namespace stowage::testing {

// S3_ENDPOINT, S3_ACCESS_KEY, S3_SECRET_KEY, S3_REGION and S3_USE_SSL as set
// for the run.
inline std::map<std::string, std::string> s3Env() {
  std::map<std::string, std::string> out;
  for (const char* name : {"S3_ENDPOINT", "S3_ACCESS_KEY", "S3_SECRET_KEY", "S3_REGION", "S3_USE_SSL"}) {
    const char* v = std::getenv(name);
    if (!v || !*v)
      throw std::runtime_error(std::string(name) +
                               " is not set: start the local store with scripts/s3-local and export its settings");
    out[name] = v;
  }
  return out;
}

}  // namespace stowage::testing
