// Administration of accounts, folders and permission levels over real HTTP,
// with a real database file and the local S3-compatible store.
#include "internal/httpapi/admin/admin.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <regex>
#include <thread>

#include "internal/base/password.h"
#include "internal/base/time.h"
#include "internal/httpapi/routes.h"
#include "tests/support/capture_stdout.h"
#include "tests/support/loopback_server.h"
#include "tests/support/test_database.h"
#include "tests/support/http_client.h"
#include "tests/support/s3_bucket.h"
#include "tests/support/s3_env.h"

namespace stowage::httpapi {
namespace {

using namespace std::chrono_literals;
using testing::Response;
namespace fs = std::filesystem;

// Nine bytes, so it passes the eight-byte minimum. hash_ is made from it, and signIn sends it for
// the accounts that account() creates, so changing it here changes both sides together.
const std::string kPassword = "password1";

// Builds the exact body of a refusal, closing newline included, so tests compare bodies whole. The
// text goes in without JSON escaping and must hold no quote, backslash or control character.
std::string error(const std::string& text) { return R"({"error":")" + text + "\"}\n"; }
std::string str(int64_t n) { return std::to_string(n); }
std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}


// The part of each log line after its time.
std::vector<std::string> logTails(const std::string& log) {
  // The dot does not match a newline, so each match stays within one log line, and the greedy
  // group runs to the last brace before that newline. Text that does not fit the pattern is
  // skipped silently, which is why callers compare the whole vector or check its size.
  std::vector<std::string> out;
  std::regex line(R"re(\{"time":"[^"]+",(.*)\}\n)re");
  for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it) out.push_back((*it)[1]);
  return out;
}

// Gives the form logTails returns for one error line: no time in front and no closing brace
// behind. As in error(), nothing is escaped, so both arguments must be plain text.
std::string errorLine(const std::string& msg, const std::string& err) {
  return R"("level":"ERROR","msg":")" + msg + R"(","err":")" + err + "\"";
}

// Each test runs on both metadata databases.
class AdminTest : public ::testing::TestWithParam<testing::Backend> {
 protected:
  // Runs once before the suite's first test, so the bucket, the client and the password hash are
  // shared by its tests. The process id in the configuration's name keeps test processes running
  // side by side apart. Hashing once matters because bcrypt is slow by design and nearly every
  // test creates accounts.
  static void SetUpTestSuite() {
    cfg_ = testing::s3Config("admin-test-" + std::to_string(::getpid()));
    cfg_.SessionTTL = std::chrono::hours(1);
    // The static pointer takes ownership here, and TearDownTestSuite deletes it. The client has to
    // outlive every router built on it in SetUp.
    client_ = testing::clientWithBucket(cfg_).release();
    ASSERT_TRUE(client_);
    hash_ = new std::string(*hashPassword(kPassword));
  }
  static void TearDownTestSuite() {
    delete client_;
    client_ = nullptr;
    delete hash_;
  }

  // The order matters: the router takes the opened store by reference, and account() signs in over
  // HTTP, so the store must exist before serve() and the server must be answering before root_ is
  // made. Each test therefore starts with one administrator, "root", already signed in.
  void SetUp() override {
    auto st = db_.open();
    ASSERT_TRUE(st) << st.error().text();
    st_ = std::move(*st);
    server_.serve(NewRouter(*st_, *client_, cfg_));
    root_ = account("root", "admin");
  }
  // The server stops first, so that no request is still using the store or the bucket during the
  // clean-up. Only objects under the prefixes noted in prefixes_ are removed, so a test that
  // writes elsewhere must add that prefix itself. Failures to list or delete are ignored and do
  // not fail the test.
  void TearDown() override {
    server_.stop();
    for (const auto& prefix : prefixes_) {
      auto left = blockOn(client_->List(Context(), prefix));
      if (left)
        for (const auto& o : *left) (void)blockOn(client_->Delete(Context(), o.Key));
    }
  }

  struct Account {
    int64_t id;
    std::string cookie;  // the Cookie header of a fresh session
  };
  // An account made in the database, signed in over HTTP.
  Account account(const std::string& name, const std::string& role = "user") {
    // Goes straight to the store, past the name pattern and password checks of the HTTP route.
    // That is how tests get names such as "Bob" or "a0" that the route would refuse. The shared
    // hash means that every account made here has kPassword.
    auto u = blockOn(st_->CreateUser(Context(), name, *hash_, role));
    EXPECT_TRUE(u) << u.error().text();
    return Account{u->ID, signIn(name, kPassword)};
  }
  // Returns a complete header line, ready to be sent as it is. Set-Cookie is cut at its first
  // semicolon to drop the attributes: "sid=abc; Path=/" would give "Cookie: sid=abc". Without a
  // semicolon the whole value is kept.
  std::string signIn(const std::string& name, const std::string& password) {
    auto r = call("POST", "/api/login", "", R"({"username":")" + name + R"(","password":")" + password + "\"}");
    EXPECT_EQ(r.status, 200) << name << ": " << r.body;
    std::string cookie = r.header("Set-Cookie");
    return "Cookie: " + cookie.substr(0, cookie.find(';'));
  }

  Response call(const std::string& method, const std::string& target, const std::string& cookie,
                const std::string& body = "") {
    std::vector<std::string> headers;
    // An empty cookie sends no Cookie header at all, which is how tests make an anonymous request.
    if (!cookie.empty()) headers.push_back(cookie);
    return testing::request(server_.port(), method, target, body, headers);
  }
  // Uses the session of root_, so it stops working in a test once that account has been deleted;
  // such tests pass their own cookies to call().
  Response admin(const std::string& method, const std::string& target, const std::string& body = "") {
    return call(method, target, root_.cookie, body);
  }

  store::Folder folder(const std::string& name) {
    // With process id 4711 the first folder of a test gets "f4711-1" and the second "f4711-2". The
    // counter starts again for each test while the bucket is shared, so two tests can use the same
    // prefix, and it is TearDown that keeps one test's objects out of the next one's folder.
    std::string prefix = "f" + std::to_string(::getpid()) + "-" + std::to_string(++folders_);
    prefixes_.push_back(prefix);
    // Made directly in the store, so the prefix is known in advance and has no random suffix. The
    // name is not checked by the route either.
    auto f = blockOn(st_->CreateFolder(Context(), name, prefix));
    EXPECT_TRUE(f) << f.error().text();
    return *f;
  }
  // Returns the raw JSON list, so a test can compare it whole or take it before and after a step
  // to show that nothing changed.
  std::string permissionsOf(int64_t folderID) {
    Response r = admin("GET", "/api/admin/folders/" + str(folderID) + "/permissions");
    EXPECT_EQ(r.status, 200) << r.body;
    return r.body;
  }
  Response setLevel(int64_t folderID, const std::string& body) {
    return admin("PUT", "/api/admin/folders/" + str(folderID) + "/permissions", body);
  }
  std::string usersList() { return admin("GET", "/api/admin/users").body; }

  // Rebuilds the JSON of an account from its stored row, so that comparing it with an answer
  // checks the id, the name, the role and the time against the database at once. The name is not
  // escaped, which is enough for the plain names used here.
  static std::string userJSON(const store::User& u) {
    return R"({"id":)" + str(u.ID) + R"(,"username":")" + u.Username + R"(","role":")" + u.Role + R"(","createdAt":")" +
           formatRFC3339(u.CreatedAt) + "\"}";
  }

  static inline config::Config cfg_;
  static inline s3store::Client* client_ = nullptr;
  static inline std::string* hash_ = nullptr;
  // Members are destroyed in reverse order of declaration: the server goes before the store it
  // serves, and the store before the database beneath it. Keep db_, st_ and server_ in this order.
  testing::TestDatabase db_{GetParam()};
  std::unique_ptr<store::Store> st_;
  testing::LoopbackServer server_;
  Account root_;
  int folders_ = 0;
  std::vector<std::string> prefixes_;
};

