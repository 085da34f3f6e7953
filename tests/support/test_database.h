#pragma once
// The metadata databases that tests run against, as a table of backends:
// SQLite in a fresh temporary file, and PostgreSQL in a fresh database of
// the cluster the test run started (scripts/test exports its address as
// STOWAGE_TEST_DATABASE_URL). Tests that need PostgreSQL fail loudly
// without it.
#include <libpq-fe.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "internal/base/crypto.h"
#include "internal/base/text.h"
#include "internal/store/store.h"

namespace stowage::testing {

enum class Backend { SQLite, PostgreSQL };

inline const char* backendName(Backend b) { return b == Backend::SQLite ? "SQLite" : "PostgreSQL"; }

// Both, for INSTANTIATE_TEST_SUITE_P(…, ::testing::ValuesIn(kBackends), …).
inline constexpr Backend kBackends[] = {Backend::SQLite, Backend::PostgreSQL};

// The run's PostgreSQL cluster: the address of a database whose role may
// create databases.
inline std::string testClusterURL() {
  const char* url = std::getenv("STOWAGE_TEST_DATABASE_URL");
  if (!url || !*url)
    throw std::runtime_error(
        "STOWAGE_TEST_DATABASE_URL is not set: start a cluster with scripts/pg-local and export its DATABASE_URL "
        "under that name");
  return url;
}

// A line KEY=value of the run's cluster's pg.env (scripts/pg-local writes
// it): SOCKET_URL, the role over the Unix socket; SUPERUSER_URL, the
// cluster's superuser over it.
inline std::string pgEnvSetting(const std::string& dir, const std::string& key) {
  std::ifstream in(dir + "/pg.env");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(key + "=")) return line.substr(key.size() + 1);
  throw std::runtime_error("no " + key + " in " + dir + "/pg.env");
}
inline std::string clusterSetting(const std::string& key) {
  const char* dir = std::getenv("STOWAGE_TEST_PG_DIR");
  if (!dir || !*dir) throw std::runtime_error("STOWAGE_TEST_PG_DIR is not set");
  return pgEnvSetting(dir, key);
}

// `url` with its database replaced by `database`.
inline std::string withDatabase(const std::string& url, const std::string& database) {
  const size_t hostStart = url.find("://") + 3;
  const size_t slash = url.find('/', hostStart);
  const size_t query = url.find('?', hostStart);
  std::string out = url.substr(0, std::min(slash, query)) + "/" + database;
  if (query != std::string::npos) out += url.substr(query);
  return out;
}

// Runs sql through a connection of its own, as another program would; the
// rows come back with their columns joined by "|".
inline std::vector<std::string> pgQuery(const std::string& url, const std::string& sql) {
  std::unique_ptr<PGconn, decltype(&PQfinish)> conn(PQconnectdb(url.c_str()), &PQfinish);
  if (PQstatus(conn.get()) != CONNECTION_OK) throw std::runtime_error(PQerrorMessage(conn.get()));
  std::unique_ptr<PGresult, decltype(&PQclear)> r(PQexec(conn.get(), sql.c_str()), &PQclear);
  auto st = PQresultStatus(r.get());
  if (st != PGRES_TUPLES_OK && st != PGRES_COMMAND_OK) {
    const char* primary = PQresultErrorField(r.get(), PG_DIAG_MESSAGE_PRIMARY);
    throw std::runtime_error(primary ? primary : PQerrorMessage(conn.get()));
  }
  std::vector<std::string> rows;
  for (int i = 0; i < PQntuples(r.get()); ++i) {
    std::string row;
    for (int j = 0; j < PQnfields(r.get()); ++j)
      row += (j ? "|" : "") + std::string(PQgetisnull(r.get(), i, j) ? "NULL" : PQgetvalue(r.get(), i, j));
    rows.push_back(row);
  }
  return rows;
}

inline std::vector<std::string> sqliteQuery(const std::filesystem::path& db, const std::string& sql) {
  sqlite3* handle = nullptr;
  int rc = sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> guard(handle, &sqlite3_close);
  if (rc != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(handle));
  std::vector<std::string> rows;
  auto collect = [](void* out, int n, char** values, char**) {
    std::string row;
    for (int i = 0; i < n; ++i) row += (i ? "|" : "") + std::string(values[i] ? values[i] : "NULL");
    static_cast<std::vector<std::string>*>(out)->push_back(row);
    return 0;
  };
  if (sqlite3_exec(handle, sql.c_str(), collect, &rows, nullptr) != SQLITE_OK)
    throw std::runtime_error(sqlite3_errmsg(handle));
  return rows;
}

// One empty database of the backend, removed with everything in it when the
// object goes.
class TestDatabase {
 public:
  explicit TestDatabase(Backend backend) : backend_(backend) {
    if (backend == Backend::SQLite) {
      std::string dir = (std::filesystem::temp_directory_path() / "stowage-db.XXXXXX").string();
      if (!mkdtemp(dir.data())) throw std::runtime_error("mkdtemp failed");
      dir_ = dir;
      return;
    }
    cluster_ = testClusterURL();
    auto random = randomBytes(8);
    if (!random) throw std::runtime_error(random.error().text());
    name_ = "t_" + hexLower(*random);
    pgQuery(cluster_, "CREATE DATABASE " + name_);
  }
  ~TestDatabase() {
    try {
      if (backend_ == Backend::SQLite) {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
      } else {
        pgQuery(cluster_, "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
      }
    } catch (const std::exception&) {
      // the cluster went away with the test run
    }
  }
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;

  Backend backend() const { return backend_; }
  std::filesystem::path path() const { return dir_ / "stowage.db"; }
  std::string url() const { return withDatabase(cluster_, name_); }
  // The same database over the cluster's Unix socket.
  std::string socketURL() const { return withDatabase(clusterSetting("SOCKET_URL"), name_); }
  const std::string& name() const { return name_; }

  // A store on this database, as the service opens it.
  Result<std::unique_ptr<store::Store>> open(int connections = 4) const {
    if (backend_ == Backend::SQLite) return store::Store::Open(path().string());
    return store::Store::OpenPostgres(url(), connections);
  }
  // The settings that point the service at this database.
  std::map<std::string, std::string> env() const {
    if (backend_ == Backend::SQLite) return {{"DB_PATH", path().string()}};
    return {{"DATABASE_URL", url()}};
  }
  // Runs sql as another program would; throws on failure with the
  // database's message.
  std::vector<std::string> query(const std::string& sql) const {
    return backend_ == Backend::SQLite ? sqliteQuery(path(), sql) : pgQuery(url(), sql);
  }

 private:
  Backend backend_;
  std::filesystem::path dir_;
  std::string cluster_, name_;
};

}  // namespace stowage::testing
