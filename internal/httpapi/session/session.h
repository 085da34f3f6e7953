#pragma once
// Sign-in, sign-out and the signed-in user: the session routes, the guards
// that let only signed-in users (or administrators) through, and the tokens
// and cookie that carry a session.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/config/config.h"
#include "internal/httpapi/edge/login_throttle.h"
#include "internal/httpserver/http.h"
#include "internal/store/store.h"

namespace stowage::httpapi {

class SessionRoutes {
 public:
  SessionRoutes(store::Store& st, const config::Config& cfg);

  Task<void> login(http::ResponseWriter& w, http::Request& r) const;
  Task<void> logout(http::ResponseWriter& w, http::Request& r) const;
  Task<void> me(http::ResponseWriter& w, http::Request& r) const;

 private:
  // Whether an account may have that name at all.
  bool couldNameAnAccount(std::string_view username) const;
  store::Store& st_;
  const config::Config& cfg_;
  // The counts of failed sign-ins (the one shared mutable part, locked inside).
  const std::unique_ptr<LoginThrottle> throttle_;
};

// Lets a request through only with a `session` cookie of a live session, and
// attaches its user; else 401 "требуется вход".
http::Handler RequireAuth(store::Store& st, http::Handler next);
// RequireAuth, then 403 "нужны права администратора" unless the user's role
// is "admin".
http::Handler RequireAdmin(store::Store& st, http::Handler next);
// The user attached by RequireAuth; nothing on an unguarded request.
std::optional<store::User> UserFrom(const http::Request& r);

// The first cookie of that name, if any.
std::optional<std::string> firstCookie(const http::Request& r, std::string_view name);

inline constexpr std::string_view kSessionCookie = "session";

// 32 random bytes in URL-safe Base64 without padding: 43 characters.
Result<std::string> newSessionToken();

// The Set-Cookie value: at sign-in the token with the session's lifetime,
// at sign-out an empty value with Max-Age=0.
std::string sessionCookie(const std::string& value, std::chrono::nanoseconds maxAge, bool secure);
std::string clearingCookie(bool secure);

// The bcrypt hash checked for unknown user names; made on first use.
const std::string& unknownUserHash();

}  // namespace stowage::httpapi