// Runs every TEST_P below once per backend and puts the backend's name into the test's name, so a
// failure shows which database it came from.
INSTANTIATE_TEST_SUITE_P(Backends, AdminTest, ::testing::ValuesIn(testing::kBackends),
                         [](const auto& info) { return std::string(testing::backendName(info.param)); });

TEST_P(AdminTest, EveryRouteNeedsASessionThenTheAdministratorRole) {
  Account user = account("ivan");
  const int64_t f = folder("docs").ID;
  // Two of the paths hold the id "abc", and every request below carries "[]" as its body. Answers
  // of 401 and 403 instead of 400 thus show that the session and the role are checked before the
  // id or the body is looked at.
  const std::pair<std::string, std::string> routes[] = {
      {"GET", "/api/admin/users"},
      {"POST", "/api/admin/users"},
      {"DELETE", "/api/admin/users/" + str(root_.id)},
      {"DELETE", "/api/admin/users/abc"},
      {"GET", "/api/admin/folders"},
      {"POST", "/api/admin/folders"},
      {"DELETE", "/api/admin/folders/" + str(f)},
      {"GET", "/api/admin/folders/" + str(f) + "/permissions"},
      {"PUT", "/api/admin/folders/abc/permissions"},
  };
  for (const auto& [method, path] : routes) {
    Response anonymous = call(method, path, "", "[]");
    EXPECT_EQ(anonymous.status, 401) << method << " " << path;
    EXPECT_EQ(anonymous.body, error("требуется вход")) << method << " " << path;
    Response ordinary = call(method, path, user.cookie, "[]");
    EXPECT_EQ(ordinary.status, 403) << method << " " << path;
    EXPECT_EQ(ordinary.body, error("нужны права администратора")) << method << " " << path;
  }
  // Nothing was touched.
  EXPECT_EQ(call("GET", "/api/me", user.cookie).status, 200);
  // The loop sent deletions for both the folder and root_, so a route that acted before refusing
  // would show up here.
  EXPECT_TRUE(blockOn(st_->GetFolder(Context(), f)));
}

TEST_P(AdminTest, ListUsers) {
  auto root = blockOn(st_->GetUserByID(Context(), root_.id));
  ASSERT_TRUE(root);
  Response one = admin("GET", "/api/admin/users");
  EXPECT_EQ(one.status, 200);
  EXPECT_EQ(one.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(one.body, "[" + userJSON(*root) + "]\n");
  // Any fraction of a second would put a dot into the text, so finding none shows that the
  // creation time is kept in whole seconds.
  EXPECT_EQ(formatRFC3339(root->CreatedAt).find('.'), std::string::npos);  // whole seconds

  // By name in byte order, capitals first; no password hash anywhere.
  account("zoe");
  account("Bob", "admin");
  auto all = blockOn(st_->ListUsers(Context()));
  ASSERT_TRUE(all);
  std::string want = "[";
  // The text starts as "[", one character long, so the size test puts a comma before every entry
  // but the first.
  for (const auto& u : *all) want += (want.size() > 1 ? "," : "") + userJSON(u);
  Response three = admin("GET", "/api/admin/users");
  EXPECT_EQ(three.body, want + "]\n");
  EXPECT_NE(three.body.find(R"("username":"Bob")"), std::string::npos);
  // The expected list above comes from the store itself and so cannot catch a wrong order; this
  // line does. "B" is byte 0x42 and "r" is 0x72, so Bob stands before root.
  EXPECT_LT(three.body.find("Bob"), three.body.find("root"));
  // "$2b$" is how a bcrypt hash string begins.
  EXPECT_EQ(three.body.find("$2b$"), std::string::npos);
}

TEST_P(AdminTest, UserNamePattern) {
  // Doubled backslashes leave a JSON escape in the body, so "abc\\n" reaches the name check as abc
  // followed by a real newline. Names with a newline at either end guard against a pattern that is
  // anchored to lines instead of the whole name. The lengths 2 and 33 lie just outside the allowed
  // range.
  const std::string refused[] = {
      "ab",     "Admin", "ivan petrov", repeat("a", 33), "",           "abc\\n", "\\nabc",    " abc",        "abc ",
      "abc\\t", "иван",  "ivan\\u00e9", "\\u212Aelvin",  // the Kelvin sign is not a k here
      "a+b",    "a/b",   "a@b.c",       "abc\\u0000",    "abc\\u0007", "ａｂｃ", "ab\\u200b", "user\\u2028",
  };
  // The lengths 3 and 32 are both allowed, and a name may consist of punctuation alone, as "..."
  // does.
  const std::string accepted[] = {"a.b", "user_1", "x-y-z", repeat("a", 32), "...", "0-9", "a_b.c-d", "abc"};
  const std::string before = usersList();
  for (const auto& name : refused) {
    Response r =
        admin("POST", "/api/admin/users", R"({"username":")" + name + R"(","password":"12345678","role":"user"})");
    EXPECT_EQ(r.status, 400) << name;
    EXPECT_EQ(r.body, error("логин: 3–32 символа, только латиница, цифры, . _ -")) << name;
  }
  // Bytes that are not UTF-8 are no letters either.
  for (std::string name : {"ab\xff", "abc\xc3", "\xe2\x82\xac\x80zz"}) {
    Response r =
        admin("POST", "/api/admin/users", R"({"username":")" + name + R"(","password":"12345678","role":"user"})");
    EXPECT_EQ(r.status, 400) << ::testing::PrintToString(name);
  }
  // Comparing the whole list before and after shows that none of the refused requests left an
  // account behind.
  EXPECT_EQ(usersList(), before);

  // Captures the id, the name and the time. The name group excludes quotes, so the match cannot
  // run over into the next member.
  std::regex answer(R"re(\{"id":(\d+),"username":"([^"]*)","role":"user","createdAt":"([^"]+)"\}\n)re");
  for (const auto& name : accepted) {
    Response r =
        admin("POST", "/api/admin/users", R"({"username":")" + name + R"(","password":"12345678","role":"user"})");
    ASSERT_EQ(r.status, 201) << name << ": " << r.body;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(r.body, m, answer)) << r.body;
    EXPECT_EQ(m[2], name);
    auto stored = blockOn(st_->GetUserByUsername(Context(), name));
    ASSERT_TRUE(stored);
    EXPECT_EQ(r.body, userJSON(*stored) + "\n");
  }
}

