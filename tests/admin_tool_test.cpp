// stowage-admin against real files, the real service and the run's object
// store: backup while the service writes, password reset, and checks.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "internal/base/task.h"
#include "internal/s3store/s3store.h"
#include "tests/support/service.h"
#include "tests/support/test_database.h"

namespace stowage {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::Service;

struct ToolRun {
  int status = -1;
  std::string out, err;
};

// Runs stowage-admin with exactly this environment in `cwd`, `input` on its
// standard input. Unless the environment names one, the installed settings
// file is /dev/null, so that a package installed on the machine stays out.
ToolRun runTool(const std::vector<std::string>& args, std::map<std::string, std::string> env,
                const fs::path& cwd, const std::string& input = "") {
  env.emplace("STOWAGE_ENV_FILE", "/dev/null");
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe");
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    if (::chdir(cwd.c_str()) != 0) ::_exit(127);
    std::vector<std::string> vars;
    for (const auto& [k, v] : env) vars.push_back(k + "=" + v);
    std::vector<char*> envp, argv{const_cast<char*>(STOWAGE_ADMIN_BINARY)};
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execve(STOWAGE_ADMIN_BINARY, argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (!input.empty()) (void)!::write(in[1], input.data(), input.size());
  ::close(in[1]);
  ToolRun run;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  for (int open = 2; open > 0 && ::poll(fds, 2, 30'000) > 0;) {
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  run.status = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
  return run;
}

std::vector<std::string> column(const fs::path& db, const std::string& sql) {
  sqlite3* h = nullptr;
  std::vector<std::string> out;
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(h, sql.c_str(), -1, &st, nullptr);
    while (st && sqlite3_step(st) == SQLITE_ROW) {
      const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
      out.emplace_back(t ? t : "NULL");
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(h);
  return out;
}

void execSQL(const fs::path& db, const std::string& sql) {
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
  char* msg = nullptr;
  EXPECT_EQ(sqlite3_exec(h, sql.c_str(), nullptr, nullptr, &msg), SQLITE_OK) << (msg ? msg : "");
  sqlite3_free(msg);
  sqlite3_close(h);
}

size_t lineCount(const std::string& s) { return static_cast<size_t>(std::count(s.begin(), s.end(), '\n')); }

class AdminToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    name_ = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    dir_ = fs::temp_directory_path() / ("stowage-admintool-" + std::to_string(::getpid()) + "-" + name_);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string bucket() const {
    std::string b = "admintool-" + std::to_string(::getpid()) + "-" + name_;
    std::transform(b.begin(), b.end(), b.begin(), [](unsigned char c) { return std::tolower(c); });
    return b;
  }
  std::unique_ptr<Service> start() { return std::make_unique<Service>(bucket(), std::map<std::string, std::string>{}, dir_); }

  std::string name_;
  fs::path dir_;
};

// A copy taken while the service creates accounts and stores uploads holds
// every account committed before it began and passes the integrity check.
TEST_F(AdminToolTest, BackupWhileTheServiceWrites) {
  auto service = start();
  std::string admin = service->signIn("admin", Service::kAdminPassword);
  ASSERT_FALSE(admin.empty());
  auto folder = service->as(admin, "POST", "/api/admin/folders", R"({"name":"load"})");
  ASSERT_EQ(folder.status, 201);
  std::string folderID = folder.body.substr(6, folder.body.find(',') - 6);

  std::mutex mu;
  std::vector<std::string> created;
  std::atomic<bool> stop{false};
  std::atomic<int> uploads{0};
  std::thread accounts([&] {
    for (int i = 0; !stop; ++i) {
      std::string name = "user" + std::to_string(i);
      auto r = service->as(admin, "POST", "/api/admin/users",
                             R"({"username":")" + name + R"(","password":"password-1","role":"user"})");
      if (r.status == 201) {
        std::lock_guard lk(mu);
        created.push_back(name);
      }
    }
  });
  std::thread files([&] {
    for (int i = 0; !stop; ++i) {
      std::string body = testing::multipartBody("b0undary", "file", "f" + std::to_string(i) + ".txt",
                                                std::string(1000, 'x'), "text/plain");
      auto r = service->as(admin, "POST", "/api/folders/" + folderID + "/files/upload", body,
                             {"Content-Type: multipart/form-data; boundary=b0undary"});
      if (r.status == 201) ++uploads;
    }
  });
  auto waitFor = [&](size_t n) {
    for (int i = 0; i < 600; ++i) {
      {
        std::lock_guard lk(mu);
        if (created.size() >= n) return;
      }
      std::this_thread::sleep_for(20ms);
    }
  };
  waitFor(5);
  std::vector<std::string> before;
  {
    std::lock_guard lk(mu);
    before = created;
  }
  fs::path copy = dir_ / "copy.db";
  ToolRun run = runTool({"backup", copy.string()}, service->env(), dir_);
  waitFor(before.size() + 3);  // the writes went on meanwhile
  stop = true;
  accounts.join();
  files.join();

  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(lineCount(run.out), 1u) << run.out;
  EXPECT_TRUE(run.out.starts_with("backup: \"" + copy.string() + "\": ")) << run.out;
  EXPECT_NE(run.out.find("integrity_check: ok"), std::string::npos) << run.out;
  EXPECT_GT(uploads.load(), 0);
  EXPECT_EQ(column(copy, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
  EXPECT_EQ(column(copy, "PRAGMA foreign_key_check"), std::vector<std::string>{});
  auto names = column(copy, "SELECT username FROM users");
  std::set<std::string> inCopy(names.begin(), names.end());
  EXPECT_TRUE(inCopy.contains("admin"));
  for (const auto& n : before) EXPECT_TRUE(inCopy.contains(n)) << n;
  struct stat st {};
  ASSERT_EQ(::stat(copy.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // An existing file is never overwritten, and the one line says why.
  auto sizeBefore = fs::file_size(copy);
  run = runTool({"backup", copy.string()}, service->env(), dir_);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(lineCount(run.err), 1u) << run.err;
  EXPECT_NE(run.err.find("уже существует"), std::string::npos) << run.err;
  EXPECT_EQ(fs::file_size(copy), sizeBefore);
}

// Every refusal is one line on standard error with a non-zero status, and
// leaves no file behind; no secret is ever printed.
TEST_F(AdminToolTest, RefusalsAreOneClearLine) {
  auto e = testing::s3Env();
  e["DB_PATH"] = (dir_ / "absent.db").string();
  fs::create_directories(dir_ / "locked");
  ::chmod((dir_ / "locked").c_str(), 0500);
  const struct {
    std::vector<std::string> args;
    std::string want;
    int status;
  } cases[] = {
      {{"backup", (dir_ / "copy.db").string()}, "база данных не найдена", 1},
      {{"reset-password", "admin"}, "база данных не найдена", 1},
      {{"check"}, "база данных не найдена", 1},
      {{}, "usage: stowage-admin", 2},
      {{"backup"}, "usage: stowage-admin", 2},
      {{"restore", "x"}, "usage: stowage-admin", 2},
  };
  for (const auto& c : cases) {
    ToolRun run = runTool(c.args, e, dir_, "new-password-1\n");
    EXPECT_EQ(run.status, c.status) << c.want;
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find(c.want), std::string::npos) << run.err;
    if (c.status == 1) {
      EXPECT_EQ(lineCount(run.err), 1u) << run.err;
    }
    EXPECT_EQ(run.err.find(e["S3_SECRET_KEY"]), std::string::npos);
  }
  EXPECT_FALSE(fs::exists(dir_ / "absent.db"));
  EXPECT_FALSE(fs::exists(dir_ / "copy.db"));

  // A real database, copied into places that cannot take the copy.
  auto service = start();
  e["DB_PATH"] = service->db().string();
  for (const fs::path& target : {dir_ / "no-such-dir" / "copy.db", dir_ / "locked" / "copy.db"}) {
    if (::geteuid() == 0 && target.parent_path() == dir_ / "locked") continue;  // root writes anywhere
    ToolRun run = runTool({"backup", target.string()}, e, dir_);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(lineCount(run.err), 1u) << run.err;
    EXPECT_NE(run.err.find("backup: создать"), std::string::npos) << run.err;
    EXPECT_FALSE(fs::exists(target));
  }

  // A database held locked past the busy timeout.
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(service->db().c_str(), &holder), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  ToolRun run = runTool({"backup", (dir_ / "copy.db").string()}, e, dir_);
  sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(holder);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(lineCount(run.err), 1u) << run.err;
  EXPECT_NE(run.err.find("база данных занята"), std::string::npos) << run.err;
  EXPECT_FALSE(fs::exists(dir_ / "copy.db"));
}

// A new password works at once, the old one and the old sessions no longer.
TEST_F(AdminToolTest, ResetPassword) {
  auto service = start();
  std::string session = service->signIn("admin", Service::kAdminPassword);
  ASSERT_FALSE(session.empty());
  ASSERT_EQ(service->as(session, "GET", "/api/me").status, 200);

  const struct {
    std::string user, input, want;
  } refused[] = {
      {"nobody", "new-password-1\n", "пользователь \"nobody\" не найден"},
      {"admin", "short\n", "пароль: минимум 8 символов"},
      {"admin", "\n", "пароль: минимум 8 символов"},
      {"admin", std::string(73, 'p') + "\n", "хеш пароля: bcrypt: password length exceeds 72 bytes"},
  };
  for (const auto& c : refused) {
    ToolRun run = runTool({"reset-password", c.user}, service->env(), dir_, c.input);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "stowage-admin: " + c.want + "\n");
    EXPECT_EQ(run.out, "");
  }
  EXPECT_EQ(service->as(session, "GET", "/api/me").status, 200);

  ToolRun run = runTool({"reset-password", "admin"}, service->env(), dir_, "new-password-1\r\nignored\n");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "reset-password: пароль пользователя \"admin\" изменён, его сессии завершены\n");
  EXPECT_EQ(run.out.find("new-password-1"), std::string::npos);
  EXPECT_EQ(service->as(session, "GET", "/api/me").status, 401);
  EXPECT_EQ(service->signIn("admin", Service::kAdminPassword), "");
  std::string fresh = service->signIn("admin", "new-password-1");
  ASSERT_FALSE(fresh.empty());
  EXPECT_EQ(service->as(fresh, "GET", "/api/me").status, 200);
}

// With DATABASE_URL the tool works on the shared PostgreSQL database: a reset
// ends the user's sessions on every replica at once, check reaches the
// database and the bucket, and backup names the tool that copies such a
// database instead of writing anything.
TEST_F(AdminToolTest, OnPostgreSQL) {
  testing::TestDatabase db(testing::Backend::PostgreSQL);
  auto first = std::make_unique<Service>(bucket(), db.env(), dir_);
  const fs::path otherDir = dir_ / "second";
  fs::create_directories(otherDir);
  auto second = std::make_unique<Service>(bucket(), db.env(), otherDir);
  ASSERT_TRUE(first->started() && second->started());
  const std::string session = first->signIn("admin", Service::kAdminPassword);
  ASSERT_EQ(second->as(session, "GET", "/api/me").status, 200);

  ToolRun reset = runTool({"reset-password", "admin"}, first->env(), dir_, "new-password-1\n");
  EXPECT_EQ(reset.status, 0) << reset.err;
  EXPECT_EQ(reset.out, "reset-password: пароль пользователя \"admin\" изменён, его сессии завершены\n");
  EXPECT_EQ(first->as(session, "GET", "/api/me").status, 401);
  EXPECT_EQ(second->as(session, "GET", "/api/me").status, 401);
  EXPECT_FALSE(second->signIn("admin", "new-password-1").empty());

  ToolRun check = runTool({"check"}, first->env(), dir_);
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  EXPECT_NE(check.out.find("база данных: PostgreSQL 127.0.0.1:"), std::string::npos) << check.out;
  EXPECT_NE(check.out.find("check: в порядке"), std::string::npos) << check.out;

  ToolRun backup = runTool({"backup", (dir_ / "copy").string()}, first->env(), dir_);
  EXPECT_EQ(backup.status, 1);
  EXPECT_NE(backup.err.find("pg_dump"), std::string::npos) << backup.err;
  EXPECT_FALSE(fs::exists(dir_ / "copy"));

  // A URL that cannot be used is one line without its password.
  auto env = first->env();
  env["DATABASE_URL"] = "postgresql://stowage:hunter2@127.0.0.1:1/x";
  ToolRun refused = runTool({"check"}, env, dir_);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(lineCount(refused.err), 1u) << refused.err;
  EXPECT_EQ(refused.err.find("hunter2"), std::string::npos);
  for (const auto& s : {&first, &second}) (*s)->process().signal(SIGTERM);
}

// On a terminal the password is asked twice and never echoed.
TEST_F(AdminToolTest, ResetPasswordOnATerminal) {
  auto service = start();
  auto env = service->env();
  int master = -1;
  pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::chdir(dir_.c_str()) != 0) ::_exit(127);
    std::vector<std::string> vars;
    for (const auto& [k, v] : env) vars.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(STOWAGE_ADMIN_BINARY), const_cast<char*>("reset-password"),
                    const_cast<char*>("admin"), nullptr};
    ::execve(STOWAGE_ADMIN_BINARY, argv, envp.data());
    ::_exit(127);
  }
  std::string screen;
  // Reads what the terminal shows until `text` appears or the program ends.
  auto readUntil = [&](const std::string& text) {
    for (;;) {
      if (!text.empty() && screen.find(text) != std::string::npos) return true;
      pollfd p{master, POLLIN, 0};
      if (::poll(&p, 1, 20'000) <= 0) return false;
      char buf[1024];
      ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0) return false;
      screen.append(buf, static_cast<size_t>(n));
    }
  };
  ASSERT_TRUE(readUntil("Новый пароль: ")) << screen;
  ASSERT_EQ(::write(master, "typed-secret-9\n", 15), 15);
  ASSERT_TRUE(readUntil("Повторите пароль: ")) << screen;
  ASSERT_EQ(::write(master, "typed-secret-9\n", 15), 15);
  readUntil("");
  int st = 0;
  ::waitpid(pid, &st, 0);
  ::close(master);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << screen;
  EXPECT_NE(screen.find("изменён"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("typed-secret-9"), std::string::npos) << screen;
  EXPECT_FALSE(service->signIn("admin", "typed-secret-9").empty());
}

// check on a healthy setup, then on one with a dangling permission, objects
// the service cannot show, and a bucket that does not exist.
TEST_F(AdminToolTest, Check) {
  auto service = start();
  std::string admin = service->signIn("admin", Service::kAdminPassword);
  auto folder = service->as(admin, "POST", "/api/admin/folders", R"({"name":"Отчёты"})");
  ASSERT_EQ(folder.status, 201);
  std::string prefix = folder.body.substr(folder.body.find("\"prefix\":\"") + 10);
  prefix = prefix.substr(0, prefix.find('"'));
  auto client = s3store::New(testing::s3Config(bucket()));
  ASSERT_TRUE(client);
  ASSERT_TRUE(blockOn((*client)->Put(Context(), prefix + "/fine.txt", s3store::Body::memory(std::string_view("x")), 1, "")));

  ToolRun run = runTool({"check"}, service->env(), dir_);
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.out,
            "база данных: целостность и внешние ключи в порядке\n"
            "бакет \"" + bucket() + "\": доступен\n"
            "папка \"Отчёты\" (\"" + prefix + "\"): 1 объектов, все видны\n"
            "check: в порядке\n");

  ASSERT_TRUE(blockOn((*client)->Put(Context(), prefix + "/nested/deep.txt", s3store::Body::memory(std::string_view("x")), 1, "")));
  ASSERT_TRUE(blockOn((*client)->Put(Context(), prefix + "/bell\x07.txt", s3store::Body::memory(std::string_view("x")), 1, "")));
  execSQL(service->db(), "PRAGMA foreign_keys=OFF; INSERT INTO permissions VALUES (1, 999, 2)");
  run = runTool({"check"}, service->env(), dir_);
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.out.find("ПРОБЛЕМА: база данных: foreign_key_check: permissions"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("объектов, которые сервис не может показать: 2: \"" + prefix + "/bell\\a.txt\", \"" +
                         prefix + "/nested/deep.txt\""),
            std::string::npos)
      << run.out;
  EXPECT_TRUE(run.out.ends_with("check: найдено проблем: 2\n")) << run.out;

  auto env = service->env();
  env["S3_BUCKET"] = bucket() + "-absent";
  run = runTool({"check"}, env, dir_);
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.out.find("ПРОБЛЕМА: бакет \"" + bucket() + "-absent\": не существует"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find(env["S3_SECRET_KEY"]), std::string::npos);
}

// On an installed system the tool needs no settings of its own: the
// installed file (STOWAGE_ENV_FILE here, /etc/stowage/stowage.env by
// default) fills in what the environment lacks, before .env does.
TEST_F(AdminToolTest, ReadsTheInstalledSettingsFile) {
  auto service = start();
  std::string installed;
  for (const auto& [name, value] : service->env())
    if (name != "DB_PATH") installed += name + "=" + value + "\n";
  installed += "DB_PATH=" + service->db().string() + "\n";
  std::ofstream(dir_ / "stowage.env") << installed;
  const fs::path work = dir_ / "work";
  fs::create_directories(work);
  std::ofstream(work / ".env") << "DB_PATH=" << (dir_ / "other.db").string() << "\nS3_BUCKET=other\n";
  const std::map<std::string, std::string> env{{"STOWAGE_ENV_FILE", (dir_ / "stowage.env").string()}};

  ToolRun run = runTool({"backup", (dir_ / "copy.db").string()}, env, work);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(column(dir_ / "copy.db", "SELECT username FROM users"), std::vector<std::string>{"admin"});
  run = runTool({"check"}, env, work);
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_TRUE(run.out.ends_with("check: в порядке\n")) << run.out;

  // The environment still wins.
  auto withPath = env;
  withPath["DB_PATH"] = (dir_ / "absent.db").string();
  run = runTool({"backup", (dir_ / "copy2.db").string()}, withPath, work);
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("база данных не найдена: "), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("\"" + (dir_ / "absent.db").string() + "\""), std::string::npos) << run.err;

  // A file named but unreadable is said before the tool goes on with the
  // rest: here .env, whose database does not exist.
  for (const fs::path& unreadable : {dir_ / "absent.env", dir_ / "stowage.env" / "below"}) {
    run = runTool({"backup", (dir_ / "copy3.db").string()}, {{"STOWAGE_ENV_FILE", unreadable.string()}}, work);
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(run.err.starts_with("stowage-admin: файл настроек \"" + unreadable.string() + "\" не прочитан: ")) << run.err;
    EXPECT_NE(run.err.find("\nstowage-admin: база данных не найдена: "), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("\"" + (dir_ / "other.db").string() + "\""), std::string::npos) << run.err;
    EXPECT_EQ(lineCount(run.err), 2u) << run.err;
  }
}

}  // namespace
}  // namespace stowage
