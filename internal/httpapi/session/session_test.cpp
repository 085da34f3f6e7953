// Sign-in, sign-out and the guards over real HTTP, on a real database file.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <thread>

#include "internal/base/crypto.h"
#include "internal/base/password.h"
#include "internal/httpapi/routes.h"
#include "internal/httpapi/session/session.h"
#include "tests/support/http_client.h"
#include "tests/support/loopback_server.h"
#include "tests/support/test_database.h"

namespace stowage::httpapi {
namespace {

using namespace std::chrono_literals;
using testing::request;
namespace fs = std::filesystem;

// Each test runs on both metadata databases.
class SessionTest : public ::testing::TestWithParam<testing::Backend> {
 protected:
  // Both accounts are written straight through the store, so every test starts with one ordinary
  // user and one administrator and needs no running server for it. ivan_ keeps the stored record
  // because later tests compare replies with its ID and delete the user by it.
  void SetUp() override {
    auto st = db_.open();
    ASSERT_TRUE(st) << st.error().text();
    st_ = std::move(*st);
    // 168 hours are 604800 seconds, the Max-Age the sign-in test expects. A test that needs
    // another lifetime must change cfg_ before it calls serve(), which builds the router from it.
    cfg_.SessionTTL = std::chrono::hours(168);
    ivan_ = addUser("ivan", "пароль-ивана", "user");
    addUser("root", "root-secret", "admin");
  }

  // Hashes the password before it reaches the store, so that a sign-in over HTTP has a stored hash
  // to check the plain password against.
  store::User addUser(const std::string& name, const std::string& password, const std::string& role) {
    auto user = blockOn(st_->CreateUser(Context(), name, *hashPassword(password), role));
    EXPECT_TRUE(user);
    return *user;
  }

  // Serves the service's router, plus one administrator-only route.
  void serve() {
    // The object store is never reached by these routes. The refusals here
    // are about answers, not about the throttle (tests/edges_test.cpp).
    cfg_.LoginThrottle = false;
    // The router can be built only with an object-store client, so these settings are filled in
    // just to let s3store::New succeed.
    cfg_.S3Endpoint = "127.0.0.1:1";
    cfg_.S3AccessKey = "key";
    cfg_.S3SecretKey = "secret";
    cfg_.S3Bucket = "stowage";
    cfg_.S3Region = "ru-1";
    auto client = s3store::New(cfg_);
    ASSERT_TRUE(client);
    client_ = std::move(*client);
    http::Handler routes = NewRouter(*st_, *client_, cfg_);
    // RequireAdmin wraps a handler with a fixed body, so a reply of "admin ok" proves that the
    // guard let the request through. The co_return is what makes the lambda a coroutine, as its
    // Task return type requires.
    auto adminOnly = RequireAdmin(*st_, [](http::ResponseWriter& w, http::Request&) -> Task<void> {
      w.write("admin ok");
      co_return;
    });
    // Both handlers are captured by value because the locals end with serve() while the server
    // goes on calling them. Only the exact path /admin-only bypasses the service's router.
    server_.serve([routes, adminOnly](http::ResponseWriter& w, http::Request& r) {
      return r.path == "/admin-only" ? adminOnly(w, r) : routes(w, r);
    });
  }

  // Sends the body exactly as given, so tests can also post malformed JSON.
  testing::Response login(const std::string& body) { return request(server_.port(), "POST", "/api/login", body); }
  // Signs in and returns the token from the cookie.
  std::string signIn(const std::string& name, const std::string& password) {
    // Name and password are pasted into the JSON without escaping, so callers must pass text that
    // holds no quotes or backslashes.
    auto r = login(R"({"username":")" + name + R"(","password":")" + password + R"("})");
    EXPECT_EQ(r.status, 200) << r.body;
    std::string cookie = r.header("Set-Cookie");
    // The prefix "session=" is 8 characters long and the token ends at the first semicolon: in
    // "session=abc; Path=/" the semicolon is at 11, so 3 characters are taken from position 8.
    return cookie.substr(8, cookie.find(';') - 8);
  }
  // Takes whole header lines, which lets a test send no Cookie header, one, or several separate
  // ones.
  testing::Response me(const std::vector<std::string>& headers) {
    return request(server_.port(), "GET", "/api/me", "", headers);
  }

