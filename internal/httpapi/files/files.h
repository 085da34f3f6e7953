#pragma once
// The context every API handler works in, and the handlers themselves.
#include <chrono>
#include <memory>
#include <optional>

#include "internal/config/config.h"
#include "internal/httpserver/http.h"
#include "internal/s3store/s3store.h"
#include "internal/store/store.h"

namespace stowage::httpapi {

// What the handlers need of the object store; the S3 client provides it.
class ObjectStore {
 public:
  virtual ~ObjectStore() = default;
  virtual Task<Status> Delete(const Context& ctx, std::string key) = 0;
  virtual Task<Result<bool>> Exists(const Context& ctx, std::string key) = 0;
  virtual Task<Result<std::vector<s3store::Object>>> List(const Context& ctx, std::string prefix) = 0;
  virtual Result<std::string> PresignGet(const Context& ctx, std::string_view key, std::string_view fileName,
                                         std::chrono::nanoseconds expiry) = 0;
  virtual Result<std::string> PresignPut(const Context& ctx, std::string_view key,
                                         std::chrono::nanoseconds expiry) = 0;
  virtual Task<Status> Put(const Context& ctx, std::string key, s3store::Body body, int64_t size,
                           std::string contentType) = 0;
  // A multipart upload fed while its body still arrives (s3store::Upload).
  virtual Task<Result<std::unique_ptr<s3store::Upload>>> BeginUpload(const Context& ctx, std::string key,
                                                                     std::string contentType, s3store::Body body,
                                                                     int64_t maxSize,
                                                                     std::shared_ptr<const void> keep) = 0;
};

// The S3 client seen through ObjectStore.
std::unique_ptr<ObjectStore> objectStoreOf(s3store::Client& client);

// A folder a user may act in, and the level they act at.
struct FolderLevel {
  store::Folder folder;
  int level = 0;
};

class LoginThrottle;

// Built once by NewRouter, then only read; holds no per-request state.
struct API {
  store::Store* st;
  ObjectStore* s3;
  const config::Config* cfg;
  // The counts of failed sign-ins (the one shared mutable part, locked inside).
  std::shared_ptr<LoginThrottle> throttle;

  // Sign-in, sign-out and the current user.
  Task<void> handleLogin(http::ResponseWriter& w, http::Request& r) const;
  Task<void> handleLogout(http::ResponseWriter& w, http::Request& r) const;
  Task<void> handleMe(http::ResponseWriter& w, http::Request& r) const;

  // Folders and their files.
  Task<Result<FolderLevel>> access(const Context& ctx, const store::User& user, int64_t folderID) const;
  // The folder of the route's {id} when the signed-in user acts there at
  // `required` or above; otherwise the refusal has been answered.
  Task<std::optional<FolderLevel>> folderAccess(http::ResponseWriter& w, http::Request& r, int required) const;
  Task<void> handleListFolders(http::ResponseWriter& w, http::Request& r) const;
  Task<void> handleListFiles(http::ResponseWriter& w, http::Request& r) const;
  Task<void> handleUploadURL(http::ResponseWriter& w, http::Request& r) const;
  Task<void> handleUploadFile(http::ResponseWriter& w, http::Request& r) const;
  Task<void> handleDownload(http::ResponseWriter& w, http::Request& r) const;
  Task<void> handleDeleteFile(http::ResponseWriter& w, http::Request& r) const;

  // Administration: accounts, folders and permission levels.
  Task<void> handleAdminListUsers(http::ResponseWriter& w, http::Request& r) const;
  Task<void> handleAdminCreateUser(http::ResponseWriter& w, http::Request& r) const;
  Task<void> handleAdminDeleteUser(http::ResponseWriter& w, http::Request& r) const;
  Task<void> handleAdminListFolders(http::ResponseWriter& w, http::Request& r) const;
  Task<void> handleAdminCreateFolder(http::ResponseWriter& w, http::Request& r) const;
  Task<void> handleAdminDeleteFolder(http::ResponseWriter& w, http::Request& r) const;
  Task<void> handleAdminFolderPermissions(http::ResponseWriter& w, http::Request& r) const;
  Task<void> handleAdminSetPermission(http::ResponseWriter& w, http::Request& r) const;
  // The folder of the route's {id}; otherwise the refusal has been answered.
  Task<std::optional<store::Folder>> adminFolder(http::ResponseWriter& w, http::Request& r) const;
};

// Answer to store, object-store and other internal failures.
inline constexpr std::string_view kInternalError = "внутренняя ошибка";
// Answer to a request body that cannot be read.
inline constexpr std::string_view kBadRequest = "некорректный запрос";

}  // namespace stowage::httpapi
