#include "internal/store/store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <thread>
#include <tuple>

namespace stowage {

void PrintTo(const Time& t, std::ostream* os) { *os << formatRFC3339(t) << " (" << t.sec << ")"; }

namespace store {
namespace {

namespace fs = std::filesystem;
using testing::ElementsAre;
using testing::IsEmpty;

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

// Runs sql on a connection of its own, as another program would, and returns
// the rows with their columns joined by "|".
Result<std::vector<std::string>> query(const fs::path& db, const std::string& sql) {
  sqlite3* handle = nullptr;
  int rc =
      sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> guard(handle, &sqlite3_close);
  if (rc != SQLITE_OK) return fail(sqlite3_errmsg(handle));
  std::vector<std::string> rows;
  auto collect = [](void* out, int n, char** values, char**) {
    std::string row;
    for (int i = 0; i < n; ++i) row += (i ? "|" : "") + std::string(values[i] ? values[i] : "NULL");
    static_cast<std::vector<std::string>*>(out)->push_back(row);
    return 0;
  };
  if (sqlite3_exec(handle, sql.c_str(), collect, &rows, nullptr) != SQLITE_OK)
    return fail(sqlite3_errmsg(handle));
  return rows;
}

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
      must(query(db,
                 "SELECT type, name, tbl_name FROM sqlite_master "
                 "WHERE name NOT LIKE 'sqlite_%' ORDER BY rowid")),
      ElementsAre("table|users|users", "table|folders|folders", "table|permissions|permissions",
                  "table|sessions|sessions", "index|idx_sessions_expires|sessions"));
  EXPECT_THAT(must(query(db, "SELECT name FROM pragma_index_info('idx_sessions_expires')")),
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
        must(query(db, "SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info('" +
                           table + "')")),
        columns)
        << table;
  EXPECT_THAT(must(query(db,
                         "SELECT \"table\", \"from\", \"to\", on_delete FROM "
                         "pragma_foreign_key_list('permissions') ORDER BY \"from\"")),
              ElementsAre("folders|folder_id|id|CASCADE", "users|user_id|id|CASCADE"));
  EXPECT_THAT(must(query(db,
                         "SELECT \"table\", \"from\", \"to\", on_delete FROM "
                         "pragma_foreign_key_list('sessions')")),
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
    must(store->runBlocking(&Store::CreateUser, Context(), "alice", "h", "user"));
    must(store->Close());
  }
  EXPECT_THAT(entries(dir.path()), ElementsAre("x?y#z%41"));
  EXPECT_THAT(entries(db.parent_path()), ElementsAre("a?b#c%20d.db"));

