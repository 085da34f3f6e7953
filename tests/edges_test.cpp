// The service's edges against the real executable over real sockets:
// requests from other sites, the headers every answer carries, and the
// sign-in throttle.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include "tests/support/raw_client.h"
#include "tests/support/service.h"

namespace stowage {
namespace {

using namespace std::chrono_literals;
using testing::Response;
using testing::Service;
using testing::jsonInt;

const std::string kRefusal = "{\"error\":\"запрос с другого сайта\"}\n";

class Edges : public ::testing::Test {
 protected:
  void open(const std::string& name, const std::map<std::string, std::string>& env = {}) {
    svc_ = std::make_unique<Service>(name + "-" + std::to_string(::getpid()), env);
    ASSERT_TRUE(svc_->started());
    admin_ = svc_->signIn("admin", Service::kAdminPassword);
    ASSERT_FALSE(admin_.empty());
  }
  int64_t makeFolder(const std::string& name) {
    Response r = svc_->as(admin_, "POST", "/api/admin/folders", R"({"name":")" + name + "\"}");
    EXPECT_EQ(r.status, 201);
    return jsonInt(r.body, "id");
  }
  std::unique_ptr<Service> svc_;
  std::string admin_;
};

TEST_F(Edges, StateChangingRequestsFromOtherSitesAreRefused) {
  open("cross-site");
  const int64_t folder = makeFolder("files");
  const std::string files = "/api/folders/" + std::to_string(folder) + "/files";
  Response u = svc_->as(admin_, "POST", "/api/admin/users", R"({"username":"ivan","password":"password-1","role":"user"})");
  ASSERT_EQ(u.status, 201);
  const std::string userId = std::to_string(jsonInt(u.body, "id"));

  struct Route {
    std::string kind, method, target, body;
    std::vector<std::string> headers;
    int status;  // when let through
  } routes[] = {
      {"sign-in", "POST", "/api/login", R"({"username":"admin","password":"first-secret"})", {}, 200},
      {"JSON write", "POST", "/api/admin/folders", R"({"name":"new"})", {"Cookie: session=" + admin_}, 201},
      {"permission change", "PUT", "/api/admin/folders/" + std::to_string(folder) + "/permissions",
       R"({"userId":)" + userId + R"(,"level":1})", {"Cookie: session=" + admin_}, 204},
      {"upload", "POST", files + "/upload", testing::multipartBody("xx", "file", "a.txt", "a", "text/plain"),
       {"Cookie: session=" + admin_, "Content-Type: multipart/form-data; boundary=xx"}, 201},
      {"delete", "DELETE", files + "?name=a.txt", "", {"Cookie: session=" + admin_}, 204},
      {"sign-out", "POST", "/api/logout", "", {}, 204},
      // Reads are never refused.
      {"read", "GET", "/api/me", "", {"Cookie: session=" + admin_}, 200},
      {"options", "OPTIONS", "/api/me", "", {}, 200},
  };
  struct From {
    std::string name;
    std::vector<std::string> headers;
    bool refused;
  } froms[] = {
      {"no browser headers (API client)", {}, false},
      {"same origin", {"Sec-Fetch-Site: same-origin", "Origin: http://127.0.0.1"}, false},
      {"typed by the user", {"Sec-Fetch-Site: none"}, false},
      {"same site, other origin", {"Sec-Fetch-Site: same-site", "Origin: http://127.0.0.1:1"}, true},
      {"cross site", {"Sec-Fetch-Site: cross-site", "Origin: http://evil.example"}, true},
      {"two fetch-site values, one other", {"Sec-Fetch-Site: same-origin", "Sec-Fetch-Site: cross-site"}, true},
      {"origin of this host", {"Origin: http://127.0.0.1"}, false},
      {"origin of this host, upper case, default port", {"Origin: HTTP://127.0.0.1:80"}, false},
      {"origin of another host", {"Origin: http://evil.example"}, true},
      {"origin of another port", {"Origin: http://127.0.0.1:8443"}, true},
      {"origin null", {"Origin: null"}, true},
      {"origin with a path", {"Origin: http://127.0.0.1/x"}, true},
      // (The HTTP parser refuses other control characters in headers with 400.)
      {"origin with a control character", {"Origin: http://127.0.0.1\tx"}, true},
      {"fetch-site with a control character", {"Sec-Fetch-Site: same-origin\tx"}, true},
  };
  for (const auto& from : froms) {
    for (const auto& route : routes) {
      if (route.kind == "delete") {  // something to delete each time
        svc_->call("POST", files + "/upload", testing::multipartBody("xx", "file", "a.txt", "a", "text/plain"),
                   {"Cookie: session=" + admin_, "Content-Type: multipart/form-data; boundary=xx"});
      }
      std::vector<std::string> headers = route.headers;
      if (route.kind == "sign-out") headers.push_back("Cookie: session=" + svc_->signIn("admin", "first-secret"));
      headers.insert(headers.end(), from.headers.begin(), from.headers.end());
      Response r = svc_->call(route.method, route.target, route.body, headers);
      std::string what = from.name + ", " + route.kind;
      bool read = route.method == "GET" || route.method == "OPTIONS";
      if (from.refused && !read) {
        EXPECT_EQ(r.status, 403) << what;
        EXPECT_EQ(r.body, kRefusal) << what;
        EXPECT_EQ(r.header("Cache-Control"), "no-store") << what;
        EXPECT_FALSE(r.has("Set-Cookie")) << what;
      } else {
        EXPECT_EQ(r.status, route.status) << what << ": " << r.body;
      }
    }
  }
  // What was refused changed nothing: only the folders created when let through exist.
  Response folders = svc_->as(admin_, "GET", "/api/admin/folders");
  size_t made = 0;
  for (size_t at = 0; (at = folders.body.find(R"("name":"new")", at)) != std::string::npos; ++at) ++made;
  size_t letThrough = 0;
  for (const auto& from : froms) letThrough += !from.refused;
  EXPECT_EQ(made, letThrough);
}

TEST_F(Edges, EveryAnswerCarriesItsHeaders) {
  open("answer-headers");
  const int64_t folder = makeFolder("files");
  const std::string files = "/api/folders/" + std::to_string(folder) + "/files";
  ASSERT_EQ(svc_->call("POST", files + "/upload", testing::multipartBody("xx", "file", "a.txt", "a", "text/plain"),
                       {"Cookie: session=" + admin_, "Content-Type: multipart/form-data; boundary=xx"})
                .status,
            201);
  Response page = svc_->call("GET", "/");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(page.body, m, std::regex(R"re(src="(/assets/[^"]+\.js)")re")));
  const std::string csp =
      "default-src 'self'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'; object-src 'none'";
  struct Case {
    std::string name;
    Response answer;
    int status;
    bool page;  // else an API answer
  } cases[] = {
      {"entry page", page, 200, true},
      {"client-side route", svc_->call("GET", "/admin"), 200, true},
      {"script", svc_->call("GET", m[1].str()), 200, true},
      {"script, a range", svc_->call("GET", m[1].str(), "", {"Range: bytes=0-9"}), 206, true},
      {"icon", svc_->call("GET", "/favicon.svg"), 200, true},
      {"JSON", svc_->as(admin_, "GET", "/api/me"), 200, false},
      {"health", svc_->call("GET", "/healthz"), 200, false},
      {"error", svc_->call("GET", "/api/me"), 401, false},
      {"download redirect", svc_->as(admin_, "GET", files + "/download?name=a.txt"), 302, false},
      {"no content", svc_->as(admin_, "DELETE", files + "?name=a.txt"), 204, false},
      {"cross-site refusal", svc_->call("POST", "/api/login", "{}", {"Origin: http://evil.example"}), 403, false},
      {"redirect to the clean path", svc_->call("GET", "/api//me"), 307, false},
  };
  for (const auto& c : cases) {
    const Response& r = c.answer;
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff") << c.name;
    EXPECT_EQ(r.header("Referrer-Policy"), "no-referrer") << c.name;
    if (c.page) {
      EXPECT_EQ(r.header("X-Frame-Options"), "DENY") << c.name;
      EXPECT_EQ(r.header("Content-Security-Policy"), csp) << c.name;
      EXPECT_FALSE(r.has("Cache-Control")) << c.name;
      EXPECT_FALSE(r.has("Expires")) << c.name;
    } else {
      EXPECT_EQ(r.header("Cache-Control"), "no-store") << c.name;
      EXPECT_FALSE(r.has("Content-Security-Policy")) << c.name;
    }
  }
  // The server's own refusals, before any handler, close the connection; a
  // body whose framing is in doubt is never read as a request of its own.
  struct Refusal {
    std::string name, request;
    int status;
  } refusals[] = {
      {"path that does not decode", "GET /api/%zz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 400},
      {"unmet expectation", "POST /api/login HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 200-ok\r\nContent-Length: 2\r\n\r\n", 417},
      {"header too large", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: " + std::string(70000, 'a') + "\r\n\r\n", 431},
      {"unknown transfer coding",
       "POST /api/login HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: xchunked\r\n\r\nGET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
       400},
      {"coding before chunked",
       "POST /api/login HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\nGET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
       501},
  };
  for (const auto& c : refusals) {
    testing::RawConn conn(svc_->port());
    conn.send(c.request);
    bool closed = false;
    std::string raw = conn.readAll(5s, &closed);
    Response r = testing::parseResponse(raw);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff") << c.name;
    EXPECT_EQ(r.header("Referrer-Policy"), "no-referrer") << c.name;
    EXPECT_EQ(raw.find("HTTP/1.1", 1), std::string::npos) << c.name << ": a second answer";
    EXPECT_TRUE(closed) << c.name;
  }
}

int threadsOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  return -1;
}

// The failed sign-in lines the service has written so far.
std::vector<std::string> failureLines(testing::Process& p) {
  p.waitForLine("no such line", 100ms);
  std::vector<std::string> out;
  for (const auto& l : p.lines())
    if (l.find(R"("msg":"login: неверный логин или пароль")") != std::string::npos)
      out.push_back(l.substr(l.find("\"level\"")));
  return out;
}

std::string loginBody(const std::string& name, const std::string& password) {
  return R"({"username":")" + name + R"(","password":")" + password + "\"}";
}

// Seconds a sign-in took, and its status.
std::pair<double, int> timedSignIn(const Service& svc, const std::string& name, const std::string& password,
                                   std::vector<std::string> headers = {}) {
  auto start = std::chrono::steady_clock::now();
  Response r = svc.call("POST", "/api/login", loginBody(name, password), headers, 30s);
  return {std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), r.status};
}

// Without TRUSTED_PROXIES a forged X-Forwarded-For changes nothing: every
// failure counts for the peer. The delay grows and a success clears it.
TEST_F(Edges, RepeatedFailuresWaitLongerUntilASuccess) {
  open("throttle");
  for (int i = 1; i <= 5; ++i) {
    auto [seconds, status] = timedSignIn(*svc_, "admin", "wrong", {"X-Forwarded-For: 203.0.113." + std::to_string(i)});
    EXPECT_EQ(status, 401) << i;
    EXPECT_LT(seconds, 1.0) << "five failures are free: " << i;
  }
  // Other names, so that only the address's count holds them back.
  for (int i = 0; i < 2; ++i) {
    auto [seconds, status] = timedSignIn(*svc_, "other" + std::to_string(i), "wrong");
    EXPECT_EQ(status, 401);
    EXPECT_GE(seconds, 1.0 * (1 << i)) << "failure " << 6 + i;
  }
  std::vector<std::string> want;
  for (int i = 1; i <= 5; ++i)
    want.push_back(R"("level":"INFO","msg":"login: неверный логин или пароль","username":"admin","addr":"127.0.0.1","failures":)" +
                   std::to_string(i) + "}");
  for (int i = 0; i < 2; ++i)
    want.push_back(R"("level":"INFO","msg":"login: неверный логин или пароль","username":"other)" + std::to_string(i) +
                   R"(","addr":"127.0.0.1","failures":)" + std::to_string(6 + i) + "}");
  EXPECT_EQ(failureLines(svc_->process()), want);
  // The right password still works after its wait (4 s now), and clears the
  // address's failures as admin: with the two left, the next failure is
  // answered at once.
  auto [waited, status] = timedSignIn(*svc_, "admin", Service::kAdminPassword);
  EXPECT_EQ(status, 200);
  EXPECT_GE(waited, 4.0);
  auto [after, refused] = timedSignIn(*svc_, "someone", "wrong");
  EXPECT_EQ(refused, 401);
  EXPECT_LT(after, 1.0);
  // The name is cut to 64 bytes on a character boundary; the password never shows.
  std::string longName(63, 'n');
  longName += "ж";
  timedSignIn(*svc_, longName, "the-password-itself");
  auto lines = failureLines(svc_->process());
  EXPECT_EQ(lines.back(), R"("level":"INFO","msg":"login: неверный логин или пароль","username":")" +
                              std::string(63, 'n') + R"(","addr":"127.0.0.1","failures":4})");
  for (const auto& l : svc_->process().lines()) EXPECT_EQ(l.find("the-password-itself"), std::string::npos);
}

