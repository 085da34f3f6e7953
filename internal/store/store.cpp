#include "internal/store/store.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <optional>
#include <system_error>
#include <type_traits>

#include "internal/base/metrics.h"
#include "internal/base/text.h"
#include "internal/store/schema.h"
#include "internal/store/sqlite.h"

namespace stowage::store {

Error sqliteError(sqlite3* db) {
  int code = sqlite3_extended_errcode(db);
  if (code == SQLITE_CONSTRAINT_UNIQUE || code == SQLITE_CONSTRAINT_PRIMARYKEY)
    return Error::ofKind(ErrUnique, sqlite3_errmsg(db));
  if ((code & 0xff) == SQLITE_BUSY) return Error::ofKind(ErrBusy, sqlite3_errmsg(db));
  return Error::make(sqlite3_errmsg(db));
}

std::string uriFilename(std::string_view path) {
  std::string uri = "file:";
  for (char c : path) {
    switch (c) {
      case '?':
        uri += "%3F";
        break;
      case '#':
        uri += "%23";
        break;
      case '%':
        uri += "%25";
        break;
      default:
        uri += c;
    }
  }
  return uri;
}

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kInsertUser =
    "INSERT INTO users (username, password_hash, role, created_at) VALUES (?, ?, ?, ?)";
constexpr std::string_view kUserByID =
    "SELECT id, username, password_hash, role, created_at FROM users WHERE id = ?";
constexpr std::string_view kUserByUsername =
    "SELECT id, username, password_hash, role, created_at FROM users WHERE username = ?";
constexpr std::string_view kListUsers =
    "SELECT id, username, password_hash, role, created_at FROM users ORDER BY username";
constexpr std::string_view kDeleteUser = "DELETE FROM users WHERE id = ?";
constexpr std::string_view kDeleteUserUnlessLastAdmin =
    "DELETE FROM users WHERE id = ? AND (role <> 'admin' OR "
    "(SELECT count(*) FROM users WHERE role = 'admin') > 1)";
constexpr std::string_view kUserExists = "SELECT 1 FROM users WHERE id = ?";
constexpr std::string_view kSetPasswordHash = "UPDATE users SET password_hash = ? WHERE username = ?";
constexpr std::string_view kDeleteSessionsOfUser =
    "DELETE FROM sessions WHERE user_id = (SELECT id FROM users WHERE username = ?)";

constexpr std::string_view kInsertSession =
    "INSERT INTO sessions (token, user_id, expires_at) VALUES (?, ?, ?)";
constexpr std::string_view kSessionUser =
    "SELECT u.id, u.username, u.password_hash, u.role, u.created_at FROM sessions s "
    "JOIN users u ON u.id = s.user_id WHERE s.token = ? AND s.expires_at > ?";
constexpr std::string_view kDeleteSession = "DELETE FROM sessions WHERE token = ?";
constexpr std::string_view kDeleteExpiredSessions = "DELETE FROM sessions WHERE expires_at <= ?";

constexpr std::string_view kInsertFolder =
    "INSERT INTO folders (name, prefix, created_at) VALUES (?, ?, ?)";
constexpr std::string_view kFolderByID =
    "SELECT id, name, prefix, created_at FROM folders WHERE id = ?";
constexpr std::string_view kListFolders =
    "SELECT id, name, prefix, created_at FROM folders ORDER BY name";
constexpr std::string_view kDeleteFolder = "DELETE FROM folders WHERE id = ?";

constexpr std::string_view kUpsertPermission =
    "INSERT INTO permissions (folder_id, user_id, level) VALUES (?, ?, ?) "
    "ON CONFLICT(folder_id, user_id) DO UPDATE SET level = excluded.level";
constexpr std::string_view kDeletePermission =
    "DELETE FROM permissions WHERE folder_id = ? AND user_id = ?";
constexpr std::string_view kGetPermission =
    "SELECT level FROM permissions WHERE folder_id = ? AND user_id = ?";
constexpr std::string_view kPermissionsForFolder =
    "SELECT u.id, u.username, COALESCE(p.level, 0) FROM users u "
    "LEFT JOIN permissions p ON p.user_id = u.id AND p.folder_id = ? ORDER BY u.username";
constexpr std::string_view kFoldersForUser =
    "SELECT f.id, f.name, f.prefix, f.created_at, p.level FROM folders f "
    "JOIN permissions p ON p.folder_id = f.id WHERE p.user_id = ? ORDER BY f.name";

// The progress handler looks at the running operation's context this often
// (in virtual machine steps).
constexpr int kProgressSteps = 1000;

const Error ErrClosed = Error::make("database is closed");

// Creates dir and its missing parents with mode 0755 (the umask still
// applies); directories that already exist are fine.
Status makeDirectories(const fs::path& dir) {
  fs::path made;
  for (const fs::path& part : dir) {
    made /= part;
    if (::mkdir(made.c_str(), 0755) == 0) continue;
    int err = errno;
    if (err == EEXIST) {
      std::error_code ec;
      if (fs::is_directory(made, ec)) continue;
      err = ENOTDIR;
    }
    return fail("mkdir " + made.string() + ": " + std::generic_category().message(err));
  }
  return {};
}

Status execScript(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return fail(sqliteError(db));
  return {};
}

int bindValue(sqlite3_stmt* st, int index, int64_t value) {
  return sqlite3_bind_int64(st, index, value);
}

// The values outlive the statement's use, and the bindings are cleared when
// it ends, so SQLite need not copy them. A null data pointer would bind NULL,
// hence "" for an empty view.
int bindValue(sqlite3_stmt* st, int index, std::string_view value) {
  return sqlite3_bind_text64(st, index, value.data() ? value.data() : "", value.size(),
                             SQLITE_STATIC, SQLITE_UTF8);
}

// Reads the columns of the current row from left to right. A column holding
// something of the wrong kind (a hand-edited database) spoils the row; the
// first such fault is kept.
class Row {
 public:
  explicit Row(sqlite3_stmt* st) : st_(st) {}

