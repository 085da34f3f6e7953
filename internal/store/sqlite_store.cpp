// The SQLite store: one file, one connection whose statements queue. Reads
// run at once on the caller's thread when the connection is free and the
// file is not locked; writes, which wait for the disk, and reads that would
// wait for a lock run on the store's own thread.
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
#include "internal/base/work_pool.h"
#include "internal/store/backend.h"
#include "internal/store/queries.h"
#include "internal/store/schema.h"
#include "internal/store/sqlite.h"
#include "internal/store/store.h"

namespace stowage::store {

Error sqliteError(sqlite3* db) {
  int code = sqlite3_extended_errcode(db);
  if (code == SQLITE_CONSTRAINT_UNIQUE || code == SQLITE_CONSTRAINT_PRIMARYKEY)
    return Error::ofKind(ErrUnique, sqlite3_errmsg(db));
  if (code == SQLITE_CONSTRAINT_FOREIGNKEY) return Error::ofKind(ErrForeignKey, sqlite3_errmsg(db));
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

// The progress handler looks at the running operation's context this often
// (in virtual machine steps).
constexpr int kProgressSteps = 1000;

const Error ErrClosed = Error::make("database is closed");

// How long a statement on the store's thread waits for another process's
// lock (stowage-admin, a backup) before it fails as busy.
constexpr int kBusyTimeoutMs = 5000;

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

// Puts a cached statement back in its idle state: reset, bindings cleared.
struct ResetStatement {
  void operator()(sqlite3_stmt* st) const {
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
  }
};

// AUTOINCREMENT keeps the highest id each table ever gave in sqlite_sequence.
constexpr std::string_view kLastIDs =
    "SELECT (SELECT COALESCE(max(seq), 0) FROM sqlite_sequence WHERE name = 'users'), "
    "(SELECT COALESCE(max(seq), 0) FROM sqlite_sequence WHERE name = 'folders')";
constexpr std::string_view kRaiseLastID = "UPDATE sqlite_sequence SET seq = max(seq, $2) WHERE name = $1";
constexpr std::string_view kAddLastID =
    "INSERT INTO sqlite_sequence (name, seq) SELECT $1, $2 WHERE NOT EXISTS "
    "(SELECT 1 FROM sqlite_sequence WHERE name = $1)";
std::pair<int64_t, int64_t> readLastIDs(Row& r) {
  int64_t users = r.integer();
  return {users, r.integer()};
}

// The shared statements number their placeholders $1, $2, …; SQLite's own
// spelling of a numbered placeholder is ?1, ?2, ….
std::string numberedPlaceholders(std::string_view sql) {
  std::string out(sql);
  for (size_t i = 0; i + 1 < out.size(); ++i)
    if (out[i] == '$' && out[i + 1] >= '0' && out[i + 1] <= '9') out[i] = '?';
  return out;
}

// The connection and the operations on it, each run to its end on the
// calling thread.
class Db {
 public:
  class Conn;
  class Cursor;

  explicit Db(sqlite3* handle) : db(handle) {
    sqlite3_progress_handler(db, kProgressSteps, &Db::interruptWhenDone, this);
  }

  // Non-zero stops the running statement with SQLITE_INTERRUPT.
  static int interruptWhenDone(void* self) {
    const Context* ctx = static_cast<Db*>(self)->active;
    return ctx && ctx->done();
  }

  Result<sqlite3_stmt*> prepare(std::string_view sql) {
    if (auto it = statements.find(sql); it != statements.end()) return it->second;
    const std::string text = numberedPlaceholders(sql);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v3(db, text.data(), static_cast<int>(text.size()), SQLITE_PREPARE_PERSISTENT, &st,
                           nullptr) != SQLITE_OK)
      return fail(sqliteError(db));
    statements.emplace(sql, st);
    return st;
  }

  Status close();

  // Runs fn() with the busy timeout off: a statement that meets another
  // process's lock fails as busy at once instead of waiting for it. Only the
  // holder of the store's one turn calls it.
  template <class F>
  auto withoutWaiting(F& fn) {
    busyTimeoutMs = 0;
    struct Restore {
      int& timeout;
      ~Restore() { timeout = kBusyTimeoutMs; }
    } restore{busyTimeoutMs};
    return fn();
  }

  // Runs a statement that changes rows; gives how many it changed.
  template <class... V>
  Result<int64_t> change(const Context& ctx, std::string_view op, std::string_view sql, const V&... values);
  template <class... V>
  Status exec(const Context& ctx, std::string_view op, std::string_view sql, const V&... values);
  Status deleteByID(const Context& ctx, std::string_view op, std::string_view sql, int64_t id,
                    const Error& missing);
  template <class Read, class... V>
  auto one(const Context& ctx, Read read, std::string_view sql, const V&... values)
      -> Result<std::optional<std::invoke_result_t<Read&, Row&>>>;
  template <class Read, class... V>
  auto list(const Context& ctx, std::string_view op, Read read, std::string_view sql, const V&... values)
      -> Result<std::vector<std::invoke_result_t<Read&, Row&>>>;
  template <class Read, class... V>
  static auto listOn(Conn& conn, std::string_view op, Read read, std::string_view sql, const V&... values)
      -> Result<std::vector<std::invoke_result_t<Read&, Row&>>>;
  template <class... V>
  Result<User> scanUser(const Context& ctx, std::string_view sql, const V&... values);
  // An INSERT … RETURNING id: the new row's id, or nothing when it inserted
  // no row.
  template <class... V>
  Result<std::optional<int64_t>> insert(const Context& ctx, std::string_view op, std::string_view sql,
                                        const V&... values);

  // Several statements as one: runs apply(conn) inside BEGIN IMMEDIATE (the
  // write lock taken at once, so no other writer comes in between) and
  // commits when it succeeds, rolls back when it fails. Once begun, it ends
  // whether or not the context was cancelled meanwhile.
  template <class Apply>
  Status transaction(const Context& ctx, std::string_view op, Apply apply);

  sqlite3* db;  // null once closed
  std::mutex mu;
  std::map<std::string, sqlite3_stmt*, std::less<>> statements;  // by SQL text
  const Context* active = nullptr;  // the context of the operation holding mu
  int busyTimeoutMs = kBusyTimeoutMs;  // applied by each Conn
};

// The connection, held for one operation. While it is held, the progress
// handler watches that operation's context.
class Db::Conn {
 public:
  Conn(Db& db, const Context& ctx) : db_(db), ctx_(ctx), lock_(db.mu) {
    db_.active = &ctx_;
    if (db_.db) sqlite3_busy_timeout(db_.db, db_.busyTimeoutMs);
  }
  ~Conn() { db_.active = nullptr; }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Runs the statement for sql with the values bound to its placeholders in
  // order, up to its first row or its end. The context is checked first, so
  // a caller that gave up while waiting for the connection runs nothing.
  template <class... V>
  Result<Cursor> run(std::string_view sql, const V&... values);

