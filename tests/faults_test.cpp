// The executable under faults: a stop signal while uploads cannot finish, a
// kill in the middle of writes, a locked, read-only or removed database file,
// and a temporary directory that fills up. Each time the service answers as
// it must, keeps serving, and leaves nothing behind in the store.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/wait.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "internal/s3store/s3store.h"
#include "tests/support/fault_proxy.h"
#include "tests/support/http_client.h"
#include "tests/support/process.h"
#include "tests/support/s3_env.h"
#include "tests/support/s3_inspect.h"

namespace stowage {
namespace {

using namespace std::chrono_literals;
using testing::Process;
using testing::Response;
namespace fs = std::filesystem;

// Content that differs from file to file and from byte to byte.
std::string contentFor(const std::string& name, size_t size) {
  std::string out;
  out.reserve(size);
  for (size_t i = 0; out.size() < size; ++i) out += name + ":" + std::to_string(i) + ";";
  out.resize(size);
  return out;
}

// One SQL question with a one-column text answer per row.
// Opened for writing, as the service opens it: after a kill in the middle of
// a transaction the first reader must roll back the hot journal, which a
// read-only connection cannot do. A failure comes back as a row "error: ...".
std::vector<std::string> ask(const fs::path& db, const std::string& sql) {
  sqlite3* h = nullptr;
  std::vector<std::string> rows;
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READWRITE, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_prepare_v2(h, sql.c_str(), -1, &st, nullptr);
  while (rc == SQLITE_OK && (rc = sqlite3_step(st)) == SQLITE_ROW) {
    const unsigned char* text = sqlite3_column_text(st, 0);
    rows.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
    rc = SQLITE_OK;
  }
  if (rc != SQLITE_OK && rc != SQLITE_DONE) rows.push_back(std::string("error: ") + sqlite3_errmsg(h));
  sqlite3_finalize(st);
  sqlite3_close(h);
  return rows;
}

class Faults : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    dir_ = fs::temp_directory_path() / ("stowage-faults-" + std::to_string(::getpid()) + "-" + name);
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "tmp");
    std::string lower;
    for (char c : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    bucket_ = "faults-" + std::to_string(::getpid()) + "-" + lower.substr(0, 30);
    auto client = s3store::New(testing::s3Config(bucket_));
    ASSERT_TRUE(client) << client.error().text();
    store_ = std::move(*client);
  }
  void TearDown() override {
    if (HasFailure() && service_) service_->printLines();
    service_.reset();
    fs::remove_all(dir_);
    for (const auto& prefix : prefixes_)
      if (auto left = blockOn(store_->List(Context(), prefix)))
        for (const auto& o : *left) (void)blockOn(store_->Delete(Context(), o.Key));
  }

  // Starts the service on a free port; the store is the run's own unless
  // another endpoint (a proxy) is named.
  void start(const std::string& endpoint = "", const std::string& tmpDir = "") {
    auto env = testing::s3Env();
    if (!endpoint.empty()) env["S3_ENDPOINT"] = endpoint;
    env.insert({{"ADMIN_PASSWORD", "first-secret"},
                {"S3_BUCKET", bucket_},
                {"TMPDIR", tmpDir.empty() ? (dir_ / "tmp").string() : tmpDir}});
    for (const auto& [k, v] : extraEnv_) env[k] = v;
    service_ = testing::startListening(
        [&](uint16_t port) {
          env["PORT"] = std::to_string(port);
          return std::make_unique<Process>(STOWAGE_BINARY, env, dir_.string());
        },
        port_);
    ASSERT_TRUE(service_->waitForLine("сервер запущен", 30s));
    for (int i = 0; i < 200 && call("GET", "/healthz").status != 200; ++i) std::this_thread::sleep_for(10ms);
    cookie_ = signIn();
    ASSERT_FALSE(cookie_.empty());
  }

  Response call(const std::string& method, const std::string& target, const std::string& body = "",
                std::vector<std::string> headers = {}, std::chrono::milliseconds patience = 5s) {
    if (!cookie_.empty()) headers.push_back("Cookie: session=" + cookie_);
    try {
      return testing::request(port_, method, target, body, headers, patience);
    } catch (const std::exception&) {
      return {};  // no connection: status 0
    }
  }

