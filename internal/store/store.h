#pragma once
// The metadata database: accounts, sessions, folders and permission levels.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/task.h"
#include "internal/base/time.h"

namespace stowage::store {

// Returned, wrapped, by every operation that finds no row; as one of the
// two below where the row is a user's or a folder's.
inline const Error ErrNotFound = Error::make("not found");
inline const Error ErrUserNotFound = Error::ofKind(ErrNotFound, "not found");
inline const Error ErrFolderNotFound = Error::ofKind(ErrNotFound, "not found");

// Returned, wrapped, when a row would repeat a unique value (a user name, a
// folder prefix, a session key); the text stays the database's own message.
inline const Error ErrUnique = Error::make("unique constraint");

// Returned, wrapped, by PostgreSQL for a write whose text holds a NUL
// character, which its text type cannot store; nothing is sent. (A lookup
// of such a text finds nothing, as on SQLite.)
inline const Error ErrUnstorableText = Error::make("text holds a NUL character");

// Returned, wrapped, when another connection held the database locked past
// the busy timeout.
inline const Error ErrBusy = Error::make("database busy");

// Returned, wrapped, by DeleteUserUnlessLastAdmin for the only administrator.
inline const Error ErrLastAdmin = Error::make("last administrator");

// Returned, wrapped, by Import into a database that already holds users.
inline const Error ErrNotEmpty = Error::make("database not empty");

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

struct Permission {
  int64_t FolderID = 0;
  int64_t UserID = 0;
  int Level = 0;
};

struct Session {
  std::string TokenDigest;
  int64_t UserID = 0;
  Time ExpiresAt;
};

// The whole content of a database.
struct Snapshot {
  std::vector<User> users;
  std::vector<Folder> folders;
  std::vector<Permission> permissions;
  std::vector<Session> sessions;
  // The highest ids ever given, also to rows deleted since: an id is never
  // given twice, not even after a move.
  int64_t lastUserID = 0;
  int64_t lastFolderID = 0;
};

// Everything the service keeps about accounts, sessions, folders and
// permission levels, whichever database holds it: SQLite in one file, or
// PostgreSQL shared by several replicas. Callers never learn which.
//
// Every operation is a coroutine that holds no thread while it waits for the
// database. Await it in the expression that makes it: the arguments are kept
// by reference, not copied.
//   auto user = co_await st.GetSessionUser(ctx, digest);
// Code with no executor (start-up, the administration tool, tests) runs one
// with blockOn.
class Store {
 public:
  // SQLite at `path`: creates the directory and the file when missing and
  // applies the schema.
  static Result<std::unique_ptr<Store>> Open(const std::string& path);
  // PostgreSQL at `url` (libpq's URI form, postgres:// or postgresql://),
  // over at most `connections` connections: applies the schema once, however
  // many replicas start together, and checks the tables it finds.
  static Result<std::unique_ptr<Store>> OpenPostgres(const std::string& url, int connections);
  // The database the settings name: PostgreSQL when `url` is set, else
  // SQLite at `path`. A malformed url is an error, never a fall-back.
  static Result<std::unique_ptr<Store>> OpenConfigured(const std::string& url, const std::string& path,
                                                       int connections);

  virtual ~Store() = default;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  virtual Status Close() = 0;

  // Users.
  virtual Task<Result<User>> CreateUser(const Context& ctx, std::string_view username, std::string_view passwordHash,
                                        std::string_view role) = 0;
  // Creates the administrator only when there is no user at all, atomically
  // also against other processes on the same database: of replicas starting
  // together on an empty database exactly one creates it. Nothing when
  // another did.
  virtual Task<Result<std::optional<User>>> CreateFirstAdmin(const Context& ctx, std::string_view username,
                                                              std::string_view passwordHash) = 0;
  virtual Task<Result<User>> GetUserByID(const Context& ctx, int64_t id) = 0;
  virtual Task<Result<User>> GetUserByUsername(const Context& ctx, std::string_view username) = 0;
  virtual Task<Result<std::vector<User>>> ListUsers(const Context& ctx) = 0;
  virtual Task<Status> DeleteUser(const Context& ctx, int64_t id) = 0;
  // DeleteUser, refused with ErrLastAdmin when the user is the only
  // administrator. The count and the deletion are atomic, so of two
  // administrators deleting each other at once only one succeeds, also when
  // the other works through another process.
  virtual Task<Status> DeleteUserUnlessLastAdmin(const Context& ctx, int64_t id) = 0;
  // Gives the user of that name a new password hash and ends all their
  // sessions, in one transaction; ErrNotFound for an unknown name.
  virtual Task<Status> ResetPassword(const Context& ctx, std::string_view username,
                                     std::string_view passwordHash) = 0;

  // Sessions. The key is whatever the caller uses to name a session; the
  // HTTP layer passes a digest of the cookie token, never the token itself.
  virtual Task<Status> CreateSession(const Context& ctx, std::string_view tokenDigest, int64_t userID,
                                     const Time& expiresAt) = 0;
  virtual Task<Result<User>> GetSessionUser(const Context& ctx, std::string_view tokenDigest) = 0;
  virtual Task<Status> DeleteSession(const Context& ctx, std::string_view tokenDigest) = 0;
  virtual Task<Status> DeleteExpiredSessions(const Context& ctx) = 0;

  // Folders and permissions.
  virtual Task<Result<Folder>> CreateFolder(const Context& ctx, std::string_view name, std::string_view prefix) = 0;
  virtual Task<Result<Folder>> GetFolder(const Context& ctx, int64_t id) = 0;
  virtual Task<Result<std::vector<Folder>>> ListFolders(const Context& ctx) = 0;
  virtual Task<Status> DeleteFolder(const Context& ctx, int64_t id) = 0;
  virtual Task<Status> SetPermission(const Context& ctx, int64_t folderID, int64_t userID, int level) = 0;
  virtual Task<Result<PermissionLookup>> GetPermission(const Context& ctx, int64_t folderID, int64_t userID) = 0;
  virtual Task<Result<std::vector<UserPermission>>> ListPermissionsForFolder(const Context& ctx,
                                                                             int64_t folderID) = 0;
  virtual Task<Result<std::vector<FolderWithLevel>>> ListFoldersForUser(const Context& ctx, int64_t userID) = 0;

  // Moving a deployment between databases: everything, with ids kept and
  // only the sessions still valid. Import refuses (ErrNotEmpty) a database
  // that already holds a user, and writes all or nothing.
  virtual Task<Result<Snapshot>> Export(const Context& ctx) = 0;
  virtual Task<Status> Import(const Context& ctx, const Snapshot& data) = 0;

 protected:
  Store() = default;
};

}  // namespace stowage::store
