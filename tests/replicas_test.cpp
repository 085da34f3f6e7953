// Several replicas of the real executable on one PostgreSQL database and one
// bucket: starting together, sessions and files across replicas, the rules
// that span them, PostgreSQL going away and coming back, a replica killed in
// the middle of uploads, and a SQLite deployment moved over.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "tests/support/json_text.h"
#include "tests/support/raw_client.h"
#include "tests/support/service.h"
#include "tests/support/test_database.h"

namespace stowage {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::Backend;
using testing::Response;
using testing::Service;
using testing::TestDatabase;

long threadsOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("Threads:")) return std::stol(line.substr(8));
  return -1;
}

int countLines(Service& s, const std::string& needle) {
  s.process().waitForLine("no such line", 200ms);
  int n = 0;
  for (const auto& l : s.process().lines()) n += l.find(needle) != std::string::npos;
  return n;
}

// Runs scripts/pg-local on the run's cluster (scripts/test exports its
// directory): stops it, or starts it again with the same data and port.
void cluster(const std::string& verb) {
  const char* dir = std::getenv("STOWAGE_TEST_PG_DIR");
  ASSERT_TRUE(dir && *dir) << "STOWAGE_TEST_PG_DIR is not set";
  const std::string cmd = "bash " + std::string(STOWAGE_SOURCE_DIR) + "/scripts/pg-local " + verb + " --dir " +
                          dir + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

class Replicas : public ::testing::Test {
 protected:
  // Starts `n` replicas at once on the database and one bucket.
  void start(int n, const std::string& name) {
    bucket_ = name + "-" + std::to_string(::getpid());
    std::vector<std::thread> starts;
    const size_t first = replicas_.size();
    replicas_.resize(first + static_cast<size_t>(n));
    // Ports chosen one after the other, so that replicas starting at once
    // never pick the same.
    while (ports_.size() < replicas_.size())
      if (uint16_t p = testing::freePort(); std::find(ports_.begin(), ports_.end(), p) == ports_.end())
        ports_.push_back(p);
    for (size_t i = first; i < replicas_.size(); ++i)
      starts.emplace_back([this, i] { replicas_[i] = startOne(i); });
    for (auto& t : starts) t.join();
    for (size_t i = first; i < replicas_.size(); ++i) ASSERT_TRUE(replicas_[i] && replicas_[i]->started()) << i;
  }
  std::unique_ptr<Service> startOne(size_t i) {
    const fs::path dir = fs::temp_directory_path() / (bucket_ + "-r" + std::to_string(i));
    fs::remove_all(dir);
    fs::create_directories(dir);
    dirs_.push_back(dir);
    auto env = db_.env();
    env.insert(extraEnv_.begin(), extraEnv_.end());
    env["PORT"] = std::to_string(ports_[i]);
    return std::make_unique<Service>(bucket_, env, dir);
  }
  void TearDown() override {
    replicas_.clear();
    for (const auto& d : dirs_) fs::remove_all(d);
  }
  Service& at(size_t i) { return *replicas_[i]; }

  int64_t makeFolder(const std::string& cookie, const std::string& name) {
    Response r = at(0).as(cookie, "POST", "/api/admin/folders", R"({"name":")" + name + "\"}");
    EXPECT_EQ(r.status, 201) << r.body;
    return testing::jsonInt(r.body, "id");
  }
  Response upload(size_t replica, const std::string& cookie, int64_t folder, const std::string& name,
                  const std::string& content) {
    return at(replica).as(cookie, "POST", "/api/folders/" + std::to_string(folder) + "/files/upload",
                          testing::multipartBody("xx", "file", name, content, "text/plain"),
                          {"Content-Type: multipart/form-data; boundary=xx"});
  }

  TestDatabase db_{Backend::PostgreSQL};
  std::string bucket_;
  std::vector<std::unique_ptr<Service>> replicas_;
  std::vector<fs::path> dirs_;
  std::vector<uint16_t> ports_;
  std::map<std::string, std::string> extraEnv_;
};