  std::string signIn() {
    Response r = testing::request(port_, "POST", "/api/login", R"({"username":"admin","password":"first-secret"})",
                                  {"Content-Type: application/json"});
    std::string cookie = r.header("Set-Cookie");
    std::smatch m;
    return std::regex_search(cookie, m, std::regex("session=([^;]+)")) ? m[1].str() : "";
  }

  // A new folder: its id and its prefix in the bucket.
  std::pair<int64_t, std::string> folder(const std::string& name) {
    Response r = call("POST", "/api/admin/folders", R"({"name":")" + name + "\"}", {"Content-Type: application/json"});
    EXPECT_EQ(r.status, 201) << r.body;
    std::smatch id, prefix;
    if (!std::regex_search(r.body, id, std::regex(R"("id":(\d+))")) ||
        !std::regex_search(r.body, prefix, std::regex(R"("prefix":"([^"]+))")))
      return {0, "no-folder"};
    prefixes_.push_back(prefix[1]);
    return {std::stoll(id[1]), prefix[1]};
  }

  // An upload whose client waits up to `patience` for the answer.
  Response upload(int64_t folderID, const std::string& name, const std::string& content,
                  std::chrono::seconds patience = 10s) {
    return call("POST", "/api/folders/" + std::to_string(folderID) + "/files/upload",
                testing::multipartBody("b0undary", "file", name, content, "application/octet-stream"),
                {"Content-Type: multipart/form-data; boundary=b0undary"}, patience);
  }

  // The bytes of a file, through the download redirect; empty when missing.
  std::string download(int64_t folderID, const std::string& name) {
    Response r = call("GET", "/api/folders/" + std::to_string(folderID) + "/files/download?name=" + name);
    if (r.status != 302) return "";
    Response file = testing::fetch(r.header("Location"));
    return file.status == 200 ? file.body : "";
  }

  bool logged(const std::string& needle) {
    service_->waitForLine("no such line", 200ms);  // takes in what has arrived
    for (const auto& l : service_->lines())
      if (l.find(needle) != std::string::npos) return true;
    return false;
  }

  fs::path dir_;
  std::string bucket_;
  std::unique_ptr<s3store::Client> store_;
  std::vector<std::string> prefixes_;  // of the folders made, emptied at the end
  std::unique_ptr<Process> service_;
  uint16_t port_ = 0;
  std::string cookie_;
  std::map<std::string, std::string> extraEnv_;  // more settings for start()
};

// A stop signal while an upload is still going to a slow store: past the
// grace period the upload is cancelled and its multipart upload aborted,
// then the process ends cleanly.
TEST_F(Faults, StopSignalAbortsUploadsThatCannotFinish) {
  testing::FaultProxy proxy(testing::s3Port());
  start("127.0.0.1:" + std::to_string(proxy.port()));
  auto [id, prefix] = folder("slow");
  // 24 MiB in 8 MiB parts at 512 KiB/s each: far past the 5 s of grace.
  proxy.set({.fault = testing::FaultProxy::Fault::Slow,
             .bytes = 512 << 10,
             .direction = testing::FaultProxy::Direction::ToServer});
  Response answer;
  // Made before the clock below starts: in a sanitizer build it takes seconds.
  const std::string big = contentFor("big", 24 << 20);
  std::thread uploader([&] { answer = upload(id, "big.bin", big, 60s); });
  bool started = false;
  for (int i = 0; i < 300 && !started; ++i) {
    std::this_thread::sleep_for(20ms);
    for (const auto& line : proxy.requests()) started |= line.find("?uploads") != std::string::npos;
  }
  ASSERT_TRUE(started) << "the multipart upload never began";
  std::this_thread::sleep_for(300ms);
  service_->signal(SIGTERM);
  EXPECT_EQ(service_->wait(20s), 0);
  uploader.join();
  EXPECT_NE(answer.status, 201);
  EXPECT_TRUE(logged("\"level\":\"ERROR\",\"msg\":\"shutdown\""));
  proxy.pass();
  EXPECT_TRUE(testing::openUploads(*store_, prefix + "/").empty()) << "a multipart upload lingers";
  EXPECT_FALSE(blockOn(store_->Exists(Context(), prefix + "/big.bin")).value());
  EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));
}