// What an attacker tried against the throttle, each over real sockets: a
// burst sent at once is checked one attempt after another with the delays
// of the failures before it, and signing in to one's own account between
// bursts forgets none of the failures against another name.
TEST_F(Edges, ABurstIsCheckedOneAfterAnotherAndOwnSuccessesForgetNothing) {
  open("throttle-burst");
  ASSERT_EQ(svc_->as(admin_, "POST", "/api/admin/users", R"({"username":"ivan","password":"ivans-secret","role":"user"})")
                .status,
            201);
  const auto sent = std::chrono::steady_clock::now();
  std::vector<std::unique_ptr<testing::RawConn>> burst;
  for (int i = 0; i < 7; ++i) {
    auto c = std::make_unique<testing::RawConn>(svc_->port());
    std::string body = loginBody("admin", "guess-" + std::to_string(i));
    c->send("POST /api/login HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\n\r\n" + body);
    burst.push_back(std::move(c));
  }
  for (auto& c : burst) EXPECT_NE(c->readAll(30s).find("HTTP/1.1 401 "), std::string::npos);
  // Five free, then 1 s and 2 s after the failures before them.
  EXPECT_GE(std::chrono::steady_clock::now() - sent, 3s);
  EXPECT_EQ(failureLines(svc_->process()).size(), 7u);
  // Signing in as oneself clears nothing of the seven failures as admin.
  auto [own, ok] = timedSignIn(*svc_, "ivan", "ivans-secret");
  EXPECT_EQ(ok, 200);
  EXPECT_GE(own, 4.0);
  auto [next, refused] = timedSignIn(*svc_, "admin", "guess-again");
  EXPECT_EQ(refused, 401);
  EXPECT_GE(next, 4.0) << "the eighth attempt as admin still waits as after seven failures";
}

