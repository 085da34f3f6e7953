// The PostgreSQL store: the same operations as the SQLite one over a pool of
// connections that several replicas of the service share. Rules that must
// hold across replicas (one first administrator, never zero administrators,
// the schema made once) take an advisory lock inside their transaction.
#include <libpq-fe.h>

#include <charconv>
#include <cstring>

#include "internal/base/text.h"
#include "internal/config/config.h"
#include "internal/store/backend.h"
#include "internal/store/pg_pool.h"
#include "internal/store/queries.h"
#include "internal/store/schema.h"
#include "internal/store/store.h"

namespace stowage::store {

namespace {

// Advisory lock keys of this service ("stowage" in ASCII, then a number).
constexpr int64_t kSchemaLock = 0x73746f7761676501;
// Used by CreateFirstAdmin. The three keys differ, so transactions that hold different ones do not
// wait for each other, while two that ask for the same key run one after the other, on whichever
// replica they started.
constexpr int64_t kFirstAdminLock = 0x73746f7761676502;
constexpr int64_t kAdminsLock = 0x73746f7761676503;

// Two statements in one string, so the text must go through Lease::script: a prepared statement,
// as Lease::query uses, takes one command. The lock call waits while another transaction holds the
// key, and the server frees the lock at commit, rollback or loss of the connection, so no path has
// to unlock it.
std::string lockedBegin(int64_t key) {
  return "BEGIN; SELECT pg_advisory_xact_lock(" + std::to_string(key) + ")";
}

// The columns the service reads, table by table: a database made by
// something else, or changed by hand, stops the start here rather than
// failing requests later.
constexpr std::string_view kColumnChecks[][2] = {
    {"users", "SELECT id, username, password_hash, role, created_at FROM users LIMIT 0"},
    {"folders", "SELECT id, name, prefix, created_at FROM folders LIMIT 0"},
    {"permissions", "SELECT folder_id, user_id, level FROM permissions LIMIT 0"},
    {"sessions", "SELECT token, user_id, expires_at FROM sessions LIMIT 0"},
};

// The highest ids the sequences gave, and after rows were written with ids
// of their own, new ids start past them and past the highest given before.
constexpr std::string_view kLastIDs =
    "SELECT COALESCE(pg_sequence_last_value(pg_get_serial_sequence('users', 'id')::regclass), 0), "
    "COALESCE(pg_sequence_last_value(pg_get_serial_sequence('folders', 'id')::regclass), 0)";
// The third argument, false, makes setval's number the next id handed out. With a highest row id
// of 7 and $1 = 10 the next user gets 11; with an empty table and $1 = 0 the sum is 1, the lowest
// value such a sequence takes by default. $1 belongs to users and $2 to folders, the order in
// which kLastIDs reads them.
constexpr std::string_view kMoveSequences =
    "SELECT setval(pg_get_serial_sequence('users', 'id'), "
    "GREATEST((SELECT COALESCE(max(id), 0) FROM users), $1) + 1, false), "
    "setval(pg_get_serial_sequence('folders', 'id'), "
    "GREATEST((SELECT COALESCE(max(id), 0) FROM folders), $2) + 1, false)";

// The helpers take their parameters by reference and keep that reference across suspensions; an
// object that lives as long as the program outlasts each of them.
const std::vector<pg::Param> kNoParams;

// How long a rollback may take before its connection is closed instead.
constexpr auto kRollbackTime = std::chrono::seconds(5);

// The first argument becomes $1, the second $2 and so on, because the fold over the comma runs
// from left to right. The order at each call must therefore match the statement's text. Callers
// widen a plain int to int64_t first, as SetPermission does with its level.
template <class... V>
std::vector<pg::Param> params(const V&... values) {
  std::vector<pg::Param> out;
  out.reserve(sizeof...(values));
  (out.emplace_back(values), ...);
  return out;
}

// Rows changed by the statement.
int64_t changed(const PGresult* r) {
  // libpq declares the argument non-const, though it only reads the result. The count comes back
  // as text, "3" for three deleted rows, and as an empty string for a command without a count;
  // from_chars then finds no digits and the answer stays 0.
  const char* n = PQcmdTuples(const_cast<PGresult*>(r));
  int64_t out = 0;
  std::from_chars(n, n + std::strlen(n), out);
  return out;
}

// Reads all rows or none: the first value that does not fit ends the loop with its error, and the
// rows read before it are dropped. The element type is whatever `read` returns. The result stays
// the caller's, who keeps it alive during the call.
template <class Read>
auto rowsOf(const PGresult* r, Read read) -> Result<std::vector<std::invoke_result_t<Read&, pg::Row&>>> {
  std::vector<std::invoke_result_t<Read&, pg::Row&>> out;
  const int n = PQntuples(r);
  out.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    pg::Row row(r, i);
    auto value = read(row);
    // The reader returns a plain value and leaves its failure in the row, so the fault has to be
    // looked at after the read and before the value is kept.
    if (row.fault()) return fail(*row.fault());
    out.push_back(std::move(value));
  }
  return out;
}

// Work that is one statement goes through run and the pool's shared connections; work that needs
// several statements to hold together goes through transaction, which leases a connection whole.
// The public methods keep their parameters in locals of their own coroutine frame, since the
// helpers below only refer to them while they wait.
class PgStore final : public Store {
 public:
  // Opens no connection: the pool starts with closed ones, and prepare is the first to connect.
  PgStore(const std::string& url, int connections) : pool_(url, connections) {}
  ~PgStore() override { pool_.close(); }