  int64_t integer() {
    int col = next_++;
    if (sqlite3_column_type(st_, col) != SQLITE_INTEGER) spoil(col, "not an integer");
    return sqlite3_column_int64(st_, col);
  }
  std::string text() {
    int col = next_++;
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, col));
    if (!p) {
      spoil(col, "no text");
      return {};
    }
    return std::string(p, static_cast<size_t>(sqlite3_column_bytes(st_, col)));
  }
  Time time() { return Time::fromUnix(integer()); }

  const std::optional<Error>& fault() const { return fault_; }

 private:
  void spoil(int col, std::string_view why) {
    if (!fault_)
      fault_ = Error::make("column " + std::string(sqlite3_column_name(st_, col)) + ": " +
                           std::string(why));
  }

  sqlite3_stmt* st_;
  int next_ = 0;
  std::optional<Error> fault_;
};

// One reader per record type, in the column order of the statements above.
User readUser(Row& r) { return User{r.integer(), r.text(), r.text(), r.text(), r.time()}; }
Folder readFolder(Row& r) { return Folder{r.integer(), r.text(), r.text(), r.time()}; }
FolderWithLevel readFolderWithLevel(Row& r) {
  return FolderWithLevel{readFolder(r), static_cast<int>(r.integer())};
}
UserPermission readUserPermission(Row& r) {
  return UserPermission{r.integer(), r.text(), static_cast<int>(r.integer())};
}
int readLevel(Row& r) { return static_cast<int>(r.integer()); }

// Puts a cached statement back in its idle state: reset, bindings cleared.
struct ResetStatement {
  void operator()(sqlite3_stmt* st) const {
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
  }
};

// What a write statement did, read under the lock it ran with.
struct Effect {
  int64_t rowID;    // the inserted row's number
  int64_t changes;  // rows inserted, changed or deleted
};

}  // namespace