TEST_P(AdminTest, CreateUserChecksInOrder) {
  // Several cases are wrong in more than one way, and the message shows which check came first:
  // name "I" with password "1" and role "x" is refused for the name, and "ivan" with "1234567" and
  // "x" for the password. "абв" is three letters but six bytes, short of the minimum of eight. The
  // body is sent exactly as written.
  struct Case {
    std::string body;
    int status;
    std::string message;
  } cases[] = {
      {"", 400, "некорректный запрос"},
      {"   ", 400, "некорректный запрос"},
      {"[]", 400, "некорректный запрос"},
      {R"("ivan")", 400, "некорректный запрос"},
      {"42", 400, "некорректный запрос"},
      {R"({"username":"ivan")", 400, "некорректный запрос"},
      {R"({"username":1,"password":"12345678","role":"user"})", 400, "некорректный запрос"},
      {R"({"username":"ivan","password":12345678,"role":"user"})", 400, "некорректный запрос"},
      {R"({"username":"ivan","password":"12345678","role":["user"]})", 400, "некорректный запрос"},
      {R"({"username":"ivan","password":"12345678","role":true})", 400, "некорректный запрос"},
      {"{\"username\":\"iv\x01n\",\"password\":\"12345678\",\"role\":\"user\"}", 400, "некорректный запрос"},
      // null as a whole or per member leaves the fields empty.
      {"null", 400, "логин: 3–32 символа, только латиница, цифры, . _ -"},
      {"{}", 400, "логин: 3–32 символа, только латиница, цифры, . _ -"},
      {R"({"username":null,"password":"1","role":"x"})", 400, "логин: 3–32 символа, только латиница, цифры, . _ -"},
      // name, then password, then role.
      {R"({"username":"I","password":"1","role":"x"})", 400, "логин: 3–32 символа, только латиница, цифры, . _ -"},
      {R"({"username":"ivan","password":"1234567","role":"x"})", 400, "пароль: минимум 8 символов"},
      {R"({"username":"ivan","role":"user"})", 400, "пароль: минимум 8 символов"},
      {R"({"username":"ivan","password":"абв","role":"user"})", 400, "пароль: минимум 8 символов"},
      {R"({"username":"ivan","password":"12345678"})", 400, "роль: admin или user"},
      {R"({"username":"ivan","password":"12345678","role":""})", 400, "роль: admin или user"},
      {R"({"username":"ivan","password":"12345678","role":null})", 400, "роль: admin или user"},
      {R"({"username":"ivan","password":"12345678","role":"Admin"})", 400, "роль: admin или user"},
      {R"({"username":"ivan","password":"12345678","role":"user "})", 400, "роль: admin или user"},
      {R"({"username":"ivan","password":"12345678","role":"superuser"})", 400, "роль: admin или user"},
      // bcrypt would cut the password at a NUL character.
      {R"({"username":"ivan","password":"12345678\u0000tail","role":"user"})", 400, "некорректный запрос"},
      // Taken, whatever the role and password.
      {R"({"username":"root","password":"12345678","role":"admin"})", 409,
       "пользователь с таким логином уже существует"},
  };
  const std::string before = usersList();
  for (const auto& c : cases) {
    Response r = admin("POST", "/api/admin/users", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, error(c.message)) << c.body;
  }
  EXPECT_EQ(usersList(), before);
}

// The password is counted in bytes; the account works with it at once; keys
// match without regard to case and the last of a repeated key wins.
TEST_P(AdminTest, CreatedAccountsSignIn) {
  // The cases sit on the limits: "абвг" is four letters of two bytes each, exactly the eight
  // required, and max72 has the 72 bytes that are the most bcrypt takes. In the petr case
  // "Password" and "password" are one key, so "x" is replaced by "secret-pw". The unknown member
  // "extra" is ignored.
  struct Case {
    std::string body, name, password, role;
  } cases[] = {
      {R"({"username":"ivan","password":"12345678","role":"user"})", "ivan", "12345678", "user"},
      {R"({"username":"olga","password":"абвг","role":"admin"})", "olga", "абвг", "admin"},
      {R"({"USERNAME":"petr","Password":"x","password":"secret-pw","ROLE":"user"})", "petr", "secret-pw", "user"},
      {R"({"username":"max72","password":")" + repeat("p", 72) + R"(","role":"user","extra":[1,{}]})", "max72",
       repeat("p", 72), "user"},
  };
  for (const auto& c : cases) {
    Response r = admin("POST", "/api/admin/users", c.body);
    ASSERT_EQ(r.status, 201) << c.body << ": " << r.body;
    auto stored = blockOn(st_->GetUserByUsername(Context(), c.name));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->Role, c.role);
    EXPECT_EQ(r.body, userJSON(*stored) + "\n");
    // Signing in with the password from the body proves that the stored hash belongs to it. The
    // answer of /api/me has no createdAt, so userJSON cannot be used to check it.
    Response me = call("GET", "/api/me", signIn(c.name, c.password));
    EXPECT_EQ(me.body,
              R"({"id":)" + str(stored->ID) + R"(,"username":")" + c.name + R"(","role":")" + c.role + "\"}\n");
  }
}

TEST_P(AdminTest, PasswordOver72BytesIsAHasherFailure) {
  const std::string before = usersList();
  Response r;
  // The log goes to standard output, so the request is sent inside the capture, and its response
  // is kept outside for the checks that follow.
  std::string log = testing::captureStdout([&] {
    r = admin("POST", "/api/admin/users",
              R"({"username":"long","password":")" + repeat("p", 73) + R"(","role":"user"})");
  });
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, error("внутренняя ошибка"));
  // Comparing the whole vector also shows that exactly one line was logged for the request.
  EXPECT_EQ(logTails(log), std::vector{errorLine("admin: хеш пароля", "bcrypt: password length exceeds 72 bytes")});
  // The refused password must not reach the log.
  EXPECT_EQ(log.find(repeat("p", 73)), std::string::npos);
  EXPECT_EQ(usersList(), before);
}