  // Connects, makes the schema when missing (once, however many replicas
  // start together) and checks the tables.
  Task<Status> prepare(const Context& ctx) {
    auto lease = co_await pool_.acquire(ctx);
    if (!lease) co_return fail(Error::wrap("store: открыть БД", lease.error()));
    // The server's notices that a table already exists are of no interest.
    const std::string schema =
        lockedBegin(kSchemaLock) + ";\nSET LOCAL client_min_messages = warning;\n" + kSchemaPostgres + ";\nCOMMIT";
    // The whole text goes out as one simple query, so a failing statement makes the server skip
    // the rest, COMMIT included. No ROLLBACK is sent for that case: the pool finds the returned
    // connection still inside a transaction and closes it, which undoes the partial schema and
    // frees the lock.
    Status applied = co_await lease->script(ctx, schema);
    if (!applied) co_return fail(Error::wrap("store: применить схему", applied.error()));
    // LIMIT 0 lets the server resolve the table and each column name without fetching a row, so a
    // check costs little on a large table. The first mismatch ends the start, with the table's
    // name in the error.
    for (const auto& [table, check] : kColumnChecks) {
      Status seen = co_await lease->script(ctx, check);
      if (!seen) co_return fail(Error::wrap("store: схема БД: таблица " + std::string(table), seen.error()));
    }
    co_return Status{};
  }

  // Later calls fail with the pool's "database is closed". A transaction that already holds its
  // lease can still finish; its connection is closed when the lease is dropped.
  Status Close() override {
    pool_.close();
    return {};
  }

  Task<Result<User>> CreateUser(const Context& ctx, std::string_view username, std::string_view passwordHash,
                                std::string_view role) override {
    // The time is taken once, here, and used both for the row and for the returned User, so the
    // two agree without reading the row back.
    const int64_t now = Time::now().sec;
    auto ps = params(username, passwordHash, role, now);
    auto id = co_await insert(ctx, "store: CreateUser", sql::kInsertUser, ps);
    if (!id) co_return fail(id.error());
    // The first * opens the Result, the second the optional. The second relies on kInsertUser
    // returning its id whenever it succeeds, because insert gives an empty optional for a
    // statement that returned no row.
    co_return User{**id, std::string(username), std::string(passwordHash), std::string(role), Time::fromUnix(now)};
  }

  // Has three outcomes: an error, an empty optional when the statement inserted nothing, and the
  // new user. Under the lock two replicas that start together run the statement in turn, so the
  // later one sees what the earlier one committed. The role is not among the parameters, so
  // kInsertFirstAdmin has to write the "admin" that is returned here.
  Task<Result<std::optional<User>>> CreateFirstAdmin(const Context& ctx, std::string_view username,
                                                      std::string_view passwordHash) override {
    const int64_t now = Time::now().sec;
    std::optional<int64_t> id;
    auto ps = params(username, passwordHash, now);
    // The lambda refers to ps and id in this frame. That holds because transaction is awaited to
    // its end before the frame goes on.
    Status done = co_await transaction(ctx, "store: CreateUser", lockedBegin(kFirstAdminLock),
                                       [&](pg::Lease& lease) -> Task<Status> {
                                         auto r = co_await lease.query(ctx, sql::kInsertFirstAdmin, ps);
                                         if (!r) co_return fail(Error::wrap("store: CreateUser", r.error()));
                                         if (PQntuples(r->get()) > 0) {
                                           auto ids = rowsOf(r->get(), sql::readInteger<pg::Row>);
                                           if (!ids) co_return fail(Error::wrap("store: CreateUser", ids.error()));
                                           id = ids->front();
                                         }
                                         co_return Status{};
                                       });
    if (!done) co_return fail(done.error());
    // No row is a normal answer and not a failure, so the transaction has been committed, with
    // nothing in it.
    if (!id) co_return std::optional<User>();
    co_return std::optional<User>(User{*id, std::string(username), std::string(passwordHash), "admin", Time::fromUnix(now)});
  }