  // Ends the transaction with "COMMIT" or "ROLLBACK", whatever the
  // operation's context says: a caller that gave up must not leave the one
  // connection inside BEGIN IMMEDIATE, where every later statement would
  // join the open transaction and the write lock would stay taken.
  Status end(std::string_view sql);

  int64_t changes() const { return sqlite3_changes64(db_.db); }

  // The error of a failed call: the context's when it interrupted the
  // statement, else SQLite's message.
  Error failure(int rc) const {
    if (rc == SQLITE_INTERRUPT)
      if (auto err = ctx_.err()) return *err;
    return sqliteError(db_.db);
  }

 private:
  // run without looking at the context first.
  template <class... V>
  Result<Cursor> step(std::string_view sql, const V&... values);

  Db& db_;
  const Context& ctx_;
  std::lock_guard<std::mutex> lock_;
};

// A statement that has run up to its current row. Leaving scope puts the
// statement back, whether or not all its rows were read.
class Db::Cursor {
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
auto Db::Conn::run(std::string_view sql, const V&... values) -> Result<Cursor> {
  if (auto err = ctx_.err()) return fail(*err);
  return step(sql, values...);
}

template <class... V>
auto Db::Conn::step(std::string_view sql, const V&... values) -> Result<Cursor> {
  if (!db_.db) return fail(ErrClosed);
  auto st = db_.prepare(sql);
  if (!st) return fail(st.error());
  Cursor cursor(*this, *st);
  int index = 0;
  for (int rc : std::initializer_list<int>{cursor.bind(++index, values)...})
    if (rc != SQLITE_OK) return fail(failure(rc));
  if (auto stepped = cursor.next(); !stepped) return fail(stepped.error());
  return cursor;
}

Status Db::Conn::end(std::string_view sql) {
  // Nor may the progress handler interrupt it for the cancelled context.
  db_.active = nullptr;
  auto ended = step(sql);
  db_.active = &ctx_;
  if (!ended) return fail(ended.error());
  return {};
}

Status Db::close() {
  std::lock_guard lock(mu);
  if (!db) return {};
  for (auto& [sql, st] : statements) sqlite3_finalize(st);
  statements.clear();
  if (sqlite3_close(db) != SQLITE_OK) return fail(Error::wrap("store: закрыть БД", sqliteError(db)));
  db = nullptr;
  return {};
}

template <class... V>
Result<int64_t> Db::change(const Context& ctx, std::string_view op, std::string_view sql, const V&... values) {
  Conn conn(*this, ctx);
  if (auto ran = conn.run(sql, values...); !ran) return fail(Error::wrap(op, ran.error()));
  return conn.changes();
}

template <class... V>
Status Db::exec(const Context& ctx, std::string_view op, std::string_view sql, const V&... values) {
  if (auto done = change(ctx, op, sql, values...); !done) return fail(done.error());
  return {};
}

Status Db::deleteByID(const Context& ctx, std::string_view op, std::string_view sql, int64_t id,
                    const Error& missing) {
  auto done = change(ctx, op, sql, id);
  if (!done) return fail(done.error());
  if (*done == 0) return fail(Error::wrap(std::string(op) + " " + std::to_string(id), missing));
  return {};
}

// At most one row: nothing when the statement yields none.
template <class Read, class... V>
auto Db::one(const Context& ctx, Read read, std::string_view sql, const V&... values)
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
auto Db::list(const Context& ctx, std::string_view op, Read read, std::string_view sql, const V&... values)
    -> Result<std::vector<std::invoke_result_t<Read&, Row&>>> {
  Conn conn(*this, ctx);
  return listOn(conn, op, read, sql, values...);
}

template <class Read, class... V>
auto Db::listOn(Conn& conn, std::string_view op, Read read, std::string_view sql, const V&... values)
    -> Result<std::vector<std::invoke_result_t<Read&, Row&>>> {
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
Result<User> Db::scanUser(const Context& ctx, std::string_view sql, const V&... values) {
  auto user = one(ctx, sql::readUser<Row>, sql, values...);
  if (!user) return fail(Error::wrap("store: scan user", user.error()));
  if (!*user) return fail(Error::wrap("store: пользователь", ErrUserNotFound));
  return std::move(**user);
}

template <class... V>
Result<std::optional<int64_t>> Db::insert(const Context& ctx, std::string_view op, std::string_view sql,
                                          const V&... values) {
  auto id = one(ctx, sql::readInteger<Row>, sql, values...);
  if (!id) return fail(Error::wrap(op, id.error()));
  return *id;
}

template <class Apply>
Status Db::transaction(const Context& ctx, std::string_view op, Apply apply) {
  Conn conn(*this, ctx);
  if (auto begun = conn.run("BEGIN IMMEDIATE"); !begun) return fail(Error::wrap(op, begun.error()));
  Status applied = apply(conn);
  // Begun, the transaction always ends here, also when the context was
  // cancelled meanwhile: work that was done whole is committed, anything
  // else rolled back. (A failed COMMIT leaves the transaction open.)
  if (applied)
    if (auto committed = conn.end("COMMIT"); !committed) applied = fail(committed.error());
  if (!applied) {
    (void)conn.end("ROLLBACK");
    return fail(Error::wrap(op, applied.error()));
  }
  return {};
}

class SqliteStore final : public Store {
 public:
  explicit SqliteStore(sqlite3* handle) : db_(handle) { turns_.timeWaits(&connectionWaits()); }
  ~SqliteStore() override {
    // Closing fails only while something else still uses the connection (an
    // online backup); SQLite then closes it as soon as that has finished.
    if (!Close()) sqlite3_close_v2(db_.db);
  }

  Status Close() override { return db_.close(); }

  Task<Result<User>> CreateUser(const Context& ctx, std::string_view username, std::string_view passwordHash,
                                std::string_view role) override {
    co_return co_await writing([&]() -> Result<User> {
      const int64_t now = Time::now().sec;
      auto id = db_.insert(ctx, "store: CreateUser", sql::kInsertUser, username, passwordHash, role, now);
      if (!id) return fail(id.error());
      return User{**id, std::string(username), std::string(passwordHash), std::string(role), Time::fromUnix(now)};
    });
  }

  Task<Result<std::optional<User>>> CreateFirstAdmin(const Context& ctx, std::string_view username,
                                                      std::string_view passwordHash) override {
    co_return co_await writing([&]() -> Result<std::optional<User>> {
      const int64_t now = Time::now().sec;
      auto id = db_.insert(ctx, "store: CreateUser", sql::kInsertFirstAdmin, username, passwordHash, now);
      if (!id) return fail(id.error());
      if (!*id) return std::nullopt;
      return User{**id, std::string(username), std::string(passwordHash), "admin", Time::fromUnix(now)};
    });
  }

  Task<Result<User>> GetUserByID(const Context& ctx, int64_t id) override {
    co_return co_await reading([&] { return db_.scanUser(ctx, sql::kUserByID, id); });
  }

  Task<Result<User>> GetUserByUsername(const Context& ctx, std::string_view username) override {
    co_return co_await reading([&] { return db_.scanUser(ctx, sql::kUserByUsername, username); });
  }

  Task<Result<std::vector<User>>> ListUsers(const Context& ctx) override {
    co_return co_await reading([&] { return db_.list(ctx, "store: ListUsers", sql::readUser<Row>, sql::kListUsers); });
  }

  Task<Status> DeleteUser(const Context& ctx, int64_t id) override {
    co_return co_await writing([&] { return db_.deleteByID(ctx, "store: DeleteUser", sql::kDeleteUser, id, ErrUserNotFound); });
  }

  Task<Status> DeleteUserUnlessLastAdmin(const Context& ctx, int64_t id) override {
    co_return co_await writing([&]() -> Status {
      constexpr std::string_view op = "store: DeleteUserUnlessLastAdmin";
      // One statement counts and deletes, so also a writer of another process
      // cannot come in between.
      Db::Conn conn(db_, ctx);
      if (auto ran = conn.run(sql::kDeleteUserUnlessLastAdmin, id); !ran) return fail(Error::wrap(op, ran.error()));
      if (conn.changes() > 0) return {};
      // Nothing was deleted: the user is missing or is the last administrator.
      // The connection is still held, so no statement of this process has come
      // in between to change which.
      auto exists = conn.run(sql::kUserExists, id);
      if (!exists) return fail(Error::wrap(op, exists.error()));
      return fail(Error::wrap(std::string(op) + " " + std::to_string(id), exists->hasRow() ? ErrLastAdmin : ErrUserNotFound));
    });
  }

  Task<Status> ResetPassword(const Context& ctx, std::string_view username, std::string_view passwordHash) override {
    co_return co_await writing([&] {
      return db_.transaction(ctx, "store: ResetPassword", [&](Db::Conn& conn) -> Status {
        if (auto set = conn.run(sql::kSetPasswordHash, passwordHash, username); !set) return fail(set.error());
        if (conn.changes() == 0) return fail(Error::wrap("пользователь " + quote(username), ErrUserNotFound));
        if (auto ended = conn.run(sql::kDeleteSessionsOfUser, username); !ended) return fail(ended.error());
        return {};
      });
    });
  }

  Task<Status> CreateSession(const Context& ctx, std::string_view tokenDigest, int64_t userID,
                             const Time& expiresAt) override {
    co_return co_await writing([&] {
      return db_.exec(ctx, "store: CreateSession", sql::kInsertSession, tokenDigest, userID, expiresAt.sec);
    });
  }

  Task<Result<User>> GetSessionUser(const Context& ctx, std::string_view tokenDigest) override {
    co_return co_await reading([&] { return db_.scanUser(ctx, sql::kSessionUser, tokenDigest, Time::now().sec); });
  }

  Task<Status> DeleteSession(const Context& ctx, std::string_view tokenDigest) override {
    co_return co_await writing([&] { return db_.exec(ctx, "store: DeleteSession", sql::kDeleteSession, tokenDigest); });
  }

  Task<Status> DeleteExpiredSessions(const Context& ctx) override {
    co_return co_await writing([&] {
      return db_.exec(ctx, "store: DeleteExpiredSessions", sql::kDeleteExpiredSessions, Time::now().sec);
    });
  }

  Task<Result<Folder>> CreateFolder(const Context& ctx, std::string_view name, std::string_view prefix) override {
    co_return co_await writing([&]() -> Result<Folder> {
      const int64_t now = Time::now().sec;
      auto id = db_.insert(ctx, "store: CreateFolder", sql::kInsertFolder, name, prefix, now);
      if (!id) return fail(id.error());
      return Folder{**id, std::string(name), std::string(prefix), Time::fromUnix(now)};
    });
  }

  Task<Result<Folder>> GetFolder(const Context& ctx, int64_t id) override {
    co_return co_await reading([&]() -> Result<Folder> {
      auto folder = db_.one(ctx, sql::readFolder<Row>, sql::kFolderByID, id);
      if (!folder) return fail(Error::wrap("store: scan folder", folder.error()));
      if (!*folder) return fail(Error::wrap("store: папка", ErrFolderNotFound));
      return std::move(**folder);
    });
  }

  Task<Result<std::vector<Folder>>> ListFolders(const Context& ctx) override {
    co_return co_await reading([&] { return db_.list(ctx, "store: ListFolders", sql::readFolder<Row>, sql::kListFolders); });
  }

  Task<Status> DeleteFolder(const Context& ctx, int64_t id) override {
    co_return co_await writing([&] { return db_.deleteByID(ctx, "store: DeleteFolder", sql::kDeleteFolder, id, ErrFolderNotFound); });
  }

  Task<Status> SetPermission(const Context& ctx, int64_t folderID, int64_t userID, int level) override {
    co_return co_await writing([&]() -> Status {
      if (level == 0) return db_.exec(ctx, "store: SetPermission удалить", sql::kDeletePermission, folderID, userID);
      constexpr std::string_view op = "store: SetPermission";
      Status set = db_.exec(ctx, op, sql::kUpsertPermission, folderID, userID, int64_t{level});
      if (set || !set.error().is(ErrForeignKey)) return set;
      // The user or the folder was deleted since the caller looked it up.
      auto user = db_.list(ctx, op, sql::readInteger<Row>, sql::kUserExists, userID);
      if (!user) return fail(user.error());
      return fail(Error::wrap(op, user->empty() ? ErrUserNotFound : ErrFolderNotFound));
    });
  }

  Task<Result<PermissionLookup>> GetPermission(const Context& ctx, int64_t folderID, int64_t userID) override {
    co_return co_await reading([&]() -> Result<PermissionLookup> {
      auto level = db_.one(ctx, sql::readInteger<Row>, sql::kGetPermission, folderID, userID);
      if (!level) return fail(Error::wrap("store: GetPermission", level.error()));
      if (!*level) return PermissionLookup{};
      return PermissionLookup{static_cast<int>(**level), true};
    });
  }

  Task<Result<std::vector<UserPermission>>> ListPermissionsForFolder(const Context& ctx, int64_t folderID) override {
    co_return co_await reading([&] {
      return db_.list(ctx, "store: ListPermissionsForFolder", sql::readUserPermission<Row>, sql::kPermissionsForFolder,
                      folderID);
    });
  }

  Task<Result<std::vector<FolderWithLevel>>> ListFoldersForUser(const Context& ctx, int64_t userID) override {
    co_return co_await reading([&] {
      return db_.list(ctx, "store: ListFoldersForUser", sql::readFolderWithLevel<Row>, sql::kFoldersForUser, userID);
    });
  }

  Task<Result<Snapshot>> Export(const Context& ctx) override {
    co_return co_await reading([&]() -> Result<Snapshot> {
      // In one transaction: the parts agree with each other.
      Snapshot out;
      Status read = db_.transaction(ctx, "store: Export", [&](Db::Conn& conn) -> Status {
        auto users = Db::listOn(conn, "users", sql::readUser<Row>, sql::kListUsers);
        if (!users) return fail(users.error());
        auto folders = Db::listOn(conn, "folders", sql::readFolder<Row>, sql::kListFolders);
        if (!folders) return fail(folders.error());
        auto permissions = Db::listOn(conn, "permissions", sql::readPermission<Row>, sql::kAllPermissions);
        if (!permissions) return fail(permissions.error());
        auto sessions = Db::listOn(conn, "sessions", sql::readSession<Row>, sql::kValidSessions, Time::now().sec);
        if (!sessions) return fail(sessions.error());
        auto last = Db::listOn(conn, "sqlite_sequence", readLastIDs, kLastIDs);
        if (!last) return fail(last.error());
        out = Snapshot{std::move(*users), std::move(*folders), std::move(*permissions), std::move(*sessions),
                       last->front().first, last->front().second};
        return {};
      });
      if (!read) return fail(read.error());
      return out;
    });
  }

  Task<Status> Import(const Context& ctx, const Snapshot& data) override {
    co_return co_await writing([&] {
      return db_.transaction(ctx, "store: Import", [&](Db::Conn& conn) -> Status {
        auto any = conn.run(sql::kAnyUser);
        if (!any) return fail(any.error());
        if (any->hasRow()) return fail(ErrNotEmpty);
        for (const auto& u : data.users)
          if (auto s = conn.run(sql::kImportUser, u.ID, u.Username, u.PasswordHash, u.Role, u.CreatedAt.sec); !s)
            return fail(s.error());
        for (const auto& f : data.folders)
          if (auto s = conn.run(sql::kImportFolder, f.ID, f.Name, f.Prefix, f.CreatedAt.sec); !s) return fail(s.error());
        for (const auto& p : data.permissions)
          if (auto s = conn.run(sql::kImportPermission, p.FolderID, p.UserID, int64_t{p.Level}); !s)
            return fail(s.error());
        for (const auto& s : data.sessions)
          if (auto r = conn.run(sql::kInsertSession, s.TokenDigest, s.UserID, s.ExpiresAt.sec); !r)
            return fail(r.error());
        for (const auto& [table, last] : {std::pair{"users", data.lastUserID}, std::pair{"folders", data.lastFolderID}}) {
          std::string_view name = table;
          if (auto r = conn.run(kRaiseLastID, name, last); !r) return fail(r.error());
          if (auto r = conn.run(kAddLastID, name, last); !r) return fail(r.error());
        }
        return {};
      });
    });
  }

 private:
  // fn runs the operation on the connection and gives its result; it looks
  // at the operation's context itself (a cancelled one runs no statement and
  // names the operation in its error), so the turn is taken under a context
  // of its own.
  //
  // A read runs at once on the caller's thread, an I/O thread, when the
  // connection is free, but never waits there: with the busy timeout off, a
  // read that meets another process's lock goes to the store's thread, which
  // waits for the lock while the I/O thread serves other requests.
  template <class F>
  Task<std::invoke_result_t<F&>> reading(F fn) {
    auto now = turns_.tryHere([&] { return db_.withoutWaiting(fn); });
    if (now && !isBusy(*now)) co_return std::move(*now);
    co_return co_await turns_.run(Context(), std::move(fn));
  }
  template <class R>
  static bool isBusy(const R& result) {
    return !result && result.error().is(ErrBusy);
  }
  template <class F>
  Task<std::invoke_result_t<F&>> writing(F fn) {
    return turns_.run(Context(), std::move(fn));
  }

  Db db_;
  WorkPool turns_{1, "stowage-db"};
};

}  // namespace

Result<std::unique_ptr<Store>> Store::Open(const std::string& path) {
  fs::path dir = fs::path(path).parent_path();
  if (!dir.empty() && dir != ".")
    if (auto made = makeDirectories(dir); !made)
      return fail(Error::wrap("store: создать директорию БД", made.error()));

  sqlite3* handle = nullptr;
  int rc = sqlite3_open_v2(uriFilename(path).c_str(), &handle,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  // Closes the handle on every failure below; SQLite may hand one out even
  // when opening failed.
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(handle, &sqlite3_close);
  if (rc != SQLITE_OK) return fail(Error::wrap("store: открыть БД", sqliteError(handle)));
  sqlite3_busy_timeout(handle, kBusyTimeoutMs);  // for the schema below; Conn sets it from then on
  if (auto set = execScript(handle, "PRAGMA foreign_keys = 1"); !set)
    return fail(Error::wrap("store: открыть БД", set.error()));
  // Opening reads nothing yet; this reads the file's header.
  if (auto ping = execScript(handle, "SELECT count(*) FROM sqlite_master"); !ping)
    return fail(Error::wrap("store: ping БД", ping.error()));
  if (auto applied = execScript(handle, kSchema); !applied)
    return fail(Error::wrap("store: применить схему", applied.error()));
  return std::unique_ptr<Store>(new SqliteStore(db.release()));
}

}  // namespace stowage::store