  auto again = must(Store::Open(db.string()));
  EXPECT_EQ(must(again->runBlocking(&Store::GetUserByUsername, Context(), "alice")).Username, "alice");
  EXPECT_EQ(must(again->runBlocking(&Store::ListUsers, Context())).size(), 1u);
}

TEST(Open, RefusalsLeaveNothingOpen) {
  TempDir dir;
  const fs::path file = dir.path() / "file";
  std::ofstream(file) << "plain text";
  std::ofstream(dir.path() / "junk.db") << std::string(4096, 'x');
  // A view where a table belongs: CREATE TABLE IF NOT EXISTS passes over it,
  // but the index cannot be made on it.
  const fs::path viewDB = dir.path() / "view.db";
  must(query(viewDB, "CREATE VIEW sessions AS SELECT 1 AS expires_at"));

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

class StoreTest : public testing::Test {
 protected:
  void SetUp() override { store = must(Store::Open(db.string())); }

  User user(const std::string& name, const std::string& role = "user") {
    return must(store->runBlocking(&Store::CreateUser, ctx, name, "hash of " + name, role));
  }
  Folder folder(const std::string& name, const std::string& prefix) {
    return must(store->runBlocking(&Store::CreateFolder, ctx, name, prefix));
  }

  TempDir dir;
  const fs::path db = dir.path() / "stowage.db";
  Context ctx;
  std::unique_ptr<Store> store;
};

TEST_F(StoreTest, Users) {
  EXPECT_THAT(must(store->runBlocking(&Store::ListUsers, ctx)), IsEmpty());
  const User alice = user("alice", "admin");
  const User bob = user("Bob");
  // An empty view has no data pointer; it must still store "", not NULL.
  const User boris = must(store->runBlocking(&Store::CreateUser, ctx, "Борис", std::string_view(), "user"));
  EXPECT_EQ(fields(alice), std::make_tuple(alice.ID, "alice", "hash of alice", "admin",
                                           Time::fromUnix(alice.CreatedAt.sec)));
  EXPECT_EQ(boris.PasswordHash, "");

  EXPECT_EQ(fields(must(store->runBlocking(&Store::GetUserByID, ctx, alice.ID))), fields(alice));
  EXPECT_EQ(fields(must(store->runBlocking(&Store::GetUserByUsername, ctx, "Bob"))), fields(bob));
  EXPECT_EQ(fields(must(store->runBlocking(&Store::GetUserByUsername, ctx, "Борис"))), fields(boris));
  // Byte order: capitals before small letters, Latin before Cyrillic.
  EXPECT_EQ(fields(must(store->runBlocking(&Store::ListUsers, ctx))),
            (std::vector{fields(bob), fields(alice), fields(boris)}));

  for (const auto& miss : {store->runBlocking(&Store::GetUserByUsername, ctx, "bob"), store->runBlocking(&Store::GetUserByID, ctx, 999)}) {
    EXPECT_EQ(errorText(miss), "store: пользователь: not found");
    EXPECT_TRUE(miss.error().is(ErrNotFound));
  }

  must(store->runBlocking(&Store::DeleteUser, ctx, boris.ID));
  EXPECT_TRUE(store->runBlocking(&Store::GetUserByID, ctx, boris.ID).error().is(ErrNotFound));
  auto again = store->runBlocking(&Store::DeleteUser, ctx, boris.ID);
  EXPECT_EQ(errorText(again), "store: DeleteUser " + std::to_string(boris.ID) + ": not found");
  EXPECT_TRUE(again.error().is(ErrNotFound));

  // The highest number stays used after its row is gone.
  EXPECT_GT(user("dana").ID, boris.ID);
}

TEST_F(StoreTest, Folders) {
  EXPECT_THAT(must(store->runBlocking(&Store::ListFolders, ctx)), IsEmpty());
  const Folder reports = folder("Отчёты", "reports");
  const Folder archive = folder("archive", "archive");
  const Folder zeta = folder("Zeta", "zeta");
  const Folder zeta2 = folder("Zeta", "zeta-2");  // names need not be unique
  EXPECT_EQ(fields(reports), std::make_tuple(reports.ID, "Отчёты", "reports",
                                             Time::fromUnix(reports.CreatedAt.sec)));

  EXPECT_EQ(fields(must(store->runBlocking(&Store::GetFolder, ctx, archive.ID))), fields(archive));
  auto names = [](const std::vector<Folder>& list) {
    std::vector<std::string> out;
    for (const auto& f : list) out.push_back(f.Name);
    return out;
  };
  EXPECT_THAT(names(must(store->runBlocking(&Store::ListFolders, ctx))),
              ElementsAre("Zeta", "Zeta", "archive", "Отчёты"));

  auto miss = store->runBlocking(&Store::GetFolder, ctx, 999);
  EXPECT_EQ(errorText(miss), "store: папка: not found");
  EXPECT_TRUE(miss.error().is(ErrNotFound));

  must(store->runBlocking(&Store::DeleteFolder, ctx, zeta2.ID));
  auto again = store->runBlocking(&Store::DeleteFolder, ctx, zeta2.ID);
  EXPECT_EQ(errorText(again), "store: DeleteFolder " + std::to_string(zeta2.ID) + ": not found");
  EXPECT_TRUE(again.error().is(ErrNotFound));
  EXPECT_GT(folder("new", "new").ID, zeta2.ID);
  EXPECT_EQ(fields(must(store->runBlocking(&Store::GetFolder, ctx, zeta.ID))), fields(zeta));
}

TEST_F(StoreTest, ConstraintsRefuseWrites) {
  const User alice = user("alice");
  const Folder docs = folder("Документы", "docs");
  must(store->runBlocking(&Store::CreateSession, ctx, "taken", alice.ID, Time::fromUnix(Time::now().sec + 3600)));
  const auto in1h = Time::fromUnix(Time::now().sec + 3600);

  const struct {
    std::function<std::optional<Error>()> run;
    std::string want;
    bool unique = false;  // reported as ErrUnique
  } cases[] = {
      {[&] { return errorOf(store->runBlocking(&Store::CreateUser, ctx, "alice", "h", "user")); },
       "store: CreateUser: UNIQUE constraint failed: users.username", true},
      {[&] { return errorOf(store->runBlocking(&Store::CreateUser, ctx, "carol", "h", "root")); },
       "store: CreateUser: CHECK constraint failed: role IN ('admin','user')"},
      {[&] { return errorOf(store->runBlocking(&Store::CreateFolder, ctx, "Другие", "docs")); },
       "store: CreateFolder: UNIQUE constraint failed: folders.prefix", true},
      {[&] { return errorOf(store->runBlocking(&Store::SetPermission, ctx, docs.ID, alice.ID, 4)); },
       "store: SetPermission: CHECK constraint failed: level BETWEEN 1 AND 3"},
      {[&] { return errorOf(store->runBlocking(&Store::SetPermission, ctx, docs.ID, alice.ID, -1)); },
       "store: SetPermission: CHECK constraint failed: level BETWEEN 1 AND 3"},
      {[&] { return errorOf(store->runBlocking(&Store::SetPermission, ctx, 999, alice.ID, 1)); },
       "store: SetPermission: FOREIGN KEY constraint failed"},
      {[&] { return errorOf(store->runBlocking(&Store::SetPermission, ctx, docs.ID, 999, 1)); },
       "store: SetPermission: FOREIGN KEY constraint failed"},
      {[&] { return errorOf(store->runBlocking(&Store::CreateSession, ctx, "taken", alice.ID, in1h)); },
       "store: CreateSession: UNIQUE constraint failed: sessions.token", true},
      {[&] { return errorOf(store->runBlocking(&Store::CreateSession, ctx, "free", 999, in1h)); },
       "store: CreateSession: FOREIGN KEY constraint failed"},
  };
  for (const auto& c : cases) {
    auto err = c.run();
    EXPECT_EQ(err ? err->text() : "no error", c.want);
    EXPECT_EQ(err && err->is(ErrUnique), c.unique) << c.want;
  }
  // Level 0 is never stored, not even by a direct insert.
  EXPECT_EQ(errorText(query(db, "INSERT INTO permissions VALUES (" + std::to_string(docs.ID) +
                                    ", " + std::to_string(alice.ID) + ", 0)")),
            "CHECK constraint failed: level BETWEEN 1 AND 3");
  EXPECT_THAT(must(query(db, "SELECT * FROM permissions")), IsEmpty());
  EXPECT_THAT(must(query(db, "SELECT username FROM users ORDER BY id")), ElementsAre("alice"));

  // Uniqueness is byte for byte.
  EXPECT_NE(user("Alice").ID, alice.ID);
}

TEST_F(StoreTest, Sessions) {
  const User alice = user("alice");
  const int64_t now = Time::now().sec;
  must(store->runBlocking(&Store::CreateSession, ctx, "live", alice.ID, Time{now + 3600, 999'999'999, false}));
  must(store->runBlocking(&Store::CreateSession, ctx, "soon", alice.ID, Time::fromUnix(now + 60)));
  must(store->runBlocking(&Store::CreateSession, ctx, "edge", alice.ID, Time::fromUnix(now)));
  must(store->runBlocking(&Store::CreateSession, ctx, "past", alice.ID, Time::fromUnix(now - 1)));
  EXPECT_THAT(must(query(db, "SELECT expires_at - " + std::to_string(now) +
                                 " FROM sessions WHERE token = 'live'")),
              ElementsAre("3600"));

  EXPECT_EQ(fields(must(store->runBlocking(&Store::GetSessionUser, ctx, "live"))), fields(alice));
  // Valid only while the expiry is later than the current second.
  for (const char* token : {"edge", "past", "absent"}) {
    auto miss = store->runBlocking(&Store::GetSessionUser, ctx, token);
    EXPECT_EQ(errorText(miss), "store: пользователь: not found") << token;
    EXPECT_TRUE(miss.error().is(ErrNotFound)) << token;
  }

  must(store->runBlocking(&Store::DeleteExpiredSessions, ctx));
  EXPECT_THAT(must(query(db, "SELECT token FROM sessions ORDER BY token")),
              ElementsAre("live", "soon"));

  must(store->runBlocking(&Store::DeleteSession, ctx, "live"));
  must(store->runBlocking(&Store::DeleteSession, ctx, "absent"));
  EXPECT_TRUE(store->runBlocking(&Store::GetSessionUser, ctx, "live").error().is(ErrNotFound));
  EXPECT_EQ(fields(must(store->runBlocking(&Store::GetSessionUser, ctx, "soon"))), fields(alice));
}

TEST_F(StoreTest, Permissions) {
  const User alice = user("alice");
  const User bob = user("Bob");
  const User boris = user("Борис", "admin");
  const Folder reports = folder("Отчёты", "reports");
  const Folder archive = folder("archive", "archive");
  const Folder zeta = folder("Zeta", "zeta");

  auto lookup = [&](int64_t folderID, int64_t userID) {
    auto p = must(store->runBlocking(&Store::GetPermission, ctx, folderID, userID));
    return std::make_pair(p.level, p.found);
  };
  EXPECT_EQ(lookup(reports.ID, alice.ID), std::make_pair(0, false));
  must(store->runBlocking(&Store::SetPermission, ctx, reports.ID, alice.ID, LevelUpload));
  EXPECT_EQ(lookup(reports.ID, alice.ID), std::make_pair(LevelUpload, true));
  must(store->runBlocking(&Store::SetPermission, ctx, reports.ID, alice.ID, LevelFull));
  EXPECT_EQ(lookup(reports.ID, alice.ID), std::make_pair(LevelFull, true));
  must(store->runBlocking(&Store::SetPermission, ctx, reports.ID, alice.ID, 0));
  EXPECT_EQ(lookup(reports.ID, alice.ID), std::make_pair(0, false));
  must(store->runBlocking(&Store::SetPermission, ctx, reports.ID, alice.ID, 0));
  EXPECT_THAT(must(query(db, "SELECT * FROM permissions")), IsEmpty());

  must(store->runBlocking(&Store::SetPermission, ctx, reports.ID, alice.ID, LevelView));
  must(store->runBlocking(&Store::SetPermission, ctx, archive.ID, alice.ID, LevelFull));
  must(store->runBlocking(&Store::SetPermission, ctx, zeta.ID, alice.ID, LevelUpload));
  must(store->runBlocking(&Store::SetPermission, ctx, archive.ID, bob.ID, LevelUpload));

  // Every account once, by name, 0 where there is no row; a folder that does
  // not exist lists everyone with 0.
  using P = std::tuple<int64_t, std::string, int>;
  EXPECT_EQ(fields(must(store->runBlocking(&Store::ListPermissionsForFolder, ctx, archive.ID))),
            (std::vector<P>{{bob.ID, "Bob", 2}, {alice.ID, "alice", 3}, {boris.ID, "Борис", 0}}));
  EXPECT_EQ(fields(must(store->runBlocking(&Store::ListPermissionsForFolder, ctx, 999))),
            (std::vector<P>{{bob.ID, "Bob", 0}, {alice.ID, "alice", 0}, {boris.ID, "Борис", 0}}));

  auto withLevel = [](const Folder& f, int level) { return FolderWithLevel{f, level}; };
  EXPECT_EQ(fields(must(store->runBlocking(&Store::ListFoldersForUser, ctx, alice.ID))),
            fields(std::vector{withLevel(zeta, 2), withLevel(archive, 3), withLevel(reports, 1)}));
  EXPECT_THAT(must(store->runBlocking(&Store::ListFoldersForUser, ctx, boris.ID)), IsEmpty());
}

TEST_F(StoreTest, DeletionCascades) {
  const User alice = user("alice");
  const User bob = user("bob");
  const Folder one = folder("one", "one");
  const Folder two = folder("two", "two");
  const Time in1h = Time::fromUnix(Time::now().sec + 3600);
  must(store->runBlocking(&Store::CreateSession, ctx, "alice-1", alice.ID, in1h));
  must(store->runBlocking(&Store::CreateSession, ctx, "alice-2", alice.ID, in1h));
  must(store->runBlocking(&Store::CreateSession, ctx, "bob-1", bob.ID, in1h));
  for (const Folder& f : {one, two})
    for (const User& u : {alice, bob}) must(store->runBlocking(&Store::SetPermission, ctx, f.ID, u.ID, LevelView));
  auto ids = [](int64_t a, int64_t b) { return std::to_string(a) + "|" + std::to_string(b); };

  must(store->runBlocking(&Store::DeleteUser, ctx, alice.ID));
  EXPECT_TRUE(store->runBlocking(&Store::GetSessionUser, ctx, "alice-1").error().is(ErrNotFound));
  EXPECT_THAT(must(query(db, "SELECT token FROM sessions")), ElementsAre("bob-1"));
  EXPECT_THAT(must(query(db, "SELECT folder_id, user_id FROM permissions ORDER BY folder_id")),
              ElementsAre(ids(one.ID, bob.ID), ids(two.ID, bob.ID)));

  must(store->runBlocking(&Store::DeleteFolder, ctx, one.ID));
  EXPECT_THAT(must(query(db, "SELECT folder_id, user_id FROM permissions")),
              ElementsAre(ids(two.ID, bob.ID)));
  EXPECT_EQ(fields(must(store->runBlocking(&Store::ListFoldersForUser, ctx, bob.ID))),
            fields(std::vector{FolderWithLevel{two, LevelView}}));
}

TEST_F(StoreTest, DeleteUserUnlessLastAdmin) {
  const User ann = user("ann", "admin");
  const User ben = user("ben", "admin");
  const User carl = user("carl");
  const Folder docs = folder("docs", "docs");
  must(store->runBlocking(&Store::SetPermission, ctx, docs.ID, carl.ID, LevelView));
  must(store->runBlocking(&Store::CreateSession, ctx, "carl-1", carl.ID, Time::fromUnix(Time::now().sec + 3600)));

  // An ordinary user goes whatever the administrators are, with their rows.
  must(store->runBlocking(&Store::DeleteUserUnlessLastAdmin, ctx, carl.ID));
  EXPECT_THAT(
      must(query(db, "SELECT count(*) FROM permissions UNION ALL SELECT count(*) FROM sessions")),
      ElementsAre("0", "0"));
  auto missing = store->runBlocking(&Store::DeleteUserUnlessLastAdmin, ctx, carl.ID);
  EXPECT_EQ(errorText(missing),
            "store: DeleteUserUnlessLastAdmin " + std::to_string(carl.ID) + ": not found");
  EXPECT_TRUE(missing.error().is(ErrNotFound));

  // One of two administrators may go; the second is then the last.
  must(store->runBlocking(&Store::DeleteUserUnlessLastAdmin, ctx, ann.ID));
  auto last = store->runBlocking(&Store::DeleteUserUnlessLastAdmin, ctx, ben.ID);
  EXPECT_EQ(errorText(last),
            "store: DeleteUserUnlessLastAdmin " + std::to_string(ben.ID) + ": last administrator");
  EXPECT_TRUE(last.error().is(ErrLastAdmin));
  EXPECT_FALSE(last.error().is(ErrNotFound));
  EXPECT_EQ(fields(must(store->runBlocking(&Store::ListUsers, ctx))), fields(std::vector{ben}));

  // With another administrator (whatever ordinary users exist) ben may go.
  user("dora");
  const User eve = user("eve", "admin");
  must(store->runBlocking(&Store::DeleteUserUnlessLastAdmin, ctx, ben.ID));
  EXPECT_TRUE(store->runBlocking(&Store::DeleteUserUnlessLastAdmin, ctx, eve.ID).error().is(ErrLastAdmin));
}

// Two administrators delete each other at the same moment, through two
// connections as two processes would: exactly one deletion succeeds, every
// time.
TEST_F(StoreTest, DeleteUserUnlessLastAdminRace) {
  auto other = must(Store::Open(db.string()));
  for (int round = 0; round < 50; ++round) {
    const User a = user("a" + std::to_string(round), "admin");
    const User b = user("b" + std::to_string(round), "admin");
    Status first, second;
    std::thread ta([&] { first = store->runBlocking(&Store::DeleteUserUnlessLastAdmin, ctx, b.ID); });
    std::thread tb([&] { second = other->runBlocking(&Store::DeleteUserUnlessLastAdmin, ctx, a.ID); });
    ta.join();
    tb.join();
    ASSERT_NE(bool(first), bool(second))
        << "round " << round << ": " << errorText(first) << " / " << errorText(second);
    const Status& refused = first ? second : first;
    EXPECT_TRUE(refused.error().is(ErrLastAdmin)) << refused.error().text();
    auto left = must(store->runBlocking(&Store::ListUsers, ctx));
    ASSERT_EQ(left.size(), 1u);
    must(query(db, "DELETE FROM users"));
  }
}

TEST_F(StoreTest, UnreadableColumnFailsTheScan) {
  const User alice = user("alice");
  const Folder docs = folder("docs", "docs");
  must(store->runBlocking(&Store::SetPermission, ctx, docs.ID, alice.ID, LevelView));
  // A hand edit: INTEGER columns take text that does not read as a number.
  must(query(db, "UPDATE users SET created_at = 'yesterday'; UPDATE folders SET created_at = 'x'"));
  const std::pair<std::string, std::string> cases[] = {
      {errorText(store->runBlocking(&Store::GetUserByID, ctx, alice.ID)),
       "store: scan user: column created_at: not an integer"},
      {errorText(store->runBlocking(&Store::ListUsers, ctx)),
       "store: ListUsers scan: column created_at: not an integer"},
      {errorText(store->runBlocking(&Store::GetFolder, ctx, docs.ID)),
       "store: scan folder: column created_at: not an integer"},
      {errorText(store->runBlocking(&Store::ListFolders, ctx)),
       "store: ListFolders scan: column created_at: not an integer"},
      {errorText(store->runBlocking(&Store::ListFoldersForUser, ctx, alice.ID)),
       "store: ListFoldersForUser scan: column created_at: not an integer"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

TEST_F(StoreTest, CancelledContextFailsEveryOperation) {
  const User alice = user("alice");
  const Folder docs = folder("docs", "docs");
  Context cancelled;
  cancelled.cancel();
  const Time later = Time::fromUnix(Time::now().sec + 3600);

  const struct {
    std::function<std::optional<Error>()> run;
    std::string want;
  } cases[] = {
      {[&] { return errorOf(store->runBlocking(&Store::CreateUser, cancelled, "bob", "h", "user")); },
       "store: CreateUser: context canceled"},
      {[&] { return errorOf(store->runBlocking(&Store::GetUserByID, cancelled, alice.ID)); },
       "store: scan user: context canceled"},
      {[&] { return errorOf(store->runBlocking(&Store::GetUserByUsername, cancelled, "alice")); },
       "store: scan user: context canceled"},
      {[&] { return errorOf(store->runBlocking(&Store::ListUsers, cancelled)); }, "store: ListUsers: context canceled"},
      {[&] { return errorOf(store->runBlocking(&Store::DeleteUser, cancelled, alice.ID)); },
       "store: DeleteUser: context canceled"},
      {[&] { return errorOf(store->runBlocking(&Store::DeleteUserUnlessLastAdmin, cancelled, alice.ID)); },
       "store: DeleteUserUnlessLastAdmin: context canceled"},
      {[&] { return errorOf(store->runBlocking(&Store::CreateSession, cancelled, "t", alice.ID, later)); },
       "store: CreateSession: context canceled"},
      {[&] { return errorOf(store->runBlocking(&Store::GetSessionUser, cancelled, "t")); },
       "store: scan user: context canceled"},
      {[&] { return errorOf(store->runBlocking(&Store::DeleteSession, cancelled, "t")); },
       "store: DeleteSession: context canceled"},
      {[&] { return errorOf(store->runBlocking(&Store::DeleteExpiredSessions, cancelled)); },
       "store: DeleteExpiredSessions: context canceled"},
      {[&] { return errorOf(store->runBlocking(&Store::CreateFolder, cancelled, "x", "x")); },
       "store: CreateFolder: context canceled"},
      {[&] { return errorOf(store->runBlocking(&Store::GetFolder, cancelled, docs.ID)); },
       "store: scan folder: context canceled"},
      {[&] { return errorOf(store->runBlocking(&Store::ListFolders, cancelled)); },
       "store: ListFolders: context canceled"},
      {[&] { return errorOf(store->runBlocking(&Store::DeleteFolder, cancelled, docs.ID)); },
       "store: DeleteFolder: context canceled"},
      {[&] { return errorOf(store->runBlocking(&Store::SetPermission, cancelled, docs.ID, alice.ID, 1)); },
       "store: SetPermission: context canceled"},
      {[&] { return errorOf(store->runBlocking(&Store::SetPermission, cancelled, docs.ID, alice.ID, 0)); },
       "store: SetPermission удалить: context canceled"},
      {[&] { return errorOf(store->runBlocking(&Store::GetPermission, cancelled, docs.ID, alice.ID)); },
       "store: GetPermission: context canceled"},
      {[&] { return errorOf(store->runBlocking(&Store::ListPermissionsForFolder, cancelled, docs.ID)); },
       "store: ListPermissionsForFolder: context canceled"},
      {[&] { return errorOf(store->runBlocking(&Store::ListFoldersForUser, cancelled, alice.ID)); },
       "store: ListFoldersForUser: context canceled"},
  };
  for (const auto& c : cases) {
    auto err = c.run();
    ASSERT_TRUE(err) << c.want;
    EXPECT_EQ(err->text(), c.want);
    EXPECT_TRUE(err->is(ErrCanceled)) << c.want;
  }
  // Nothing ran, and the connection still serves live contexts.
  EXPECT_EQ(fields(must(store->runBlocking(&Store::ListUsers, ctx))), fields(std::vector{alice}));
  EXPECT_EQ(fields(must(store->runBlocking(&Store::ListFolders, ctx))), fields(std::vector{docs}));
  EXPECT_THAT(
      must(query(db, "SELECT count(*) FROM sessions UNION ALL SELECT count(*) FROM permissions")),
      ElementsAre("0", "0"));
}

TEST_F(StoreTest, CancellationInterruptsARunningStatement) {
  // Sorting this many folders takes thousands of steps before the first row.
  must(query(
      db,
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n LIMIT 5000) "
      "INSERT INTO folders (name, prefix, created_at) SELECT hex(randomblob(8)), i, 0 FROM n"));
  // Another program holds the database, so the listing, once past its context
  // check, waits inside SQLite. It is cancelled there and must stop as soon as
  // it runs again.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &other), SQLITE_OK);
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> guard(other, &sqlite3_close);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  Context running;
  Result<std::vector<Folder>> list = fail("not run");
  std::thread lister([&] { list = store->runBlocking(&Store::ListFolders, running); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  running.cancel();
  EXPECT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  lister.join();
  EXPECT_EQ(errorText(list), "store: ListFolders: context canceled");
  EXPECT_EQ(must(store->runBlocking(&Store::ListFolders, ctx)).size(), 5000u);
}

TEST_F(StoreTest, ConcurrentSessions) {
  const User alice = user("alice");
  const Time later = Time::fromUnix(Time::now().sec + 3600);
  std::atomic<int> failures = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        const std::string token = std::to_string(t) + "-" + std::to_string(i);
        if (!store->runBlocking(&Store::CreateSession, ctx, token, alice.ID, later)) {
          ++failures;
          continue;
        }
        auto user = store->runBlocking(&Store::GetSessionUser, ctx, token);
        if (!user || user->ID != alice.ID) ++failures;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
  EXPECT_THAT(must(query(db, "SELECT count(*) FROM sessions")), ElementsAre("1600"));
}

TEST_F(StoreTest, CreatedAtRoundTripsInEveryZone) {
  const char* saved = getenv("TZ");
  const std::string restore = saved ? saved : "";
  for (const auto& [zone, offset] : {std::pair{"UTC", "Z"}, std::pair{"Europe/Moscow", "+03:00"}}) {
    setenv("TZ", zone, 1);
    tzset();
    const User u = user(std::string("user in ") + zone);
    const Folder f = folder(zone, zone);
    const Time readUser = must(store->runBlocking(&Store::GetUserByID, ctx, u.ID)).CreatedAt;
    const Time readFolder = must(store->runBlocking(&Store::GetFolder, ctx, f.ID)).CreatedAt;
    EXPECT_EQ(readUser, u.CreatedAt) << zone;
    EXPECT_EQ(readFolder, f.CreatedAt) << zone;
    EXPECT_EQ(readUser, Time::fromUnix(readUser.sec)) << zone;  // whole seconds, local zone
    EXPECT_THAT(formatRFC3339(readUser), testing::EndsWith(offset));
  }
  if (saved)
    setenv("TZ", restore.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

TEST_F(StoreTest, CloseIsFinal) {
  must(store->Close());
  must(store->Close());
  EXPECT_EQ(errorText(store->runBlocking(&Store::CreateUser, ctx, "alice", "h", "user")),
            "store: CreateUser: database is closed");
  EXPECT_EQ(errorText(store->runBlocking(&Store::ListUsers, ctx)), "store: ListUsers: database is closed");
}

}  // namespace
}  // namespace store
}  // namespace stowage