struct Store::Impl {
  class Conn;
  class Cursor;

  explicit Impl(sqlite3* handle) : db(handle) {
    sqlite3_progress_handler(db, kProgressSteps, &Impl::interruptWhenDone, this);
  }

  // Non-zero stops the running statement with SQLITE_INTERRUPT.
  static int interruptWhenDone(void* self) {
    const Context* ctx = static_cast<Impl*>(self)->active;
    return ctx && ctx->done();
  }

  Result<sqlite3_stmt*> prepare(std::string_view sql) {
    if (auto it = statements.find(sql); it != statements.end()) return it->second;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                           &st, nullptr) != SQLITE_OK)
      return fail(sqliteError(db));
    statements.emplace(sql, st);
    return st;
  }

  template <class... V>
  Result<Effect> change(const Context& ctx, std::string_view op, std::string_view sql,
                        const V&... values);
  template <class... V>
  Status exec(const Context& ctx, std::string_view op, std::string_view sql, const V&... values);
  Status deleteByID(const Context& ctx, std::string_view op, std::string_view sql, int64_t id);
  template <class Read, class... V>
  auto one(const Context& ctx, Read read, std::string_view sql, const V&... values)
      -> Result<std::optional<std::invoke_result_t<Read&, Row&>>>;
  template <class Read, class... V>
  auto list(const Context& ctx, std::string_view op, Read read, std::string_view sql,
            const V&... values) -> Result<std::vector<std::invoke_result_t<Read&, Row&>>>;
  template <class... V>
  Result<User> scanUser(const Context& ctx, std::string_view sql, const V&... values);

  sqlite3* db;  // null once closed
  std::mutex mu;
  std::map<std::string, sqlite3_stmt*, std::less<>> statements;  // by SQL text
  const Context* active = nullptr;  // the context of the operation holding mu
};

// The connection, held for one operation. While it is held, the progress
// handler watches that operation's context.
class Store::Impl::Conn {
 public:
  Conn(Impl& impl, const Context& ctx) : impl_(impl), ctx_(ctx), lock_(impl.mu) {
    impl_.active = &ctx_;
  }
  ~Conn() { impl_.active = nullptr; }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Runs the statement for sql with the values bound to its placeholders in
  // order, up to its first row or its end. The context is checked first, so
  // a caller that gave up while waiting for the connection runs nothing.
  template <class... V>
  Result<Cursor> run(std::string_view sql, const V&... values);

  Effect effect() const {
    return Effect{sqlite3_last_insert_rowid(impl_.db), sqlite3_changes64(impl_.db)};
  }

  // The error of a failed call: the context's when it interrupted the
  // statement, else SQLite's message.
  Error failure(int rc) const {
    if (rc == SQLITE_INTERRUPT)
      if (auto err = ctx_.err()) return *err;
    return sqliteError(impl_.db);
  }

 private:
  Impl& impl_;
  const Context& ctx_;
  std::lock_guard<std::mutex> lock_;
};

// A statement that has run up to its current row. Leaving scope puts the
// statement back, whether or not all its rows were read.
class Store::Impl::Cursor {
 public:
  Cursor(const Conn& conn, sqlite3_stmt* st) : conn_(conn), st_(st) {}

  bool hasRow() const { return hasRow_; }

  Status next() {
    int rc = sqlite3_step(st_.get());
    hasRow_ = rc == SQLITE_ROW;
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return fail(conn_.failure(rc));
    return {};
  }

  template <class Read>
  auto read(Read& reader) -> Result<std::invoke_result_t<Read&, Row&>> {
    Row row(st_.get());
    auto value = reader(row);
    if (row.fault()) return fail(*row.fault());
    return value;
  }

  int bind(int index, const auto& value) { return bindValue(st_.get(), index, value); }

 private:
  const Conn& conn_;
  std::unique_ptr<sqlite3_stmt, ResetStatement> st_;
  bool hasRow_ = false;
};

