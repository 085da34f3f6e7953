#pragma once
// AWS Signature Version 4 for S3: requests signed in the Authorization header
// and URLs signed in the query ("presigned"). Pure computation: the caller
// supplies the time, so tests can sign with a fixed clock.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/time.h"

namespace stowage::s3store::sigv4 {

// The payload hash that leaves the body out of the signature.
inline constexpr std::string_view kUnsignedPayload = "UNSIGNED-PAYLOAD";
// SHA-256 of the empty body.
inline constexpr std::string_view kEmptyPayload =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

struct Credentials {
  std::string accessKey;
  std::string secretKey;
  std::string region;
  std::string service = "s3";
};

// Query parameters as plain (not encoded) names and values.
using Params = std::vector<std::pair<std::string, std::string>>;

// A header to sign: the name in lower case, the value as sent.
struct Header {
  std::string name;
  std::string value;
};

// RFC 3986 encoding: the unreserved characters A-Z a-z 0-9 - . _ ~ stay, every
// other byte becomes %XX in upper case; with keepSlash "/" stays as well.
std::string uriEncode(std::string_view s, bool keepSlash);

// "/bucket/key" for path-style addressing, the key encoded segment by segment;
// "/bucket" for an empty key.
std::string objectPath(std::string_view bucket, std::string_view key);

// The encoded query sorted by encoded name, then value: "a=1&b=&c=x%20y".
// It serves as the canonical query and as the query text of the URL, so both
// always agree.
std::string canonicalQuery(const Params& params);

// "20130524T000000Z" of the time in UTC.
std::string amzDate(const Time& t);

// The Authorization header value for a request whose canonical path is
// `path` (already encoded). `headers` are the headers to sign; they must
// include host, x-amz-content-sha256 (equal to `payloadHash`) and x-amz-date
// (equal to amzDate(when)).
std::string authorization(const Credentials& creds, std::string_view method, std::string_view path,
                          const Params& query, std::vector<Header> headers, std::string_view payloadHash,
                          const Time& when);

// The query text of a presigned URL: `extra` and the X-Amz-* parameters in
// canonical order, then X-Amz-Signature. Only the host is signed; the payload
// is UNSIGNED-PAYLOAD.
std::string presignedQuery(const Credentials& creds, std::string_view method, std::string_view host,
                           std::string_view path, const Params& extra, int64_t expiresSeconds,
                           const Time& when);

}  // namespace stowage::s3store::sigv4