// The database decides between concurrent creations of one name.
TEST_P(AdminTest, ConcurrentCreationsOfOneName) {
  std::vector<std::thread> threads;
  // One slot per thread, sized before the threads start, so they write without a lock; the slots
  // are read only after the joins.
  std::vector<int> statuses(6);
  for (size_t i = 0; i < statuses.size(); ++i)
    threads.emplace_back([&, i] {
      statuses[i] =
          admin("POST", "/api/admin/users", R"({"username":"same","password":"12345678","role":"user"})").status;
    });
  for (auto& t : threads) t.join();
  // One 201 and five 409 account for all six requests, so losing the race is answered as a taken
  // name and not as a server failure.
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 201), 1);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 409), 5);
}

// Passwords are hashed off the I/O threads: while a batch of creations waits
// for the hasher, other requests are answered.
TEST_P(AdminTest, CreationsDoNotStallOtherRequests) {
  constexpr int kBatch = 8;
  std::atomic<int> finished = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < kBatch; ++i)
    threads.emplace_back([&, i] {
      Response r = admin("POST", "/api/admin/users",
                         R"({"username":"batch)" + str(i) + R"(","password":"12345678","role":"user"})");
      EXPECT_EQ(r.status, 201) << r.body;
      ++finished;
    });
  // Gives the batch time to reach the server, so that the next request competes with hashing
  // already under way.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(admin("GET", "/api/me").status, 200);
  // Read as soon as the probe is answered and before the joins, since after them it would always
  // be 8.
  const int whenAnswered = finished;
  for (auto& t : threads) t.join();
  // At most four of the eight creations may have finished when the probe was answered. A probe
  // that had to queue behind the hashing would come back with nearly the whole batch done.
  EXPECT_LE(whenAnswered, kBatch / 2);
}

TEST_P(AdminTest, DeleteUserRefusals) {
  // With a second administrator present, a refusal to delete root_ can come only from the rule
  // about one's own account, not from the one about the last administrator.
  account("other-admin", "admin");
  const std::string before = usersList();
  // The ids mark the edges of a signed 64-bit number: 9223372036854775807 parses and finds nobody,
  // hence 404, while one more does not parse, hence 400. A plus sign and leading zeros are
  // accepted, so with id 1 both "+1" and "0001" mean the caller. "%20" decodes to a leading space,
  // which is refused.
  struct Case {
    std::string id;
    int status;
    std::string message;
  } cases[] = {
      {"abc", 400, "некорректный id"},
      {"1.5", 400, "некорректный id"},
      {"1_0", 400, "некорректный id"},
      {"%20" + str(root_.id), 400, "некорректный id"},
      {"0x1", 400, "некорректный id"},
      {"9223372036854775808", 400, "некорректный id"},
      {"-9223372036854775809", 400, "некорректный id"},
      // One's own id in any spelling, before any lookup.
      {str(root_.id), 400, "нельзя удалить себя"},
      {"+" + str(root_.id), 400, "нельзя удалить себя"},
      {"000" + str(root_.id), 400, "нельзя удалить себя"},
      {"999999", 404, "пользователь не найден"},
      {"0", 404, "пользователь не найден"},
      {"-1", 404, "пользователь не найден"},
      {"9223372036854775807", 404, "пользователь не найден"},
      {"-9223372036854775808", 404, "пользователь не найден"},
  };
  for (const auto& c : cases) {
    Response r = admin("DELETE", "/api/admin/users/" + c.id);
    EXPECT_EQ(r.status, c.status) << c.id;
    EXPECT_EQ(r.body, error(c.message)) << c.id;
  }
  EXPECT_EQ(usersList(), before);
}

// The deleted account's sessions end at once and its permission rows go;
// other accounts keep theirs.
TEST_P(AdminTest, DeletingAUserEndsSessionsAndRemovesPermissions) {
  Account ivan = account("ivan");
  // A second session of the same account, to show that deletion ends all of its sessions and not
  // just one.
  std::string second = signIn("ivan", kPassword);
  Account olga = account("olga");
  const int64_t f = folder("docs").ID;
  ASSERT_EQ(setLevel(f, R"({"userId":)" + str(ivan.id) + R"(,"level":2})").status, 204);
  ASSERT_EQ(setLevel(f, R"({"userId":)" + str(olga.id) + R"(,"level":1})").status, 204);
  EXPECT_EQ(call("GET", "/api/folders", ivan.cookie).status, 200);

  Response r = admin("DELETE", "/api/admin/users/" + str(ivan.id));
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.body, "");
  EXPECT_FALSE(r.has("Content-Type"));
  for (const auto& cookie : {ivan.cookie, second}) {
    Response me = call("GET", "/api/me", cookie);
    EXPECT_EQ(me.status, 401);
    EXPECT_EQ(me.body, error("требуется вход"));
  }
  // Ivan's entry is gone, while root is listed at level 0 without ever having been given a level:
  // the list is built from the accounts, not from the grants.
  EXPECT_EQ(permissionsOf(f), R"([{"userId":)" + str(olga.id) + R"(,"username":"olga","level":1},{"userId":)" +
                                  str(root_.id) +
                                  R"(,"username":"root","level":0}])"
                                  "\n");
  EXPECT_EQ(call("GET", "/api/me", olga.cookie).status, 200);
  EXPECT_EQ(admin("DELETE", "/api/admin/users/" + str(ivan.id)).body, error("пользователь не найден"));
  EXPECT_EQ(call("POST", "/api/login", "", R"({"username":"ivan","password":")" + kPassword + "\"}").status, 401);
}

// With exactly two administrators one may delete the other; the one left
// cannot delete itself, and an ordinary user goes whatever the count.
TEST_P(AdminTest, LastAdministratorStays) {
  Account second = account("second", "admin");
  Account user = account("user");
  EXPECT_EQ(call("DELETE", "/api/admin/users/" + str(root_.id), second.cookie).status, 204);
  // The answer is 401 and not 403, because the deleted administrator's session no longer exists.
  EXPECT_EQ(call("GET", "/api/admin/users", root_.cookie).status, 401);
  // The check for one's own account answers first, so the sole administrator gets this 400 and not
  // the 409 about the last administrator.
  Response self = call("DELETE", "/api/admin/users/" + str(second.id), second.cookie);
  EXPECT_EQ(self.status, 400);
  EXPECT_EQ(self.body, error("нельзя удалить себя"));
  EXPECT_EQ(call("DELETE", "/api/admin/users/" + str(user.id), second.cookie).status, 204);
  auto left = blockOn(st_->ListUsers(Context()));
  ASSERT_TRUE(left);
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ(left->front().ID, second.id);
}

