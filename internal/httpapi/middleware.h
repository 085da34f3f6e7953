#pragma once
// The session guard and the administrator guard.
#include <optional>

#include "internal/httpapi/api.h"

namespace stowage::httpapi {

// Lets a request through only with a `session` cookie of a live session, and
// attaches its user; else 401 "требуется вход".
http::Handler RequireAuth(const API& api, http::Handler next);
// RequireAuth, then 403 "нужны права администратора" unless the user's role
// is "admin".
http::Handler RequireAdmin(const API& api, http::Handler next);
// The user attached by RequireAuth; nothing on an unguarded request.
std::optional<store::User> UserFrom(const http::Request& r);

// The first cookie of that name, if any.
std::optional<std::string> firstCookie(const http::Request& r, std::string_view name);

inline constexpr std::string_view kSessionCookie = "session";

}  // namespace stowage::httpapi
