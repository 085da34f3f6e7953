// Black-box tests of the executable: start-up order, fatal lines, serving
// and stopping, read from its log on standard output.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "tests/support/process.h"
#include "tests/support/raw_client.h"
#include "tests/support/s3_env.h"

namespace stowage {
namespace {

using namespace std::chrono_literals;
using testing::Process;
namespace fs = std::filesystem;

// Starts the executable as a child process and judges it from outside, by its exit code, its log,
// its database file and the ports it listens on. A test builds an environment with env(), changes
// single settings, calls start() and then waits for a log line or for the exit. Log lines are
// compared after withoutTime has cut off the part that differs between runs. The child's data lies
// under the test's own directory, so starts within one test share a database unless it is removed,
// while separate tests do not.
class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("stowage-proc-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A complete configuration for a start that reaches serving.
  std::map<std::string, std::string> env(uint16_t port = 0) const {
    auto e = testing::s3Env();
    // insert leaves keys that s3Env has already set as they are. Tests override settings by
    // assigning to the returned copy.
    e.insert({{"TZ", "UTC"}, {"PORT", std::to_string(port)}, {"ADMIN_PASSWORD", "first-secret"}});
    return e;
  }
  // The caller owns the process. Relative paths such as "not-a-db" in DB_PATH refer to files the
  // tests put in dir_.
  std::unique_ptr<Process> start(const std::map<std::string, std::string>& e) {
    return std::make_unique<Process>(STOWAGE_BINARY, e, dir_.string());
  }

  fs::path dir_;
};

// The part of a log line after its time: "level", "msg" and attributes.
std::string withoutTime(const std::string& line) {
  EXPECT_TRUE(line.starts_with("{\"time\":\"")) << line;
  // The match starts at the quote that closes the time, so adding 2 skips that quote and the comma
  // and the result begins with "level":. A line without a level comes back whole and shows up in
  // the failed comparison.
  size_t level = line.find("\",\"level\":");
  return level == std::string::npos ? line : line.substr(level + 2);
}

std::vector<std::string> withoutTimes(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) out.push_back(withoutTime(l));
  return out;
}

// Lists every named schema object that is not SQLite's own, so indexes appear beside tables. The
// read-only open creates no file: a missing database gives an empty list.
std::vector<std::string> tablesOf(const fs::path& db) {
  sqlite3* h = nullptr;
  std::vector<std::string> names;
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    // If preparing fails, st stays null, the loop is skipped and finalizing null does nothing.
    sqlite3_prepare_v2(h, "SELECT name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY name", -1, &st,
                       nullptr);
    while (st && sqlite3_step(st) == SQLITE_ROW) names.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    sqlite3_finalize(st);
  }
  // SQLite may hand out a handle even when opening fails, so it is closed on both paths.
  sqlite3_close(h);
  return names;
}