// Two administrators delete each other at the same moment: never both go.
// The loser is refused as the last administrator when it got past the
// session check in time, else its session is already gone.
TEST_P(AdminTest, AdministratorsDeletingEachOtherAtOnce) {
  // Deleting through the store skips the rules of the route, which would refuse this. From here on
  // admin() has no valid session, so the test sends the cookies of a and b.
  ASSERT_TRUE(blockOn(st_->DeleteUser(Context(), root_.id)));  // a and b are the only administrators
  std::map<std::string, int> outcomes;
  for (int round = 0; round < 30; ++round) {
    Account a = account("a" + str(round), "admin");
    Account b = account("b" + str(round), "admin");
    // Both connections are open before either request is sent.
    testing::RawConn ca(server_.port()), cb(server_.port());
    // Writes the request by hand because it goes over a connection that is already open. The
    // cookie is a complete header line from signIn, so it is placed among the headers as it is.
    auto deleteRequest = [](int64_t id, const std::string& cookie) {
      return "DELETE /api/admin/users/" + str(id) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + cookie + "\r\n\r\n";
    };
    // Both threads spin on this flag, so the two deletions are sent as close together as the
    // scheduler allows. Each thread fills only its own response, and both are read after the
    // joins.
    std::atomic<bool> go = false;
    Response ra, rb;
    std::thread ta([&] {
      while (!go) std::this_thread::yield();
      ca.send(deleteRequest(b.id, a.cookie));
      ra = testing::parseResponse(ca.readResponse());
    });
    std::thread tb([&] {
      while (!go) std::this_thread::yield();
      cb.send(deleteRequest(a.id, b.cookie));
      rb = testing::parseResponse(cb.readResponse());
    });
    go = true;
    ta.join();
    tb.join();
    // True only if exactly one deletion succeeded: two successes would leave no administrator, and
    // two refusals would mean that neither request won.
    ASSERT_TRUE((ra.status == 204) != (rb.status == 204)) << ra.status << " " << rb.status;
    const Response& loser = ra.status == 204 ? rb : ra;
    if (loser.status == 409) {
      EXPECT_EQ(loser.body, error("нельзя удалить последнего администратора"));
    } else {
      EXPECT_EQ(loser.status, 401) << loser.body;
    }
    ++outcomes[std::to_string(loser.status)];
    auto left = blockOn(st_->ListUsers(Context()));
    ASSERT_TRUE(left);
    ASSERT_EQ(left->size(), 1u);
    EXPECT_EQ(left->front().Role, "admin");
    // Empties the table again, so that the next round's pair are once more the only administrators
    // and the size check above stays valid.
    ASSERT_TRUE(blockOn(st_->DeleteUser(Context(), left->front().ID)));
  }
  // How often the loser got 409 or 401 depends on timing, so the counts go into the test report
  // and are not asserted.
  for (const auto& [status, count] : outcomes) RecordProperty("loser_" + status, count);
}

TEST_P(AdminTest, FolderSlugs) {
  struct Case {
    std::string name;  // as written in the JSON body
    std::string stored;
    std::string slug;
  } cases[] = {
      {"  Отчёты 2024  ", "Отчёты 2024", "2024"},
      {"Документы", "Документы", "folder"},
      {"My Docs!!", "My Docs!!", "my-docs"},
      {"Q&A: Plans", "Q\\u0026A: Plans", "q-a-plans"},
      {"UPPER lower 123", "UPPER lower 123", "upper-lower-123"},
      {"---a---b---", "---a---b---", "a-b"},
      {"\\u212Aelvin", "\u212Aelvin", "kelvin"},                  // Kelvin sign
      {"\\u0130stanbul", "\u0130stanbul", "istanbul"},            // capital I with dot above
      {"\\u212Bngstr\\u00f6m", "\u212Bngstr\u00f6m", "ngstr-m"},  // the Angstrom sign lower-cases to å
      {"ＡＢＣ", "ＡＢＣ", "folder"},                             // full-width letters stay non-ASCII
      {"Café_au-lait", "Café_au-lait", "caf-au-lait"},
      {"日本語 v2", "日本語 v2", "v2"},
      {"\\u00a0\\u3000x\\u2003\\u00a0", "x", "x"},
      {"a\\u00a0b", "a\u00a0b", "a-b"},
      {"\\u200bx\\u200b", "\u200bx\u200b", "x"},  // zero-width space is not trimmed
      {"a\\u0001b\\tc", "a\\u0001b\\tc", "a-b-c"},
      {"a\xff"
       "b",
       "a\ufffd"
       "b",
       "a-b"},  // a byte that is not UTF-8
      {"<b>&", "\\u003cb\\u003e\\u0026", "b"},
      {"🙂", "🙂", "folder"},
  };
  std::regex answer(R"re(\{"id":(\d+),"name":"(.*)","prefix":"([^"]*)","createdAt":"([^"]+)"\}\n)re");
  for (const auto& c : cases) {
    Response r = admin("POST", "/api/admin/folders", R"({"name":")" + c.name + "\"}");
    ASSERT_EQ(r.status, 201) << c.name << ": " << r.body;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(r.body, m, answer)) << r.body;
    EXPECT_EQ(m[2], c.stored) << c.name;
    // Three random bytes make the six hex digits. A slug holds nothing but lower-case letters,
    // digits and dashes, so it can stand in the pattern unescaped.
    EXPECT_TRUE(std::regex_match(m[3].str(), std::regex(c.slug + "-[0-9a-f]{6}"))) << c.name << ": " << m[3];
    auto stored = blockOn(st_->GetFolder(Context(), std::stoll(m[1])));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->Prefix, m[3]);
    EXPECT_EQ(m[4], formatRFC3339(stored->CreatedAt));
    prefixes_.push_back(stored->Prefix);
  }
}

TEST_P(AdminTest, FolderNamesOfOneToHundredCodePoints) {
  // The limit counts code points after trimming: the name with two spaces, 100 letters and a
  // no-break space has 103 code points as sent and is accepted. The pairs of 100 and 101 with
  // letters of one to four bytes would expose a count made in bytes or in UTF-16 units.
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {"", false},
      {"   ", false},
      {"\\t\\n\\r\\u00a0\\u2003\\u3000\\u2028", false},
      {"x", true},
      {repeat("a", 100), true},
      {repeat("a", 101), false},
      {repeat("я", 100), true},  // 200 bytes
      {repeat("я", 101), false},
      {repeat("語", 100), true},
      {repeat("語", 101), false},
      {repeat("😀", 100), true},  // outside the BMP, 400 bytes
      {repeat("😀", 101), false},
      {"  " + repeat("ü", 100) + "\\u00a0", true},
      {repeat("a", 99) + "\xff", true},  // the invalid byte counts as one
      {repeat("a", 100) + "\xff", false},
  };
  for (const auto& c : cases) {
    Response r = admin("POST", "/api/admin/folders", R"({"name":")" + c.name + "\"}");
    if (c.ok) {
      EXPECT_EQ(r.status, 201) << c.name << ": " << r.body;
    } else {
      EXPECT_EQ(r.status, 400) << c.name;
      EXPECT_EQ(r.body, error("название: от 1 до 100 символов")) << c.name;
    }
  }
  // Bodies of the wrong shape are refused as such.
  for (std::string body : {"", "[]", R"("x")", R"({"name":5})", R"({"name":["x"]})", R"({"name":{"a":1}})",
                           R"({"name":true})", R"({"name":"x")", "{\"name\":\"a\nb\"}"}) {
    Response r = admin("POST", "/api/admin/folders", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.body, error("некорректный запрос")) << body;
  }
  // A bare null is valid JSON and leaves the name empty, so the complaint is about the name and
  // not about the shape of the body.
  EXPECT_EQ(admin("POST", "/api/admin/folders", "null").body, error("название: от 1 до 100 символов"));
  auto all = blockOn(st_->ListFolders(Context()));
  ASSERT_TRUE(all);
  // Exactly the seven names marked as accepted were stored, so no refused request created a
  // folder.
  EXPECT_EQ(all->size(), 7u);
}

