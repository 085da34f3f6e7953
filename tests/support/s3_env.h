#pragma once
// The local S3-compatible store that the test run started (scripts/test
// exports its settings). Tests that need it fail loudly without it.
#include <cstdlib>
#include <map>
#include <stdexcept>
#include <string>

#include "internal/config/config.h"

namespace stowage::testing {

// S3_ENDPOINT, S3_ACCESS_KEY, S3_SECRET_KEY, S3_REGION, S3_USE_SSL and the
// write-only upload key S3_UPLOAD_ACCESS_KEY, S3_UPLOAD_SECRET_KEY as set for
// the run.
inline std::map<std::string, std::string> s3Env() {
  std::map<std::string, std::string> out;
  for (const char* name : {"S3_ENDPOINT", "S3_ACCESS_KEY", "S3_SECRET_KEY", "S3_REGION", "S3_USE_SSL",
                           "S3_UPLOAD_ACCESS_KEY", "S3_UPLOAD_SECRET_KEY"}) {
    const char* v = std::getenv(name);
    if (!v || !*v)
      throw std::runtime_error(std::string(name) +
                               " is not set: start the local store with scripts/s3-local and export its settings");
    out[name] = v;
  }
  return out;
}

// A configuration that reaches the run's store, with the given bucket.
inline config::Config s3Config(const std::string& bucket) {
  auto env = s3Env();
  config::Config cfg;
  cfg.S3Endpoint = env["S3_ENDPOINT"];
  cfg.S3AccessKey = env["S3_ACCESS_KEY"];
  cfg.S3SecretKey = env["S3_SECRET_KEY"];
  cfg.S3Region = env["S3_REGION"];
  cfg.S3UseSSL = env["S3_USE_SSL"] == "true" || env["S3_USE_SSL"] == "1";
  cfg.S3Bucket = bucket;
  return cfg;
}

// The port of the run's store (its endpoint is a loopback host:port).
inline uint16_t s3Port() {
  std::string endpoint = s3Env()["S3_ENDPOINT"];
  return static_cast<uint16_t>(std::stoi(endpoint.substr(endpoint.rfind(':') + 1)));
}

}  // namespace stowage::testing
