// The real executable on PostgreSQL under what the shared connections must
// survive without one request ever getting another's rows: a backend paused
// and resumed while statements fill its socket, prepares failing under a
// lock and a statement timeout; and the database failing over to a standby,
// planned and unplanned.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <functional>
#include <iostream>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "tests/support/json_text.h"
#include "tests/support/service.h"
#include "tests/support/test_database.h"

namespace stowage {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::Response;
using testing::Service;

std::string usernameIn(const std::string& body) { return testing::jsonText(body, "username"); }

class SharedConnections : public ::testing::Test {
 protected:
  std::unique_ptr<Service> startService(const std::string& name, const std::string& url,
                                        std::map<std::string, std::string> env = {}) {
    env["DATABASE_URL"] = url;
    env.emplace("DATABASE_POOL", "1");
    auto svc = std::make_unique<Service>(name + "-" + std::to_string(::getpid()), env);
    EXPECT_TRUE(svc->started());
    return svc;
  }
  // Users user0 … user(n-1) (made unless an earlier run made them), each
  // signed in: their cookies.
  std::vector<std::string> signedInUsers(Service& svc, const std::string& admin, int n) {
    std::vector<std::string> cookies;
    for (int i = 0; i < n; ++i) {
      const std::string name = "user" + std::to_string(i);
      Response made = svc.as(admin, "POST", "/api/admin/users",
                             R"({"username":")" + name + R"(","password":"password-1","role":"user"})");
      EXPECT_TRUE(made.status == 201 || made.status == 409) << made.body;
      cookies.push_back(svc.signIn(name, "password-1"));
      EXPECT_FALSE(cookies.back().empty());
    }
    return cookies;
  }
  std::vector<pid_t> backends() {
    std::vector<pid_t> pids;
    for (const auto& row : testing::pgQuery(testing::clusterSetting("SUPERUSER_URL"),
                                            "SELECT pid FROM pg_stat_activity WHERE datname = '" + db_.name() +
                                                "' AND application_name = 'stowage'"))
      pids.push_back(static_cast<pid_t>(std::stol(row)));
    return pids;
  }

  testing::TestDatabase db_{testing::Backend::PostgreSQL};
};

// The backend of the service's one connection is paused and resumed again
// and again while twenty users ask who they are and sign-ins with long
// names fill the connection's socket: every answer names its own request's
// user, and no ordinary user ever reads the administrator's list. Over the
// Unix socket (small buffers) and over TCP.
TEST_F(SharedConnections, EveryAnswerNamesItsOwnRequestsUser) {
  for (const auto& [how, url] : {std::pair{"socket", db_.socketURL()}, std::pair{"tcp", db_.url()}}) {
    // Unthrottled, so that every failed sign-in reaches the database.
    auto svc = startService(std::string("own-") + how, url, {{"LOGIN_THROTTLE", "false"}});
    const std::string admin = svc->signIn("admin", Service::kAdminPassword);
    ASSERT_FALSE(admin.empty());
    const auto users = signedInUsers(*svc, admin, 20);

    std::atomic<bool> stop = false;
    std::atomic<int> own = 0, foreign = 0, adminListsSeen = 0, longNamesAnswered = 0;
    std::mutex mu;
    std::set<std::string> strays;
    std::vector<std::thread> load;
    for (size_t i = 0; i < users.size(); ++i)
      load.emplace_back([&, i] {
        const std::string me = "user" + std::to_string(i);
        for (int n = 0; !stop; ++n) {
          Response r = svc->as(users[i], "GET", n % 5 == 4 ? "/api/admin/users" : "/api/me");
          if (n % 5 == 4) {
            adminListsSeen += r.status == 200;
            continue;
          }
          if (r.status != 200) continue;
          if (usernameIn(r.body) == me) {
            ++own;
          } else {
            ++foreign;
            std::lock_guard lock(mu);
            strays.insert(me + " got " + r.body);
          }
        }
      });
    for (int s = 0; s < 16; ++s)
      load.emplace_back([&, s] {
        // Long enough to be looked up, and many of them fill the socket
        // while the backend does not read.
        const std::string name = std::string(4000, 'n') + std::to_string(s);
        while (!stop) {
          Response r = svc->call("POST", "/api/login", R"({"username":")" + name + R"(","password":"wrong-one"})",
                                 {"Content-Type: application/json"});
          longNamesAnswered += r.status == 401;
        }
      });
    for (int round = 0; round < 12; ++round) {
      const auto pids = backends();
      for (pid_t p : pids) ::kill(p, SIGSTOP);
      std::this_thread::sleep_for(150ms);
      for (pid_t p : pids) ::kill(p, SIGCONT);
      std::this_thread::sleep_for(150ms);
    }
    stop = true;
    for (auto& t : load) t.join();

    EXPECT_EQ(foreign, 0) << how << ": " << (strays.empty() ? "" : *strays.begin());
    EXPECT_EQ(adminListsSeen, 0) << how;
    EXPECT_GT(own, 100) << how;
    EXPECT_GT(longNamesAnswered, 0) << how;
    for (size_t i = 0; i < users.size(); ++i)
      EXPECT_EQ(usernameIn(svc->as(users[i], "GET", "/api/me").body), "user" + std::to_string(i)) << how;
  }
}

// Prepares that fail because a table is locked past the role's statement
// timeout, while other requests' new statements are prepared beside them:
// afterwards every route answers again, and no request ran another's
// statement (no folder deleted, every signed-out session gone).
TEST_F(SharedConnections, FailedPreparesUnderALockLeaveEveryRouteWorking) {
  auto svc = startService("prepare", db_.socketURL() + "&options=-c%20statement_timeout%3D1000");
  const std::string admin = svc->signIn("admin", Service::kAdminPassword);
  ASSERT_FALSE(admin.empty());
  const auto users = signedInUsers(*svc, admin, 8);
  for (int i = 0; i < 6; ++i) {
    Response made = svc->as(admin, "POST", "/api/admin/folders", R"({"name":"Папка )" + std::to_string(i) + "\"}");
    ASSERT_EQ(made.status, 201);
    const int64_t id = testing::jsonInt(made.body, "id");
    for (size_t u = 0; u < users.size(); ++u)
      ASSERT_EQ(svc->as(admin, "PUT", "/api/admin/folders/" + std::to_string(id) + "/permissions",
                        R"({"userId":)" + std::to_string(u + 2) + R"(,"level":1})")
                    .status,
                204);
  }

