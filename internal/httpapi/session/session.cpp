#include "internal/httpapi/session/session.h"

#include <algorithm>

#include "internal/base/crypto.h"
#include "internal/base/metrics.h"
#include "internal/base/password.h"
#include "internal/base/sleep.h"
#include "internal/base/text.h"
#include "internal/httpapi/edge/client_address.h"
#include "internal/httpapi/routing/respond.h"

namespace stowage::httpapi {

namespace {

const Error ErrNoCredentials = Error::make("no user name or password");
const Error ErrWrongCredentials = Error::make("wrong user name or password");
const Error ErrNoSession = Error::make("no session");
const Error ErrNotAdmin = Error::make("not an administrator");

// Everything the session routes and guards refuse.
const RefusalTable kRefusals({
    {ErrUnreadableBody, 400, kBadRequest},
    {ErrNoCredentials, 400, "укажите логин и пароль"},
    {ErrWrongCredentials, 401, "неверный логин или пароль"},
    {ErrNoSession, 401, "требуется вход"},
    {ErrNotAdmin, 403, "нужны права администратора"},
});

// Its address is the key under which the signed-in user rides on a request.
struct UserKey {};
const UserKey kUserKey{};

struct userDTO {
  int64_t ID;
  std::string Username;
  std::string Role;
};

void toJSON(JsonWriter& w, const userDTO& u) {
  w.beginObject().key("id").value(u.ID).key("username").value(u.Username).key("role").value(u.Role).endObject();
}

userDTO toDTO(const store::User& u) { return userDTO{u.ID, u.Username, u.Role}; }

}  // namespace

metrics::Family<metrics::Counter> signIns("stowage_signins_total", "Sign-ins by outcome.", {"outcome"});
metrics::Counter& signInsSucceeded = signIns.with({"succeeded"});
metrics::Counter& signInsFailed = signIns.with({"failed"});
metrics::Counter& signInsThrottled = signIns.with({"throttled"});  // waited or turned away

// A hash that matches no password, checked when the user name is unknown so
// that both refusals cost the same time.
const std::string& unknownUserHash() {
  static const std::string hash = hashPassword("stowage: no such user").value_or("");
  return hash;
}

namespace {

// now + ttl in whole Unix seconds, saturating instead of overflowing.
Time expiryAfter(std::chrono::nanoseconds ttl) {
  Time now = Time::now();
  int64_t ns = ttl.count();
  int64_t sec = ns / 1'000'000'000;
  int64_t frac = now.nsec + ns % 1'000'000'000;
  if (frac < 0) --sec;
  if (frac >= 1'000'000'000) ++sec;
  int64_t total;
  if (__builtin_add_overflow(now.sec, sec, &total)) total = sec > 0 ? INT64_MAX : INT64_MIN;
  return Time::fromUnix(total);
}

std::string cookieHeader(const std::string& value, const std::string& ageAttribute, bool secure) {
  std::string out = std::string(kSessionCookie) + "=" + value + "; Path=/" + ageAttribute + "; HttpOnly";
  if (secure) out += "; Secure";
  out += "; SameSite=Lax";
  return out;
}

}  // namespace

Result<std::string> newSessionToken() {
  auto bytes = randomBytes(32);
  if (!bytes) return fail(bytes.error());
  return base64URL(*bytes);
}

std::string sessionCookie(const std::string& value, std::chrono::nanoseconds maxAge, bool secure) {
  // Whole seconds, the fraction dropped; under one second the attribute is
  // left out (a browser-session cookie), at minus one second or less it
  // reads 0.
  int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(maxAge).count();
  std::string age = seconds > 0 ? "; Max-Age=" + std::to_string(seconds) : seconds < 0 ? "; Max-Age=0" : "";
  return cookieHeader(value, age, secure);
}

std::string clearingCookie(bool secure) { return cookieHeader("", "; Max-Age=0", secure); }

std::optional<std::string> firstCookie(const http::Request& r, std::string_view name) {
  for (auto& [k, v] : r.cookies())
    if (k == name) return v;
  return std::nullopt;
}

http::Handler RequireAuth(store::Store& st, http::Handler next) {
  return [&st, next = std::move(next)](http::ResponseWriter& w, http::Request& r) -> Task<void> {
    auto token = firstCookie(r, kSessionCookie);
    if (!token || token->empty()) co_return kRefusals.refuse(w, r, ErrNoSession);
    // Sessions are stored under the digest of their token.
    auto user = co_await st.GetSessionUser(r.ctx, sha256Hex(*token));
    if (!user) {
      // A store that could not tell gets the same answer as a session that
      // is gone; operators still learn of it.
      if (!user.error().is(store::ErrNotFound)) noteServerFault(r, ServerFault::SessionStore);
      co_return kRefusals.refuse(w, r, ErrNoSession);
    }
    r.userID = user->ID;
    r.attached[&kUserKey] = std::move(*user);
    co_await next(w, r);
  };
}

http::Handler RequireAdmin(store::Store& st, http::Handler next) {
  return RequireAuth(st, [next = std::move(next)](http::ResponseWriter& w, http::Request& r) -> Task<void> {
    auto user = UserFrom(r);
    if (!user || user->Role != "admin") co_return kRefusals.refuse(w, r, ErrNotAdmin);
    co_await next(w, r);
  });
}

std::optional<store::User> UserFrom(const http::Request& r) {
  auto it = r.attached.find(&kUserKey);
  if (it == r.attached.end()) return std::nullopt;
  return std::any_cast<store::User>(it->second);
}

bool SessionRoutes::couldNameAnAccount(std::string_view username) const {
  // Accounts made through the administration API have at most 32 bytes;
  // only the first administrator's, from ADMIN_USERNAME, can be longer. A
  // longer name is not carried to the database (a megabyte of it would fill
  // a shared connection's socket); it gets the unknown-name answer.
  constexpr size_t kLongestPlausibleName = 4096;
  return username.size() <= std::max(kLongestPlausibleName, cfg_.AdminUsername.size());
}

SessionRoutes::SessionRoutes(store::Store& st, const config::Config& cfg)
    : st_(st), cfg_(cfg), throttle_(std::make_unique<LoginThrottle>(cfg.LoginThrottle)) {}

Task<void> SessionRoutes::login(http::ResponseWriter& w, http::Request& r) const {
  std::string username, password;
  std::vector<JSONField> fields{{"username", &username}, {"password", &password}};
  if (!co_await readJSON(r, fields)) co_return kRefusals.refuse(w, r, ErrUnreadableBody);
  if (username.empty() || password.empty()) co_return kRefusals.refuse(w, r, ErrNoCredentials);

  // After repeated failures from this client or for this name, the attempt
  // waits its turn (holding nothing) or, when its client's queue is full, is
  // turned away unchecked. Its check then waits for a password thread behind
  // those of clients with fewer failures.
  const std::string client = clientAddress(r, cfg_.TrustedProxies);
  auto attempt = throttle_->admit(client, username);
  if (attempt.refused) {
    signInsThrottled.add();
    co_return kRefusals.refuse(w, r, ErrWrongCredentials);
  }
  auto turn = co_await attempt.turn(r.ctx);
  if (turn.gone) co_return;
  if (turn.refused || turn.wait.count() > 0) signInsThrottled.add();
  if (turn.refused) co_return kRefusals.refuse(w, r, ErrWrongCredentials);
  if (turn.wait.count() > 0 && !co_await sleepFor(r.ctx, turn.wait)) co_return;  // the client has gone

  Result<store::User> user = fail(store::ErrUserNotFound);
  if (couldNameAnAccount(username)) user = co_await st_.GetUserByUsername(r.ctx, username);
  if (!user) {
    if (!user.error().is(store::ErrNotFound))
      co_return answerFailure(w, r, user.error(), "login: получить пользователя");
    auto checked = co_await checkPasswordAsync(r.ctx, unknownUserHash(), password, turn.priority);
    if (!checked) co_return;  // the client has gone
    signInsFailed.add();
    logFailedLogin(attempt, client, username);
    co_return kRefusals.refuse(w, r, ErrWrongCredentials);
  }
  auto matches = co_await checkPasswordAsync(r.ctx, user->PasswordHash, password, turn.priority);
  if (!matches) co_return;  // the client has gone: no one reads an answer
  if (!*matches) {
    signInsFailed.add();
    logFailedLogin(attempt, client, username);
    co_return kRefusals.refuse(w, r, ErrWrongCredentials);
  }
  attempt.succeeded();

  auto token = newSessionToken();
  if (!token) co_return answerFailure(w, r, token.error(), "login: токен сессии");
  if (auto s = co_await st_.CreateSession(r.ctx, sha256Hex(*token), user->ID, expiryAfter(cfg_.SessionTTL));
      !s)
    co_return answerFailure(w, r, s.error(), "login: создать сессию");
  if (auto s = co_await st_.DeleteExpiredSessions(r.ctx); !s)
    warnFailure(r, s.error(), "login: чистка сессий");

  signInsSucceeded.add();
  w.header().add("Set-Cookie", sessionCookie(*token, cfg_.SessionTTL, cfg_.CookieSecure));
  writeJSON(w, 200, toDTO(*user));
}

Task<void> SessionRoutes::logout(http::ResponseWriter& w, http::Request& r) const {
  if (auto token = firstCookie(r, kSessionCookie)) {
    if (auto s = co_await st_.DeleteSession(r.ctx, sha256Hex(*token)); !s)
      warnFailure(r, s.error(), "logout: удалить сессию");
  }
  w.header().add("Set-Cookie", clearingCookie(cfg_.CookieSecure));
  w.writeHeader(204);
}

Task<void> SessionRoutes::me(http::ResponseWriter& w, http::Request& r) const {
  writeJSON(w, 200, toDTO(*UserFrom(r)));
  co_return;
}

}  // namespace stowage::httpapi