  Task<Result<User>> GetUserByID(const Context& ctx, int64_t id) override {
    auto ps = params(id);
    co_return co_await user(ctx, sql::kUserByID, ps);
  }

  Task<Result<User>> GetUserByUsername(const Context& ctx, std::string_view username) override {
    auto ps = params(username);
    co_return co_await user(ctx, sql::kUserByUsername, ps);
  }

  Task<Result<std::vector<User>>> ListUsers(const Context& ctx) override {
    co_return co_await list(ctx, "store: ListUsers", sql::readUser<pg::Row>, sql::kListUsers, kNoParams);
  }

  Task<Status> DeleteUser(const Context& ctx, int64_t id) override {
    co_return co_await deleteByID(ctx, "store: DeleteUser", sql::kDeleteUser, id, ErrUserNotFound);
  }

  Task<Status> DeleteUserUnlessLastAdmin(const Context& ctx, int64_t id) override {
    constexpr std::string_view op = "store: DeleteUserUnlessLastAdmin";
    auto ps = params(id);
    // Under the lock the statement's own snapshot already shows a deletion
    // that another replica committed while this one waited for it.
    co_return co_await transaction(ctx, op, lockedBegin(kAdminsLock), [&](pg::Lease& lease) -> Task<Status> {
      auto deleted = co_await lease.query(ctx, sql::kDeleteUserUnlessLastAdmin, ps);
      if (!deleted) co_return fail(Error::wrap(op, deleted.error()));
      if (changed(deleted->get()) > 0) co_return Status{};
      // Zero deleted rows has two possible causes, and this look-up tells them apart: a row means
      // the user is there and was kept as the last administrator, no row means there is no such
      // user. Both statements take the id alone as $1, so they share ps.
      auto exists = co_await lease.query(ctx, sql::kUserExists, ps);
      if (!exists) co_return fail(Error::wrap(op, exists.error()));
      // Returned as a failure although no statement failed: that makes transaction roll back,
      // which releases the lock, and hand this error on unchanged.
      co_return fail(Error::wrap(std::string(op) + " " + std::to_string(id),
                                 PQntuples(exists->get()) > 0 ? ErrLastAdmin : ErrUserNotFound));
    });
  }

  // The new hash and the end of the user's sessions are committed together. Apart, a failure
  // between them could leave sessions opened under the old password alive after the change.
  Task<Status> ResetPassword(const Context& ctx, std::string_view username, std::string_view passwordHash) override {
    constexpr std::string_view op = "store: ResetPassword";
    auto set = params(passwordHash, username);
    auto byName = params(username);
    co_return co_await transaction(ctx, op, "BEGIN", [&](pg::Lease& lease) -> Task<Status> {
      auto r = co_await lease.query(ctx, sql::kSetPasswordHash, set);
      // Lease::query turns away text that cannot be stored before it sends anything, so the
      // transaction is still usable and the case can be treated below as a user who does not
      // exist.
      if (!r && !r.error().is(ErrUnstorableText)) co_return fail(Error::wrap(op, r.error()));
      // The order of the test matters: r->get() may be read only when r holds a result.
      if (!r || changed(r->get()) == 0)
        co_return fail(Error::wrap(op, Error::wrap("пользователь " + quote(username), ErrUserNotFound)));
      auto ended = co_await lease.query(ctx, sql::kDeleteSessionsOfUser, byName);
      if (!ended) co_return fail(Error::wrap(op, ended.error()));
      co_return Status{};
    });
  }

  Task<Status> CreateSession(const Context& ctx, std::string_view tokenDigest, int64_t userID,
                             const Time& expiresAt) override {
    auto ps = params(tokenDigest, userID, expiresAt.sec);
    co_return co_await exec(ctx, "store: CreateSession", sql::kInsertSession, ps);
  }