  // Members are destroyed in reverse order of declaration: the server goes first, then the client,
  // the configuration and the store its handlers refer to, and the database last. Keep that order
  // when adding members.
  testing::TestDatabase db_{GetParam()};
  std::unique_ptr<store::Store> st_;
  config::Config cfg_;
  store::User ivan_;
  std::unique_ptr<s3store::Client> client_;
  testing::LoopbackServer server_;
};

// The backend's name becomes the suffix of each test name, so a failure shows which database it
// happened on.
INSTANTIATE_TEST_SUITE_P(Backends, SessionTest, ::testing::ValuesIn(testing::kBackends),
                         [](const auto& info) { return std::string(testing::backendName(info.param)); });

TEST_P(SessionTest, SignInSetsTheCookieAndStoresOnlyTheTokenDigest) {
  serve();
  auto r = login(R"({"username":"ivan","password":"пароль-ивана"})");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(r.body, R"({"id":)" + std::to_string(ivan_.ID) + R"(,"username":"ivan","role":"user"})" "\n");
  std::string cookie = r.header("Set-Cookie");
  std::smatch m;
  // regex_match has to cover the whole header value, so an added, missing or reordered attribute
  // fails the test, not just a malformed token.
  ASSERT_TRUE(std::regex_match(cookie, m, std::regex("session=([A-Za-z0-9_-]{43}); Path=/; Max-Age=604800; HttpOnly; SameSite=Lax")))
      << cookie;
  std::string token = m[1];
  // Sessions are looked up by the hex SHA-256 of the token, so the digest finds the user while the
  // raw cookie value finds nothing.
  EXPECT_TRUE(blockOn(st_->GetSessionUser(Context(), sha256Hex(token))));
  EXPECT_FALSE(blockOn(st_->GetSessionUser(Context(), token)));  // the token itself is not stored

  auto who = me({"Cookie: session=" + token});
  EXPECT_EQ(who.status, 200);
  EXPECT_EQ(who.body, r.body);
}

TEST_P(SessionTest, SignInRefusals) {
  serve();
  // Three groups of refusals: bodies that don't parse or have the wrong types, bodies that parse
  // but leave a field empty ("null" and "{}" count here), and credentials that don't match. The
  // last group shares one message, so the answer doesn't tell an unknown name from a wrong
  // password. The 73-character password is one byte over the 72 that bcrypt takes in.
  struct Case {
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {"", 400, "некорректный запрос"},
      {"[]", 400, "некорректный запрос"},
      {"\"ivan\"", 400, "некорректный запрос"},
      {R"({"username":1,"password":"x"})", 400, "некорректный запрос"},
      {R"({"username":"ivan","password":"x")", 400, "некорректный запрос"},
      {"null", 400, "укажите логин и пароль"},
      {"{}", 400, "укажите логин и пароль"},
      {R"({"username":"ivan","password":""})", 400, "укажите логин и пароль"},
      {R"({"username":"ivan","password":"wrong"})", 401, "неверный логин или пароль"},
      {R"({"username":"Ivan","password":"пароль-ивана"})", 401, "неверный логин или пароль"},
      {R"({"username":" ivan","password":"пароль-ивана"})", 401, "неверный логин или пароль"},
      {R"({"username":" ","password":"пароль-ивана"})", 401, "неверный логин или пароль"},
      {R"({"username":"nobody","password":"x"})", 401, "неверный логин или пароль"},
      {R"({"username":"ivan","password":")" + std::string(73, 'p') + R"("})", 401, "неверный логин или пароль"},
      // A NUL character matches no name (PostgreSQL's text cannot even hold
      // one) and no password.
      {R"({"username":"iv\u0000an","password":"пароль-ивана"})", 401, "неверный логин или пароль"},
      {R"({"username":"ivan","password":"пароль-ивана\u0000"})", 401, "неверный логин или пароль"},
      // Longer than any account's name.
      {R"({"username":")" + std::string(1'000'000, 'n') + R"(","password":"x"})", 401, "неверный логин или пароль"},
  };
  for (const auto& c : cases) {
    auto r = login(c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, R"({"error":")" + c.error + "\"}\n") << c.body;
    EXPECT_FALSE(r.has("Set-Cookie")) << c.body;
  }
  // Member names without regard to case, the last one winning; trailing data ignored.
  EXPECT_EQ(login(R"({"USERNAME":"x","Username":"ivan","PASSWORD":"пароль-ивана"} trailing)").status, 200);
}

TEST_P(SessionTest, GuardsJudgeTheFirstSessionCookie) {
  serve();
  std::string token = signIn("ivan", "пароль-ивана");
  // Has the length and alphabet of a real token but belongs to no session, so it has to be refused
  // for being unknown rather than for its shape.
  std::string bogus(43, 'A');
  // The first cookie named exactly "session" decides, even when a live token follows it in the
  // same header or in a second Cookie header. Cookies of other names are passed over, and SESSION
  // is one of them because the name is compared with regard to case.
  struct Case {
    std::vector<std::string> headers;
    int status;
  } cases[] = {
      {{}, 401},
      {{"Cookie: session="}, 401},
      {{"Cookie: session=" + bogus}, 401},
      {{"Cookie: session=short"}, 401},
      {{"Cookie: other=1; session=" + token}, 200},
      {{"Cookie: session=" + token + "; session=" + bogus}, 200},
      {{"Cookie: session=" + bogus + "; session=" + token}, 401},
      {{"Cookie: session=" + bogus, "Cookie: session=" + token}, 401},
      {{"Cookie: SESSION=" + token}, 401},
  };
  for (const auto& c : cases) {
    auto r = me(c.headers);
    EXPECT_EQ(r.status, c.status) << (c.headers.empty() ? "" : c.headers[0]);
    if (c.status == 401) {
      EXPECT_EQ(r.body, "{\"error\":\"требуется вход\"}\n");
    }
  }

  // The three outcomes of the administrator guard: no session gives 401, a session with the wrong
  // role gives 403, and an administrator reaches the handler.
  std::string admin = signIn("root", "root-secret");
  EXPECT_EQ(request(server_.port(), "GET", "/admin-only").body, "{\"error\":\"требуется вход\"}\n");
  auto refused = request(server_.port(), "GET", "/admin-only", "", {"Cookie: session=" + token});
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, "{\"error\":\"нужны права администратора\"}\n");
  EXPECT_EQ(request(server_.port(), "GET", "/admin-only", "", {"Cookie: session=" + admin}).body, "admin ok");
}