// Three replicas started at once on an empty database all start, and only
// one of them creates the first administrator; one started later creates
// nothing. A session made on one works on every other; a folder made on one,
// a file uploaded through another, are listed and downloaded through the
// third; a deleted user's sessions end on all at once.
TEST_F(Replicas, StartTogetherAndServeAsOne) {
  start(3, "replicas");
  int created = 0;
  for (size_t i = 0; i < 3; ++i) created += countLines(at(i), "создан администратор");
  EXPECT_EQ(created, 1);
  start(1, "replicas");
  EXPECT_EQ(countLines(at(3), "создан администратор"), 0);
  EXPECT_EQ(db_.query("SELECT count(*) FROM users"), std::vector<std::string>{"1"});

  const std::string admin = at(1).signIn("admin", Service::kAdminPassword);
  ASSERT_FALSE(admin.empty());
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(at(i).as(admin, "GET", "/api/me").status, 200) << i;

  const int64_t folder = makeFolder(admin, "Общая");
  ASSERT_EQ(upload(2, admin, folder, "отчёт.txt", "содержимое").status, 201);
  Response listed = at(0).as(admin, "GET", "/api/folders/" + std::to_string(folder) + "/files");
  EXPECT_EQ(listed.status, 200);
  EXPECT_NE(listed.body.find("отчёт.txt"), std::string::npos) << listed.body;
  Response download = at(1).as(admin, "GET",
                               "/api/folders/" + std::to_string(folder) + "/files/download?name=%D0%BE%D1%82%D1%87%D1%91%D1%82.txt");
  EXPECT_EQ(download.status, 302) << download.body;

  Response made = at(3).as(admin, "POST", "/api/admin/users", R"({"username":"ivan","password":"password-1","role":"user"})");
  ASSERT_EQ(made.status, 201);
  // Unique names give the same refusal through any replica.
  Response again = at(2).as(admin, "POST", "/api/admin/users", R"({"username":"ivan","password":"password-2","role":"user"})");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body, R"({"error":"пользователь с таким логином уже существует"})" "\n");
  const std::string ivan = at(0).signIn("ivan", "password-1");
  ASSERT_FALSE(ivan.empty());
  EXPECT_EQ(at(2).as(ivan, "GET", "/api/me").status, 200);
  EXPECT_EQ(at(1).as(admin, "DELETE", "/api/admin/users/" + std::to_string(testing::jsonInt(made.body, "id"))).status,
            204);
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(at(i).as(ivan, "GET", "/api/me").status, 401) << i;
}

// Two administrators delete each other at the same moment through two
// replicas: one deletion succeeds and the other is refused, never both.
TEST_F(Replicas, LastAdministratorRaceAcrossReplicas) {
  start(2, "last-admin");
  std::string survivor = at(0).signIn("admin", Service::kAdminPassword);
  Response me = at(0).as(survivor, "GET", "/api/me");
  int64_t survivorID = testing::jsonInt(me.body, "id");
  for (int round = 0; round < 15; ++round) {
    // The survivor of the last round and a new administrator are the only two.
    const std::string name = "adm" + std::to_string(round);
    Response made = at(round % 2).as(survivor, "POST", "/api/admin/users",
                                     R"({"username":")" + name + R"(","password":"password-1","role":"admin"})");
    ASSERT_EQ(made.status, 201) << made.body;
    const int64_t newID = testing::jsonInt(made.body, "id");
    const std::string other = at(1).signIn(name, "password-1");
    Response ra, rb;
    std::thread ta([&] { ra = at(0).as(survivor, "DELETE", "/api/admin/users/" + std::to_string(newID)); });
    std::thread tb([&] { rb = at(1).as(other, "DELETE", "/api/admin/users/" + std::to_string(survivorID)); });
    ta.join();
    tb.join();
    ASSERT_EQ((ra.status == 204) + (rb.status == 204), 1)
        << "round " << round << ": " << ra.status << " " << ra.body << " / " << rb.status << " " << rb.body;
    const Response& refused = ra.status == 204 ? rb : ra;
    EXPECT_TRUE(refused.status == 409 || refused.status == 401) << refused.status << " " << refused.body;
    if (refused.status == 409) {
      EXPECT_EQ(refused.body, R"({"error":"нельзя удалить последнего администратора"})" "\n");
    }
    ASSERT_EQ(db_.query("SELECT count(*) FROM users WHERE role = 'admin'"), std::vector<std::string>{"1"});
    if (rb.status == 204) {
      survivor = other;
      survivorID = newID;
    }
  }
}