// A folder name holding a NUL character is stored on SQLite; PostgreSQL's
// text cannot hold one, and there the name is refused as invalid (never a
// server failure).
TEST_P(AdminTest, FolderNameWithANulCharacter) {
  const bool postgres = GetParam() == testing::Backend::PostgreSQL;
  Response r = admin("POST", "/api/admin/folders", R"({"name":"до\u0000после"})");
  if (!postgres) {
    EXPECT_EQ(r.status, 201) << r.body;
    return;
  }
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, error("название: от 1 до 100 символов"));
  EXPECT_EQ(admin("GET", "/api/admin/folders").body, "[]\n");
}

TEST_P(AdminTest, ListFolders) {
  // With no folders the answer is an empty array, not null.
  EXPECT_EQ(admin("GET", "/api/admin/folders").body, "[]\n");
  // Same names are two folders with their own prefixes.
  Response first = admin("POST", "/api/admin/folders", R"({"name":"Общая"})");
  Response second = admin("POST", "/api/admin/folders", R"({"name":"Общая"})");
  Response third = admin("POST", "/api/admin/folders", R"({"name":"Archive"})");
  ASSERT_EQ(first.status, 201);
  ASSERT_EQ(second.status, 201);
  ASSERT_EQ(third.status, 201);
  EXPECT_NE(first.body, second.body);
  auto all = blockOn(st_->ListFolders(Context()));
  ASSERT_TRUE(all);
  std::string want = "[";
  for (const auto& f : *all)
    want += std::string(want.size() > 1 ? "," : "") + R"({"id":)" + str(f.ID) + R"(,"name":")" + f.Name +
            R"(","prefix":")" + f.Prefix + R"(","createdAt":")" + formatRFC3339(f.CreatedAt) + "\"}";
  Response list = admin("GET", "/api/admin/folders");
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.body, want + "]\n");
  // "A" is a single byte below 0x80, while Cyrillic letters begin with a byte above it, so byte
  // order puts Archive first.
  EXPECT_LT(list.body.find("Archive"), list.body.find("Общая"));
  // Without its final newline, the answer to the creation appears word for word as an element of
  // the list, so both routes write a folder the same way.
  EXPECT_NE(list.body.find(first.body.substr(0, first.body.size() - 1)), std::string::npos);
}

// The retry over taken prefixes, with suffixes chosen by the test.
TEST_P(AdminTest, PrefixRetry) {
  // Occupies two prefixes under the slug "s", so that the suffixes "aaaaaa" and "bbbbbb" collide
  // in the cases below.
  ASSERT_TRUE(blockOn(st_->CreateFolder(Context(), "taken", "s-aaaaaa")));
  ASSERT_TRUE(blockOn(st_->CreateFolder(Context(), "taken", "s-bbbbbb")));
  // The source keeps its own copy of the suffixes but counts in the caller's variable, which must
  // outlive it. Drawing more suffixes than were prepared makes at() throw instead of reading past
  // the end.
  auto sequence = [](std::vector<std::string> suffixes, int& drawn) -> SuffixSource {
    return [suffixes, &drawn]() -> Result<std::string> { return suffixes.at(static_cast<size_t>(drawn++)); };
  };
  // Calls the function directly with a response held in memory, without the server, because the
  // route offers no way to choose the suffixes.
  auto create = [&](const SuffixSource& suffix, std::string& log) {
    http::ResponseWriter w;
    http::Request r;
    log = testing::captureStdout([&] { blockOn(createFolderUnderFreshPrefix(w, r, *st_, "New", "s", suffix)); });
    return std::pair{w.status(), std::string(w.body())};
  };
  std::string log;
  int drawn = 0;
  // The first four draws hit the two taken prefixes, and the fifth, "s-cccccc", is free, so the
  // last permitted attempt still creates the folder.
  auto [status, body] = create(sequence({"aaaaaa", "bbbbbb", "aaaaaa", "bbbbbb", "cccccc"}, drawn), log);
  EXPECT_EQ(status, 201);
  EXPECT_EQ(drawn, 5);
  EXPECT_NE(body.find(R"("name":"New","prefix":"s-cccccc")"), std::string::npos) << body;

  drawn = 0;
  // "s-cccccc" was taken by the case above, so every draw collides. Six suffixes are ready
  // although five may be drawn, so that one attempt too many shows up as a count of 6.
  std::tie(status, body) = create(sequence(std::vector<std::string>(6, "cccccc"), drawn), log);
  EXPECT_EQ(status, 409);
  EXPECT_EQ(body, error("не удалось сгенерировать префикс, попробуйте ещё раз"));
  EXPECT_EQ(drawn, 5);
  // Running out of attempts is an ordinary refusal and is not logged as an error.
  EXPECT_EQ(log, "");

  drawn = 0;
  std::tie(status, body) = create(
      [&]() -> Result<std::string> {
        // The first draw gives the taken "aaaaaa" and the second fails, so the failure comes in
        // the middle of the retries. The count of 2 below shows that it ends them at once.
        if (drawn++ == 1) return fail("getrandom: no entropy");
        return std::string("aaaaaa");
      },
      log);
  EXPECT_EQ(status, 500);
  EXPECT_EQ(body, error("внутренняя ошибка"));
  EXPECT_EQ(drawn, 2);
  EXPECT_EQ(logTails(log), std::vector{errorLine("admin: random", "getrandom: no entropy")});
  auto all = blockOn(st_->ListFolders(Context()));
  ASSERT_TRUE(all);
  // The two folders made at the start and the one from the first case; neither the 409 nor the 500
  // left a row.
  EXPECT_EQ(all->size(), 3u);

  // A failure other than a taken prefix is not retried.
  ASSERT_TRUE(st_->Close());
  drawn = 0;
  std::tie(status, body) = create(sequence({"dddddd", "eeeeee"}, drawn), log);
  EXPECT_EQ(status, 500);
  // A second suffix was ready but was not drawn, so the closed database ended the attempt at once.
  EXPECT_EQ(drawn, 1);
  EXPECT_EQ(logTails(log), std::vector{errorLine("admin: создать папку", "store: CreateFolder: database is closed")});
}

