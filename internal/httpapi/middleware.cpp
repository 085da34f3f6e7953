/*
 * Wraps handlers in guards that run before them. RequireAuth turns the session cookie into a user
 * and attaches it to the request; RequireAdmin puts its role check inside that guard, so it reads
 * the user through UserFrom once the session is known to be live.
 */
#include "internal/httpapi/middleware.h"

#include "internal/base/crypto.h"
#include "internal/httpapi/respond.h"

namespace stowage::httpapi {

namespace {

// Its address is the key under which the signed-in user rides on a request.
struct ctxKey {};
const ctxKey kUserKey{};

}  // namespace

std::optional<std::string> firstCookie(const http::Request& r, std::string_view name) {
  for (auto& [k, v] : r.cookies())
    if (k == name) return v;
  return std::nullopt;
}

http::Handler RequireAuth(const API& api, http::Handler next) {
  // The captures live in the handler, not in the coroutine's frame, so the handler and the API
  // must both outlive the request.
  return [&api, next = std::move(next)](http::ResponseWriter& w, http::Request& r) -> Task<void> {
    auto token = firstCookie(r, kSessionCookie);
    if (!token || token->empty()) co_return writeErr(w, 401, "требуется вход");
    // Sessions are stored under the digest of their token.
    auto user = co_await api.st->GetSessionUser(r.ctx, sha256Hex(*token));
    if (!user) co_return writeErr(w, 401, "требуется вход");
    // The ID is read before the next line moves the user away.
    r.userID = user->ID;
    r.attached[&kUserKey] = std::move(*user);
    co_await next(w, r);
  };
}

http::Handler RequireAdmin(const API& api, http::Handler next) {
  return RequireAuth(api, [next = std::move(next)](http::ResponseWriter& w, http::Request& r) -> Task<void> {
    auto user = UserFrom(r);
    if (!user || user->Role != "admin") co_return writeErr(w, 403, "нужны права администратора");
    co_await next(w, r);
  });
}

std::optional<store::User> UserFrom(const http::Request& r) {
  auto it = r.attached.find(&kUserKey);
  if (it == r.attached.end()) return std::nullopt;
  return std::any_cast<store::User>(it->second);
}

}  // namespace stowage::httpapi