// Many parallel requests are suspensions, not threads. PostgreSQL stopped
// under load: sign-ins answer the usual 500 with the usual ERROR line, the
// session guard its 401, each at once; the health probe is untouched; once
// PostgreSQL is back the service answers again by itself.
TEST_F(Replicas, OutageOfPostgreSQLUnderLoad) {
  start(1, "outage");
  Service& svc = at(0);
  const std::string admin = svc.signIn("admin", Service::kAdminPassword);
  ASSERT_FALSE(admin.empty());
  const long threads = threadsOf(svc.process().pid());

  auto burst = [&](int n, const std::string& method, const std::string& target, const std::string& body) {
    std::map<std::string, int> answers;
    std::mutex mu;
    std::vector<std::thread> clients;
    for (int i = 0; i < n; ++i)
      clients.emplace_back([&] {
        Response r = svc.as(admin, method, target, body);
        std::lock_guard lock(mu);
        ++answers[std::to_string(r.status) + " " + r.body];
      });
    for (auto& t : clients) t.join();
    return answers;
  };
  const std::string me = "200 " + svc.as(admin, "GET", "/api/me").body;
  EXPECT_EQ(burst(300, "GET", "/api/me", ""), (std::map<std::string, int>{{me, 300}}));
  EXPECT_EQ(threadsOf(svc.process().pid()), threads);

  cluster("stop");
  const auto before = std::chrono::steady_clock::now();
  const std::string signIn = R"({"username":"admin","password":"first-secret"})";
  EXPECT_EQ(burst(50, "POST", "/api/login", signIn),
            (std::map<std::string, int>{{"500 {\"error\":\"внутренняя ошибка\"}\n", 50}}));
  EXPECT_EQ(burst(50, "GET", "/api/me", ""),
            (std::map<std::string, int>{{"401 {\"error\":\"требуется вход\"}\n", 50}}));
  EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
  EXPECT_EQ(svc.call("GET", "/healthz").status, 200);
  EXPECT_EQ(threadsOf(svc.process().pid()), threads);
  EXPECT_GE(countLines(svc, R"("level":"ERROR")"), 50);

  cluster("start");
  bool back = false;
  for (int i = 0; i < 100 && !back; ++i) {
    back = svc.as(admin, "GET", "/api/me").status == 200;
    if (!back) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(back);
  EXPECT_EQ(burst(100, "GET", "/api/me", ""), (std::map<std::string, int>{{me, 100}}));
}

// A request whose client goes away while its statement waits inside
// PostgreSQL stops waiting and gives its connection back: with a pool of
// one, the next request is served while the first one's table is still
// locked by another program.
TEST_F(Replicas, CancelledRequestGivesItsConnectionBack) {
  extraEnv_ = {{"DATABASE_POOL", "1"}, {"LOG_REQUESTS", "true"}};
  start(1, "cancel");
  Service& svc = at(0);
  const std::string admin = svc.signIn("admin", Service::kAdminPassword);
  ASSERT_FALSE(admin.empty());
  std::unique_ptr<PGconn, decltype(&PQfinish)> holder(PQconnectdb(db_.url().c_str()), &PQfinish);
  ASSERT_EQ(PQstatus(holder.get()), CONNECTION_OK);
  PQclear(PQexec(holder.get(), "BEGIN; LOCK TABLE sessions IN ACCESS EXCLUSIVE MODE"));
  {
    testing::RawConn gone(svc.port());
    gone.send("GET /api/me HTTP/1.1\r\nHost: t\r\nCookie: session=" + admin + "\r\n\r\n");
    std::this_thread::sleep_for(300ms);  // its statement now waits for the lock
  }
  // The service has seen the client go (its request is logged as it ends):
  // a statement sent before that would queue behind the stalled one and end
  // with its connection.
  ASSERT_TRUE(svc.process().waitForLine(R"("route":"/api/me")"));
  const auto before = std::chrono::steady_clock::now();
  Response other = svc.call("POST", "/api/login", R"({"username":"nobody","password":"whatever-1"})",
                            {"Content-Type: application/json"});
  EXPECT_EQ(other.status, 401) << other.body;
  EXPECT_LT(std::chrono::steady_clock::now() - before, 3s);
  PQclear(PQexec(holder.get(), "COMMIT"));
  EXPECT_EQ(svc.as(admin, "GET", "/api/me").status, 200);
}

// PostgreSQL restarted while the service is idle: its connections were
// ended meanwhile, and the first request after finds that out before it
// sends anything, so it is answered as if nothing had happened.
TEST_F(Replicas, RestartOfPostgreSQLWhileIdleIsInvisible) {
  start(1, "restart-idle");
  const std::string admin = at(0).signIn("admin", Service::kAdminPassword);
  ASSERT_FALSE(admin.empty());
  for (int i = 0; i < 20; ++i) ASSERT_EQ(at(0).as(admin, "GET", "/api/me").status, 200);
  for (int round = 0; round < 2; ++round) {
    cluster("stop");
    cluster("start");
    std::this_thread::sleep_for(200ms);  // the ended connections' last words arrive
    EXPECT_EQ(at(0).as(admin, "GET", "/api/me").status, 200) << round;
    EXPECT_EQ(at(0).as(admin, "GET", "/api/folders").status, 200) << round;
  }
}

// A replica killed in the middle of uploads takes only its own requests
// with it: the other keeps serving, and a replica started in its place
// finds everything.
TEST_F(Replicas, KillingOneReplicaDuringUploads) {
  start(2, "kill");
  const std::string admin = at(0).signIn("admin", Service::kAdminPassword);
  const int64_t folder = makeFolder(admin, "Загрузки");
  std::atomic<bool> stop = false;
  std::atomic<int> survivorOK = 0, survivorFailed = 0;
  std::thread victimLoad([&] {
    for (int i = 0; !stop; ++i) (void)upload(0, admin, folder, "v" + std::to_string(i) + ".txt", std::string(200'000, 'v'));
  });
  std::thread survivorLoad([&] {
    for (int i = 0; !stop; ++i)
      (upload(1, admin, folder, "s" + std::to_string(i) + ".txt", "s").status == 201 ? survivorOK : survivorFailed)++;
  });
  std::this_thread::sleep_for(700ms);
  ::kill(at(0).process().pid(), SIGKILL);
  std::this_thread::sleep_for(700ms);
  stop = true;
  victimLoad.join();
  survivorLoad.join();
  EXPECT_GT(survivorOK, 0);
  EXPECT_EQ(survivorFailed, 0);
  EXPECT_EQ(at(1).as(admin, "GET", "/api/me").status, 200);
  replicas_[0].reset();
  start(1, "kill");
  Response listed = at(2).as(admin, "GET", "/api/folders/" + std::to_string(folder) + "/files");
  EXPECT_EQ(listed.status, 200);
  EXPECT_NE(listed.body.find("s0.txt"), std::string::npos);
}

// An address that cannot be used stops the start with one "store: " line and
// status 1, and the service never falls back to a SQLite file, which would
// split the data in two. The password is not in the line.
TEST_F(Replicas, UnusableAddressStopsTheStart) {
  const std::string password = db_.url().substr(db_.url().find(':', 14) + 1,
                                                 db_.url().find('@') - db_.url().find(':', 14) - 1);
  const std::string cases[] = {
      "mysql://stowage:" + password + "@127.0.0.1/stowage",
      "postgresql://stowage:" + password + "@127.0.0.1:1/stowage",
      "postgresql://stowage:" + password + "@127.0.0.1/stowage?nosuchoption=1",
  };
  for (const auto& url : cases) {
    const fs::path dir = fs::temp_directory_path() / ("stowage-unusable-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    auto env = testing::s3Env();
    env.insert({{"PORT", std::to_string(testing::freePort())},
                {"ADMIN_PASSWORD", Service::kAdminPassword},
                {"DB_PATH", (dir / "stowage.db").string()},
                {"DATABASE_URL", url}});
    testing::Process p(STOWAGE_BINARY, env, dir.string());
    EXPECT_EQ(p.wait(), 1) << url;
    ASSERT_EQ(p.lines().size(), 1u) << url;
    EXPECT_TRUE(p.lines()[0].find(R"("msg":"store: store: открыть БД: )") != std::string::npos) << p.lines()[0];
    EXPECT_EQ(p.lines()[0].find(password), std::string::npos) << p.lines()[0];
    EXPECT_FALSE(fs::exists(dir / "stowage.db")) << url;
    fs::remove_all(dir);
  }
}

// A filled SQLite deployment moved with copy-to-postgres: a service on the
// PostgreSQL database signs everyone in with their old passwords, shows the
// same folders and levels, and creates no administrator.
TEST_F(Replicas, CopyToPostgresMovesADeployment) {
  const std::string bucket = "moved-" + std::to_string(::getpid());
  const fs::path dir = fs::temp_directory_path() / (bucket + "-sqlite");
  fs::remove_all(dir);
  fs::create_directories(dir);
  dirs_.push_back(dir);
  int64_t folder = 0;
  std::string foldersBefore;
  {
    Service old(bucket, {}, dir);
    ASSERT_TRUE(old.started());
    const std::string admin = old.signIn("admin", Service::kAdminPassword);
    Response made = old.as(admin, "POST", "/api/admin/users", R"({"username":"ivan","password":"password-1","role":"user"})");
    ASSERT_EQ(made.status, 201);
    Response f = old.as(admin, "POST", "/api/admin/folders", R"({"name":"Архив"})");
    folder = testing::jsonInt(f.body, "id");
    ASSERT_EQ(old.as(admin, "PUT", "/api/admin/folders/" + std::to_string(folder) + "/permissions",
                     R"({"userId":)" + std::to_string(testing::jsonInt(made.body, "id")) + R"(,"level":2})")
                  .status,
              204);
    const std::string ivan = old.signIn("ivan", "password-1");
    foldersBefore = old.as(ivan, "GET", "/api/folders").body;
    old.process().signal(SIGTERM);
    ASSERT_EQ(old.process().wait(), 0);
  }
  testing::Process tool(STOWAGE_ADMIN_BINARY, {{"DB_PATH", (dir / "stowage.db").string()}}, dir.string(),
                        {"copy-to-postgres", db_.url()});
  ASSERT_EQ(tool.wait(), 0);
  ASSERT_FALSE(tool.lines().empty());
  EXPECT_TRUE(tool.lines().back().starts_with("copy-to-postgres: ")) << tool.lines().back();
  EXPECT_NE(tool.lines().back().find("пользователей 2, папок 1, прав 1"), std::string::npos) << tool.lines().back();
  EXPECT_EQ(tool.lines().back().find(db_.url().substr(db_.url().find(':', 12))), std::string::npos);  // no password

  start(1, "moved");
  EXPECT_EQ(countLines(at(0), "создан администратор"), 0);
  const std::string ivan = at(0).signIn("ivan", "password-1");
  ASSERT_FALSE(ivan.empty());
  EXPECT_EQ(at(0).as(ivan, "GET", "/api/folders").body, foldersBefore);
  EXPECT_FALSE(at(0).signIn("admin", Service::kAdminPassword).empty());

  // A second copy into the filled database is refused and changes nothing.
  testing::Process again(STOWAGE_ADMIN_BINARY, {{"DB_PATH", (dir / "stowage.db").string()}}, dir.string(),
                         {"copy-to-postgres", db_.url()});
  EXPECT_EQ(again.wait(), 1);
  EXPECT_EQ(db_.query("SELECT count(*) FROM users"), std::vector<std::string>{"2"});
}

}  // namespace
}  // namespace stowage