  // The current time goes along as $2. A digest that matches no row and one that cannot be stored
  // both come back from user as ErrUserNotFound, so a caller handles a single refusal.
  Task<Result<User>> GetSessionUser(const Context& ctx, std::string_view tokenDigest) override {
    auto ps = params(tokenDigest, Time::now().sec);
    co_return co_await user(ctx, sql::kSessionUser, ps);
  }

  // The number of deleted rows is not looked at, so ending a session that is already gone
  // succeeds, and a repeated call does too.
  Task<Status> DeleteSession(const Context& ctx, std::string_view tokenDigest) override {
    auto ps = params(tokenDigest);
    Status deleted = co_await exec(ctx, "store: DeleteSession", sql::kDeleteSession, ps);
    // A key that could not be stored names no session: nothing to delete.
    if (!deleted && deleted.error().is(ErrUnstorableText)) co_return Status{};
    co_return deleted;
  }

  Task<Status> DeleteExpiredSessions(const Context& ctx) override {
    auto ps = params(Time::now().sec);
    co_return co_await exec(ctx, "store: DeleteExpiredSessions", sql::kDeleteExpiredSessions, ps);
  }

  Task<Result<Folder>> CreateFolder(const Context& ctx, std::string_view name, std::string_view prefix) override {
    const int64_t now = Time::now().sec;
    auto ps = params(name, prefix, now);
    auto id = co_await insert(ctx, "store: CreateFolder", sql::kInsertFolder, ps);
    if (!id) co_return fail(id.error());
    co_return Folder{**id, std::string(name), std::string(prefix), Time::fromUnix(now)};
  }

  Task<Result<Folder>> GetFolder(const Context& ctx, int64_t id) override {
    auto ps = params(id);
    auto folders =
        co_await select(ctx, "store: scan folder", "store: scan folder", sql::readFolder<pg::Row>, sql::kFolderByID, ps);
    if (!folders) co_return fail(folders.error());
    if (folders->empty()) co_return fail(Error::wrap("store: папка", ErrFolderNotFound));
    co_return std::move(folders->front());
  }

  Task<Result<std::vector<Folder>>> ListFolders(const Context& ctx) override {
    co_return co_await list(ctx, "store: ListFolders", sql::readFolder<pg::Row>, sql::kListFolders, kNoParams);
  }

  Task<Status> DeleteFolder(const Context& ctx, int64_t id) override {
    co_return co_await deleteByID(ctx, "store: DeleteFolder", sql::kDeleteFolder, id, ErrFolderNotFound);
  }

  // Level 0 is not stored: it removes the row, and succeeds when there was none. Any other level
  // is written by an upsert, so setting a permission twice leaves the later level.
  Task<Status> SetPermission(const Context& ctx, int64_t folderID, int64_t userID, int level) override {
    if (level == 0) {
      auto ps = params(folderID, userID);
      co_return co_await exec(ctx, "store: SetPermission удалить", sql::kDeletePermission, ps);
    }
    constexpr std::string_view op = "store: SetPermission";
    auto ps = params(folderID, userID, int64_t{level});
    Status set = co_await exec(ctx, op, sql::kUpsertPermission, ps);
    // Only a foreign key refusal needs translating; success and other errors go back as they are.
    if (set || !set.error().is(ErrForeignKey)) co_return set;
    // The user or the folder was deleted since the caller looked it up; the
    // refusal names the constraint of the column.
    const bool userGone = set.error().text().find("permissions_user_id_fkey") != std::string::npos;
    // The choice rests on the constraint's name in the server's message. If the schema gave that
    // constraint another name, a missing user would be reported as a missing folder.
    co_return fail(Error::wrap(op, userGone ? ErrUserNotFound : ErrFolderNotFound));
  }

  Task<Result<PermissionLookup>> GetPermission(const Context& ctx, int64_t folderID, int64_t userID) override {
    auto ps = params(folderID, userID);
    auto levels = co_await list(ctx, "store: GetPermission", sql::readInteger<pg::Row>, sql::kGetPermission, ps);
    if (!levels) co_return fail(levels.error());
    // No row means that no permission was set, which is an answer and not an error; the `true`
    // below marks a level that was really found.
    if (levels->empty()) co_return PermissionLookup{};
    co_return PermissionLookup{static_cast<int>(levels->front()), true};
  }

