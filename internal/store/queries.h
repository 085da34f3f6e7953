/*
 * Pairs SQL text with templates that turn a result row into a record. A store binds its values in
 * placeholder order, runs the statement and hands each row to the reader that fits its select
 * list. Nothing checks that fit at compile time, so a column added, dropped or moved in a
 * statement needs the same change in its reader and in the other statements that share it. The
 * SQLite store also uses the text as the key of its prepared statement cache.
 */
#pragma once
// The statements both databases run, written once, and the readers of their
// rows. Placeholders are $1, $2, … in order of first use (SQLite reads them
// as ?1, ?2, …). Names sort by their bytes on both: SQLite compares text
// that way by default, and the PostgreSQL columns are declared COLLATE "C".
#include <string_view>

#include "internal/store/store.h"

namespace stowage::store::sql {

// RETURNING hands back the new id as a row of the same statement, so CreateUser builds its result
// from the id and the values it bound, without a second query.
inline constexpr std::string_view kInsertUser =
    "INSERT INTO users (username, password_hash, role, created_at) VALUES ($1, $2, $3, $4) RETURNING id";
// The first administrator, only into a database with no user at all.
inline constexpr std::string_view kInsertFirstAdmin =
    "INSERT INTO users (username, password_hash, role, created_at) "
    "SELECT $1, $2, 'admin', $3 WHERE NOT EXISTS (SELECT 1 FROM users) RETURNING id";
inline constexpr std::string_view kUserByID =
    "SELECT id, username, password_hash, role, created_at FROM users WHERE id = $1";
inline constexpr std::string_view kUserByUsername =
    "SELECT id, username, password_hash, role, created_at FROM users WHERE username = $1";
inline constexpr std::string_view kListUsers =
    "SELECT id, username, password_hash, role, created_at FROM users ORDER BY username";
inline constexpr std::string_view kDeleteUser = "DELETE FROM users WHERE id = $1";
// With administrators 1 and 2, deleting 1 sees a count of 2 and succeeds; deleting 2 then sees 1
// and removes nothing. No row changed can also mean an unknown id, which kUserExists tells apart.
inline constexpr std::string_view kDeleteUserUnlessLastAdmin =
    "DELETE FROM users WHERE id = $1 AND (role <> 'admin' OR "
    "(SELECT count(*) FROM users WHERE role = 'admin') > 1)";
inline constexpr std::string_view kUserExists = "SELECT 1 FROM users WHERE id = $1";
// The hash comes first here and the username second, the reverse of ResetPassword's parameters.
inline constexpr std::string_view kSetPasswordHash = "UPDATE users SET password_hash = $1 WHERE username = $2";
// Runs in one transaction with kSetPasswordHash, so a new password and the end of the old sessions
// take effect together.
inline constexpr std::string_view kDeleteSessionsOfUser =
    "DELETE FROM sessions WHERE user_id = (SELECT id FROM users WHERE username = $1)";

inline constexpr std::string_view kInsertSession =
    "INSERT INTO sessions (token, user_id, expires_at) VALUES ($1, $2, $3)";
// The expiry second itself no longer counts: a session with expires_at 100 is found at 99 but not
// at 100, when kDeleteExpiredSessions may remove it.
inline constexpr std::string_view kSessionUser =
    "SELECT u.id, u.username, u.password_hash, u.role, u.created_at FROM sessions s "
    "JOIN users u ON u.id = s.user_id WHERE s.token = $1 AND s.expires_at > $2";
inline constexpr std::string_view kDeleteSession = "DELETE FROM sessions WHERE token = $1";
inline constexpr std::string_view kDeleteExpiredSessions = "DELETE FROM sessions WHERE expires_at <= $1";

inline constexpr std::string_view kInsertFolder =
    "INSERT INTO folders (name, prefix, created_at) VALUES ($1, $2, $3) RETURNING id";
inline constexpr std::string_view kFolderByID = "SELECT id, name, prefix, created_at FROM folders WHERE id = $1";
inline constexpr std::string_view kListFolders = "SELECT id, name, prefix, created_at FROM folders ORDER BY name";
inline constexpr std::string_view kDeleteFolder = "DELETE FROM folders WHERE id = $1";

// The SQLite store never writes level 0 through this: SetPermission deletes the row instead, and a
// missing row reads as no permission.
inline constexpr std::string_view kUpsertPermission =
    "INSERT INTO permissions (folder_id, user_id, level) VALUES ($1, $2, $3) "
    "ON CONFLICT (folder_id, user_id) DO UPDATE SET level = excluded.level";
inline constexpr std::string_view kDeletePermission = "DELETE FROM permissions WHERE folder_id = $1 AND user_id = $2";
inline constexpr std::string_view kGetPermission = "SELECT level FROM permissions WHERE folder_id = $1 AND user_id = $2";
// The folder test belongs in ON: in WHERE it would drop the users without a permission, who are to
// appear with level 0.
inline constexpr std::string_view kPermissionsForFolder =
    "SELECT u.id, u.username, COALESCE(p.level, 0) FROM users u "
    "LEFT JOIN permissions p ON p.user_id = u.id AND p.folder_id = $1 ORDER BY u.username";
inline constexpr std::string_view kFoldersForUser =
    "SELECT f.id, f.name, f.prefix, f.created_at, p.level FROM folders f "
    "JOIN permissions p ON p.folder_id = f.id WHERE p.user_id = $1 ORDER BY f.name";

// Moving a whole database, ids kept.
inline constexpr std::string_view kAnyUser = "SELECT 1 FROM users LIMIT 1";
inline constexpr std::string_view kAllPermissions =
    "SELECT folder_id, user_id, level FROM permissions ORDER BY folder_id, user_id";
inline constexpr std::string_view kValidSessions =
    "SELECT token, user_id, expires_at FROM sessions WHERE expires_at > $1 ORDER BY token";
inline constexpr std::string_view kImportUser =
    "INSERT INTO users (id, username, password_hash, role, created_at) VALUES ($1, $2, $3, $4, $5)";
inline constexpr std::string_view kImportFolder =
    "INSERT INTO folders (id, name, prefix, created_at) VALUES ($1, $2, $3, $4)";
// A plain insert, unlike kUpsertPermission: a repeated folder and user pair fails, and the import
// rolls back.
inline constexpr std::string_view kImportPermission =
    "INSERT INTO permissions (folder_id, user_id, level) VALUES ($1, $2, $3)";

// One reader per record type, in the column order of the statements above.
// A Row gives the columns from left to right: integer(), text(), time().
template <class Row>
User readUser(Row& r) {
  // Braces evaluate their elements from left to right, which the Row's advancing column position
  // relies on; function-call parentheses would leave the order open.
  return User{r.integer(), r.text(), r.text(), r.text(), r.time()};
}
template <class Row>
Folder readFolder(Row& r) {
  return Folder{r.integer(), r.text(), r.text(), r.time()};
}
template <class Row>
FolderWithLevel readFolderWithLevel(Row& r) {
  // Consumes the first four columns, leaving the Row at the level.
  Folder f = readFolder(r);
  return FolderWithLevel{std::move(f), static_cast<int>(r.integer())};
}
template <class Row>
UserPermission readUserPermission(Row& r) {
  return UserPermission{r.integer(), r.text(), static_cast<int>(r.integer())};
}
template <class Row>
Permission readPermission(Row& r) {
  return Permission{r.integer(), r.integer(), static_cast<int>(r.integer())};
}
template <class Row>
Session readSession(Row& r) {
  return Session{r.text(), r.integer(), r.time()};
}
template <class Row>
int64_t readInteger(Row& r) {
  return r.integer();
}

}  // namespace stowage::store::sql
