#include "internal/store/maintenance.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "internal/base/text.h"
#include "internal/store/sqlite.h"
#include "internal/store/store.h"

namespace stowage::store {
namespace {

// The same wait for a writer's lock as the service's own connection.
constexpr int kBusyTimeoutMs = 5000;

using Handle = std::unique_ptr<sqlite3, decltype(&sqlite3_close)>;

std::string systemError(int err) { return std::strerror(err); }

// Opens an existing database file without ever creating it.
Result<Handle> openExisting(const std::string& path, int flags) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return fail(Error::wrap(quote(path), ErrNoDatabase));
    return fail(quote(path) + ": " + systemError(errno));
  }
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(uriFilename(path).c_str(), &raw, flags | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  Handle db(raw, &sqlite3_close);
  if (rc != SQLITE_OK) return fail(Error::wrap(quote(path), sqliteError(raw)));
  sqlite3_busy_timeout(raw, kBusyTimeoutMs);
  return db;
}

// Every row of a statement, each column as text.
Result<std::vector<std::vector<std::string>>> rows(sqlite3* db, const char* sql) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) return fail(sqliteError(db));
  std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> st(raw, &sqlite3_finalize);
  std::vector<std::vector<std::string>> out;
  int rc;
  while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
    std::vector<std::string>& row = out.emplace_back();
    for (int i = 0, n = sqlite3_column_count(raw); i < n; ++i) {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(raw, i));
      row.emplace_back(text ? std::string(text, static_cast<size_t>(sqlite3_column_bytes(raw, i))) : "NULL");
    }
  }
  if (rc != SQLITE_DONE) return fail(sqliteError(db));
  return out;
}

// The findings of PRAGMA integrity_check: none when it says "ok".
Result<std::vector<std::string>> integrityProblems(sqlite3* db) {
  auto found = rows(db, "PRAGMA integrity_check");
  if (!found) return fail(Error::wrap("integrity_check", found.error()));
  std::vector<std::string> out;
  for (auto& row : *found)
    if (row.empty() || row[0] != "ok") out.push_back("integrity_check: " + (row.empty() ? "" : row[0]));
  return out;
}

// Removes the target file unless the copy was completed.
class PartialCopy {
 public:
  explicit PartialCopy(std::string path) : path_(std::move(path)) {}
  ~PartialCopy() {
    if (!kept_) ::unlink(path_.c_str());
  }
  void keep() { kept_ = true; }

 private:
  std::string path_;
  bool kept_ = false;
};

}  // namespace

Result<BackupReport> Backup(const std::string& source, const std::string& target) {
  auto src = openExisting(source, SQLITE_OPEN_READONLY);
  if (!src) return fail(Error::wrap("backup: открыть базу", src.error()));

  // The name is taken with O_EXCL, so an existing file is never overwritten,
  // not even one that appears meanwhile.
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return fail(Error::wrap("backup: " + quote(target), ErrTargetExists));
    return fail("backup: создать " + quote(target) + ": " + systemError(errno));
  }
  ::close(fd);
  PartialCopy partial(target);

  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(uriFilename(target).c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI, nullptr);
  Handle dst(raw, &sqlite3_close);
  if (rc != SQLITE_OK) return fail(Error::wrap("backup: открыть " + quote(target), sqliteError(raw)));

  sqlite3_backup* copy = sqlite3_backup_init(raw, "main", src->get(), "main");
  if (!copy) return fail(Error::wrap("backup", sqliteError(raw)));
  // All pages in one step: one read transaction on the source, so the copy
  // is consistent; writers of the service wait (up to their busy timeout)
  // only for as long as the copy takes.
  rc = sqlite3_backup_step(copy, -1);
  const int64_t pages = sqlite3_backup_pagecount(copy);
  int finished = sqlite3_backup_finish(copy);
  if (rc != SQLITE_DONE) {
    if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) return fail(Error::wrap("backup", Error::ofKind(ErrBusy, sqlite3_errstr(rc))));
    return fail(Error::wrap("backup", finished != SQLITE_OK ? sqliteError(raw) : Error::make(sqlite3_errstr(rc))));
  }
  auto problems = integrityProblems(raw);
  if (!problems) return fail(Error::wrap("backup: проверка копии", problems.error()));
  if (!problems->empty()) return fail("backup: копия не прошла проверку: " + problems->front());
  dst.reset();

  struct stat st {};
  if (::stat(target.c_str(), &st) != 0) return fail("backup: " + quote(target) + ": " + systemError(errno));
  partial.keep();
  return BackupReport{pages, static_cast<int64_t>(st.st_size)};
}

Result<Inspection> Inspect(const std::string& path) {
  auto db = openExisting(path, SQLITE_OPEN_READONLY);
  if (!db) return fail(Error::wrap("check: открыть базу", db.error()));
  Inspection out;
  auto integrity = integrityProblems(db->get());
  if (!integrity) return fail(Error::wrap("check", integrity.error()));
  out.problems = std::move(*integrity);

  auto orphans = rows(db->get(), "PRAGMA foreign_key_check");
  if (!orphans) return fail(Error::wrap("check: foreign_key_check", orphans.error()));
  // Each row: the table, the row id, the table it refers to, the key's number.
  for (const auto& row : *orphans)
    out.problems.push_back("foreign_key_check: " + row.at(0) + " rowid " + row.at(1) + " ссылается на отсутствующую запись в " +
                           row.at(2));

  auto folders = rows(db->get(), "SELECT name, prefix FROM folders ORDER BY name");
  if (!folders)
    out.problems.push_back("folders: " + folders.error().text());
  else
    for (auto& row : *folders) out.folders.push_back(FolderPrefix{std::move(row.at(0)), std::move(row.at(1))});
  return out;
}

}  // namespace stowage::store