template <class... V>
auto Store::Impl::Conn::run(std::string_view sql, const V&... values) -> Result<Cursor> {
  if (auto err = ctx_.err()) return fail(*err);
  if (!impl_.db) return fail(ErrClosed);
  auto st = impl_.prepare(sql);
  if (!st) return fail(st.error());
  Cursor cursor(*this, *st);
  int index = 0;
  for (int rc : std::initializer_list<int>{cursor.bind(++index, values)...})
    if (rc != SQLITE_OK) return fail(failure(rc));
  if (auto stepped = cursor.next(); !stepped) return fail(stepped.error());
  return cursor;
}

template <class... V>
Result<Effect> Store::Impl::change(const Context& ctx, std::string_view op, std::string_view sql,
                                   const V&... values) {
  Conn conn(*this, ctx);
  if (auto ran = conn.run(sql, values...); !ran) return fail(Error::wrap(op, ran.error()));
  return conn.effect();
}

template <class... V>
Status Store::Impl::exec(const Context& ctx, std::string_view op, std::string_view sql,
                         const V&... values) {
  if (auto done = change(ctx, op, sql, values...); !done) return fail(done.error());
  return {};
}

Status Store::Impl::deleteByID(const Context& ctx, std::string_view op, std::string_view sql,
                               int64_t id) {
  auto done = change(ctx, op, sql, id);
  if (!done) return fail(done.error());
  if (done->changes == 0)
    return fail(Error::wrap(std::string(op) + " " + std::to_string(id), ErrNotFound));
  return {};
}

// At most one row: nothing when the statement yields none.
template <class Read, class... V>
auto Store::Impl::one(const Context& ctx, Read read, std::string_view sql, const V&... values)
    -> Result<std::optional<std::invoke_result_t<Read&, Row&>>> {
  Conn conn(*this, ctx);
  auto cursor = conn.run(sql, values...);
  if (!cursor) return fail(cursor.error());
  if (!cursor->hasRow()) return std::nullopt;
  auto value = cursor->read(read);
  if (!value) return fail(value.error());
  return std::move(*value);
}

// Every row, read into a fresh list. A failure to run the query is reported
// as op, a row that cannot be read as "op scan"; a failure while stepping
// past a row is the iteration's own and comes back as it is.
template <class Read, class... V>
auto Store::Impl::list(const Context& ctx, std::string_view op, Read read, std::string_view sql,
                       const V&... values)
    -> Result<std::vector<std::invoke_result_t<Read&, Row&>>> {
  Conn conn(*this, ctx);
  auto cursor = conn.run(sql, values...);
  if (!cursor) return fail(Error::wrap(op, cursor.error()));
  std::vector<std::invoke_result_t<Read&, Row&>> out;
  while (cursor->hasRow()) {
    auto value = cursor->read(read);
    if (!value) return fail(Error::wrap(std::string(op) + " scan", value.error()));
    out.push_back(std::move(*value));
    if (auto stepped = cursor->next(); !stepped) return fail(stepped.error());
  }
  return out;
}

template <class... V>
Result<User> Store::Impl::scanUser(const Context& ctx, std::string_view sql, const V&... values) {
  auto user = one(ctx, readUser, sql, values...);
  if (!user) return fail(Error::wrap("store: scan user", user.error()));
  if (!*user) return fail(Error::wrap("store: пользователь", ErrNotFound));
  return std::move(**user);
}

namespace {
metrics::PlainHistogram statementWaits("stowage_db_queue_wait_seconds",
                                       "Time a database operation waits for the connection.");
}  // namespace

Store::Store(sqlite3* db) : impl_(std::make_unique<Impl>(db)) { turns_.timeWaits(&statementWaits); }

Store::~Store() {
  // Closing fails only while something else still uses the connection (an
  // online backup); SQLite then closes it as soon as that has finished.
  if (!Close()) sqlite3_close_v2(impl_->db);
}