// kill -9 in the middle of uploads, deletions and administration writes:
// after a restart the database is whole, no row points at nothing, every
// file answered with 201 (and not deleted since) is there with its bytes,
// and no temporary file is left.
TEST_F(Faults, KillDuringWritesLeavesAConsistentState) {
  start();
  auto [id, prefix] = folder("busy");
  std::mutex mu;
  std::map<std::string, std::string> stored;  // answered 201, no deletion sent
  std::atomic<bool> dead = false;
  std::vector<std::thread> workers;
  for (int w = 0; w < 3; ++w)
    workers.emplace_back([&, w] {
      for (int i = 0; !dead; ++i) {
        std::string name = "w" + std::to_string(w) + "-" + std::to_string(i) + ".bin";
        std::string content = contentFor(name, 1024 + static_cast<size_t>((i * 7919 + w * 104729) % (300 << 10)));
        Response r = upload(id, name, content);
        if (r.status == 0) break;
        // Every third upload, the one before it is deleted again; from the
        // moment the deletion is sent its file may or may not be there.
        const bool deleteOne = i % 3 == 2;
        const std::string previous = "w" + std::to_string(w) + "-" + std::to_string(i - 1) + ".bin";
        {
          std::lock_guard lk(mu);
          if (r.status == 201) stored[name] = content;
          if (deleteOne) stored.erase(previous);
        }
        if (deleteOne && call("DELETE", "/api/folders/" + std::to_string(id) + "/files?name=" + previous).status == 0)
          break;
      }
    });
  workers.emplace_back([&] {  // administration writes
    for (int i = 0; !dead; ++i) {
      std::string user = "user" + std::to_string(i);
      Response made = call("POST", "/api/admin/users",
                           R"({"username":")" + user + R"(","password":"password-1","role":"user"})",
                           {"Content-Type: application/json"});
      if (made.status == 0) break;
      std::smatch m;
      if (!std::regex_search(made.body, m, std::regex(R"("id":(\d+))"))) continue;
      call("PUT", "/api/admin/folders/" + std::to_string(id) + "/permissions",
           R"({"userId":)" + m[1].str() + R"(,"level":2})", {"Content-Type: application/json"});
      if (i % 2) call("DELETE", "/api/admin/users/" + m[1].str());
      // (Not folder(): this call may meet the kill. No file goes there.)
      Response other = call("POST", "/api/admin/folders", R"({"name":"f)" + std::to_string(i) + "\"}",
                            {"Content-Type: application/json"});
      if (other.status == 0) break;
      if (i % 3 == 0 && std::regex_search(other.body, m, std::regex(R"("id":(\d+))")))
        call("DELETE", "/api/admin/folders/" + m[1].str());
    }
  });
  std::this_thread::sleep_for(3s);
  service_->signal(SIGKILL);
  dead = true;
  for (auto& t : workers) t.join();
  service_.reset();

  const fs::path db = dir_ / "data" / "stowage.db";
  EXPECT_EQ(ask(db, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
  EXPECT_TRUE(ask(db, "PRAGMA foreign_key_check").empty()) << "a row points at nothing";
  EXPECT_GT(ask(db, "SELECT username FROM users").size(), 1u) << "no administration write happened";
  ASSERT_GE(stored.size(), 3u) << "too few uploads before the kill";

  cookie_.clear();
  start();
  for (const auto& [name, content] : stored) EXPECT_TRUE(download(id, name) == content) << name;
  EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));
}