TEST_P(SessionTest, SignOutEndsOnlyItsOwnSession) {
  serve();
  // Two sign-ins of one user give two independent sessions, which lets the test see that signing
  // out with the first leaves the second alive.
  std::string first = signIn("ivan", "пароль-ивана");
  std::string second = signIn("ivan", "пароль-ивана");
  EXPECT_NE(first, second);

  auto out = request(server_.port(), "POST", "/api/logout", "", {"Cookie: session=" + first});
  EXPECT_EQ(out.status, 204);
  EXPECT_EQ(out.header("Set-Cookie"), "session=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax");
  EXPECT_FALSE(out.has("Content-Type"));
  EXPECT_EQ(out.body, "");
  EXPECT_EQ(me({"Cookie: session=" + first}).status, 401);
  EXPECT_EQ(me({"Cookie: session=" + second}).status, 200);

  // Sign-out is itself guarded: without a live session it is refused, and no clearing cookie is
  // sent.
  auto anonymous = request(server_.port(), "POST", "/api/logout");
  EXPECT_EQ(anonymous.status, 401);
  EXPECT_FALSE(anonymous.has("Set-Cookie"));

  // Deleting the user ends every session of theirs at once.
  ASSERT_TRUE(blockOn(st_->DeleteUser(Context(), ivan_.ID)));
  EXPECT_EQ(me({"Cookie: session=" + second}).status, 401);
}