// While many addresses fail against one name, its owner's correct sign-in
// waits the name's delay and about one hash, and somebody else's sign-in
// about one hash: the failing addresses' checks wait behind theirs.
TEST_F(Edges, ManyFailingAddressesDoNotHoldUpRealUsers) {
  open("throttle-many", {{"TRUSTED_PROXIES", "127.0.0.1"}});
  ASSERT_EQ(svc_->as(admin_, "POST", "/api/admin/users", R"({"username":"ivan","password":"ivans-secret","role":"user"})")
                .status,
            201);
  std::atomic<bool> stop{false};
  std::vector<std::thread> attackers;
  constexpr int kAttackers = 60;
  for (int i = 0; i < kAttackers; ++i)
    attackers.emplace_back([&, i] {
      const std::string from = "X-Forwarded-For: 198.51.100." + std::to_string(i + 1);
      while (!stop) (void)svc_->call("POST", "/api/login", loginBody("admin", "guess"), {"Content-Type: application/json", from}, 30s);
    });
  // Until every attacking address has failed (and the name's delay is at its 2 s).
  auto failedAddresses = [&] {
    std::set<std::string> seen;
    std::regex addr(R"re("addr":"198\.51\.100\.(\d+)")re");
    for (const auto& l : failureLines(svc_->process())) {
      std::smatch m;
      if (std::regex_search(l, m, addr)) seen.insert(m[1]);
    }
    return seen.size();
  };
  for (int i = 0; i < 600 && failedAddresses() < kAttackers; ++i) std::this_thread::sleep_for(100ms);
  ASSERT_EQ(failedAddresses(), static_cast<size_t>(kAttackers));
  auto [owner, ownerStatus] = timedSignIn(*svc_, "admin", Service::kAdminPassword, {"X-Forwarded-For: 203.0.113.1"});
  auto [other, otherStatus] = timedSignIn(*svc_, "ivan", "ivans-secret", {"X-Forwarded-For: 203.0.113.2"});
  stop = true;
  for (auto& t : attackers) t.join();
  EXPECT_EQ(ownerStatus, 200);
  EXPECT_LT(owner, 4.0) << "2 s for the name, then ahead of sixty queued hashes";
  EXPECT_EQ(otherStatus, 200);
  EXPECT_LT(other, 2.0);
}