// The database file locked by another process for longer than the service
// waits: requests that need it answer 500 and are logged, the others go on,
// and once the lock is gone the same requests succeed.
TEST_F(Faults, LockedDatabase) {
  start();
  const fs::path db = dir_ / "data" / "stowage.db";
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  std::atomic<int> signInStatus = 0;
  std::thread waiting([&] {
    // It waits for the lock as long as the service does, a few seconds.
    signInStatus = testing::request(port_, "POST", "/api/login", R"({"username":"admin","password":"first-secret"})",
                                    {"Content-Type: application/json"}, 15s)
                       .status;
  });
  std::this_thread::sleep_for(500ms);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(call("GET", "/healthz").status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << "the health probe waited for the lock";
  waiting.join();
  EXPECT_EQ(signInStatus, 500);
  EXPECT_TRUE(logged("database is locked"));
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  EXPECT_FALSE(signIn().empty());
  EXPECT_EQ(call("GET", "/api/me").status, 200);
}

// The data directory turned read-only under the running service: writes
// answer 500 and are logged, reads go on; writable again, writes succeed.
TEST_F(Faults, ReadOnlyDatabase) {
  start();
  const fs::path data = dir_ / "data";
  if (::mount(data.c_str(), data.c_str(), nullptr, MS_BIND, nullptr) != 0)
    GTEST_SKIP() << "needs the right to mount (root)";
  ASSERT_EQ(::mount(nullptr, data.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
  Response made = call("POST", "/api/admin/folders", R"({"name":"ro"})", {"Content-Type: application/json"});
  Response listed = call("GET", "/api/folders");
  ::mount(nullptr, data.c_str(), nullptr, MS_REMOUNT | MS_BIND, nullptr);
  ::umount(data.c_str());
  EXPECT_EQ(made.status, 500) << made.body;
  EXPECT_EQ(listed.status, 200);
  EXPECT_TRUE(logged("\"msg\":\"admin: создать папку\",\"err\":\"store: CreateFolder: unable to open database file\""));
  EXPECT_EQ(call("POST", "/api/admin/folders", R"({"name":"ro"})", {"Content-Type: application/json"}).status, 201);
}

// The database file removed under the running service: SQLite refuses to
// write to a file that is gone, so writes answer 500 and are logged; reads
// and everything else go on.
TEST_F(Faults, RemovedDatabaseFile) {
  start();
  fs::remove(dir_ / "data" / "stowage.db");
  EXPECT_EQ(call("POST", "/api/admin/folders", R"({"name":"gone"})", {"Content-Type: application/json"}).status, 500);
  EXPECT_TRUE(logged("\"msg\":\"admin: создать папку\""));
  EXPECT_EQ(call("GET", "/api/folders").status, 200);
  EXPECT_EQ(call("GET", "/api/me").status, 200);
}

// A temporary directory that fills up while a large upload spills to it:
// the upload is refused, nothing reaches the bucket, the space is given
// back, and uploads succeed again.
TEST_F(Faults, FullTemporaryDirectory) {
  const fs::path small = dir_ / "small-tmp";
  fs::create_directories(small);
  if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=1m") != 0) GTEST_SKIP() << "needs the right to mount (root)";
  start("", small.string());
  auto [id, prefix] = folder("spill");
  // Past the 64 MiB kept in memory, the rest goes to the temporary file.
  Response big = upload(id, "big.bin", contentFor("big", 70 << 20));
  EXPECT_EQ(big.status, 400) << big.body;
  EXPECT_EQ(big.body, "{\"error\":\"не удалось прочитать файл\"}\n");
  EXPECT_FALSE(blockOn(store_->Exists(Context(), prefix + "/big.bin")).value());
  EXPECT_TRUE(fs::is_empty(small));
  EXPECT_EQ(upload(id, "small.bin", "fits").status, 201);
  ASSERT_EQ(::mount("tmpfs", small.c_str(), "tmpfs", MS_REMOUNT, "size=200m"), 0);
  EXPECT_EQ(upload(id, "big.bin", contentFor("big", 70 << 20)).status, 201);
  service_.reset();
  ::umount(small.c_str());
}

// Stops one thread of a process, found by its name, while the others run on
// (ptrace's interrupt of that thread alone), until thawed or destroyed.
class FrozenThread {
 public:
  FrozenThread(pid_t pid, const std::string& name) {
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
      std::ifstream comm(task.path() / "comm");
      std::string taskName;
      std::getline(comm, taskName);
      if (taskName == name) tid_ = std::stoi(task.path().filename().string());
    }
    if (tid_ <= 0 || ::ptrace(PTRACE_SEIZE, tid_, nullptr, nullptr) != 0) {
      tid_ = -1;
      return;
    }
    int status = 0;
    if (::ptrace(PTRACE_INTERRUPT, tid_, nullptr, nullptr) != 0 || ::waitpid(tid_, &status, __WALL) != tid_) thaw();
  }
  ~FrozenThread() { thaw(); }
  FrozenThread(const FrozenThread&) = delete;

  bool frozen() const { return tid_ > 0; }
  void thaw() {
    if (tid_ > 0) ::ptrace(PTRACE_DETACH, tid_, nullptr, nullptr);
    tid_ = -1;
  }

 private:
  pid_t tid_ = -1;
};

// Faults of the service's own that its answers present as the client's: a
// form whose spool file cannot be made or that its disk cannot hold, a form
// job the file pool dropped, an
// upload body that did not arrive within the time limit (400 "не удалось
// прочитать файл" each), and a session the database could not look up (401
// "требуется вход"). The answers stay as they are; each cause is counted by
// stowage_http_masked_faults_total and named by its request line's "cause".
TEST_F(Faults, ServerFaultsBehindRefusalsAreCountedAndLogged) {
  const fs::path small = dir_ / "small-tmp";
  fs::create_directories(small);
  if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=1m") != 0) GTEST_SKIP() << "needs the right to mount (root)";
  struct Unmount {
    fs::path dir;
    ~Unmount() { ::umount2(dir.c_str(), MNT_DETACH); }
  } unmount{small};
  const uint16_t metricsPort = testing::freePort();
  extraEnv_ = {{"LOG_REQUESTS", "true"},
               {"METRICS_ADDR", "127.0.0.1:" + std::to_string(metricsPort)},
               {"UPLOAD_TIMEOUT", "3s"}};  // the upload's read and write limits
  start("", small.string());
  if (FrozenThread probe(service_->pid(), "stowage-file"); !probe.frozen())
    GTEST_SKIP() << "needs the right to trace the service's threads (ptrace)";
  auto [id, prefix] = folder("masked");
  const std::string uploadTarget = "/api/folders/" + std::to_string(id) + "/files/upload";
  const std::string unreadable = "{\"error\":\"не удалось прочитать файл\"}\n";
  // The upload's request up to its body, which declares `size` bytes.
  auto uploadHead = [&](size_t size) {
    return "POST " + uploadTarget + " HTTP/1.1\r\nHost: x\r\nCookie: session=" + cookie_ +
           "\r\nContent-Type: multipart/form-data; boundary=b0undary\r\nContent-Length: " + std::to_string(size) +
           "\r\n\r\n";
  };
  const std::string form = testing::multipartBody("b0undary", "file", "a.txt", "contents", "text/plain");
  auto masked = [&](const std::string& cause) {
    const std::string text = testing::request(metricsPort, "GET", "/metrics").body;
    const std::string series = "\nstowage_http_masked_faults_total{cause=\"" + cause + "\"} ";
    const size_t at = text.find(series);
    return at == std::string::npos ? -1 : std::stoi(text.substr(at + series.size()));
  };

  const struct {
    std::string cause;
    std::string route;
    int status;
    std::function<void()> provoke;
  } cases[] = {
      // Past the memory budget the file goes to a spool file, which cannot
      // be made on a read-only disk.
      {"spool_failed", "/api/folders/{id}/files/upload", 400,
       [&] {
         ASSERT_EQ(::mount("tmpfs", small.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, "size=1m"), 0);
         Response big = upload(id, "big.bin", contentFor("big", 70 << 20));
         ASSERT_EQ(::mount("tmpfs", small.c_str(), "tmpfs", MS_REMOUNT, "size=1m"), 0);
         EXPECT_EQ(big.status, 400);
         EXPECT_EQ(big.body, unreadable);
       }},
      // The spool file's disk holds 1 MiB.
      {"spool_full", "/api/folders/{id}/files/upload", 400,
       [&] {
         Response big = upload(id, "big.bin", contentFor("big", 70 << 20));
         EXPECT_EQ(big.status, 400);
         EXPECT_EQ(big.body, unreadable);
       }},
      // The file pool's thread stands still while the upload waits for it:
      // the upload's time limit ends the request and its job is dropped.
      {"pool_cancelled", "/api/folders/{id}/files/upload", 400,
       [&] {
         FrozenThread file(service_->pid(), "stowage-file");
         ASSERT_TRUE(file.frozen()) << "the file thread could not be stopped";
         testing::RawConn c(port_);
         c.send(uploadHead(form.size()) + form);
         bool closed = false;
         c.readAll(20s, &closed);
         EXPECT_TRUE(closed);
       }},
      // The body stops coming until the upload's time limit.
      {"body_timeout", "/api/folders/{id}/files/upload", 400,
       [&] {
         testing::RawConn c(port_);
         c.send(uploadHead(form.size()) + form.substr(0, 40));
         bool closed = false;
         c.readAll(20s, &closed);
         EXPECT_TRUE(closed);
       }},
      // The database is locked for longer than the store waits.
      {"session_store", "/api/me", 401,
       [&] {
         sqlite3* other = nullptr;
         ASSERT_EQ(sqlite3_open((dir_ / "data" / "stowage.db").c_str(), &other), SQLITE_OK);
         ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
         Response me = call("GET", "/api/me", "", {}, 20s);
         sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
         sqlite3_close(other);
         EXPECT_EQ(me.status, 401);
         EXPECT_EQ(me.body, "{\"error\":\"требуется вход\"}\n");
       }},
  };
  std::set<std::string> seen;
  for (const auto& c : cases) EXPECT_EQ(masked(c.cause), 0) << c.cause;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cause);
    c.provoke();
    seen.insert(c.cause);
    const std::string line = R"("msg":"request","method":")" + std::string(c.route == "/api/me" ? "GET" : "POST") +
                             R"(","route":")" + c.route + R"(","status":)" + std::to_string(c.status) +
                             R"(,"cause":")" + c.cause + R"(","bytesIn":)";
    EXPECT_TRUE(service_->waitForLine(line, 10s)) << line;
    for (const auto& other : cases) EXPECT_EQ(masked(other.cause), seen.contains(other.cause) ? 1 : 0) << other.cause;
  }
  // Refusals that are the client's own, and answers that succeed, name no
  // cause; neither does anything else.
  EXPECT_EQ(call("POST", uploadTarget, "not a form", {"Content-Type: text/plain"}).status, 400);
  EXPECT_EQ(upload(id, "fine.txt", "fits").status, 201);
  EXPECT_TRUE(service_->waitForLine(R"("route":"/api/folders/{id}/files/upload","status":201,"bytesIn")", 5s));
  int causes = 0;
  for (const auto& l : service_->lines()) causes += l.find("\"cause\"") != std::string::npos;
  EXPECT_EQ(causes, 5);
  for (const auto& c : cases) EXPECT_EQ(masked(c.cause), 1) << c.cause;
}