  // No rows gives an empty list, so an unknown folder is not told apart from one without
  // permissions.
  Task<Result<std::vector<UserPermission>>> ListPermissionsForFolder(const Context& ctx, int64_t folderID) override {
    auto ps = params(folderID);
    co_return co_await list(ctx, "store: ListPermissionsForFolder", sql::readUserPermission<pg::Row>,
                            sql::kPermissionsForFolder, ps);
  }

  Task<Result<std::vector<FolderWithLevel>>> ListFoldersForUser(const Context& ctx, int64_t userID) override {
    auto ps = params(userID);
    co_return co_await list(ctx, "store: ListFoldersForUser", sql::readFolderWithLevel<pg::Row>, sql::kFoldersForUser,
                            ps);
  }

  // REPEATABLE READ gives all the queries the snapshot of the first one, so a permission cannot
  // name a user who was created after the users were read. Sequences stand outside snapshots:
  // kLastIDs may already show an id given later, which only makes the importing side start its new
  // ids further on.
  Task<Result<Snapshot>> Export(const Context& ctx) override {
    constexpr std::string_view op = "store: Export";
    Snapshot out;
    auto now = params(Time::now().sec);
    Status read = co_await transaction(
        ctx, op, "BEGIN ISOLATION LEVEL REPEATABLE READ, READ ONLY", [&](pg::Lease& lease) -> Task<Status> {
          auto users = co_await lease.query(ctx, sql::kListUsers, kNoParams);
          if (!users) co_return fail(Error::wrap(op, users.error()));
          auto folders = co_await lease.query(ctx, sql::kListFolders, kNoParams);
          if (!folders) co_return fail(Error::wrap(op, folders.error()));
          auto permissions = co_await lease.query(ctx, sql::kAllPermissions, kNoParams);
          if (!permissions) co_return fail(Error::wrap(op, permissions.error()));
          auto sessions = co_await lease.query(ctx, sql::kValidSessions, now);
          if (!sessions) co_return fail(Error::wrap(op, sessions.error()));
          auto lastIDs = co_await lease.query(ctx, kLastIDs, kNoParams);
          if (!lastIDs) co_return fail(Error::wrap(op, lastIDs.error()));
          auto u = rowsOf(users->get(), sql::readUser<pg::Row>);
          auto f = rowsOf(folders->get(), sql::readFolder<pg::Row>);
          auto p = rowsOf(permissions->get(), sql::readPermission<pg::Row>);
          auto s = rowsOf(sessions->get(), sql::readSession<pg::Row>);
          if (!u) co_return fail(Error::wrap(op, u.error()));
          if (!f) co_return fail(Error::wrap(op, f.error()));
          if (!p) co_return fail(Error::wrap(op, p.error()));
          if (!s) co_return fail(Error::wrap(op, s.error()));
          auto last = rowsOf(lastIDs->get(), [](pg::Row& r) {
            // Each integer() call takes the next column, so the users' value has to be read before
            // the folders', as kLastIDs lists them.
            int64_t users = r.integer();
            return std::pair{users, r.integer()};
          });
          if (!last) co_return fail(Error::wrap(op, last.error()));
          // front() is there without a check: kLastIDs selects from no table, so it gives exactly
          // one row.
          out = Snapshot{std::move(*u), std::move(*f), std::move(*p), std::move(*s), last->front().first,
                         last->front().second};
          co_return Status{};
        });
    if (!read) co_return fail(read.error());
    co_return out;
  }

