#pragma once
// A client of the run's local store whose bucket exists.
#include <gtest/gtest.h>

#include <memory>

#include "internal/config/config.h"
#include "internal/s3store/s3store.h"

namespace stowage::testing {

// A client for cfg with its bucket made if missing; nothing, and a failed
// test, when either step fails.
inline std::unique_ptr<s3store::Client> clientWithBucket(const config::Config& cfg) {
  auto client = s3store::New(cfg);
  if (!client) {
    ADD_FAILURE() << client.error().text();
    return nullptr;
  }
  if (auto made = blockOn((*client)->EnsureBucket(Context())); !made) {
    ADD_FAILURE() << made.error().text();
    return nullptr;
  }
  return std::move(*client);
}

}  // namespace stowage::testing