// Store faults that a repeat mends, or must not be repeated, each against
// the requests it hits: how often the service sent the request, what it
// answered, and what the store and the temporary directory hold afterwards.
TEST_F(Faults, PassingStoreFaultsAreRepeatedWhereSafe) {
  testing::FaultProxy proxy(testing::s3Port());
  start("127.0.0.1:" + std::to_string(proxy.port()));
  auto [id, prefix] = folder("retry");
  const std::string files = "/api/folders/" + std::to_string(id) + "/files";
  const std::string big = contentFor("big", 20 << 20);  // a multipart upload of three parts
  using F = testing::FaultProxy::Fault;
  auto answer = [](int status, const std::string& reason, const std::string& code) {
    const std::string xml = "<?xml version=\"1.0\"?><Error><Code>" + code + "</Code><Message></Message></Error>";
    return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Type: application/xml\r\n" +
           "Content-Length: " + std::to_string(xml.size()) + "\r\nConnection: close\r\n\r\n" + xml;
  };
  enum class Op { List, Download, Delete, Put, Initiate, Part, Complete };
  struct Target {
    std::string request;  // the request line the fault hits
    int success;          // the service's answer when the request gets through
  };
  const std::string path = "/" + bucket_ + "/" + prefix + "/";  // of the folder's objects
  std::map<Op, Target> targets{
      {Op::List, {"^GET /" + bucket_ + "\\?list-type=2", 200}},
      {Op::Download, {"^HEAD " + path + "f\\.txt ", 302}},
      {Op::Delete, {"^DELETE " + path + "f\\.txt ", 204}},
      {Op::Put, {"^PUT " + path + "s\\.txt ", 201}},
      {Op::Initiate, {"^POST " + path + "big\\.bin\\?uploads=? ", 201}},
      {Op::Part, {"^PUT " + path + "big\\.bin\\?partNumber=1&", 201}},
      {Op::Complete, {"^POST " + path + "big\\.bin\\?uploadId=", 201}},
  };
  struct Row {
    std::string what;
    F fault;
    std::string answer;  // F::AnswerTo
    int times;           // the first `times` requests hit (0: all)
    std::vector<Op> ops;
    int attempts;        // requests sent (the most of any one request line)
    bool mended;         // the service answers as without the fault (else 500)
    bool openUpload = false;  // a multipart upload stays open in the store
  } rows[] = {
      {"503 SlowDown twice", F::AnswerTo, answer(503, "Slow Down", "SlowDown"), 2,
       {Op::List, Op::Download, Op::Delete, Op::Put, Op::Initiate, Op::Part, Op::Complete}, 3, true},
      {"500 InternalError every time", F::AnswerTo, answer(500, "Internal Server Error", "InternalError"), 0,
       {Op::List, Op::Download, Op::Delete, Op::Put, Op::Initiate, Op::Part, Op::Complete}, 4, false},
      {"502 once", F::AnswerTo, answer(502, "Bad Gateway", ""), 1, {Op::List, Op::Part}, 2, true},
      // A gateway may have passed the request on: a second upload could open.
      {"502 once, starting an upload", F::AnswerTo, answer(502, "Bad Gateway", ""), 1, {Op::Initiate}, 1, false},
      {"504 once", F::AnswerTo, answer(504, "Gateway Timeout", ""), 1, {Op::Delete, Op::Complete}, 2, true},
      {"400 RequestTimeout once", F::AnswerTo, answer(400, "Bad Request", "RequestTimeout"), 1, {Op::Put, Op::Part}, 2,
       true},
      {"200 with InternalError once", F::AnswerTo, answer(200, "OK", "InternalError"), 1, {Op::Complete}, 2, true},
      {"403 AccessDenied", F::AnswerTo, answer(403, "Forbidden", "AccessDenied"), 1,
       {Op::List, Op::Delete, Op::Put, Op::Initiate, Op::Part, Op::Complete}, 1, false},
      {"answer lost once", F::LoseAnswerTo, "", 1, {Op::List, Op::Download, Op::Delete, Op::Put, Op::Part}, 2, true},
      // The repeat finds the upload completed: the object's ETag tells.
      {"answer lost once, completing", F::LoseAnswerTo, "", 1, {Op::Complete}, 2, true},
      // A repeat would open a second upload; the first stays to the store's
      // clean-up of incomplete uploads.
      {"answer lost once, starting", F::LoseAnswerTo, "", 1, {Op::Initiate}, 1, false, true},
  };
  const std::string fileKey = prefix + "/f.txt";
  for (const auto& r : rows) {
    for (Op op : r.ops) {
      const Target& t = targets.at(op);
      SCOPED_TRACE(r.what + ": " + t.request);
      proxy.pass();
      ASSERT_TRUE(blockOn(store_->Put(Context(), fileKey, s3store::Body::memory(std::string_view("f")), 1, "")));
      proxy.set({.fault = r.fault, .answer = r.answer, .match = t.request, .times = r.times});
      const size_t before = proxy.requests().size();
      const bool upload = op == Op::Put || op >= Op::Initiate;
      const std::string name = op == Op::Put ? "s.txt" : "big.bin";
      const std::string content = op == Op::Put ? "abc" : big;
      Response got = op == Op::List       ? call("GET", files)
                     : op == Op::Download ? call("GET", files + "/download?name=f.txt")
                     : op == Op::Delete   ? call("DELETE", files + "?name=f.txt")
                                          : this->upload(id, name, content, 30s);
      EXPECT_EQ(got.status, r.mended ? t.success : 500) << got.body;

      std::map<std::string, int> sent;
      auto lines = proxy.requests();
      for (size_t i = before; i < lines.size(); ++i)
        if (std::regex_search(lines[i], std::regex(t.request))) ++sent[lines[i]];
      int most = 0;
      for (const auto& [line, n] : sent) most = std::max(most, n);
      EXPECT_EQ(most, r.attempts);

      proxy.pass();
      if (upload) {
        const std::string key = prefix + "/" + name;
        EXPECT_EQ(blockOn(store_->Exists(Context(), key)).value(), r.mended);
        if (r.mended) {
          EXPECT_TRUE(download(id, name) == content) << "the stored bytes differ";
        }
        (void)blockOn(store_->Delete(Context(), key));
      }
      if (op == Op::Delete && r.mended) {
        EXPECT_FALSE(blockOn(store_->Exists(Context(), fileKey)).value());
      }
      auto open = testing::openUploads(*store_, prefix + "/");
      EXPECT_EQ(open.size(), r.openUpload ? 1u : 0u);
      for (const auto& uploadId : open) (void)blockOn(store_->AbortMultipartUpload(prefix + "/big.bin", uploadId));
      EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));
    }
  }
  EXPECT_TRUE(logged("\"level\":\"INFO\",\"msg\":\"s3store: повтор запроса\",\"op\":\"upload part 1\""));
}