  std::unique_ptr<PGconn, decltype(&PQfinish)> holder(PQconnectdb(db_.url().c_str()), &PQfinish);
  ASSERT_EQ(PQstatus(holder.get()), CONNECTION_OK);
  PQclear(PQexec(holder.get(), "BEGIN; LOCK TABLE folders IN ACCESS EXCLUSIVE MODE"));
  std::vector<std::thread> during;
  for (size_t u = 0; u < users.size(); ++u)
    during.emplace_back([&, u] {
      (void)svc->as(users[u], "GET", "/api/folders");
      if (u % 2 == 0) (void)svc->as(users[u], "POST", "/api/logout");
      (void)svc->as(admin, "GET", "/api/admin/folders");
    });
  std::this_thread::sleep_for(1500ms);
  PQclear(PQexec(holder.get(), "COMMIT"));
  for (auto& t : during) t.join();

  EXPECT_EQ(db_.query("SELECT count(*) FROM folders"), std::vector<std::string>{"6"});
  for (size_t u = 0; u < users.size(); ++u) {
    Response folders = svc->as(users[u], "GET", "/api/folders");
    if (u % 2 == 0) {
      EXPECT_EQ(folders.status, 401) << "signed out, yet the session works: " << u;
    } else {
      EXPECT_EQ(folders.status, 200) << folders.body;
      EXPECT_NE(folders.body.find("Папка 5"), std::string::npos) << folders.body;
    }
  }
  EXPECT_EQ(svc->as(admin, "GET", "/api/admin/users").status, 200);
  EXPECT_EQ(svc->as(admin, "GET", "/api/admin/folders").status, 200);
  EXPECT_FALSE(svc->signIn("user0", "password-1").empty());
}

