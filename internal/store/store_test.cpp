#include "internal/store/store.h"

#include <libpq-fe.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <thread>
#include <tuple>

#include "internal/httpserver/io_threads.h"
#include "tests/support/capture_stdout.h"
#include "tests/support/test_database.h"

namespace stowage {

void PrintTo(const Time& t, std::ostream* os) { *os << formatRFC3339(t) << " (" << t.sec << ")"; }

namespace store {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A fresh directory under the system's temporary directory, removed with
// everything in it afterwards.
class TempDir {
 public:
  TempDir() {
    std::string name = (fs::temp_directory_path() / "store_test.XXXXXX").string();
    if (!mkdtemp(name.data())) throw std::runtime_error("mkdtemp failed");
    path_ = name;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

template <class T>
T must(Result<T> r) {
  if (!r) throw std::runtime_error(r.error().text());
  return std::move(*r);
}
void must(const Status& s) {
  if (!s) throw std::runtime_error(s.error().text());
}

template <class T>
std::optional<Error> errorOf(const Result<T>& r) {
  if (r) return std::nullopt;
  return r.error();
}
template <class T>
std::string errorText(const Result<T>& r) {
  return r ? "no error" : r.error().text();
}

auto fields(const User& u) {
  return std::make_tuple(u.ID, u.Username, u.PasswordHash, u.Role, u.CreatedAt);
}
auto fields(const Folder& f) { return std::make_tuple(f.ID, f.Name, f.Prefix, f.CreatedAt); }
auto fields(const FolderWithLevel& f) {
  return std::tuple_cat(fields(static_cast<const Folder&>(f)), std::make_tuple(f.Level));
}
auto fields(const UserPermission& p) { return std::make_tuple(p.UserID, p.Username, p.Level); }
template <class T>
auto fields(const std::vector<T>& records) {
  std::vector<decltype(fields(records.front()))> out;
  for (const auto& r : records) out.push_back(fields(r));
  return out;
}

long openDescriptors() {
  return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator());
}

std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(Open, CreatesDirectoriesWith0755AndTheSchema) {
  TempDir dir;
  const fs::path db = dir.path() / "a" / "b" / "stowage.db";
  mode_t old = umask(022);
  auto store = Store::Open(db.string());
  umask(old);
  ASSERT_TRUE(store) << store.error().text();
  for (const fs::path& d : {dir.path() / "a", dir.path() / "a" / "b"})
    EXPECT_EQ(fs::status(d).permissions(), fs::perms(0755)) << d;

  EXPECT_THAT(
      testing::sqliteQuery(db,
                 "SELECT type, name, tbl_name FROM sqlite_master "
                 "WHERE name NOT LIKE 'sqlite_%' ORDER BY rowid"),
      ElementsAre("table|users|users", "table|folders|folders", "table|permissions|permissions",
                  "table|sessions|sessions", "index|idx_sessions_expires|sessions"));
  EXPECT_THAT(testing::sqliteQuery(db, "SELECT name FROM pragma_index_info('idx_sessions_expires')"),
              ElementsAre("expires_at"));
  // name|type|notnull|default|position in the primary key
  const std::pair<std::string, std::vector<std::string>> tables[] = {
      {"users",
       {"id|INTEGER|0|NULL|1", "username|TEXT|1|NULL|0", "password_hash|TEXT|1|NULL|0",
        "role|TEXT|1|'user'|0", "created_at|INTEGER|1|NULL|0"}},
      {"folders",
       {"id|INTEGER|0|NULL|1", "name|TEXT|1|NULL|0", "prefix|TEXT|1|NULL|0",
        "created_at|INTEGER|1|NULL|0"}},
      {"permissions",
       {"folder_id|INTEGER|1|NULL|1", "user_id|INTEGER|1|NULL|2", "level|INTEGER|1|NULL|0"}},
      {"sessions",
       {"token|TEXT|0|NULL|1", "user_id|INTEGER|1|NULL|0", "expires_at|INTEGER|1|NULL|0"}},
  };
  for (const auto& [table, columns] : tables)
    EXPECT_EQ(
        testing::sqliteQuery(db, "SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info('" +
                           table + "')"),
        columns)
        << table;
  EXPECT_THAT(testing::sqliteQuery(db,
                         "SELECT \"table\", \"from\", \"to\", on_delete FROM "
                         "pragma_foreign_key_list('permissions') ORDER BY \"from\""),
              ElementsAre("folders|folder_id|id|CASCADE", "users|user_id|id|CASCADE"));
  EXPECT_THAT(testing::sqliteQuery(db,
                         "SELECT \"table\", \"from\", \"to\", on_delete FROM "
                         "pragma_foreign_key_list('sessions')"),
              ElementsAre("users|user_id|id|CASCADE"));
}

TEST(Open, BareFileNameCreatesNoDirectory) {
  TempDir dir;
  const fs::path cwd = fs::current_path();
  fs::current_path(dir.path());
  auto store = Store::Open("bare.db");
  fs::current_path(cwd);
  ASSERT_TRUE(store) << store.error().text();
  ASSERT_TRUE(store.value()->Close());
  EXPECT_THAT(entries(dir.path()), ElementsAre("bare.db"));
}

TEST(Open, URICharactersInThePathAndReopening) {
  TempDir dir;
  const fs::path db = dir.path() / "x?y#z%41" / "a?b#c%20d.db";
  {
    auto store = must(Store::Open(db.string()));
    must(blockOn(store->CreateUser(Context(), "alice", "h", "user")));
    must(store->Close());
  }
  EXPECT_THAT(entries(dir.path()), ElementsAre("x?y#z%41"));
  EXPECT_THAT(entries(db.parent_path()), ElementsAre("a?b#c%20d.db"));

  auto again = must(Store::Open(db.string()));
  EXPECT_EQ(must(blockOn(again->GetUserByUsername(Context(), "alice"))).Username, "alice");
  EXPECT_EQ(must(blockOn(again->ListUsers(Context()))).size(), 1u);
}

TEST(Open, RefusalsLeaveNothingOpen) {
  TempDir dir;
  const fs::path file = dir.path() / "file";
  std::ofstream(file) << "plain text";
  std::ofstream(dir.path() / "junk.db") << std::string(4096, 'x');
  // A view where a table belongs: CREATE TABLE IF NOT EXISTS passes over it,
  // but the index cannot be made on it.
  const fs::path viewDB = dir.path() / "view.db";
  testing::sqliteQuery(viewDB, "CREATE VIEW sessions AS SELECT 1 AS expires_at");

  const struct {
    fs::path path;
    std::string want;
  } cases[] = {
      {file / "sub" / "x.db",
       "store: создать директорию БД: mkdir " + file.string() + ": Not a directory"},
      {dir.path(), "store: открыть БД: unable to open database file"},
      {dir.path() / "junk.db", "store: ping БД: file is not a database"},
      {viewDB, "store: применить схему: views may not be indexed"},
  };
  for (const auto& c : cases) {
    const long before = openDescriptors();
    EXPECT_EQ(errorText(Store::Open(c.path.string())), c.want) << c.path;
    EXPECT_EQ(openDescriptors(), before) << c.path;
  }
}

// An address that cannot be used stops the start with one line that names
// the cause; the password is never part of it.
// A read that meets another process's lock never waits on its caller's
// thread (an I/O thread, which serves other requests meanwhile): it goes to
// the store's thread, which waits for the lock, and succeeds once the lock is
// gone.
TEST(Open, ReadsWaitForAnotherProcesssLockOffTheCallersThread) {
  TempDir dir;
  const fs::path db = dir.path() / "stowage.db";
  auto store = must(Store::Open(db.string()));
  must(blockOn(store->CreateUser(Context(), "alice", "h", "user")));
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);

