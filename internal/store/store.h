#pragma once
// The metadata database: accounts, sessions, folders and permission levels in
// one SQLite file, reached through a single connection whose statements queue.
#include <cassert>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/task.h"
#include "internal/base/time.h"
#include "internal/base/work_pool.h"

struct sqlite3;

namespace stowage::store {

// Returned, wrapped, by every operation that finds no row.
inline const Error ErrNotFound = Error::make("not found");

// Returned, wrapped, when a row would repeat a unique value (a user name, a
// folder prefix, a session key); the text stays the database's own message.
inline const Error ErrUnique = Error::make("unique constraint");

// Returned, wrapped, when another connection held the database locked past
// the busy timeout.
inline const Error ErrBusy = Error::make("database busy");

// Returned, wrapped, by DeleteUserUnlessLastAdmin for the only administrator.
inline const Error ErrLastAdmin = Error::make("last administrator");

inline constexpr int LevelView = 1;
inline constexpr int LevelUpload = 2;
inline constexpr int LevelFull = 3;

struct User {
  int64_t ID = 0;
  std::string Username;
  std::string PasswordHash;
  std::string Role;
  Time CreatedAt;
};

struct Folder {
  int64_t ID = 0;
  std::string Name;
  std::string Prefix;
  Time CreatedAt;
};

struct FolderWithLevel : Folder {
  int Level = 0;
};

struct UserPermission {
  int64_t UserID = 0;
  std::string Username;
  int Level = 0;  // 0: no permission row
};

struct PermissionLookup {
  int level = 0;
  bool found = false;
};

class Store {
 public:
  // Creates the directory and the file when missing and applies the schema.
  static Result<std::unique_ptr<Store>> Open(const std::string& path);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  Status Close();

  // The operations below each run statements on the one connection and
  // block until they are done, and an fsync may take long: none may run on
  // an I/O thread. They are rvalue-qualified so that code holding a Store
  // cannot call them; it reaches them through one of these three.
  //
  // Runs the operation for a coroutine, which holds no thread while it waits
  // for the connection: in turn on the store's own thread. For writes, which
  // wait for the disk:
  //   co_await st.run(&Store::CreateSession, ctx, digest, userID, expiresAt);
  // The arguments are passed on by reference, not copied: await the task in
  // the expression that makes it, as above, so that they outlive the
  // operation.
  template <class R, class... P, class... A>
  Task<R> run(R (Store::*op)(const Context&, P...) &&, const Context& ctx, A&&... args) {
    return turns_.run(ctx, [this, op, &ctx, &args...]() -> R {
      return (std::move(*this).*op)(ctx, std::forward<A>(args)...);
    });
  }
  // The same for operations that only read: they run at once on the calling
  // thread when the connection is free and no one waits.
  //   auto user = co_await st.read(&Store::GetSessionUser, ctx, digest);
  template <class R, class... P, class... A>
  Task<R> read(R (Store::*op)(const Context&, P...) &&, const Context& ctx, A&&... args) {
    return turns_.runInlineWhenFree(ctx, [this, op, &ctx, &args...]() -> R {
      return (std::move(*this).*op)(ctx, std::forward<A>(args)...);
    });
  }
  // Runs the operation on the calling thread and blocks it: for code outside
  // the server's threads and coroutines (start-up, the administration tool,
  // tests), which has no executor.
  template <class R, class... P, class... A>
  R runBlocking(R (Store::*op)(const Context&, P...) &&, const Context& ctx, A&&... args) {
    assert(currentExecutor() == nullptr && "a coroutine reaches the store through run or read");
    return (std::move(*this).*op)(ctx, std::forward<A>(args)...);
  }

  // Users.
  Result<User> CreateUser(const Context& ctx, std::string_view username,
                          std::string_view passwordHash, std::string_view role) &&;
  Result<User> GetUserByID(const Context& ctx, int64_t id) &&;
  Result<User> GetUserByUsername(const Context& ctx, std::string_view username) &&;
  Result<std::vector<User>> ListUsers(const Context& ctx) &&;
  Status DeleteUser(const Context& ctx, int64_t id) &&;
  // DeleteUser, refused with ErrLastAdmin when the user is the only
  // administrator. The count and the deletion are one statement, so of two
  // administrators deleting each other at once only one succeeds, also when
  // the other works through a connection of another process.
  Status DeleteUserUnlessLastAdmin(const Context& ctx, int64_t id) &&;
  // Gives the user of that name a new password hash and ends all their
  // sessions, in one transaction; ErrNotFound for an unknown name.
  Status ResetPassword(const Context& ctx, std::string_view username, std::string_view passwordHash) &&;

  // Sessions. The key is whatever the caller uses to name a session; the
  // HTTP layer passes a digest of the cookie token, never the token itself.
  Status CreateSession(const Context& ctx, std::string_view tokenDigest, int64_t userID,
                       const Time& expiresAt) &&;
  Result<User> GetSessionUser(const Context& ctx, std::string_view tokenDigest) &&;
  Status DeleteSession(const Context& ctx, std::string_view tokenDigest) &&;
  Status DeleteExpiredSessions(const Context& ctx) &&;

  // Folders and permissions.
  Result<Folder> CreateFolder(const Context& ctx, std::string_view name, std::string_view prefix) &&;
  Result<Folder> GetFolder(const Context& ctx, int64_t id) &&;
  Result<std::vector<Folder>> ListFolders(const Context& ctx) &&;
  Status DeleteFolder(const Context& ctx, int64_t id) &&;
  Status SetPermission(const Context& ctx, int64_t folderID, int64_t userID, int level) &&;
  Result<PermissionLookup> GetPermission(const Context& ctx, int64_t folderID, int64_t userID) &&;
  Result<std::vector<UserPermission>> ListPermissionsForFolder(const Context& ctx, int64_t folderID) &&;
  Result<std::vector<FolderWithLevel>> ListFoldersForUser(const Context& ctx, int64_t userID) &&;

 private:
  explicit Store(sqlite3* db);
  struct Impl;
  std::unique_ptr<Impl> impl_;
  WorkPool turns_{1};
};

}  // namespace stowage::store