Result<std::unique_ptr<Store>> Store::Open(const std::string& path) {
  fs::path dir = fs::path(path).parent_path();
  if (!dir.empty() && dir != ".")
    if (auto made = makeDirectories(dir); !made)
      return fail(Error::wrap("store: создать директорию БД", made.error()));

  sqlite3* handle = nullptr;
  int rc = sqlite3_open_v2(
      uriFilename(path).c_str(), &handle,
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  // Closes the handle on every failure below; SQLite may hand one out even
  // when opening failed.
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(handle, &sqlite3_close);
  if (rc != SQLITE_OK) return fail(Error::wrap("store: открыть БД", sqliteError(handle)));
  if (auto set = execScript(handle, "PRAGMA foreign_keys = 1; PRAGMA busy_timeout = 5000"); !set)
    return fail(Error::wrap("store: открыть БД", set.error()));
  // Opening reads nothing yet; this reads the file's header.
  if (auto ping = execScript(handle, "SELECT count(*) FROM sqlite_master"); !ping)
    return fail(Error::wrap("store: ping БД", ping.error()));
  if (auto applied = execScript(handle, kSchema); !applied)
    return fail(Error::wrap("store: применить схему", applied.error()));
  return std::unique_ptr<Store>(new Store(db.release()));
}

Status Store::Close() {
  std::lock_guard lock(impl_->mu);
  if (!impl_->db) return {};
  for (auto& [sql, st] : impl_->statements) sqlite3_finalize(st);
  impl_->statements.clear();
  if (sqlite3_close(impl_->db) != SQLITE_OK)
    return fail(Error::wrap("store: закрыть БД", sqliteError(impl_->db)));
  impl_->db = nullptr;
  return {};
}

Result<User> Store::CreateUser(const Context& ctx, std::string_view username,
                               std::string_view passwordHash, std::string_view role) && {
  const int64_t now = Time::now().sec;
  auto done =
      impl_->change(ctx, "store: CreateUser", kInsertUser, username, passwordHash, role, now);
  if (!done) return fail(done.error());
  return User{done->rowID, std::string(username), std::string(passwordHash), std::string(role),
              Time::fromUnix(now)};
}

Result<User> Store::GetUserByID(const Context& ctx, int64_t id) && {
  return impl_->scanUser(ctx, kUserByID, id);
}

Result<User> Store::GetUserByUsername(const Context& ctx, std::string_view username) && {
  return impl_->scanUser(ctx, kUserByUsername, username);
}

Result<std::vector<User>> Store::ListUsers(const Context& ctx) && {
  return impl_->list(ctx, "store: ListUsers", readUser, kListUsers);
}

Status Store::DeleteUser(const Context& ctx, int64_t id) && {
  return impl_->deleteByID(ctx, "store: DeleteUser", kDeleteUser, id);
}

Status Store::DeleteUserUnlessLastAdmin(const Context& ctx, int64_t id) && {
  constexpr std::string_view op = "store: DeleteUserUnlessLastAdmin";
  Impl::Conn conn(*impl_, ctx);
  if (auto ran = conn.run(kDeleteUserUnlessLastAdmin, id); !ran)
    return fail(Error::wrap(op, ran.error()));
  if (conn.effect().changes > 0) return {};
  // Nothing was deleted: the user is missing or is the last administrator.
  // The connection is still held, so no statement of this process has come
  // in between to change which.
  auto exists = conn.run(kUserExists, id);
  if (!exists) return fail(Error::wrap(op, exists.error()));
  return fail(Error::wrap(std::string(op) + " " + std::to_string(id),
                          exists->hasRow() ? ErrLastAdmin : ErrNotFound));
}

Status Store::ResetPassword(const Context& ctx, std::string_view username, std::string_view passwordHash) && {
  constexpr std::string_view op = "store: ResetPassword";
  Impl::Conn conn(*impl_, ctx);
  // BEGIN IMMEDIATE takes the write lock at once, so the two statements see
  // no other writer between them.
  if (auto begun = conn.run("BEGIN IMMEDIATE"); !begun) return fail(Error::wrap(op, begun.error()));
  auto apply = [&]() -> Status {
    if (auto set = conn.run(kSetPasswordHash, passwordHash, username); !set) return fail(set.error());
    if (conn.effect().changes == 0) return fail(Error::wrap("пользователь " + quote(username), ErrNotFound));
    if (auto ended = conn.run(kDeleteSessionsOfUser, username); !ended) return fail(ended.error());
    if (auto committed = conn.run("COMMIT"); !committed) return fail(committed.error());
    return {};
  };
  Status applied = apply();
  if (!applied) {
    (void)conn.run("ROLLBACK");
    return fail(Error::wrap(op, applied.error()));
  }
  return {};
}

Status Store::CreateSession(const Context& ctx, std::string_view tokenDigest, int64_t userID,
                            const Time& expiresAt) && {
  return impl_->exec(ctx, "store: CreateSession", kInsertSession, tokenDigest, userID,
                     expiresAt.sec);
}

Result<User> Store::GetSessionUser(const Context& ctx, std::string_view tokenDigest) && {
  return impl_->scanUser(ctx, kSessionUser, tokenDigest, Time::now().sec);
}

Status Store::DeleteSession(const Context& ctx, std::string_view tokenDigest) && {
  return impl_->exec(ctx, "store: DeleteSession", kDeleteSession, tokenDigest);
}

Status Store::DeleteExpiredSessions(const Context& ctx) && {
  return impl_->exec(ctx, "store: DeleteExpiredSessions", kDeleteExpiredSessions, Time::now().sec);
}

Result<Folder> Store::CreateFolder(const Context& ctx, std::string_view name,
                                   std::string_view prefix) && {
  const int64_t now = Time::now().sec;
  auto done = impl_->change(ctx, "store: CreateFolder", kInsertFolder, name, prefix, now);
  if (!done) return fail(done.error());
  return Folder{done->rowID, std::string(name), std::string(prefix), Time::fromUnix(now)};
}

Result<Folder> Store::GetFolder(const Context& ctx, int64_t id) && {
  auto folder = impl_->one(ctx, readFolder, kFolderByID, id);
  if (!folder) return fail(Error::wrap("store: scan folder", folder.error()));
  if (!*folder) return fail(Error::wrap("store: папка", ErrNotFound));
  return std::move(**folder);
}

Result<std::vector<Folder>> Store::ListFolders(const Context& ctx) && {
  return impl_->list(ctx, "store: ListFolders", readFolder, kListFolders);
}

Status Store::DeleteFolder(const Context& ctx, int64_t id) && {
  return impl_->deleteByID(ctx, "store: DeleteFolder", kDeleteFolder, id);
}

Status Store::SetPermission(const Context& ctx, int64_t folderID, int64_t userID, int level) && {
  if (level == 0)
    return impl_->exec(ctx, "store: SetPermission удалить", kDeletePermission, folderID, userID);
  return impl_->exec(ctx, "store: SetPermission", kUpsertPermission, folderID, userID,
                     int64_t{level});
}

Result<PermissionLookup> Store::GetPermission(const Context& ctx, int64_t folderID,
                                              int64_t userID) && {
  auto level = impl_->one(ctx, readLevel, kGetPermission, folderID, userID);
  if (!level) return fail(Error::wrap("store: GetPermission", level.error()));
  if (!*level) return PermissionLookup{};
  return PermissionLookup{**level, true};
}

Result<std::vector<UserPermission>> Store::ListPermissionsForFolder(const Context& ctx,
                                                                    int64_t folderID) && {
  return impl_->list(ctx, "store: ListPermissionsForFolder", readUserPermission,
                     kPermissionsForFolder, folderID);
}

Result<std::vector<FolderWithLevel>> Store::ListFoldersForUser(const Context& ctx, int64_t userID) && {
  return impl_->list(ctx, "store: ListFoldersForUser", readFolderWithLevel, kFoldersForUser,
                     userID);
}

}  // namespace stowage::store