TEST_P(AdminTest, RandomHexAndSlugifyOfRawBytes) {
  // Zero bytes must give an empty string, not a failure. Three is the length used for folder
  // suffixes.
  for (size_t n : {0, 1, 3, 16}) {
    auto hex = randomHex(n);
    ASSERT_TRUE(hex);
    EXPECT_TRUE(std::regex_match(*hex, std::regex("[0-9a-f]{" + std::to_string(2 * n) + "}"))) << *hex;
  }
  // Two equal draws of 16 random bytes are practically impossible, so equality would mean that the
  // source repeats itself.
  EXPECT_NE(*randomHex(16), *randomHex(16));
  // Bytes that are not UTF-8 separate like any other character.
  EXPECT_EQ(slugify("a\xff\xfe"
                    "b"),
            "a-b");
  // The literal is split because a hex escape takes in every hex digit after it, and a, b and c
  // are such digits. Both ends hold incomplete UTF-8 sequences, which turn into dashes and are
  // trimmed.
  EXPECT_EQ(slugify("\xc3"
                    "abc\xe2\x82"),
            "abc");
  // These three bytes would encode a surrogate, which UTF-8 forbids, so they count as invalid and
  // nothing is left of the name.
  EXPECT_EQ(slugify("\xed\xa0\x80"), "folder");
  EXPECT_EQ(slugify(""), "folder");
  EXPECT_EQ(slugify("-"), "folder");
}

TEST_P(AdminTest, DeleteFolder) {
  Account ivan = account("ivan");
  const store::Folder full = folder("full");
  const store::Folder look = folder("lookalike");
  ASSERT_TRUE(blockOn(st_->SetPermission(Context(), full.ID, ivan.id, 2)));
  ASSERT_TRUE(
      blockOn(client_->Put(Context(), full.Prefix + "/a.txt", s3store::Body::memory(std::string_view("abc")), 3, "")));
  // An object whose key merely starts with the same letters is not in the folder.
  ASSERT_TRUE(
      blockOn(client_->Put(Context(), look.Prefix + "x/b.txt", s3store::Body::memory(std::string_view("b")), 1, "")));
  // The object lies under the lookalike's prefix with an "x" added, so this prefix is noted
  // separately for TearDown to clear.
  prefixes_.push_back(look.Prefix + "x");

  // The empty id makes the path end in a slash, which matches no route, so it is answered with an
  // HTML page and not with a JSON error.
  for (const std::string id : {"abc", "1.5", "9223372036854775808", ""}) {
    Response r = admin("DELETE", "/api/admin/folders/" + id);
    if (id.empty()) {
      EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");  // no route
      continue;
    }
    EXPECT_EQ(r.status, 400) << id;
    EXPECT_EQ(r.body, error("некорректный id")) << id;
  }
  for (const std::string id : {"999999", "0", "-9223372036854775808", "9223372036854775807"}) {
    Response r = admin("DELETE", "/api/admin/folders/" + id);
    EXPECT_EQ(r.status, 404) << id;
    EXPECT_EQ(r.body, error("папка не найдена")) << id;
  }

  // Taken before the refused deletion and compared after it, to show that the refusal leaves the
  // permissions as they were.
  const std::string levels = permissionsOf(full.ID);
  Response busy = admin("DELETE", "/api/admin/folders/" + str(full.ID));
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.body, error("папка не пуста"));
  EXPECT_EQ(permissionsOf(full.ID), levels);
  EXPECT_NE(levels.find(R"("username":"ivan","level":2)"), std::string::npos);
  EXPECT_EQ(call("GET", "/api/folders", ivan.cookie).body, R"([{"id":)" + str(full.ID) +
                                                               R"(,"name":"full","level":2}])"
                                                               "\n");

  ASSERT_TRUE(blockOn(client_->Delete(Context(), full.Prefix + "/a.txt")));
  Response done = admin("DELETE", "/api/admin/folders/" + str(full.ID));
  EXPECT_EQ(done.status, 204);
  EXPECT_EQ(done.body, "");
  EXPECT_EQ(call("GET", "/api/folders", ivan.cookie).body, "[]\n");
  EXPECT_EQ(admin("DELETE", "/api/admin/folders/" + str(full.ID)).body, error("папка не найдена"));
  // Succeeds although "x/b.txt" still lies under a key that begins with this folder's prefix, so
  // the check for emptiness does not count such keys.
  EXPECT_EQ(admin("DELETE", "/api/admin/folders/" + str(look.ID)).status, 204);
  EXPECT_EQ(admin("GET", "/api/admin/folders").body, "[]\n");
}

// A store that cannot be listed refuses the deletion and says why in the log.
TEST_P(AdminTest, DeleteFolderWhenTheStoreFails) {
  const store::Folder f = folder("docs");
  // Only the bucket's name differs, so the client can be made and the failure comes later, when
  // the folder is listed.
  config::Config missing = cfg_;
  missing.S3Bucket = cfg_.S3Bucket + "-missing";
  auto client = s3store::New(missing);
  ASSERT_TRUE(client);
  // Replaces the router from SetUp with one on the failing client. The store is the same, so
  // root_'s session still works and the request gets as far as the listing.
  server_.serve(NewRouter(*st_, **client, cfg_));
  Response r;
  std::string log = testing::captureStdout([&] { r = admin("DELETE", "/api/admin/folders/" + str(f.ID)); });
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, error("внутренняя ошибка"));
  auto lines = logTails(log);
  ASSERT_EQ(lines.size(), 1u) << log;
  // Only the start of the line is compared, because the rest is the detail of the storage error.
  EXPECT_TRUE(lines[0].starts_with(R"("level":"ERROR","msg":"admin: листинг папки","err":"s3store: листинг)")) << log;
  EXPECT_TRUE(blockOn(st_->GetFolder(Context(), f.ID)));
  // The client is local to this test and the router refers to it, so the server has to stop before
  // the client is destroyed. TearDown then calls stop() a second time.
  server_.stop();
}