// Every connection to the store reset after some megabytes: with 12 MiB
// a part that meets the reset is sent again on a fresh connection and a
// 128 MiB upload (half of it spooled to disk) is stored byte for byte; with
// 3 MiB no part ever gets through, and the upload answers 500 leaving no
// object, no open multipart upload and no temporary file.
TEST_F(Faults, ResetConnectionsDuringALargeUpload) {
  testing::FaultProxy proxy(testing::s3Port());
  start("127.0.0.1:" + std::to_string(proxy.port()));
  auto [id, prefix] = folder("resets");
  const std::string content = contentFor("large", 128 << 20);
  struct Case {
    size_t resetAfter;
    int status;
  } cases[] = {{12 << 20, 201}, {3 << 20, 500}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.resetAfter >> 20) + " MiB");
    proxy.set({.fault = testing::FaultProxy::Fault::ResetAfter,
               .bytes = c.resetAfter,
               .direction = testing::FaultProxy::Direction::ToServer});
    Response r = upload(id, "large.bin", content, 120s);
    EXPECT_EQ(r.status, c.status) << r.body;
    proxy.pass();
    EXPECT_TRUE(testing::openUploads(*store_, prefix + "/").empty()) << "a multipart upload lingers";
    EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));
    if (c.status == 201) {
      EXPECT_TRUE(download(id, "large.bin") == content) << "the stored bytes differ";
      ASSERT_TRUE(blockOn(store_->Delete(Context(), prefix + "/large.bin")));
    } else {
      EXPECT_FALSE(blockOn(store_->Exists(Context(), prefix + "/large.bin")).value());
    }
  }
  EXPECT_TRUE(logged("\"cause\":\"Send failure: Connection reset by peer: no complete answer\"") ||
              logged("\"cause\":\"Recv failure: Connection reset by peer: no complete answer\""));
}

}  // namespace
}  // namespace stowage
