// The shared connections of the PostgreSQL pool under the conditions that
// put the pipeline's bookkeeping to the test: statements too large for the
// socket, statements given up while queued or running, prepares that fail
// while others are live, connections the server ends, a read-only server.
// Every answer must be its own statement's, nothing may hang, and the
// process's threads stay as many as they were.
#include "internal/store/pg_pool.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/work_pool.h"
#include "internal/httpserver/io_threads.h"
#include "tests/support/test_database.h"

namespace stowage::store::pg {
namespace {

using namespace std::chrono_literals;

size_t threadCount() {
  size_t n = 0;
  DIR* d = opendir("/proc/self/task");
  while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n;
}

// One statement's outcome as text: its first value, or "error: …".
Task<void> runOne(Pool& pool, Context ctx, std::string sql, std::vector<Param> params,
                  std::shared_ptr<std::promise<std::string>> out) {
  auto r = co_await pool.query(ctx, sql, params);
  if (!r)
    out->set_value("error: " + r.error().text());
  else
    out->set_value(PQntuples(r->get()) > 0 ? PQgetvalue(r->get(), 0, 0) : "");
}

class PgPool : public ::testing::Test {
 protected:
  void SetUp() override {
    io_.start();
    (void)filePool().queued();  // its thread runs from its first use
    threads_ = threadCount();
  }
  void TearDown() override {
    pools_.clear();
    EXPECT_EQ(threadCount(), threads_) << "threads came or went";
    io_.stop();
  }
  Pool& pool(const std::string& url, int size) {
    pools_.push_back(std::make_unique<Pool>(url, size));
    return *pools_.back();
  }
  struct Statement {
    std::string sql;
    std::vector<Param> params;
    Context ctx;
  };
  // Sends the statements from an I/O thread, as requests' handlers do, one
  // after the other: each is on the connection before the next is sent.
  std::vector<std::future<std::string>> sendInOrder(Pool& p, std::vector<Statement> statements) {
    std::vector<std::shared_ptr<std::promise<std::string>>> outs;
    std::vector<std::future<std::string>> answers;
    for (size_t i = 0; i < statements.size(); ++i) {
      outs.push_back(std::make_shared<std::promise<std::string>>());
      answers.push_back(outs.back()->get_future());
    }
    io_.post([&p, statements = std::move(statements), outs]() mutable {
      for (size_t i = 0; i < statements.size(); ++i)
        spawn(runOne(p, statements[i].ctx, std::move(statements[i].sql), std::move(statements[i].params), outs[i]),
              [](std::exception_ptr) {});
    });
    return answers;
  }
  std::future<std::string> send(Pool& p, std::string sql, std::vector<Param> params, Context ctx = Context()) {
    return std::move(sendInOrder(p, {Statement{std::move(sql), std::move(params), ctx}}).front());
  }
  // Its answer, failing the test rather than waiting for ever.
  static std::string answer(std::future<std::string>& f, std::chrono::seconds patience = 15s) {
    if (f.wait_for(patience) != std::future_status::ready) return "hung";
    return f.get();
  }
  std::string superuser(const std::string& sql) {
    auto rows = testing::pgQuery(testing::clusterSetting("SUPERUSER_URL"), sql);
    return rows.empty() ? "" : rows.front();
  }
  // Ends the pool's connections from the server's side, and returns once
  // their backends are gone (their last words are on the sockets by then).
  void terminateBackends() {
    const std::string ours =
        " FROM pg_stat_activity WHERE datname = '" + db_.name() + "' AND application_name = 'stowage'";
    superuser("SELECT count(pg_terminate_backend(pid))" + ours);
    for (int i = 0; i < 500 && superuser("SELECT count(*)" + ours) != "0"; ++i) std::this_thread::sleep_for(10ms);
  }