// A primary and a streaming standby of its own (pg_basebackup -R), each a
// cluster of scripts/pg-local; the service is given both hosts.
class Failover : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("stowage-failover-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
    primary_ = (root_ / "primary").string();
    standby_ = (root_ / "standby").string();
    ASSERT_EQ(pgLocal("start --dir " + primary_), 0);
    ASSERT_EQ(pgLocal("standby --dir " + standby_ + " --primary " + primary_), 0);
    const std::string p = testing::pgEnvSetting(primary_, "DATABASE_URL");
    const std::string s = testing::pgEnvSetting(standby_, "DATABASE_URL");
    // postgresql://stowage:PW@127.0.0.1:P1/stowage and …:P2/… become one
    // address with both hosts.
    const size_t at = p.find('@') + 1, slash = p.find('/', at);
    const size_t sAt = s.find('@') + 1, sSlash = s.find('/', sAt);
    url_ = p.substr(0, slash) + "," + s.substr(sAt, sSlash - sAt) + p.substr(slash) + "?target_session_attrs=read-write";
  }
  void TearDown() override {
    svc_.reset();
    (void)pgLocal("stop --dir " + standby_);
    (void)pgLocal("stop --dir " + primary_);
    fs::remove_all(root_);
  }
  static int pgLocal(const std::string& args) {
    const std::string cmd = "bash " + std::string(STOWAGE_SOURCE_DIR) + "/scripts/pg-local " + args + " >/dev/null 2>&1";
    return std::system(cmd.c_str());
  }
  std::string superuser(const std::string& dir, const std::string& sql) {
    auto rows = testing::pgQuery(testing::pgEnvSetting(dir, "SUPERUSER_URL"), sql);
    return rows.empty() ? "" : rows.front();
  }
  void waitForStandbyToCatchUp() {
    const std::string lsn = superuser(primary_, "SELECT pg_current_wal_lsn()");
    for (int i = 0; i < 200; ++i) {
      if (superuser(standby_, "SELECT pg_last_wal_replay_lsn() >= '" + lsn + "'::pg_lsn") == "t") return;
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "the standby did not catch up";
  }

  // Creates folders one after the other until stopped; keeps the names of
  // those the service acknowledged.
  struct Writer {
    std::atomic<bool> stop = false;
    std::vector<std::string> acknowledged;  // read once the thread has ended
    std::atomic<size_t> count = 0;          // how many, meanwhile
    std::thread thread;
  };
  void startWriter(Writer& w, const std::string& admin) {
    w.thread = std::thread([this, &w, admin] {
      for (int i = 0; !w.stop; ++i) {
        const std::string name = "f" + std::to_string(i);
        Response r = svc_->as(admin, "POST", "/api/admin/folders", R"({"name":")" + name + "\"}");
        if (r.status == 201) {
          w.acknowledged.push_back(name);
          ++w.count;
        }
        std::this_thread::sleep_for(20ms);
      }
    });
  }
  // How long after `from` writes succeed again: waits for the next success.
  std::chrono::milliseconds writesBackAfter(std::chrono::steady_clock::time_point from, const std::string& admin) {
    for (int i = 0; i < 300; ++i) {
      if (svc_->as(admin, "POST", "/api/admin/folders", R"({"name":"probe"})").status == 201)
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - from);
      std::this_thread::sleep_for(50ms);
    }
    return std::chrono::milliseconds::max();
  }
  void expectAllAcknowledgedOn(const std::string& dir, const Writer& w) {
    const std::string url = testing::pgEnvSetting(dir, "DATABASE_URL");
    const auto rows = testing::pgQuery(url, "SELECT name FROM folders");
    const std::set<std::string> stored(rows.begin(), rows.end());
    size_t missing = 0;
    for (const auto& name : w.acknowledged) missing += !stored.contains(name);
    EXPECT_EQ(missing, 0u) << "of " << w.acknowledged.size() << " acknowledged writes";
    EXPECT_GE(w.acknowledged.size(), 5u);
  }
  // Writes continuously through the service while `leavePrimary` makes the
  // primary go or refuse writes and the standby is promoted; writes must
  // work again soon after the promotion, with every acknowledged one kept.
  void failOver(const char* what, const std::function<void()>& leavePrimary) {
    startService();
    const std::string admin = svc_->signIn("admin", Service::kAdminPassword);
    ASSERT_FALSE(admin.empty());
    Writer w;
    startWriter(w, admin);
    // Some writes are acknowledged before the primary goes.
    for (int i = 0; i < 500 && w.count < 5; ++i) std::this_thread::sleep_for(20ms);
    leavePrimary();
    superuser(standby_, "SELECT pg_promote()");
    const auto back = writesBackAfter(std::chrono::steady_clock::now(), admin);
    std::this_thread::sleep_for(500ms);
    w.stop = true;
    w.thread.join();
    EXPECT_LT(back, 5s);
    std::cout << "[ figure ] " << what << ": writes again " << back.count() << " ms after the promotion\n";
    expectAllAcknowledgedOn(standby_, w);
  }
  void startService() {
    svc_ = std::make_unique<Service>("failover-" + std::to_string(::getpid()),
                                     std::map<std::string, std::string>{{"DATABASE_URL", url_}, {"DATABASE_POOL", "2"}});
    ASSERT_TRUE(svc_->started());
  }

  fs::path root_;
  std::string primary_, standby_, url_;
  std::unique_ptr<Service> svc_;
};

// A planned switchover: the primary is made read-only, the standby catches
// up and is promoted. Connections that meet the read-only server are
// replaced, so the service finds the new primary within seconds.
TEST_F(Failover, PlannedSwitchoverIsFollowed) {
  failOver("planned switchover", [&] {
    superuser(primary_, "ALTER SYSTEM SET default_transaction_read_only = on");
    superuser(primary_, "SELECT pg_reload_conf()");
    waitForStandbyToCatchUp();
    std::this_thread::sleep_for(300ms);
  });
  if (HasFatalFailure()) return;
  EXPECT_FALSE(svc_->signIn("admin", Service::kAdminPassword).empty());
}

// An unplanned failover: the primary stops, the standby is promoted; the
// service opens its next connections on the new primary, and every write it
// acknowledged before the stop is there.
TEST_F(Failover, UnplannedFailoverIsFollowed) {
  failOver("unplanned failover", [&] { ASSERT_EQ(pgLocal("stop --dir " + primary_), 0); });
  if (HasFatalFailure()) return;
  // Sign-ins and uploads work on the new primary.
  const std::string again = svc_->signIn("admin", Service::kAdminPassword);
  ASSERT_FALSE(again.empty());
  Response folder = svc_->as(again, "POST", "/api/admin/folders", R"({"name":"после"})");
  ASSERT_EQ(folder.status, 201);
  Response uploaded = svc_->as(again, "POST", "/api/folders/" + std::to_string(testing::jsonInt(folder.body, "id")) + "/files/upload",
                               testing::multipartBody("xx", "file", "a.txt", "содержимое", "text/plain"),
                               {"Content-Type: multipart/form-data; boundary=xx"});
  EXPECT_EQ(uploaded.status, 201) << uploaded.body;
}

}  // namespace
}  // namespace stowage