TEST_F(ProcessTest, RefusesToStartWithOneInfoLine) {
  // A full block of 'x' has no SQLite header, so opening it as a database must fail.
  std::ofstream(dir_ / "not-a-db") << std::string(4096, 'x');
  // A regular file where DB_PATH needs a directory, so "a-file/sub" cannot be created.
  std::ofstream(dir_ / "a-file") << "x";
  // Lines are compared as prefixes because some messages end in error text from the system or a
  // library. The order of the lines shows how far the start got before it was refused.
  struct Case {
    std::string name;
    std::map<std::string, std::string> overrides;
    std::vector<std::string> lines;  // prefixes, without the time
  } cases[] = {
      {"missing S3 settings: administrator first, then the config line",
       {{"S3_ENDPOINT", ""}},
       {R"("level":"INFO","msg":"создан администратор","username":"admin"})",
        R"j("level":"INFO","msg":"config: config: обязательны S3_ENDPOINT, S3_ACCESS_KEY, S3_SECRET_KEY (см. .env.example)"})j"}},
      {"no administrator password",
       {{"ADMIN_PASSWORD", ""}},
       {R"("level":"INFO","msg":"bootstrap: ADMIN_PASSWORD не задан: нечем создать первого администратора"})"}},
      {"administrator password over 72 bytes",
       {{"ADMIN_PASSWORD", std::string(73, 'p')}},
       {R"("level":"INFO","msg":"bootstrap: хеш пароля: bcrypt: password length exceeds 72 bytes"})"}},
      {"database directory cannot be created",
       {{"DB_PATH", "a-file/sub/stowage.db"}},
       {R"("level":"INFO","msg":"store: store: создать директорию БД: )"}},
      {"object store unreachable",
       {{"S3_ENDPOINT", "127.0.0.1:1"}},
       {R"("level":"INFO","msg":"создан администратор","username":"admin"})",
        R"j("level":"INFO","msg":"s3: s3store: проверить бакет \"stowage\": )j"}},
      {"endpoint with a path",
       {{"S3_ENDPOINT", "http://127.0.0.1:1/path"}},
       {R"("level":"INFO","msg":"создан администратор","username":"admin"})",
        R"j("level":"INFO","msg":"s3: s3store: создать клиент: )j"}},
      {"public endpoint with a path",
       {{"S3_PUBLIC_ENDPOINT", "https://files.example.org/s3"}},
       {R"("level":"INFO","msg":"создан администратор","username":"admin"})",
        R"j("level":"INFO","msg":"s3: s3store: создать клиент: public endpoint \"files.example.org/s3\" has a path after the host"})j"}},
      {"wrong secret key: the bucket check is refused",
       {{"S3_SECRET_KEY", "not-the-secret"}},
       {R"("level":"INFO","msg":"создан администратор","username":"admin"})",
        R"j("level":"INFO","msg":"s3: s3store: проверить бакет \"stowage\": )j"}},
      {"database file is not a database",
       {{"DB_PATH", "not-a-db"}},
       {R"("level":"INFO","msg":"store: store: )"}},
  };
  for (const auto& c : cases) {
    auto e = env();
    for (const auto& [k, v] : c.overrides) e[k] = v;
    // Without this, the administrator made in one case would still exist in the next and its
    // "создан администратор" line would be missing. The two prepared files lie outside data and
    // remain.
    fs::remove_all(dir_ / "data");
    auto p = start(e);
    EXPECT_EQ(p->wait(), 1) << c.name;
    // Read after the process has ended, so the log is complete.
    auto lines = withoutTimes(p->lines());
    // Rules out extra lines, and stops before the loop below could index past the expected ones.
    ASSERT_EQ(lines.size(), c.lines.size()) << c.name;
    for (size_t i = 0; i < lines.size(); ++i) EXPECT_TRUE(lines[i].starts_with(c.lines[i])) << c.name << ": " << lines[i];
  }
}

TEST_F(ProcessTest, DatabaseAndTablesExistWhenTheStartIsRefused) {
  auto e = env();
  // With no password the start fails at creating the administrator, which comes after the database
  // has been opened.
  e["ADMIN_PASSWORD"] = "";
  auto p = start(e);
  EXPECT_EQ(p->wait(), 1);
  // The comparison is exact and in name order, so a new table or index in the schema has to be
  // added here.
  EXPECT_EQ(tablesOf(dir_ / "data" / "stowage.db"),
            (std::vector<std::string>{"folders", "idx_sessions_expires", "permissions", "sessions", "users"}));
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "data").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST_F(ProcessTest, CreatesTheFirstAdministratorOnlyOnce) {
  uint16_t port = testing::freePort();
  auto e = env(port);
  // The space and the Cyrillic letters must come through in the log unescaped.
  e["ADMIN_USERNAME"] = "Главный Admin";
  // Both rounds use the same directory, so the second finds the database of the first and must not
  // report a new administrator.
  for (int round = 0; round < 2; ++round) {
    auto p = start(e);
    ASSERT_TRUE(p->waitForLine("сервер запущен")) << round;
    p->signal(SIGTERM);
    // Waiting for the exit completes the log and frees the port for the next round.
    EXPECT_EQ(p->wait(), 0);
    auto lines = withoutTimes(p->lines());
    std::vector<std::string> want;
    if (round == 0) want.push_back(R"("level":"INFO","msg":"создан администратор","username":"Главный Admin"})");
    want.push_back(R"("level":"INFO","msg":"сервер запущен","addr":":)" + std::to_string(port) + "\"}");
    want.push_back(R"("level":"INFO","msg":"остановка сервера"})");
    EXPECT_EQ(lines, want) << round;
  }
}

TEST_F(ProcessTest, NoAdministratorWhenOrdinaryUsersExist) {
  fs::create_directories(dir_ / "data");
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open((dir_ / "data" / "stowage.db").c_str(), &h), SQLITE_OK);
  // Prepares a users table with one ordinary user and no administrator before the first start.
  ASSERT_EQ(sqlite3_exec(h,
                         "CREATE TABLE users (id INTEGER PRIMARY KEY AUTOINCREMENT, username TEXT NOT NULL UNIQUE, "
                         "password_hash TEXT NOT NULL, role TEXT NOT NULL DEFAULT 'user' CHECK (role IN "
                         "('admin','user')), created_at INTEGER NOT NULL);"
                         "INSERT INTO users (username, password_hash, role, created_at) VALUES ('ivan', 'x', 'user', 0);",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  // Closes the test's own connection before the service opens the same file.
  sqlite3_close(h);
  auto p = start(env(testing::freePort()));
  ASSERT_TRUE(p->waitForLine("сервер запущен"));
  p->signal(SIGTERM);
  EXPECT_EQ(p->wait(), 0);
  // env() does supply an administrator password, so the missing line is due to the existing user
  // and not to a missing setting.
  for (const auto& l : p->lines()) EXPECT_EQ(l.find("создан администратор"), std::string::npos);
}

TEST_F(ProcessTest, ServingFailureEndsTheProcess) {
  uint16_t port = testing::freePort();
  // This process holds the port, and its database, while the others below try to start.
  auto first = start(env(port));
  ASSERT_TRUE(first->waitForLine("сервер запущен"));
  // Wait until it really listens, then a second process cannot bind.
  for (int i = 0; i < 100; ++i) {
    // The start line is logged before the port is bound, so it does not prove that connections
    // work. A refused connection throws, and 100 tries 20 ms apart give about 2 s.
    try {
      testing::RawConn probe(port);
      break;
    } catch (const std::exception&) {
      std::this_thread::sleep_for(20ms);
    }
  }
  // The first case meets a port in use; the other two lie outside 0 to 65535 and are refused as
  // invalid.
  struct Case {
    std::string port, err;
  } cases[] = {
      {std::to_string(port), "listen on :" + std::to_string(port) + ": bind: address already in use"},
      {"-1", "listen on :-1: invalid port"},
      {"70000", "listen on :70000: invalid port"},
  };
  for (const auto& c : cases) {
    auto e = env();
    e["PORT"] = c.port;
    auto p = start(e);
    EXPECT_EQ(p->wait(), 1) << c.port;
    auto lines = withoutTimes(p->lines());
    // Only the last two lines matter here, so earlier ones are allowed.
    ASSERT_GE(lines.size(), 2u);
    // Even a process that cannot listen logs its start line first, with the port exactly as
    // configured.
    EXPECT_EQ(lines[lines.size() - 2], R"("level":"INFO","msg":"сервер запущен","addr":":)" + c.port + "\"}");
    EXPECT_EQ(lines.back(), R"("level":"ERROR","msg":"сервер упал","err":")" + c.err + "\"}");
  }
  // The first process must still stop normally after the failed starts beside it.
  first->signal(SIGTERM);
  EXPECT_EQ(first->wait(), 0);
}

TEST_F(ProcessTest, AnswersHealthProbeAndStopsGracefully) {
  uint16_t port = testing::freePort();
  auto p = start(env(port));
  ASSERT_TRUE(p->waitForLine("сервер запущен"));
  std::string answer;
  // Retries until an answer arrives, since the service may not listen yet when its start line
  // appears.
  for (int i = 0; i < 100 && answer.empty(); ++i) {
    try {
      testing::RawConn c(port);
      c.send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
      answer = c.readResponse();
    } catch (const std::exception&) {
      std::this_thread::sleep_for(20ms);
    }
  }
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  EXPECT_NE(answer.find("Content-Type: application/json; charset=utf-8\r\n"), std::string::npos);
  // The blank line directly before the JSON shows that the body is exactly this text, final
  // newline included.
  EXPECT_TRUE(answer.ends_with("\r\n\r\n{\"status\":\"ok\"}\n")) << answer;

  // A request still running when the signal comes: its client sends the
  // body slowly, so the shutdown runs into its deadline. A second signal
  // during the grace period changes nothing.
  testing::RawConn slow(port);
  // Announces 12 bytes and sends 1. The thread below adds at most 7, which makes 8, so the request
  // can never complete.
  slow.send("POST /api/login HTTP/1.1\r\nHost: x\r\nContent-Length: 12\r\n\r\n{");
  // Gives the service time to take up the request before the signal.
  std::this_thread::sleep_for(200ms);
  // Taken before the signal, so the measured time covers the whole grace period.
  auto stopAt = std::chrono::steady_clock::now();
  p->signal(SIGTERM);
  ASSERT_TRUE(p->waitForLine("остановка сервера"));
  // Sent once the stop line is out, so it falls within the grace period.
  p->signal(SIGINT);
  // One byte a second keeps the client active past the deadline. When the service has gone, send
  // throws and the thread ends early.
  std::thread dribble([&] {
    for (int i = 0; i < 7; ++i) {
      std::this_thread::sleep_for(1s);
      try {
        slow.send(" ");
      } catch (const std::exception&) {
        return;
      }
    }
  });
  // An overrun shutdown still exits with 0; the overrun shows only in the log.
  EXPECT_EQ(p->wait(), 0);
  auto took = std::chrono::steady_clock::now() - stopAt;
  // The time was taken before this join, so remaining sleeps of the thread do not count.
  // Destroying an unjoined thread would end the test program.
  dribble.join();
  // The bounds fit a grace period of about 5 s: 100 ms of slack below, and room above for a slow
  // machine.
  EXPECT_GE(took, 4900ms);
  EXPECT_LT(took, 8s);
  auto lines = withoutTimes(p->lines());
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], R"("level":"INFO","msg":"остановка сервера"})");
  EXPECT_EQ(lines.back(), R"("level":"ERROR","msg":"shutdown","err":"context deadline exceeded"})");
}

}  // namespace
}  // namespace stowage

