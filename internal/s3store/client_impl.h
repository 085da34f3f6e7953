#pragma once
// The inside of Client, shared by the client's code (s3store.cpp, the
// upload of arriving bodies in upload.cpp, bucket_policy.cpp) and its tests
// (which use it for requests the service never makes, such as listing
// multipart uploads).
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/s3store/retry.h"
#include "internal/s3store/s3store.h"
#include "internal/s3store/sigv4.h"
#include "internal/s3store/transport.h"

namespace stowage::s3store {

struct Client::Impl {
  // Both endpoints as checked by New: host and optional port.
  Impl(const config::Config& cfg, Options options, std::string endpoint, std::string publicEndpoint);

  std::string scheme;    // "http" or "https"
  std::string endpoint;  // host and optional port, as written in URLs
  std::string host;      // the signed host: the endpoint without the scheme's default port
  // Where presigned URLs send browsers and API clients: the public endpoint
  // when one is configured, else the three above.
  std::string publicScheme, publicEndpoint, publicHost;
  std::string bucket;
  std::string region;
  sigv4::Credentials creds;
  // What signs presigned upload addresses: a write-only key of their own
  // when one is configured, else `creds`.
  sigv4::Credentials uploadCreds;
  bool separateUploadKey = false;
  Options opts;
  std::atomic<uint64_t> retries{0};  // repeated attempts, for Client::retries
  std::atomic<int> growingPuts{0};   // under way, for GrowingPut::begin
  detail::RetryPolicy retry;
  detail::Transport transport;

  // A request on the key (the bucket itself when empty) signed in its
  // headers host, x-amz-content-sha256 and x-amz-date. `unsignedHeaders`
  // (such as the content type) are sent unsigned: stores differ in how they
  // fold white space inside signed values.
  detail::HttpRequest request(const Context& ctx, std::string method, std::string_view key,
                              const sigv4::Params& query, std::vector<sigv4::Header> unsignedHeaders,
                              detail::BodySource body, std::string_view payloadHash) const;

  // Sends a request made by `build` (afresh for every attempt), repeated on
  // passing faults as `repeat` allows; `op` and `key` name it in the log.
  // (Coroutines keep `build` in a variable of their own: g++ 12 mishandles
  // lambdas with captures inside a co_await expression.)
  Task<Result<detail::HttpResponse>> exchange(std::string_view op, std::string_view key, detail::Repeat repeat,
                                              const std::function<detail::HttpRequest()>& build);
  void send(std::string op, std::string_view key, detail::Repeat repeat, std::function<detail::HttpRequest()> build,
            std::function<void(Result<detail::HttpResponse>)> done);

  Result<std::string> presign(const sigv4::Credentials& as, std::string_view method, std::string_view key,
                              const sigv4::Params& extra, std::chrono::nanoseconds expiry) const;

  // The abort of a multipart upload: sent whatever happened to the caller's
  // context, within a minute.
  detail::HttpRequest abortRequest(std::string_view key, const std::string& uploadId) const;
};

// A multipart upload has at most this many parts.
inline constexpr int64_t kMaxParts = 10'000;

// The error "<what> %q: <cause>", `quoted` written as %q writes it.
Error wrapf(std::string_view what, std::string_view quoted, const Error& cause);

// A key must not be empty.
Status checkKey(std::string_view key);
// The content type travels as a header line: a line break in it would add
// headers of the sender's choosing.
Status checkContentType(std::string_view type);

// `size` bytes of the body from `offset` on, as a request's body.
detail::BodySource slice(const Body& b, int64_t offset, int64_t size);

}  // namespace stowage::s3store
