/*
 * Adapts the S3 client to the ObjectStore interface that the handlers are written against. Calls
 * are forwarded with no state, retry or translation of errors added here, so results and failures
 * reach the caller as the client gives them.
 */
#include "internal/httpapi/api.h"

namespace stowage::httpapi {

namespace {

class S3ObjectStore : public ObjectStore {
 public:
  explicit S3ObjectStore(s3store::Client& c) : c_(c) {}
  // Returns the client's task itself instead of awaiting it, so no coroutine frame is added. The
  // key is moved on because this call ends before the task need be finished.
  Task<Status> Delete(const Context& ctx, std::string key) override { return c_.Delete(ctx, std::move(key)); }
  Task<Result<bool>> Exists(const Context& ctx, std::string key) override { return c_.Exists(ctx, std::move(key)); }
  Task<Result<std::vector<s3store::Object>>> List(const Context& ctx, std::string prefix) override {
    return c_.List(ctx, std::move(prefix));
  }
  Result<std::string> PresignGet(const Context& ctx, std::string_view key, std::string_view fileName,
                                 std::chrono::nanoseconds expiry) override {
    return c_.PresignGet(ctx, key, fileName, expiry);
  }
  Result<std::string> PresignPut(const Context& ctx, std::string_view key, std::chrono::nanoseconds expiry) override {
    return c_.PresignPut(ctx, key, expiry);
  }
  Task<Status> Put(const Context& ctx, std::string key, s3store::Body body, int64_t size,
                   std::string contentType) override {
    return c_.Put(ctx, std::move(key), body, size, std::move(contentType));
  }
  Task<Result<std::unique_ptr<s3store::Upload>>> BeginUpload(const Context& ctx, std::string key,
                                                             std::string contentType, s3store::Body body,
                                                             int64_t maxSize, std::shared_ptr<const void> keep) override {
    // An upload starts from the Upload type, with the client as an argument. This object keeps no
    // share of what `keep` owns.
    return s3store::Upload::begin(c_, ctx, std::move(key), std::move(contentType), body, maxSize, std::move(keep));
  }

 private:
  // Not owned: the client must outlive this adapter.
  s3store::Client& c_;
};

}  // namespace

std::unique_ptr<ObjectStore> objectStoreOf(s3store::Client& client) {
  return std::make_unique<S3ObjectStore>(client);
}

}  // namespace stowage::httpapi