  // Fills a database that has no users yet, keeping the ids of the snapshot. Everything is one
  // transaction, so a row that fails leaves none of the earlier ones behind. Users and folders go
  // in first because permissions and sessions refer to them by id.
  Task<Status> Import(const Context& ctx, const Snapshot& data) override {
    constexpr std::string_view op = "store: Import";
    co_return co_await transaction(ctx, op, "BEGIN", [&](pg::Lease& lease) -> Task<Status> {
      auto any = co_await lease.query(ctx, sql::kAnyUser, kNoParams);
      if (!any) co_return fail(Error::wrap(op, any.error()));
      if (PQntuples(any->get()) > 0) co_return fail(Error::wrap(op, ErrNotEmpty));
      // Lease::query prepares the statement at the first row and finds it again by its text for
      // the others, so each later row costs a single exchange with the server.
      for (const auto& u : data.users) {
        auto ps = params(u.ID, u.Username, u.PasswordHash, u.Role, u.CreatedAt.sec);
        auto r = co_await lease.query(ctx, sql::kImportUser, ps);
        if (!r) co_return fail(Error::wrap(op, r.error()));
      }
      for (const auto& f : data.folders) {
        auto ps = params(f.ID, f.Name, f.Prefix, f.CreatedAt.sec);
        auto r = co_await lease.query(ctx, sql::kImportFolder, ps);
        if (!r) co_return fail(Error::wrap(op, r.error()));
      }
      for (const auto& p : data.permissions) {
        auto ps = params(p.FolderID, p.UserID, int64_t{p.Level});
        auto r = co_await lease.query(ctx, sql::kImportPermission, ps);
        if (!r) co_return fail(Error::wrap(op, r.error()));
      }
      for (const auto& s : data.sessions) {
        auto ps = params(s.TokenDigest, s.UserID, s.ExpiresAt.sec);
        auto r = co_await lease.query(ctx, sql::kInsertSession, ps);
        if (!r) co_return fail(Error::wrap(op, r.error()));
      }
      // Has to follow the inserts, since the statement looks for the highest id among the rows
      // just written. Being last matters too: a rollback does not undo setval, and an import that
      // fails on a row never gets this far.
      auto last = params(data.lastUserID, data.lastFolderID);
      auto moved = co_await lease.query(ctx, kMoveSequences, last);
      if (!moved) co_return fail(Error::wrap(op, moved.error()));
      co_return Status{};
    });
  }

 private:
  // One statement on a connection of its own.
  Task<Result<pg::ResultPtr>> run(const Context& ctx, std::string_view sql, const std::vector<pg::Param>& ps) {
    // The pool may send this beside other requests' statements on a shared connection, and the
    // next call may land on a different one. So nothing sent here may depend on session state or
    // open a transaction; that needs transaction and its lease.
    co_return co_await pool_.query(ctx, sql, ps);
  }

  // Drops the result, so a statement that changed no row counts as success. Where that must be an
  // error, deleteByID looks at the count.
  Task<Status> exec(const Context& ctx, std::string_view op, std::string_view sql, const std::vector<pg::Param>& ps) {
    auto r = co_await run(ctx, sql, ps);
    if (!r) co_return fail(Error::wrap(op, r.error()));
    co_return Status{};
  }

  // The count of the delete itself tells whether the row existed, so there is no gap between a
  // look-up and the deletion. For folder 7 that is not there, the error reads "store: DeleteFolder
  // 7" around `missing`.
  Task<Status> deleteByID(const Context& ctx, std::string_view op, std::string_view sql, int64_t id,
                    const Error& missing) {
    auto ps = params(id);
    auto r = co_await run(ctx, sql, ps);
    if (!r) co_return fail(Error::wrap(op, r.error()));
    if (changed(r->get()) == 0) co_return fail(Error::wrap(std::string(op) + " " + std::to_string(id), missing));
    co_return Status{};
  }

  // An INSERT … RETURNING id.
  Task<Result<std::optional<int64_t>>> insert(const Context& ctx, std::string_view op, std::string_view sql,
                                              const std::vector<pg::Param>& ps) {
    auto r = co_await run(ctx, sql, ps);
    if (!r) co_return fail(Error::wrap(op, r.error()));
    auto ids = rowsOf(r->get(), sql::readInteger<pg::Row>);
    if (!ids) co_return fail(Error::wrap(op, ids.error()));
    // A statement that succeeds without returning a row is passed on as an empty optional, and the
    // caller decides what that means.
    if (ids->empty()) co_return std::optional<int64_t>();
    co_return std::optional<int64_t>(ids->front());
  }

  // Every row; a failure to run the query is reported as op, a row that
  // cannot be read as scanOp.
  template <class Read>
  Task<Result<std::vector<std::invoke_result_t<Read&, pg::Row&>>>> select(const Context& ctx, std::string_view op,
                                                                           std::string scanOp, Read read,
                                                                           std::string_view sql,
                                                                           const std::vector<pg::Param>& ps) {
    auto r = co_await run(ctx, sql, ps);
    if (!r) co_return fail(Error::wrap(op, r.error()));
    auto rows = rowsOf(r->get(), read);
    if (!rows) co_return fail(Error::wrap(scanOp, rows.error()));
    co_return std::move(*rows);
  }
  // select, with a row that cannot be read reported as "op scan".
  template <class Read>
  Task<Result<std::vector<std::invoke_result_t<Read&, pg::Row&>>>> list(const Context& ctx, std::string_view op,
                                                                         Read read, std::string_view sql,
                                                                         const std::vector<pg::Param>& ps) {
    // For ListUsers a failed query is reported under "store: ListUsers" and an unreadable row
    // under "store: ListUsers scan".
    co_return co_await select(ctx, op, std::string(op) + " scan", read, sql, ps);
  }