TEST_P(SessionTest, SessionsExpireAndArePurgedAtTheNextSignIn) {
  // 1500 ms are cut to whole seconds, hence Max-Age=1 below. The 2500 ms sleep ends a full second
  // after the session's lifetime.
  cfg_.SessionTTL = 1500ms;
  cfg_.CookieSecure = true;
  serve();
  auto r = login(R"({"username":"ivan","password":"пароль-ивана"})");
  std::string cookie = r.header("Set-Cookie");
  EXPECT_TRUE(cookie.ends_with("; Path=/; Max-Age=1; HttpOnly; Secure; SameSite=Lax")) << cookie;
  std::string token = cookie.substr(8, 43);
  EXPECT_EQ(me({"Cookie: session=" + token}).status, 200);
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(me({"Cookie: session=" + token}).status, 401);
  // The expired row stays until somebody signs in: its digest is still taken.
  EXPECT_FALSE(blockOn(st_->CreateSession(Context(), sha256Hex(token), ivan_.ID, Time::fromUnix(Time::now().sec + 60))));
  // A different user signs in here, which shows that the purge covers expired sessions of other
  // accounts too.
  signIn("root", "root-secret");
  // The sign-in purged it: the digest is free again.
  EXPECT_TRUE(blockOn(st_->CreateSession(Context(), sha256Hex(token), ivan_.ID, Time::fromUnix(Time::now().sec + 60))));
}

TEST(SessionCookie, MaxAgeRules) {
  using std::chrono::nanoseconds;
  // The lifetime is cut toward zero to whole seconds, and the result picks one of three forms. A
  // positive count is written out (1999 ms gives 1), zero leaves Max-Age out (999 ms and -999 ms
  // alike), and a negative count becomes Max-Age=0 (-1 s and -5 h alike).
  struct Case {
    nanoseconds ttl;
    bool secure;
    std::string want;
  } cases[] = {
      {std::chrono::hours(168), false, "session=t; Path=/; Max-Age=604800; HttpOnly; SameSite=Lax"},
      {std::chrono::hours(1), true, "session=t; Path=/; Max-Age=3600; HttpOnly; Secure; SameSite=Lax"},
      {1999ms, false, "session=t; Path=/; Max-Age=1; HttpOnly; SameSite=Lax"},
      {999ms, false, "session=t; Path=/; HttpOnly; SameSite=Lax"},
      {nanoseconds(0), false, "session=t; Path=/; HttpOnly; SameSite=Lax"},
      {-999ms, false, "session=t; Path=/; HttpOnly; SameSite=Lax"},
      {-1s, false, "session=t; Path=/; Max-Age=0; HttpOnly; SameSite=Lax"},
      {-std::chrono::hours(5), false, "session=t; Path=/; Max-Age=0; HttpOnly; SameSite=Lax"},
  };
  for (const auto& c : cases) EXPECT_EQ(sessionCookie("t", c.ttl, c.secure), c.want) << c.ttl.count();
  EXPECT_EQ(clearingCookie(true), "session=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Lax");
  auto token = newSessionToken();
  ASSERT_TRUE(token);
  EXPECT_TRUE(std::regex_match(*token, std::regex("[A-Za-z0-9_-]{43}")));
  EXPECT_NE(*token, *newSessionToken());
}

}  // namespace
}  // namespace stowage::httpapi