  testing::TestDatabase db_{testing::Backend::PostgreSQL};
  http::IoThreads io_;
  size_t threads_ = 0;
  std::vector<std::unique_ptr<Pool>> pools_;
};

// Statements far larger than a Unix socket's buffer go out among small ones
// on one connection: libpq holds what the socket does not take, and every
// answer still reaches its own statement.
TEST_F(PgPool, StatementsLargerThanTheSocketAnswerInOrder) {
  for (const std::string& url : {db_.socketURL(), db_.url()}) {
    Pool& p = pool(url, 1);
    for (int round = 0; round < 3; ++round) {
      std::vector<std::future<std::string>> answers;
      std::vector<std::string> expected;
      for (int i = 0; i < 24; ++i) {
        const std::string tag = "r" + std::to_string(round) + "-" + std::to_string(i);
        if (i % 3 == 0) {
          const std::string big = tag + std::string(1 << 21, 'x');
          answers.push_back(send(p, "SELECT left($1, 8) || ':' || length($1)", {big}));
          expected.push_back(big.substr(0, 8) + ":" + std::to_string(big.size()));
        } else {
          answers.push_back(send(p, "SELECT $1::text", {tag}));
          expected.push_back(tag);
        }
      }
      for (size_t i = 0; i < answers.size(); ++i) EXPECT_EQ(answer(answers[i]), expected[i]) << url << " " << i;
    }
  }
}

// A statement given up while it waits behind another: it is never answered
// to anyone, and a long one is cut off once it runs, after which the
// connection is replaced. Statements sent meanwhile get their own answers.
TEST_F(PgPool, StatementsGivenUpWhileQueued) {
  struct Case {
    const char* name;
    const char* abandoned;  // the statement given up while queued
  };
  for (const Case& c : {Case{"short", "SELECT 'b'"}, Case{"runs past the grace", "SELECT 'b' FROM pg_sleep(5)"}}) {
    Pool& p = pool(db_.socketURL(), 1);
    auto warm = send(p, "SELECT 'warm'", {});
    ASSERT_EQ(answer(warm), "warm");
    const auto began = std::chrono::steady_clock::now();
    Context givenUp;
    auto sent = sendInOrder(p, {{"SELECT 'a' FROM pg_sleep(0.3)", {}, Context()}, {c.abandoned, {}, givenUp}});
    auto& first = sent[0];
    auto& second = sent[1];
    std::this_thread::sleep_for(50ms);
    givenUp.cancel();
    EXPECT_EQ(answer(second), "error: context canceled") << c.name;
    auto third = send(p, "SELECT $1::text", {std::string_view("c")});
    EXPECT_EQ(answer(first), "a") << c.name;
    EXPECT_EQ(answer(third), "c") << c.name;
    // The long one holds the connection only for the grace.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 4s) << c.name;
    for (int i = 0; i < 5; ++i) {
      auto again = send(p, "SELECT $1::bigint * 2", {int64_t{i}});
      EXPECT_EQ(answer(again), std::to_string(i * 2)) << c.name;
    }
  }
}

// A statement whose prepare fails (here: it waits for a lock past the
// statement timeout) while other new statements are prepared beside it on
// the same connection. Names are never given twice: no later statement
// fails for it, and none runs another's text.
TEST_F(PgPool, FailedPrepareWhileOthersAreLive) {
  testing::pgQuery(db_.url(), "CREATE TABLE locked (v bigint); INSERT INTO locked VALUES (7)");
  std::unique_ptr<PGconn, decltype(&PQfinish)> holder(PQconnectdb(db_.url().c_str()), &PQfinish);
  ASSERT_EQ(PQstatus(holder.get()), CONNECTION_OK);
  Pool& p = pool(db_.socketURL() + "&options=-c%20statement_timeout%3D300", 1);
  PQclear(PQexec(holder.get(), "BEGIN; LOCK TABLE locked IN ACCESS EXCLUSIVE MODE"));
  std::vector<std::future<std::string>> blocked, free;
  for (int i = 0; i < 4; ++i) {
    blocked.push_back(send(p, "SELECT 'locked:' || (v + $1) FROM locked", {int64_t{i}}));
    free.push_back(send(p, "SELECT 'free" + std::to_string(i) + ":' || $1::bigint", {int64_t{i}}));
  }
  for (auto& b : blocked) EXPECT_TRUE(answer(b).starts_with("error: ")) << "ran while the table was locked";
  for (int i = 0; i < 4; ++i) EXPECT_EQ(answer(free[static_cast<size_t>(i)]), "free" + std::to_string(i) + ":" + std::to_string(i));
  PQclear(PQexec(holder.get(), "COMMIT"));
  // Everything answers again, each statement its own text.
  std::vector<std::future<std::string>> after;
  std::vector<std::string> expected;
  for (int i = 0; i < 4; ++i) {
    after.push_back(send(p, "SELECT 'locked:' || (v + $1) FROM locked", {int64_t{i}}));
    expected.push_back("locked:" + std::to_string(7 + i));
    after.push_back(send(p, "SELECT 'new" + std::to_string(i) + "'", {}));
    expected.push_back("new" + std::to_string(i));
  }
  for (size_t i = 0; i < after.size(); ++i) EXPECT_EQ(answer(after[i]), expected[i]) << i;
}

// A host name is looked up off the I/O threads (a look-up there would stop
// the process), and every address it has is tried.
TEST_F(PgPool, HostNamesAreLookedUpOffTheIoThreads) {
  std::string url = db_.url();
  url.replace(url.find("127.0.0.1"), 9, "localhost");
  Pool& p = pool(url, 2);
  for (int i = 0; i < 3; ++i) {
    auto f = send(p, "SELECT $1::text", {std::string_view("named")});
    EXPECT_EQ(answer(f), "named");
  }
}

// Connections the server ends while idle are replaced before a statement is
// sent on them; a server that refuses writes as read-only has its
// connections replaced, so that writes succeed as soon as it takes them.
TEST_F(PgPool, ConnectionsTheServerEndsOrRefusesWritesOnAreReplaced) {
  testing::pgQuery(db_.url(), "CREATE TABLE notes (v bigint)");
  Pool& p = pool(db_.socketURL(), 2);
  auto insert = [&](int64_t v) {
    auto f = send(p, "INSERT INTO notes VALUES ($1) RETURNING 'ok'", {v});
    return answer(f);
  };
  ASSERT_EQ(insert(1), "ok");
  terminateBackends();
  EXPECT_EQ(insert(2), "ok");

  superuser("ALTER DATABASE " + db_.name() + " SET default_transaction_read_only = on");
  terminateBackends();
  EXPECT_EQ(insert(3), "error: cannot execute INSERT in a read-only transaction");
  superuser("ALTER DATABASE " + db_.name() + " RESET default_transaction_read_only");
  // Each connection that met the read-only server was closed: the next
  // opened on the writable one. At most one more may still be read-only.
  int refused = 0;
  std::string last;
  for (int i = 0; i < 4 && (last = insert(4)) != "ok"; ++i) ++refused;
  EXPECT_EQ(last, "ok");
  EXPECT_LE(refused, 1);
  for (int64_t v = 5; v < 25; ++v) EXPECT_EQ(insert(v), "ok");
}

}  // namespace
}  // namespace stowage::store::pg
