#pragma once
// The client of the S3-compatible object store that holds every file in one
// bucket: a folder is a key prefix, a file one object under "prefix/name".
// Requests are signed with AWS Signature Version 4 (static credentials, the
// configured region, path-style addresses) and travel over libcurl on one
// thread of the client's own; every operation that talks to the store is a
// coroutine that holds no thread while it waits. Presigned URLs are computed
// locally.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/task.h"
#include "internal/base/time.h"
#include "internal/config/config.h"

namespace stowage::s3store {

// One listed file.
struct Object {
  std::string Key;    // the full object key
  std::string Name;   // the key without the folder prefix and its "/"
  int64_t Size = 0;   // bytes
  Time LastModified;  // UTC, whole milliseconds
};

// The bytes of an upload: memory that stays valid until the awaited operation
// has finished, or a file descriptor read with pread from an offset (its file
// position is left alone, so one descriptor can feed several parts at once).
class Body {
 public:
  static Body memory(std::span<const char> bytes) { return Body(bytes.data(), bytes.size(), -1, 0); }
  static Body memory(std::string_view bytes) { return Body(bytes.data(), bytes.size(), -1, 0); }
  static Body memory(const std::string& bytes) { return memory(std::string_view(bytes)); }
  static Body file(int fd, int64_t offset = 0) { return Body(nullptr, 0, fd, offset); }

  bool isFile() const { return fd_ >= 0; }
  const char* data() const { return data_; }
  size_t memorySize() const { return size_; }
  int fd() const { return fd_; }
  int64_t offset() const { return offset_; }