// Behind a trusted proxy each client counts for itself. Five hundred
// sign-ins waiting for a throttled name hold no thread, and those whose
// clients leave are never checked.
TEST_F(Edges, WaitingSignInsHoldNoThread) {
  open("throttle-proxy", {{"TRUSTED_PROXIES", "10.9.8.0/24, 127.0.0.1"}});
  for (int i = 1; i <= 6; ++i) {
    auto [seconds, status] =
        timedSignIn(*svc_, "admin", "wrong", {"X-Forwarded-For: 198.51.100." + std::to_string(i) + ", 10.9.8.7"});
    EXPECT_EQ(status, 401);
    // Each client fails once only; from the sixth on the name's count holds it back.
    if (i <= 5)
      EXPECT_LT(seconds, 1.0) << i;
    else
      EXPECT_GE(seconds, 1.0) << i;
  }
  auto lines = failureLines(svc_->process());
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_NE(lines[0].find(R"("addr":"198.51.100.1","failures":1)"), std::string::npos) << lines[0];

  const pid_t pid = svc_->process().pid();
  const int before = threadsOf(pid);
  {
    std::vector<std::unique_ptr<testing::RawConn>> waiting;
    const auto sent = std::chrono::steady_clock::now();
    for (int i = 0; i < 500; ++i) {
      auto c = std::make_unique<testing::RawConn>(svc_->port());
      std::string body = loginBody("admin", "wrong");
      c->send("POST /api/login HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Forwarded-For: 192.0.2." + std::to_string(i % 250) +
              "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
      waiting.push_back(std::move(c));
    }
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(threadsOf(pid), before);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(svc_->call("GET", "/healthz").status, 200);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    // They wait 2 s each; the clients leave well before.
    ASSERT_LT(std::chrono::steady_clock::now() - sent, 1500ms);
  }
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(failureLines(svc_->process()).size(), 6u) << "no sign-in of a client that left was checked";
  EXPECT_EQ(threadsOf(pid), before);
  EXPECT_FALSE(svc_->signIn("admin", Service::kAdminPassword).empty());
}

}  // namespace
}  // namespace stowage