TEST_P(AdminTest, PermissionsAfterGrantsAndRevocations) {
  const int64_t f = folder("docs").ID;
  // Deliberately left open after "level": each use adds the number and the closing brace.
  const std::string rootEntry = R"({"userId":)" + str(root_.id) + R"(,"username":"root","level":)";
  EXPECT_EQ(permissionsOf(f), "[" + rootEntry + "0}]\n");
  Account anna = account("anna");
  Account boris = account("Boris");
  auto entry = [](const Account& a, const std::string& name, int level) {
    return R"({"userId":)" + str(a.id) + R"(,"username":")" + name + R"(","level":)" + std::to_string(level) + "}";
  };
  // The arguments follow the order of the list, which is byte order: Boris with his capital first,
  // then anna, then root.
  auto want = [&](int b, int a, int r) {
    return "[" + entry(boris, "Boris", b) + "," + entry(anna, "anna", a) + "," + rootEntry + std::to_string(r) + "}]\n";
  };
  EXPECT_EQ(permissionsOf(f), want(0, 0, 0));
  // Each step holds the list expected after it, so the levels build up: anna goes 2, 3, 0, and her
  // second 0 shows that revoking what is already revoked still answers 204. The other accounts'
  // levels must stay as they were at every step.
  struct Step {
    const Account* who;
    int level;
    std::string list;
  } steps[] = {
      {&anna, 2, want(0, 2, 0)}, {&boris, 1, want(1, 2, 0)}, {&anna, 3, want(1, 3, 0)},  {&anna, 0, want(1, 0, 0)},
      {&anna, 0, want(1, 0, 0)}, {&root_, 3, want(1, 0, 3)}, {&boris, 0, want(0, 0, 3)},
  };
  for (const auto& s : steps) {
    Response r = setLevel(f, R"({"userId":)" + str(s.who->id) + R"(,"level":)" + std::to_string(s.level) + "}");
    EXPECT_EQ(r.status, 204) << r.body;
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(permissionsOf(f), s.list);
  }
  // Keys without regard to case; the other folder is untouched.
  const int64_t other = folder("other").ID;
  EXPECT_EQ(setLevel(other, R"({"USERID":)" + str(anna.id) + R"(,"Level":1})").status, 204);
  EXPECT_EQ(permissionsOf(f), want(0, 0, 3));
  // Anna's level on the first folder is 0, so that folder is left out of her own list and only the
  // new one appears.
  EXPECT_EQ(call("GET", "/api/folders", anna.cookie).body, R"([{"id":)" + str(other) +
                                                               R"(,"name":"other","level":1}])"
                                                               "\n");

  for (const std::string id : {"abc", "9223372036854775808", "1e3"}) {
    Response r = admin("GET", "/api/admin/folders/" + id + "/permissions");
    EXPECT_EQ(r.status, 400) << id;
    EXPECT_EQ(r.body, error("некорректный id")) << id;
  }
  Response gone = admin("GET", "/api/admin/folders/999999/permissions");
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body, error("папка не найдена"));
}

TEST_P(AdminTest, SetPermissionChecksInOrder) {
  const int64_t f = folder("docs").ID;
  Account ivan = account("ivan");
  const std::string folderPath = str(f), u = str(ivan.id);
  // Most of the bad bodies are sent to folder 999999, which does not exist, so a 400 proves that
  // the body and the level are checked before the folder is looked up. Level 9223372036854775807
  // is a readable number out of range, while one more cannot be read and counts as a malformed
  // request. A userId that is absent or null becomes 0, which matches no account.
  struct Case {
    std::string id, body;
    int status;
    std::string message;
  } cases[] = {
      // id, then the body, then the level, then the folder, then the user.
      {"abc", "[]", 400, "некорректный id"},
      {"1.0", R"({"userId":1,"level":9})", 400, "некорректный id"},
      {"-9223372036854775809", "", 400, "некорректный id"},
      {"999999", "", 400, "некорректный запрос"},
      {"999999", "[]", 400, "некорректный запрос"},
      {"999999", R"("x")", 400, "некорректный запрос"},
      {"999999", R"({"userId":1,"level":"2"})", 400, "некорректный запрос"},
      {"999999", R"({"userId":1,"level":2.5})", 400, "некорректный запрос"},
      {"999999", R"({"userId":1,"level":2.0})", 400, "некорректный запрос"},
      {"999999", R"({"userId":1,"level":2e0})", 400, "некорректный запрос"},
      {"999999", R"({"userId":1,"level":true})", 400, "некорректный запрос"},
      {"999999", R"({"userId":1,"level":[2]})", 400, "некорректный запрос"},
      {"999999", R"({"userId":1,"level":9223372036854775808})", 400, "некорректный запрос"},
      {"999999", R"({"userId":1,"level":-9223372036854775809})", 400, "некорректный запрос"},
      {"999999", R"({"userId":"1","level":2})", 400, "некорректный запрос"},
      {"999999", R"({"userId":1.5,"level":2})", 400, "некорректный запрос"},
      {"999999", R"({"userId":18446744073709551615,"level":2})", 400, "некорректный запрос"},
      {"999999", R"({"userId":1,"level":2)", 400, "некорректный запрос"},
      {"999999", R"({"userId":1,"level":4})", 400, "уровень: от 0 до 3"},
      {"999999", R"({"userId":1,"level":-1})", 400, "уровень: от 0 до 3"},
      {"999999", R"({"userId":1,"level":9223372036854775807})", 400, "уровень: от 0 до 3"},
      {"999999", R"({"userId":1,"level":-9223372036854775808})", 400, "уровень: от 0 до 3"},
      {"999999", R"({"userId":999999,"level":2})", 404, "папка не найдена"},
      {"9223372036854775807", R"({"userId":1,"level":0})", 404, "папка не найдена"},
      {folderPath, R"({"userId":999999,"level":2})", 404, "пользователь не найден"},
      {folderPath, R"({"userId":9223372036854775807,"level":2})", 404, "пользователь не найден"},
      {folderPath, R"({"userId":-9223372036854775808,"level":2})", 404, "пользователь не найден"},
      {folderPath, R"({"level":2})", 404, "пользователь не найден"},
      {folderPath, "null", 404, "пользователь не найден"},
      {folderPath, R"({"userId":null,"level":2})", 404, "пользователь не найден"},
  };
  for (const auto& c : cases) {
    Response r = admin("PUT", "/api/admin/folders/" + c.id + "/permissions", c.body);
    EXPECT_EQ(r.status, c.status) << c.id << " " << c.body;
    EXPECT_EQ(r.body, error(c.message)) << c.id << " " << c.body;
  }
  // After all the refusals ivan still has level 0, so none of them stored anything.
  EXPECT_NE(permissionsOf(f).find(R"("username":"ivan","level":0)"), std::string::npos);
  // A level absent from the body is 0; trailing bytes after the value are
  // not read.
  ASSERT_EQ(setLevel(f, R"({"userId":)" + u + R"(,"level":3} trailing garbage)").status, 204);
  EXPECT_NE(permissionsOf(f).find(R"("username":"ivan","level":3)"), std::string::npos);
  // Leaving out the level therefore revokes the 3 granted just above instead of keeping it.
  ASSERT_EQ(setLevel(f, R"({"userId":)" + u + "}").status, 204);
  EXPECT_NE(permissionsOf(f).find(R"("username":"ivan","level":0)"), std::string::npos);
}

}  // namespace
}  // namespace stowage::httpapi