namespace stowage {
namespace {

// The way the other tests start the service: one whose port is taken
// between the choice and its bind (here the first start is sent to a port
// this test listens on) is started again on another port, and only a
// service that listens where it was told counts as started.
TEST_F(ProcessTest, AServiceWhosePortWasTakenStartsAgainOnAnother) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  socklen_t len = sizeof a;
  // The port in the address is zero, so the system picks a free one, and getsockname below tells
  // which.
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const uint16_t taken = ntohs(a.sin_port);
  // Records the port given to each start, so the number of attempts can be checked afterwards.
  std::vector<uint16_t> told;
  uint16_t port = 0;
  auto p = testing::startListening(
      [&](uint16_t chosen) {
        // The first start ignores the chosen port and gets the occupied one; later starts use what
        // startListening chose.
        told.push_back(told.empty() ? taken : chosen);
        return start(env(told.back()));
      },
      port);
  ::close(listener);
  // Exactly two starts: one that met the occupied port and one that succeeded.
  ASSERT_EQ(told.size(), 2u);
  EXPECT_EQ(port, told[1]);
  EXPECT_NE(port, taken);
  // Asks by process id, so a port held by another process cannot pass for this one.
  EXPECT_TRUE(testing::listeningPorts(p->pid()).contains(port));
  // Ports are chosen below the ephemeral range, where outgoing connections
  // take theirs.
  int low = 32768;
  // Reads the first of the two numbers, the lower end. If the file cannot be opened, low keeps
  // 32768.
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low;
  // If the ephemeral range starts at 20000 or lower, nothing is left between the two bounds and
  // the check is skipped.
  if (low > 20000) {
    std::vector<uint16_t> ports{port};
    // A hundred more choices make a stray port outside the range more likely to show.
    for (int i = 0; i < 100; ++i) ports.push_back(testing::freePort());
    for (uint16_t chosen : ports) {
      EXPECT_GE(chosen, 20000);
      EXPECT_LT(chosen, low);
    }
  }
  p->signal(SIGTERM);
  EXPECT_EQ(p->wait(), 0);
}

TEST_F(ProcessTest, PortZeroIsChosenByTheSystem) {
  auto p = start(env(0));
  ASSERT_TRUE(p->waitForLine("сервер запущен")) << (p->lines().empty() ? "" : p->lines().back());
  // The log repeats the configured 0 and not the real port, so the port has to be looked up
  // through the process id.
  EXPECT_EQ(withoutTime(p->lines().back()), R"("level":"INFO","msg":"сервер запущен","addr":":0"})");
  std::optional<uint16_t> port;
  for (int i = 0; i < 100 && !port; ++i) {
    std::this_thread::sleep_for(20ms);
    // The listening socket appears some time after the log line, so the lookup is repeated for up
    // to about 2 s.
    if (auto ports = testing::listeningPorts(p->pid()); !ports.empty()) port = *ports.begin();
  }
  // Stops the test before an empty optional would be dereferenced.
  ASSERT_TRUE(port);
  EXPECT_NE(*port, 0);
  testing::RawConn c(*port);
  c.send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(c.readResponse().ends_with("{\"status\":\"ok\"}\n"));
  p->signal(SIGTERM);
  EXPECT_EQ(p->wait(), 0);
}

}  // namespace
}  // namespace stowage