  http::IoThreads io;
  io.start();
  std::promise<Result<std::vector<User>>> read;
  std::promise<void> handedOn;
  io.post([&] {
    spawn([](Store& st, std::promise<Result<std::vector<User>>>& out) -> Task<void> {
      out.set_value(co_await st.ListUsers(Context()));
    }(*store, read), [](std::exception_ptr) {});
    handedOn.set_value();
  });
  handedOn.get_future().wait();
  auto users = read.get_future();
  EXPECT_EQ(users.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);
  ASSERT_EQ(users.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto listed = users.get();
  ASSERT_TRUE(listed) << listed.error().text();
  EXPECT_EQ(listed->size(), 1u);
  io.stop();
}

// Whether this process's thread named `name` sleeps in the one system call
// SQLite's busy handler makes between its tries for a lock. (A pool thread
// waiting for work waits on a futex instead.)
bool sleepsForALock(std::string_view name) {
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string taskName;
    std::getline(comm, taskName);
    if (taskName != name) continue;
    std::ifstream syscall(task.path() / "syscall");
    long number = -1;
    syscall >> number;
    return number == SYS_clock_nanosleep || number == SYS_nanosleep;
  }
  return false;
}

// A caller cancelled in the middle of its transaction: the transaction still
// ends (rolled back, its work not done), so the one connection is not left
// inside BEGIN IMMEDIATE holding the write lock, and the next writes
// succeed. The cancellation lands while the store's thread waits at BEGIN
// for another connection's write lock: once that lock is gone the
// transaction begins, and its first statement finds the context cancelled.
TEST(SqliteTransactions, ACancelledCallerLeavesNoTransactionOpen) {
  const Time later = Time::fromUnix(Time::now().sec + 3600);
  struct Case {
    const char* name;
    std::function<void(Store&)> prepare;
    std::function<Status(Store&, const Context&)> write;
  } cases[] = {
      {"ResetPassword",
       [&](Store& st) {
         const User alice = must(blockOn(st.CreateUser(Context(), "alice", "old hash", "user")));
         must(blockOn(st.CreateSession(Context(), "alice-1", alice.ID, later)));
       },
       [](Store& st, const Context& ctx) { return blockOn(st.ResetPassword(ctx, "alice", "new hash")); }},
      {"Import", [](Store&) {},
       [&](Store& st, const Context& ctx) {
         Snapshot data;
         data.users.push_back(User{7, "alice", "new hash", "user", later});
         data.sessions.push_back(Session{"alice-1", 7, later});
         data.lastUserID = 7;
         return blockOn(st.Import(ctx, data));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path db = dir.path() / "stowage.db";
    auto store = must(Store::Open(db.string()));
    c.prepare(*store);
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &other), SQLITE_OK);
    std::unique_ptr<sqlite3, decltype(&sqlite3_close)> closeOther(other, &sqlite3_close);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);

    Context ctx;
    auto written = std::async(std::launch::async, [&] { return c.write(*store, ctx); });
    bool waiting = false;
    for (int i = 0; i < 5000 && !waiting; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      waiting = sleepsForALock("stowage-db");
    }
    ASSERT_TRUE(waiting) << "the store never waited for the lock";
    ctx.cancel();
    ASSERT_EQ(sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
    Status cancelled = written.get();
    EXPECT_TRUE(!cancelled && cancelled.error().is(ErrCanceled)) << errorText(cancelled);

    // The store holds no write lock: another writer gets one at once.
    sqlite3_busy_timeout(other, 0);
    EXPECT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(other);
    EXPECT_EQ(sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
    // The same write again, and a single statement, commit.
    must(c.write(*store, Context()));
    must(blockOn(store->CreateUser(Context(), "bob", "h", "user")));
    store.reset();
    EXPECT_THAT(testing::sqliteQuery(db, "SELECT username || ' ' || password_hash FROM users ORDER BY username"),
                ElementsAre("alice new hash", "bob h"));
  }
}

TEST(OpenPostgres, RefusalsNameTheCauseWithoutThePassword) {
  testing::TestDatabase db(testing::Backend::PostgreSQL);
  const std::string url = db.url();
  const std::string password = url.substr(url.find(':', url.find("://") + 3) + 1,
                                          url.find('@') - url.find(':', url.find("://") + 3) - 1);
  const std::string wrongPassword = testing::withDatabase(
      url.substr(0, url.find("://") + 3) + "stowage:not-the-s3cret" + url.substr(url.find('@')), "stowage");
  const std::string closedPort = "postgresql://stowage:" + password + "@127.0.0.1:1/stowage";
  const struct {
    std::string url, wantStart, wantIn;
  } cases[] = {
      {"mysql://stowage:" + password + "@db/x",
       "store: открыть БД: DATABASE_URL: ожидается адрес postgres:// или postgresql://", ""},
      {"postgresql://stowage:bad%zzword@127.0.0.1/x", "store: открыть БД: DATABASE_URL: ", "***"},
      {"postgresql://stowage:" + password + "@127.0.0.1/x?nosuchparam=1", "store: открыть БД: DATABASE_URL: ",
       "nosuchparam"},
      {closedPort, "store: открыть БД: подключиться к PostgreSQL: ", "Connection refused"},
      {wrongPassword, "store: открыть БД: подключиться к PostgreSQL: ", "password authentication failed"},
  };
  for (const auto& c : cases) {
    const std::string got = errorText(Store::OpenPostgres(c.url, 2));
    EXPECT_TRUE(got.starts_with(c.wantStart)) << got;
    EXPECT_NE(got.find(c.wantIn), std::string::npos) << got;
    EXPECT_EQ(got.find(password), std::string::npos) << got;
    EXPECT_EQ(got.find("bad%zzword"), std::string::npos) << got;
    EXPECT_EQ(got.find("s3cret"), std::string::npos) << got;
    EXPECT_EQ(got.find('\n'), std::string::npos) << got;
  }
}

// A database whose tables lack a column the service reads stops the start
// at once, naming the table and the column.
TEST(OpenPostgres, UnexpectedSchemaStopsTheStart) {
  testing::TestDatabase db(testing::Backend::PostgreSQL);
  db.query("CREATE TABLE users (id BIGINT PRIMARY KEY, username TEXT, password_hash TEXT, created_at BIGINT)");
  EXPECT_EQ(errorText(db.open()), "store: схема БД: таблица users: column \"role\" does not exist");
}

// Replicas started together on an empty database make the schema once and
// all start.
TEST(OpenPostgres, ReplicasStartingTogetherAllStart) {
  testing::TestDatabase db(testing::Backend::PostgreSQL);
  constexpr int kReplicas = 8;
  std::vector<std::string> errors(kReplicas);
  std::vector<std::thread> starts;
  for (int i = 0; i < kReplicas; ++i)
    starts.emplace_back([&, i] { errors[i] = errorText(db.open(1)); });
  for (auto& t : starts) t.join();
  for (const auto& e : errors) EXPECT_EQ(e, "no error");
  EXPECT_THAT(db.query("SELECT tablename FROM pg_tables WHERE schemaname = 'public' ORDER BY tablename"),
              ElementsAre("folders", "permissions", "sessions", "users"));
  EXPECT_THAT(db.query("SELECT indexname FROM pg_indexes WHERE indexname = 'idx_sessions_expires'"),
              ElementsAre("idx_sessions_expires"));
}

// Every test below runs on both databases: the same calls, the same answers.
class StoreTest : public ::testing::TestWithParam<testing::Backend> {
 protected:
  void SetUp() override { store = must(db.open()); }

  bool onSQLite() const { return GetParam() == testing::Backend::SQLite; }
  // The database's own words, which differ.
  const std::string& say(const std::string& sqlite, const std::string& postgres) const {
    return onSQLite() ? sqlite : postgres;
  }
  std::vector<std::string> query(const std::string& sql) { return db.query(sql); }
  std::string queryError(const std::string& sql) {
    try {
      db.query(sql);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "no error";
  }

  User user(const std::string& name, const std::string& role = "user") {
    return must(blockOn(store->CreateUser(ctx, name, "hash of " + name, role)));
  }
  Folder folder(const std::string& name, const std::string& prefix) {
    return must(blockOn(store->CreateFolder(ctx, name, prefix)));
  }

  testing::TestDatabase db{GetParam()};
  Context ctx;
  std::unique_ptr<Store> store;
};

INSTANTIATE_TEST_SUITE_P(Backends, StoreTest, ::testing::ValuesIn(testing::kBackends),
                         [](const auto& info) { return std::string(testing::backendName(info.param)); });

TEST_P(StoreTest, Users) {
  EXPECT_THAT(must(blockOn(store->ListUsers(ctx))), IsEmpty());
  const User alice = user("alice", "admin");
  const User bob = user("Bob");
  // An empty view has no data pointer; it must still store "", not NULL.
  const User boris = must(blockOn(store->CreateUser(ctx, "Борис", std::string_view(), "user")));
  EXPECT_EQ(fields(alice), std::make_tuple(alice.ID, "alice", "hash of alice", "admin",
                                           Time::fromUnix(alice.CreatedAt.sec)));
  EXPECT_EQ(boris.PasswordHash, "");

  EXPECT_EQ(fields(must(blockOn(store->GetUserByID(ctx, alice.ID)))), fields(alice));
  EXPECT_EQ(fields(must(blockOn(store->GetUserByUsername(ctx, "Bob")))), fields(bob));
  EXPECT_EQ(fields(must(blockOn(store->GetUserByUsername(ctx, "Борис")))), fields(boris));
  // Byte order: capitals before small letters, Latin before Cyrillic.
  EXPECT_EQ(fields(must(blockOn(store->ListUsers(ctx)))),
            (std::vector{fields(bob), fields(alice), fields(boris)}));

  for (const auto& miss : {blockOn(store->GetUserByUsername(ctx, "bob")), blockOn(store->GetUserByID(ctx, 999))}) {
    EXPECT_EQ(errorText(miss), "store: пользователь: not found");
    EXPECT_TRUE(miss.error().is(ErrNotFound));
  }

  must(blockOn(store->DeleteUser(ctx, boris.ID)));
  EXPECT_TRUE(blockOn(store->GetUserByID(ctx, boris.ID)).error().is(ErrNotFound));
  auto again = blockOn(store->DeleteUser(ctx, boris.ID));
  EXPECT_EQ(errorText(again), "store: DeleteUser " + std::to_string(boris.ID) + ": not found");
  EXPECT_TRUE(again.error().is(ErrNotFound));

  // The highest number stays used after its row is gone.
  EXPECT_GT(user("dana").ID, boris.ID);
}

TEST_P(StoreTest, Folders) {
  EXPECT_THAT(must(blockOn(store->ListFolders(ctx))), IsEmpty());
  const Folder reports = folder("Отчёты", "reports");
  const Folder archive = folder("archive", "archive");
  const Folder zeta = folder("Zeta", "zeta");
  const Folder zeta2 = folder("Zeta", "zeta-2");  // names need not be unique
  EXPECT_EQ(fields(reports), std::make_tuple(reports.ID, "Отчёты", "reports",
                                             Time::fromUnix(reports.CreatedAt.sec)));

  EXPECT_EQ(fields(must(blockOn(store->GetFolder(ctx, archive.ID)))), fields(archive));
  auto names = [](const std::vector<Folder>& list) {
    std::vector<std::string> out;
    for (const auto& f : list) out.push_back(f.Name);
    return out;
  };
  EXPECT_THAT(names(must(blockOn(store->ListFolders(ctx)))),
              ElementsAre("Zeta", "Zeta", "archive", "Отчёты"));

  auto miss = blockOn(store->GetFolder(ctx, 999));
  EXPECT_EQ(errorText(miss), "store: папка: not found");
  EXPECT_TRUE(miss.error().is(ErrNotFound));

  must(blockOn(store->DeleteFolder(ctx, zeta2.ID)));
  auto again = blockOn(store->DeleteFolder(ctx, zeta2.ID));
  EXPECT_EQ(errorText(again), "store: DeleteFolder " + std::to_string(zeta2.ID) + ": not found");
  EXPECT_TRUE(again.error().is(ErrNotFound));
  EXPECT_GT(folder("new", "new").ID, zeta2.ID);
  EXPECT_EQ(fields(must(blockOn(store->GetFolder(ctx, zeta.ID)))), fields(zeta));
}

TEST_P(StoreTest, ConstraintsRefuseWrites) {
  const User alice = user("alice");
  const Folder docs = folder("Документы", "docs");
  must(blockOn(store->CreateSession(ctx, "taken", alice.ID, Time::fromUnix(Time::now().sec + 3600))));
  const auto in1h = Time::fromUnix(Time::now().sec + 3600);
  const std::string levelCheck =
      say("store: SetPermission: CHECK constraint failed: level BETWEEN 1 AND 3",
          "store: SetPermission: new row for relation \"permissions\" violates check constraint "
          "\"permissions_level_check\"");

  const struct {
    std::function<std::optional<Error>()> run;
    std::string want;
    const Error* kind = nullptr;  // the kind it is reported as
  } cases[] = {
      {[&] { return errorOf(blockOn(store->CreateUser(ctx, "alice", "h", "user"))); },
       say("store: CreateUser: UNIQUE constraint failed: users.username",
           "store: CreateUser: duplicate key value violates unique constraint \"users_username_key\""),
       &ErrUnique},
      {[&] { return errorOf(blockOn(store->CreateUser(ctx, "carol", "h", "root"))); },
       say("store: CreateUser: CHECK constraint failed: role IN ('admin','user')",
           "store: CreateUser: new row for relation \"users\" violates check constraint \"users_role_check\"")},
      {[&] { return errorOf(blockOn(store->CreateFolder(ctx, "Другие", "docs"))); },
       say("store: CreateFolder: UNIQUE constraint failed: folders.prefix",
           "store: CreateFolder: duplicate key value violates unique constraint \"folders_prefix_key\""),
       &ErrUnique},
      {[&] { return errorOf(blockOn(store->SetPermission(ctx, docs.ID, alice.ID, 4))); }, levelCheck},
      {[&] { return errorOf(blockOn(store->SetPermission(ctx, docs.ID, alice.ID, -1))); }, levelCheck},
      // A folder or user deleted since the caller looked it up.
      {[&] { return errorOf(blockOn(store->SetPermission(ctx, 999, alice.ID, 1))); }, "store: SetPermission: not found",
       &ErrFolderNotFound},
      {[&] { return errorOf(blockOn(store->SetPermission(ctx, docs.ID, 999, 1))); }, "store: SetPermission: not found",
       &ErrUserNotFound},
      {[&] { return errorOf(blockOn(store->CreateSession(ctx, "taken", alice.ID, in1h))); },
       say("store: CreateSession: UNIQUE constraint failed: sessions.token",
           "store: CreateSession: duplicate key value violates unique constraint \"sessions_pkey\""),
       &ErrUnique},
      {[&] { return errorOf(blockOn(store->CreateSession(ctx, "free", 999, in1h))); },
       say("store: CreateSession: FOREIGN KEY constraint failed",
           "store: CreateSession: insert or update on table \"sessions\" violates foreign key constraint "
           "\"sessions_user_id_fkey\"")},
  };
  for (const auto& c : cases) {
    auto err = c.run();
    EXPECT_EQ(err ? err->text() : "no error", c.want);
    EXPECT_EQ(err && err->is(ErrUnique), c.kind == &ErrUnique) << c.want;
    if (c.kind) EXPECT_TRUE(err && err->is(*c.kind)) << c.want;
  }
  // Level 0 is never stored, not even by a direct insert.
  EXPECT_EQ(queryError("INSERT INTO permissions VALUES (" + std::to_string(docs.ID) + ", " +
                       std::to_string(alice.ID) + ", 0)"),
            say("CHECK constraint failed: level BETWEEN 1 AND 3",
                "new row for relation \"permissions\" violates check constraint \"permissions_level_check\""));
  EXPECT_THAT(query("SELECT * FROM permissions"), IsEmpty());
  EXPECT_THAT(query("SELECT username FROM users ORDER BY id"), ElementsAre("alice"));

  // Uniqueness is byte for byte.
  EXPECT_NE(user("Alice").ID, alice.ID);
}

// Text with a NUL character, which PostgreSQL's text type cannot hold, is
// never sent there: a lookup finds nothing, as on SQLite, and a write is
// refused as unstorable rather than failing in the server.
TEST_P(StoreTest, TextWithANulCharacter) {
  const User alice = user("alice");
  const std::string nul("ali\0ce", 6);
  const struct {
    const char* name;
    std::function<std::optional<Error>()> run;
    const Error* sqlite;  // the kind each backend reports; null: success
    const Error* postgres;
  } cases[] = {
      {"user by name", [&] { return errorOf(blockOn(store->GetUserByUsername(ctx, nul))); }, &ErrUserNotFound,
       &ErrUserNotFound},
      {"session", [&] { return errorOf(blockOn(store->GetSessionUser(ctx, nul))); }, &ErrUserNotFound,
       &ErrUserNotFound},
      {"sign-out", [&] { return errorOf(blockOn(store->DeleteSession(ctx, nul))); }, nullptr, nullptr},
      {"password reset", [&] { return errorOf(blockOn(store->ResetPassword(ctx, nul, "h"))); }, &ErrUserNotFound,
       &ErrUserNotFound},
      {"folder", [&] { return errorOf(blockOn(store->CreateFolder(ctx, nul, "nul-folder"))); }, nullptr,
       &ErrUnstorableText},
  };
  for (const auto& c : cases) {
    const Error* want = onSQLite() ? c.sqlite : c.postgres;
    auto err = c.run();
    EXPECT_EQ(err.has_value(), want != nullptr) << c.name << ": " << (err ? err->text() : "");
    if (err && want) EXPECT_TRUE(err->is(*want)) << c.name << ": " << err->text();
  }
  EXPECT_EQ(must(blockOn(store->GetUserByUsername(ctx, "alice"))).ID, alice.ID);
}

// Opening a database whose tables exist says nothing on standard error (the
// server's notices that they exist are not wanted there).
TEST(OpenPostgres, NothingReachesStandardError) {
  testing::TestDatabase db(testing::Backend::PostgreSQL);
  must(db.open());
  const std::string written = testing::captureOutput(STDERR_FILENO, [&] { must(db.open()); });
  EXPECT_EQ(written, "");
}

TEST_P(StoreTest, Sessions) {
  const User alice = user("alice");
  const int64_t now = Time::now().sec;
  must(blockOn(store->CreateSession(ctx, "live", alice.ID, Time{now + 3600, 999'999'999, false})));
  must(blockOn(store->CreateSession(ctx, "soon", alice.ID, Time::fromUnix(now + 60))));
  must(blockOn(store->CreateSession(ctx, "edge", alice.ID, Time::fromUnix(now))));
  must(blockOn(store->CreateSession(ctx, "past", alice.ID, Time::fromUnix(now - 1))));
  EXPECT_THAT(query("SELECT expires_at - " + std::to_string(now) +
                                 " FROM sessions WHERE token = 'live'"),
              ElementsAre("3600"));

  EXPECT_EQ(fields(must(blockOn(store->GetSessionUser(ctx, "live")))), fields(alice));
  // Valid only while the expiry is later than the current second.
  for (const char* token : {"edge", "past", "absent"}) {
    auto miss = blockOn(store->GetSessionUser(ctx, token));
    EXPECT_EQ(errorText(miss), "store: пользователь: not found") << token;
    EXPECT_TRUE(miss.error().is(ErrNotFound)) << token;
  }

  must(blockOn(store->DeleteExpiredSessions(ctx)));
  EXPECT_THAT(query("SELECT token FROM sessions ORDER BY token"),
              ElementsAre("live", "soon"));

  must(blockOn(store->DeleteSession(ctx, "live")));
  must(blockOn(store->DeleteSession(ctx, "absent")));
  EXPECT_TRUE(blockOn(store->GetSessionUser(ctx, "live")).error().is(ErrNotFound));
  EXPECT_EQ(fields(must(blockOn(store->GetSessionUser(ctx, "soon")))), fields(alice));
}

TEST_P(StoreTest, Permissions) {
  const User alice = user("alice");
  const User bob = user("Bob");
  const User boris = user("Борис", "admin");
  const Folder reports = folder("Отчёты", "reports");
  const Folder archive = folder("archive", "archive");
  const Folder zeta = folder("Zeta", "zeta");

  auto lookup = [&](int64_t folderID, int64_t userID) {
    auto p = must(blockOn(store->GetPermission(ctx, folderID, userID)));
    return std::make_pair(p.level, p.found);
  };
  EXPECT_EQ(lookup(reports.ID, alice.ID), std::make_pair(0, false));
  must(blockOn(store->SetPermission(ctx, reports.ID, alice.ID, LevelUpload)));
  EXPECT_EQ(lookup(reports.ID, alice.ID), std::make_pair(LevelUpload, true));
  must(blockOn(store->SetPermission(ctx, reports.ID, alice.ID, LevelFull)));
  EXPECT_EQ(lookup(reports.ID, alice.ID), std::make_pair(LevelFull, true));
  must(blockOn(store->SetPermission(ctx, reports.ID, alice.ID, 0)));
  EXPECT_EQ(lookup(reports.ID, alice.ID), std::make_pair(0, false));
  must(blockOn(store->SetPermission(ctx, reports.ID, alice.ID, 0)));
  EXPECT_THAT(query("SELECT * FROM permissions"), IsEmpty());

  must(blockOn(store->SetPermission(ctx, reports.ID, alice.ID, LevelView)));
  must(blockOn(store->SetPermission(ctx, archive.ID, alice.ID, LevelFull)));
  must(blockOn(store->SetPermission(ctx, zeta.ID, alice.ID, LevelUpload)));
  must(blockOn(store->SetPermission(ctx, archive.ID, bob.ID, LevelUpload)));

  // Every account once, by name, 0 where there is no row; a folder that does
  // not exist lists everyone with 0.
  using P = std::tuple<int64_t, std::string, int>;
  EXPECT_EQ(fields(must(blockOn(store->ListPermissionsForFolder(ctx, archive.ID)))),
            (std::vector<P>{{bob.ID, "Bob", 2}, {alice.ID, "alice", 3}, {boris.ID, "Борис", 0}}));
  EXPECT_EQ(fields(must(blockOn(store->ListPermissionsForFolder(ctx, 999)))),
            (std::vector<P>{{bob.ID, "Bob", 0}, {alice.ID, "alice", 0}, {boris.ID, "Борис", 0}}));

  auto withLevel = [](const Folder& f, int level) { return FolderWithLevel{f, level}; };
  EXPECT_EQ(fields(must(blockOn(store->ListFoldersForUser(ctx, alice.ID)))),
            fields(std::vector{withLevel(zeta, 2), withLevel(archive, 3), withLevel(reports, 1)}));
  EXPECT_THAT(must(blockOn(store->ListFoldersForUser(ctx, boris.ID))), IsEmpty());
}

TEST_P(StoreTest, DeletionCascades) {
  const User alice = user("alice");
  const User bob = user("bob");
  const Folder one = folder("one", "one");
  const Folder two = folder("two", "two");
  const Time in1h = Time::fromUnix(Time::now().sec + 3600);
  must(blockOn(store->CreateSession(ctx, "alice-1", alice.ID, in1h)));
  must(blockOn(store->CreateSession(ctx, "alice-2", alice.ID, in1h)));
  must(blockOn(store->CreateSession(ctx, "bob-1", bob.ID, in1h)));
  for (const Folder& f : {one, two})
    for (const User& u : {alice, bob}) must(blockOn(store->SetPermission(ctx, f.ID, u.ID, LevelView)));
  auto ids = [](int64_t a, int64_t b) { return std::to_string(a) + "|" + std::to_string(b); };

  must(blockOn(store->DeleteUser(ctx, alice.ID)));
  EXPECT_TRUE(blockOn(store->GetSessionUser(ctx, "alice-1")).error().is(ErrNotFound));
  EXPECT_THAT(query("SELECT token FROM sessions"), ElementsAre("bob-1"));
  EXPECT_THAT(query("SELECT folder_id, user_id FROM permissions ORDER BY folder_id"),
              ElementsAre(ids(one.ID, bob.ID), ids(two.ID, bob.ID)));

  must(blockOn(store->DeleteFolder(ctx, one.ID)));
  EXPECT_THAT(query("SELECT folder_id, user_id FROM permissions"),
              ElementsAre(ids(two.ID, bob.ID)));
  EXPECT_EQ(fields(must(blockOn(store->ListFoldersForUser(ctx, bob.ID)))),
            fields(std::vector{FolderWithLevel{two, LevelView}}));
}

TEST_P(StoreTest, DeleteUserUnlessLastAdmin) {
  const User ann = user("ann", "admin");
  const User ben = user("ben", "admin");
  const User carl = user("carl");
  const Folder docs = folder("docs", "docs");
  must(blockOn(store->SetPermission(ctx, docs.ID, carl.ID, LevelView)));
  must(blockOn(store->CreateSession(ctx, "carl-1", carl.ID, Time::fromUnix(Time::now().sec + 3600))));

  // An ordinary user goes whatever the administrators are, with their rows.
  must(blockOn(store->DeleteUserUnlessLastAdmin(ctx, carl.ID)));
  EXPECT_THAT(
      query("SELECT count(*) FROM permissions UNION ALL SELECT count(*) FROM sessions"),
      ElementsAre("0", "0"));
  auto missing = blockOn(store->DeleteUserUnlessLastAdmin(ctx, carl.ID));
  EXPECT_EQ(errorText(missing),
            "store: DeleteUserUnlessLastAdmin " + std::to_string(carl.ID) + ": not found");
  EXPECT_TRUE(missing.error().is(ErrNotFound));

  // One of two administrators may go; the second is then the last.
  must(blockOn(store->DeleteUserUnlessLastAdmin(ctx, ann.ID)));
  auto last = blockOn(store->DeleteUserUnlessLastAdmin(ctx, ben.ID));
  EXPECT_EQ(errorText(last),
            "store: DeleteUserUnlessLastAdmin " + std::to_string(ben.ID) + ": last administrator");
  EXPECT_TRUE(last.error().is(ErrLastAdmin));
  EXPECT_FALSE(last.error().is(ErrNotFound));
  EXPECT_EQ(fields(must(blockOn(store->ListUsers(ctx)))), fields(std::vector{ben}));

  // With another administrator (whatever ordinary users exist) ben may go.
  user("dora");
  const User eve = user("eve", "admin");
  must(blockOn(store->DeleteUserUnlessLastAdmin(ctx, ben.ID)));
  EXPECT_TRUE(blockOn(store->DeleteUserUnlessLastAdmin(ctx, eve.ID)).error().is(ErrLastAdmin));
}

// Two administrators delete each other at the same moment, through two
// connections as two processes would: exactly one deletion succeeds, every
// time.
// The refusal of the last administrator's deletion is a rolled-back
// transaction: the connection stays open for the next request.
TEST(OpenPostgres, ARefusedTransactionKeepsItsConnection) {
  testing::TestDatabase db(testing::Backend::PostgreSQL);
  auto store = must(db.open(1));
  const User only = must(blockOn(store->CreateUser(Context(), "only", "h", "admin")));
  auto backends = [&] {
    return testing::pgQuery(testing::clusterSetting("SUPERUSER_URL"),
                            "SELECT pid FROM pg_stat_activity WHERE datname = '" + db.name() +
                                "' AND application_name = 'stowage'");
  };
  const auto before = backends();
  ASSERT_EQ(before.size(), 1u);
  for (int i = 0; i < 3; ++i)
    EXPECT_TRUE(blockOn(store->DeleteUserUnlessLastAdmin(Context(), only.ID)).error().is(ErrLastAdmin));
  EXPECT_EQ(backends(), before);
  EXPECT_EQ(must(blockOn(store->ListUsers(Context()))).size(), 1u);
}

TEST_P(StoreTest, DeleteUserUnlessLastAdminRace) {
  auto other = must(db.open());
  for (int round = 0; round < 50; ++round) {
    const User a = user("a" + std::to_string(round), "admin");
    const User b = user("b" + std::to_string(round), "admin");
    Status first, second;
    std::thread ta([&] { first = blockOn(store->DeleteUserUnlessLastAdmin(ctx, b.ID)); });
    std::thread tb([&] { second = blockOn(other->DeleteUserUnlessLastAdmin(ctx, a.ID)); });
    ta.join();
    tb.join();
    ASSERT_NE(bool(first), bool(second))
        << "round " << round << ": " << errorText(first) << " / " << errorText(second);
    const Status& refused = first ? second : first;
    EXPECT_TRUE(refused.error().is(ErrLastAdmin)) << refused.error().text();
    auto left = must(blockOn(store->ListUsers(ctx)));
    ASSERT_EQ(left.size(), 1u);
    query("DELETE FROM users");
  }
}

TEST_P(StoreTest, UnreadableColumnFailsTheScan) {
  const User alice = user("alice");
  const Folder docs = folder("docs", "docs");
  must(blockOn(store->SetPermission(ctx, docs.ID, alice.ID, LevelView)));
  // A hand edit: SQLite's INTEGER columns take text that does not read as a
  // number; PostgreSQL's are typed, but a dropped constraint lets in NULL.
  query(say("UPDATE users SET created_at = 'yesterday'; UPDATE folders SET created_at = 'x'",
            "ALTER TABLE users ALTER created_at DROP NOT NULL; UPDATE users SET created_at = NULL; "
            "ALTER TABLE folders ALTER created_at DROP NOT NULL; UPDATE folders SET created_at = NULL"));
  const std::string why = say("not an integer", "NULL");
  const std::pair<std::string, std::string> cases[] = {
      {errorText(blockOn(store->GetUserByID(ctx, alice.ID))),
       "store: scan user: column created_at: " + why},
      {errorText(blockOn(store->ListUsers(ctx))),
       "store: ListUsers scan: column created_at: " + why},
      {errorText(blockOn(store->GetFolder(ctx, docs.ID))),
       "store: scan folder: column created_at: " + why},
      {errorText(blockOn(store->ListFolders(ctx))),
       "store: ListFolders scan: column created_at: " + why},
      {errorText(blockOn(store->ListFoldersForUser(ctx, alice.ID))),
       "store: ListFoldersForUser scan: column created_at: " + why},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

TEST_P(StoreTest, CancelledContextFailsEveryOperation) {
  const User alice = user("alice");
  const Folder docs = folder("docs", "docs");
  Context cancelled;
  cancelled.cancel();
  const Time later = Time::fromUnix(Time::now().sec + 3600);

  const struct {
    std::function<std::optional<Error>()> run;
    std::string want;
  } cases[] = {
      {[&] { return errorOf(blockOn(store->CreateUser(cancelled, "bob", "h", "user"))); },
       "store: CreateUser: context canceled"},
      {[&] { return errorOf(blockOn(store->GetUserByID(cancelled, alice.ID))); },
       "store: scan user: context canceled"},
      {[&] { return errorOf(blockOn(store->GetUserByUsername(cancelled, "alice"))); },
       "store: scan user: context canceled"},
      {[&] { return errorOf(blockOn(store->ListUsers(cancelled))); }, "store: ListUsers: context canceled"},
      {[&] { return errorOf(blockOn(store->DeleteUser(cancelled, alice.ID))); },
       "store: DeleteUser: context canceled"},
      {[&] { return errorOf(blockOn(store->DeleteUserUnlessLastAdmin(cancelled, alice.ID))); },
       "store: DeleteUserUnlessLastAdmin: context canceled"},
      {[&] { return errorOf(blockOn(store->CreateSession(cancelled, "t", alice.ID, later))); },
       "store: CreateSession: context canceled"},
      {[&] { return errorOf(blockOn(store->GetSessionUser(cancelled, "t"))); },
       "store: scan user: context canceled"},
      {[&] { return errorOf(blockOn(store->DeleteSession(cancelled, "t"))); },
       "store: DeleteSession: context canceled"},
      {[&] { return errorOf(blockOn(store->DeleteExpiredSessions(cancelled))); },
       "store: DeleteExpiredSessions: context canceled"},
      {[&] { return errorOf(blockOn(store->CreateFolder(cancelled, "x", "x"))); },
       "store: CreateFolder: context canceled"},
      {[&] { return errorOf(blockOn(store->GetFolder(cancelled, docs.ID))); },
       "store: scan folder: context canceled"},
      {[&] { return errorOf(blockOn(store->ListFolders(cancelled))); },
       "store: ListFolders: context canceled"},
      {[&] { return errorOf(blockOn(store->DeleteFolder(cancelled, docs.ID))); },
       "store: DeleteFolder: context canceled"},
      {[&] { return errorOf(blockOn(store->SetPermission(cancelled, docs.ID, alice.ID, 1))); },
       "store: SetPermission: context canceled"},
      {[&] { return errorOf(blockOn(store->SetPermission(cancelled, docs.ID, alice.ID, 0))); },
       "store: SetPermission удалить: context canceled"},
      {[&] { return errorOf(blockOn(store->GetPermission(cancelled, docs.ID, alice.ID))); },
       "store: GetPermission: context canceled"},
      {[&] { return errorOf(blockOn(store->ListPermissionsForFolder(cancelled, docs.ID))); },
       "store: ListPermissionsForFolder: context canceled"},
      {[&] { return errorOf(blockOn(store->ListFoldersForUser(cancelled, alice.ID))); },
       "store: ListFoldersForUser: context canceled"},
      {[&] { return errorOf(blockOn(store->CreateFirstAdmin(cancelled, "root", "h"))); },
       "store: CreateUser: context canceled"},
      {[&] { return errorOf(blockOn(store->ResetPassword(cancelled, "alice", "h"))); },
       "store: ResetPassword: context canceled"},
  };
  for (const auto& c : cases) {
    auto err = c.run();
    ASSERT_TRUE(err) << c.want;
    EXPECT_EQ(err->text(), c.want);
    EXPECT_TRUE(err->is(ErrCanceled)) << c.want;
  }
  // Nothing ran, and the connection still serves live contexts.
  EXPECT_EQ(fields(must(blockOn(store->ListUsers(ctx)))), fields(std::vector{alice}));
  EXPECT_EQ(fields(must(blockOn(store->ListFolders(ctx)))), fields(std::vector{docs}));
  EXPECT_THAT(
      query("SELECT count(*) FROM sessions UNION ALL SELECT count(*) FROM permissions"),
      ElementsAre("0", "0"));
}

// Another program holds the folders, so the listing, once past its context
// check, waits inside the database. It is cancelled there and must stop as
// soon as it runs again (SQLite), or at once (PostgreSQL, whose connection
// is then dropped); the store serves again afterwards.
TEST_P(StoreTest, CancellationInterruptsARunningStatement) {
  // Sorting this many folders takes thousands of steps before the first row.
  query(say("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n LIMIT 5000) "
            "INSERT INTO folders (name, prefix, created_at) SELECT hex(randomblob(8)), i, 0 FROM n",
            "INSERT INTO folders (name, prefix, created_at) SELECT md5(i::text), i::text, 0 "
            "FROM generate_series(1, 5000) i"));
  std::function<void()> release;
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> sqliteHolder(nullptr, &sqlite3_close);
  std::unique_ptr<PGconn, decltype(&PQfinish)> pgHolder(nullptr, &PQfinish);
  if (onSQLite()) {
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(db.path().c_str(), &other), SQLITE_OK);
    sqliteHolder.reset(other);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    release = [&] { EXPECT_EQ(sqlite3_exec(sqliteHolder.get(), "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK); };
  } else {
    pgHolder.reset(PQconnectdb(db.url().c_str()));
    ASSERT_EQ(PQstatus(pgHolder.get()), CONNECTION_OK);
    PQclear(PQexec(pgHolder.get(), "BEGIN; LOCK TABLE folders IN ACCESS EXCLUSIVE MODE"));
    release = [&] { PQclear(PQexec(pgHolder.get(), "COMMIT")); };
  }
  Context running;
  Result<std::vector<Folder>> list = fail("not run");
  std::thread lister([&] { list = blockOn(store->ListFolders(running)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  running.cancel();
  if (!onSQLite()) lister.join();  // ends without the lock being released
  release();
  if (onSQLite()) lister.join();
  EXPECT_EQ(errorText(list), "store: ListFolders: context canceled");
  EXPECT_EQ(must(blockOn(store->ListFolders(ctx))).size(), 5000u);
}

TEST_P(StoreTest, ConcurrentSessions) {
  const User alice = user("alice");
  const Time later = Time::fromUnix(Time::now().sec + 3600);
  std::atomic<int> failures = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        const std::string token = std::to_string(t) + "-" + std::to_string(i);
        if (!blockOn(store->CreateSession(ctx, token, alice.ID, later))) {
          ++failures;
          continue;
        }
        auto user = blockOn(store->GetSessionUser(ctx, token));
        if (!user || user->ID != alice.ID) ++failures;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
  EXPECT_THAT(query("SELECT count(*) FROM sessions"), ElementsAre("1600"));
}

TEST_P(StoreTest, CreatedAtRoundTripsInEveryZone) {
  const char* saved = getenv("TZ");
  const std::string restore = saved ? saved : "";
  for (const auto& [zone, offset] : {std::pair{"UTC", "Z"}, std::pair{"Europe/Moscow", "+03:00"}}) {
    setenv("TZ", zone, 1);
    tzset();
    const User u = user(std::string("user in ") + zone);
    const Folder f = folder(zone, zone);
    const Time readUser = must(blockOn(store->GetUserByID(ctx, u.ID))).CreatedAt;
    const Time readFolder = must(blockOn(store->GetFolder(ctx, f.ID))).CreatedAt;
    EXPECT_EQ(readUser, u.CreatedAt) << zone;
    EXPECT_EQ(readFolder, f.CreatedAt) << zone;
    EXPECT_EQ(readUser, Time::fromUnix(readUser.sec)) << zone;  // whole seconds, local zone
    EXPECT_THAT(formatRFC3339(readUser), ::testing::EndsWith(offset));
  }
  if (saved)
    setenv("TZ", restore.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

TEST_P(StoreTest, ResetPasswordEndsTheUsersSessions) {
  const User alice = user("alice");
  const User bob = user("bob");
  const Time later = Time::fromUnix(Time::now().sec + 3600);
  must(blockOn(store->CreateSession(ctx, "alice-1", alice.ID, later)));
  must(blockOn(store->CreateSession(ctx, "bob-1", bob.ID, later)));
  must(blockOn(store->ResetPassword(ctx, "alice", "new hash")));
  EXPECT_EQ(must(blockOn(store->GetUserByID(ctx, alice.ID))).PasswordHash, "new hash");
  EXPECT_THAT(query("SELECT token FROM sessions"), ElementsAre("bob-1"));
  auto missing = blockOn(store->ResetPassword(ctx, "Alice", "h"));
  EXPECT_EQ(errorText(missing), "store: ResetPassword: пользователь \"Alice\": not found");
  EXPECT_TRUE(missing.error().is(ErrNotFound));
}

// Replicas starting together on an empty database each find no user; of
// their creations exactly one lands, whatever names they were given.
TEST_P(StoreTest, OneFirstAdministratorAmongReplicasStartingTogether) {
  constexpr int kReplicas = 6;
  std::vector<std::unique_ptr<Store>> replicas;
  for (int i = 0; i < kReplicas; ++i) replicas.push_back(must(db.open(1)));
  std::vector<Result<std::optional<User>>> made(kReplicas, std::optional<User>());
  std::vector<std::thread> starts;
  for (int i = 0; i < kReplicas; ++i)
    starts.emplace_back([&, i] {
      made[i] = blockOn(replicas[i]->CreateFirstAdmin(ctx, "admin" + std::to_string(i % 2), "hash"));
    });
  for (auto& t : starts) t.join();
  int created = 0;
  for (const auto& m : made) {
    ASSERT_TRUE(m) << m.error().text();
    created += m->has_value();
  }
  EXPECT_EQ(created, 1);
  auto users = must(blockOn(store->ListUsers(ctx)));
  ASSERT_EQ(users.size(), 1u);
  EXPECT_EQ(users[0].Role, "admin");
  EXPECT_FALSE(must(blockOn(store->CreateFirstAdmin(ctx, "late", "hash"))));
}

// Everything moves with its ids: accounts with their hashes and roles,
// folders, levels and the sessions still valid; new ids continue past the
// moved ones; a database that holds users is refused.
TEST_P(StoreTest, ExportImportMovesEverythingToTheOtherDatabase) {
  const User ann = user("ann", "admin");
  const User ben = user("ben");
  (void)user("gone");
  must(blockOn(store->DeleteUser(ctx, ann.ID + 2)));
  const Folder docs = folder("Документы", "docs-1");
  const Folder art = folder("art", "art-1");
  must(blockOn(store->SetPermission(ctx, docs.ID, ben.ID, LevelUpload)));
  must(blockOn(store->SetPermission(ctx, art.ID, ben.ID, LevelFull)));
  const Time later = Time::fromUnix(Time::now().sec + 3600);
  must(blockOn(store->CreateSession(ctx, "live", ben.ID, later)));
  must(blockOn(store->CreateSession(ctx, "expired", ben.ID, Time::fromUnix(Time::now().sec - 5))));
  const Snapshot data = must(blockOn(store->Export(ctx)));

  testing::TestDatabase target(onSQLite() ? testing::Backend::PostgreSQL : testing::Backend::SQLite);
  auto moved = must(target.open());
  must(blockOn(moved->Import(ctx, data)));
  EXPECT_EQ(fields(must(blockOn(moved->ListUsers(ctx)))), fields(must(blockOn(store->ListUsers(ctx)))));
  EXPECT_EQ(fields(must(blockOn(moved->ListFolders(ctx)))), fields(must(blockOn(store->ListFolders(ctx)))));
  EXPECT_EQ(fields(must(blockOn(moved->ListFoldersForUser(ctx, ben.ID)))),
            fields(must(blockOn(store->ListFoldersForUser(ctx, ben.ID)))));
  EXPECT_EQ(must(blockOn(moved->GetSessionUser(ctx, "live"))).ID, ben.ID);
  EXPECT_THAT(target.query("SELECT token FROM sessions"), ElementsAre("live"));
  EXPECT_GT(must(blockOn(moved->CreateUser(ctx, "new", "h", "user"))).ID, ann.ID + 2);
  EXPECT_GT(must(blockOn(moved->CreateFolder(ctx, "new", "new-1"))).ID, art.ID);

  auto again = blockOn(moved->Import(ctx, data));
  EXPECT_TRUE(!again && again.error().is(ErrNotEmpty)) << errorText(again);
  EXPECT_EQ(must(blockOn(moved->ListUsers(ctx))).size(), 3u);
}

TEST_P(StoreTest, CloseIsFinal) {
  must(store->Close());
  must(store->Close());
  EXPECT_EQ(errorText(blockOn(store->CreateUser(ctx, "alice", "h", "user"))),
            "store: CreateUser: database is closed");
  EXPECT_EQ(errorText(blockOn(store->ListUsers(ctx))), "store: ListUsers: database is closed");
}

}  // namespace
}  // namespace store
}  // namespace stowage
