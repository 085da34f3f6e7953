#pragma once
// The bucket policy that makes the store refuse what a presigned upload
// address does not sign. Such an address signs only the host, so the store
// would obey any header its holder adds: x-amz-copy-source (copying another
// folder's file into the key), a public canned ACL or an x-amz-grant-* header
// (publishing the object, or taking it away from the service), and PUT ?acl.
// The statements below deny exactly these to everybody, the service's own
// credentials included; plain PUTs with any Content-Type, reads, deletes and
// listings stay allowed. Some stores miss a copy source spelled with "%2F"
// for its first slash; a write-only upload key (config.h) stops every
// spelling, since a copy needs read access to its source.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace stowage::s3store {

// Every statement of ours has a Sid starting with this, so that a later
// start recognises and replaces them and leaves everything else alone.
inline constexpr std::string_view kUploadGuardSid = "StowageUploadGuard";

struct GuardedPolicy {
  // The policy to put, or nothing when the existing one already holds our
  // statements unchanged.
  std::optional<std::string> policy;
  // The existing policy holds statements of somebody else, which are kept.
  bool keepsOthers = false;
  // The Sids of statements named like ours that are none of ours: they are
  // replaced, and the operator should hear of it.
  std::vector<std::string> replacedSids;
};

// Our statements merged into `existing` (the bucket's policy as the store
// gave it; empty when there is none): earlier statements of ours are
// replaced (so are statements of somebody else named like ours, which
// `replacedSids` lists), every other statement and member is kept as it
// was. Fails when
// `existing` is not a policy document that can be read (not JSON, not an
// object, statements that are neither an object nor an array): such a policy
// is left alone.
Result<GuardedPolicy> guardedPolicy(std::string_view existing, std::string_view bucket);

}  // namespace stowage::s3store
