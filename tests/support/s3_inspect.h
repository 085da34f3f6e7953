#pragma once
// Questions for the store that the service never asks, for tests that check
// what it left behind.
#include <gtest/gtest.h>

#include <pugixml.hpp>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/crypto.h"
#include "internal/base/task.h"
#include "internal/s3store/client_impl.h"
#include "internal/s3store/s3store.h"

namespace stowage::testing {

// The ids of multipart uploads still open under keys that start with
// `prefix`, asked of the store directly.
inline std::vector<std::string> openUploads(s3store::Client& c, const std::string& prefix) {
  s3store::Client::Impl& m = c.impl();
  auto r = blockOn(m.transport.perform(m.request(Context(), "GET", "",
                                                 s3store::sigv4::Params{{"uploads", ""}, {"prefix", prefix}}, {}, {},
                                                 s3store::sigv4::kEmptyPayload)));
  EXPECT_TRUE(r && r->status == 200) << (r ? r->body : r.error().text());
  std::vector<std::string> ids;
  if (!r) return ids;
  pugi::xml_document doc;
  doc.load_buffer(r->body.data(), r->body.size());
  for (auto u : doc.child("ListMultipartUploadsResult").children("Upload"))
    if (std::string(u.child_value("Key")).starts_with(prefix)) ids.push_back(u.child_value("UploadId"));
  return ids;
}

// The bucket's policy as the store keeps it; empty when it has none.
inline std::optional<std::string> bucketPolicy(s3store::Client& c) {
  s3store::Client::Impl& m = c.impl();
  auto r = blockOn(m.transport.perform(
      m.request(Context(), "GET", "", s3store::sigv4::Params{{"policy", ""}}, {}, {}, s3store::sigv4::kEmptyPayload)));
  if (!r || (r->status != 200 && r->status != 404)) return std::nullopt;
  return r->status == 404 ? "" : r->body;
}

// Replaces the bucket's policy; true when the store took it.
inline bool putBucketPolicy(s3store::Client& c, const std::string& policy) {
  s3store::Client::Impl& m = c.impl();
  s3store::detail::BodySource body = slice(s3store::Body::memory(policy), 0, static_cast<int64_t>(policy.size()));
  auto r = blockOn(m.transport.perform(
      m.request(Context(), "PUT", "", s3store::sigv4::Params{{"policy", ""}}, {}, body, sha256Hex(policy))));
  return r && r->status / 100 == 2;
}

// Removes the bucket's policy; true when the store did.
inline bool deleteBucketPolicy(s3store::Client& c) {
  s3store::Client::Impl& m = c.impl();
  auto r = blockOn(m.transport.perform(m.request(Context(), "DELETE", "", s3store::sigv4::Params{{"policy", ""}}, {},
                                                 {}, s3store::sigv4::kEmptyPayload)));
  return r && r->status / 100 == 2;
}

}  // namespace stowage::testing