 private:
  Body(const char* data, size_t size, int fd, int64_t offset) : data_(data), size_(size), fd_(fd), offset_(offset) {}
  const char* data_;
  size_t size_;
  int fd_;
  int64_t offset_;
};

// One uploaded part of a multipart upload.
struct Part {
  int Number = 0;
  std::string ETag;  // as the store sent it, quotes included
};

// The store refuses parts smaller than this, except the last one.
inline constexpr int64_t kMinPartSize = int64_t{5} << 20;

// Settings beyond the configuration: the defaults serve the service; tests
// change them.
struct Options {
  // The signing clock.
  std::function<Time()> now = Time::now;
  // A connection that is not up after this is abandoned.
  std::chrono::milliseconds connectTimeout{10'000};
  // A transfer that moves fewer than lowSpeedBytes per second for
  // lowSpeedTime is abandoned: a stalled store cannot hold a request forever.
  long lowSpeedBytes = 1;
  std::chrono::seconds lowSpeedTime{30};
  // Put sends bodies up to multipartThreshold bytes in one request, larger
  // ones in parts of partSize bytes (more when 10 000 parts would not hold
  // the body), partsInFlight of them at once.
  int64_t multipartThreshold = int64_t{16} << 20;
  int64_t partSize = int64_t{8} << 20;
  int partsInFlight = 4;
  // Bodies that are still arriving go as one request each (GrowingPut)
  // while at most growingPuts of them are under way, and each waits at most
  // bodyWait for its next bytes: slow senders cannot hold the connections
  // that every other request needs.
  int growingPuts = 32;
  std::chrono::milliseconds bodyWait{5'000};
  // Keys per listing page asked of the store; 0 leaves it to the store (1000).
  int listMaxKeys = 0;
  // A request that failed for a passing reason (no connection, a broken
  // connection, 500, 502, 503, 504, SlowDown, RequestTimeout, InternalError)
  // is sent up to `retries` more times where a repeat is safe, after pauses
  // of about retryPause, doubling each time, jittered.
  int retries = 3;
  std::chrono::milliseconds retryPause{100};
};

// What GuardUploads did to the bucket's policy.
struct UploadGuard {
  bool changed = false;      // a policy was put
  bool keepsOthers = false;  // it holds statements of somebody else, kept as they were
  std::vector<std::string> replacedSids;  // statements of somebody else named like ours, replaced
};

// What CheckUploadKey found out about the key that signs upload addresses.
struct UploadKeyCheck {
  bool separate = false;  // a key of their own signs them (else the service's key does)
  bool copies = false;    // it could copy an object, so it may read: the store does not refuse copies
};

class Client {
 public:
  struct Impl;
  explicit Client(std::unique_ptr<Impl> impl);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const std::string& bucket() const;
  const std::string& region() const;
  // Requests sent again after a passing fault, since the client was made.
  uint64_t retries() const;

  // Creates the bucket (with the region as its location constraint, none for
  // us-east-1) unless it exists.
  Task<Status> EnsureBucket(const Context& ctx);
  // Whether the bucket exists and the credentials may reach it (HEAD);
  // false without an error when the store answers 404.
  Task<Result<bool>> BucketExists(const Context& ctx);

  // Puts the bucket policy of bucket_policy.h in place, merged into the
  // policy the bucket already has, so that the store refuses the headers an
  // upload address does not sign. Errors read
  // "s3store: политика бакета %q: <cause>"; upload addresses are handed out
  // either way.
  Task<Result<UploadGuard>> GuardUploads(const Context& ctx);

  // When upload addresses are signed with a key of their own: stores a small
  // object with that key, tries to copy it with that key (by both spellings
  // of the copy source), and removes what it made with the service's key.
  // Errors read "s3store: ключ для загрузки %q: <step>: <cause>" with the
  // key's id; the secret is never shown.
  Task<Result<UploadKeyCheck>> CheckUploadKey(const Context& ctx);

  // Every object under prefix + "/" except directory markers (keys ending in
  // "/"), named relative to prefix + "/" and sorted by the bytes of the name.
  Task<Result<std::vector<Object>>> List(const Context& ctx, std::string prefix);

  // Stores `size` bytes of `body` under the key with the content type
  // ("application/octet-stream" when empty): one request for a small body, a
  // multipart upload with several parts in flight for a large one. A failed
  // multipart upload is aborted, so no parts stay behind.
  Task<Status> Put(const Context& ctx, std::string key, Body body, int64_t size, std::string contentType);

  // False without an error when the store answers 404 (no such key or bucket).
  Task<Result<bool>> Exists(const Context& ctx, std::string key);

  // Deleting a missing key succeeds.
  Task<Status> Delete(const Context& ctx, std::string key);

  // URLs signed in the query for `expiry` (1 second to 7 days, whole seconds
  // count); no request is made. The GET URL makes the store answer with the
  // Content-Disposition of contentDisposition(fileName). The PUT URL is
  // signed with the upload key when one is configured.
  Result<std::string> PresignGet(const Context& ctx, std::string_view key, std::string_view fileName,
                                 std::chrono::nanoseconds expiry) const;
  Result<std::string> PresignPut(const Context& ctx, std::string_view key, std::chrono::nanoseconds expiry) const;

  // The steps of a multipart upload (Upload drives them for a body that still
  // arrives). Nothing is visible under the key before
  // CompleteMultipartUpload. Every part but the last must hold at least
  // kMinPartSize bytes. Errors read "s3store: put %q: <step>: <cause>".
  Task<Result<std::string>> CreateMultipartUpload(const Context& ctx, std::string key, std::string contentType);
  // Gives the part's ETag.
  Task<Result<std::string>> UploadPart(const Context& ctx, std::string key, std::string uploadId, int partNumber,
                                       Body body, int64_t size);
  Task<Status> CompleteMultipartUpload(const Context& ctx, std::string key, std::string uploadId,
                                       std::vector<Part> parts);
  // Runs to its end whatever happened to the caller's context (so a cancelled
  // request can still clean up), within a minute.
  Task<Status> AbortMultipartUpload(std::string key, std::string uploadId);

  // The inside (client_impl.h), for the module's own tests.
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// A multipart upload of a body that may still be arriving. The caller tells
// it how much of the body is readable so far (grow); every whole part of that
// is sent at once, partsInFlight at a time, while the caller goes on. Nothing
// is visible under the key before finish() has succeeded; an upload that
// fails, is aborted or is dropped unfinished is aborted at the store, so no
// parts stay behind. One coroutine makes all the calls, on one executor.
class Upload {
 public:
  // Starts the multipart upload (one request). The body is read from `body`,
  // which must stay readable until the upload has ended; `keep` (such as the
  // owner of the body's descriptor) is held until then. maxSize bounds the
  // final size and so decides the part size.
  static Task<Result<std::unique_ptr<Upload>>> begin(Client& client, const Context& ctx, std::string key,
                                                     std::string contentType, Body body, int64_t maxSize,
                                                     std::shared_ptr<const void> keep = nullptr);
  // An upload dropped before it ended is aborted in the background.
  ~Upload();
  Upload(const Upload&) = delete;
  Upload& operator=(const Upload&) = delete;

  // The first `available` bytes of the body can be read now: sends the whole
  // parts among them that are not sent yet (as many as may be in flight).
  void grow(int64_t available);
  // The body has `size` bytes: sends the rest, waits for every part and
  // completes the upload; aborts it on failure. Errors read
  // "s3store: put %q: <step>: <cause>".
  [[nodiscard]] Task<Status> finish(int64_t size);
  // Waits for the parts in flight and aborts the upload.
  Task<void> abort();

  struct State;

 private:
  explicit Upload(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// One PUT of a body that may still be arriving and whose size is known from
// the start: the bytes go to the store as the caller says they are readable,
// all but the last one, which only finish() lets go. A PUT whose body stops
// short of its length stores nothing, so nothing is visible under the key
// before finish() has succeeded; one that is aborted or dropped is cancelled.
// One coroutine makes all the calls, on one executor.
class GrowingPut {
 public:
  // Starts the request. The body is read from `body`, which must stay
  // readable until the put has ended; `keep` is held until then.
  // Errors (an empty key, a content type with control characters, as many
  // growing puts under way as the options allow) read
  // "s3store: put %q: <cause>". A put whose body then waits longer than the
  // options' bodyWait for its next bytes fails.
  static Result<std::unique_ptr<GrowingPut>> begin(Client& client, const Context& ctx, std::string key,
                                                   std::string contentType, Body body, int64_t size,
                                                   std::shared_ptr<const void> keep = nullptr);
  ~GrowingPut();
  GrowingPut(const GrowingPut&) = delete;
  GrowingPut& operator=(const GrowingPut&) = delete;

  int64_t size() const;
  // The first `available` bytes of the body can be read now.
  void grow(int64_t available);
  // Whether the put has already ended without storing anything (the store
  // refused it, or its connection failed for good).
  bool failed();
  // The body is whole: sends its last byte and waits for the answer. Errors
  // read "s3store: put %q: <cause>".
  [[nodiscard]] Task<Status> finish();
  // Cancels the request and waits until it has ended.
  Task<void> abort();

  struct State;

 private:
  explicit GrowingPut(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// Builds the client; sends no request. The endpoint loses a leading
// "https://", then a leading "http://", then one trailing "/"; TLS follows
// cfg.S3UseSSL alone. A public endpoint, read the same way with TLS after
// cfg.S3PublicUseSSL, is where presigned URLs point (and the host they sign);
// every request of the client itself still goes to the endpoint.
Result<std::unique_ptr<Client>> New(const config::Config& cfg, Options options = {});

// The object key of a file: prefix + "/" + name, or an error for a name that
// is empty, ".", "..", holds "/", is longer than 200 bytes or holds control
// characters.
Result<std::string> KeyName(std::string_view prefix, std::string_view name);

// The Content-Disposition of a download:
// attachment; filename="<ASCII fallback>"; filename*=UTF-8''<percent-encoded>
std::string contentDisposition(std::string_view name);

}  // namespace stowage::s3store
