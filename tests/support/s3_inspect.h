#pragma once
// Questions for the store that the service never asks, for tests that check
// what it left behind.
#include <gtest/gtest.h>

#include <pugixml.hpp>
#include <string>
#include <vector>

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

}  // namespace stowage::testing