  // Shared by the look-ups by id, by name and by session: each turns an empty result into the same
  // ErrUserNotFound, while failures of the query or of reading the row stay errors of their own.
  Task<Result<User>> user(const Context& ctx, std::string_view sql, const std::vector<pg::Param>& ps) {
    auto users = co_await select(ctx, "store: scan user", "store: scan user", sql::readUser<pg::Row>, sql, ps);
    if (!users && !users.error().is(ErrUnstorableText)) co_return fail(users.error());
    // A name or key that could not be stored matches nothing.
    if (!users || users->empty()) co_return fail(Error::wrap("store: пользователь", ErrUserNotFound));
    co_return std::move(users->front());
  }

  // Runs apply on one connection inside the transaction that `begin` opens,
  // and commits when it succeeds. When it fails the transaction is rolled
  // back, so that an expected refusal (the last administrator) keeps the
  // connection; a connection whose state is unknown (a statement cut off, a
  // failed rollback) is closed by the pool rather than handed on. apply's
  // errors come back as they are; begin's and commit's wrapped in op.
  template <class Apply>
  Task<Status> transaction(const Context& ctx, std::string_view op, std::string begin, Apply apply) {
    // The lease lives in this frame, so each co_return below gives the connection back, where the
    // pool checks its transaction state before lending it again.
    auto lease = co_await pool_.acquire(ctx);
    if (!lease) co_return fail(Error::wrap(op, lease.error()));
    // `begin` can fail halfway, for instance when the wait for the advisory lock is cut off after
    // BEGIN. No ROLLBACK is needed then: the pool closes a connection that returns inside a
    // transaction.
    Status begun = co_await lease->script(ctx, begin);
    if (!begun) co_return fail(Error::wrap(op, begun.error()));
    // `apply` was taken by value and so lives in this frame. The coroutine it starts reaches its
    // captures through that object, which must exist until the coroutine has finished.
    Status applied = co_await apply(*lease);
    if (!applied) {
      // Not the request's context: a request that went away still rolls
      // back, within a bound of its own.
      Context rollback;
      auto* ex = currentExecutor();
      // The timer works on a copy of the context and needs an executor to run it, so the bound is
      // set only where there is one.
      if (ex) ex->postAfter(kRollbackTime, [rollback] { rollback.cancel(ErrDeadlineExceeded); });
      (void)co_await lease->script(rollback, "ROLLBACK");
      // The timer is not withdrawn and still fires later; by then it finds the context already
      // ended. The result of the ROLLBACK is ignored because the caller needs apply's error, and
      // the pool judges the connection by its state.
      rollback.cancel();
      co_return fail(applied.error());
    }
    // apply must fail whenever the server refused one of its statements: COMMIT in an aborted
    // transaction rolls back yet answers without an error, and would look like success here. An
    // error from this line does not prove that nothing was stored, as the connection can break
    // after the server carried out the commit.
    Status committed = co_await lease->script(ctx, "COMMIT");
    if (!committed) co_return fail(Error::wrap(op, committed.error()));
    co_return Status{};
  }

  pg::Pool pool_;
};

}  // namespace

Result<std::unique_ptr<Store>> Store::OpenPostgres(const std::string& url, int connections) {
  // The parsed parts are not used; parsing here only refuses a malformed address before any
  // connection is tried.
  if (auto target = config::parsePostgresURL(url); !target) return fail(Error::wrap("store: открыть БД", target.error()));
  auto st = std::make_unique<PgStore>(url, connections);
  // Blocks the calling thread until prepare is done, so the store and the temporary Context
  // outlive the coroutine that refers to them. The context is a fresh one that nothing cancels.
  // prepare has already wrapped its errors, so they go back unchanged, and on failure the store's
  // destructor closes the pool.
  if (auto ready = blockOn(st->prepare(Context())); !ready) return fail(ready.error());
  return std::unique_ptr<Store>(std::move(st));
}

}  // namespace stowage::store
