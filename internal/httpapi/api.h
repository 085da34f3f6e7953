#pragma once
// The context every API handler works in, and the handlers themselves.
#include "internal/config/config.h"
#include "internal/httpserver/http.h"
#include "internal/store/store.h"

namespace stowage::httpapi {

// Built once by NewRouter, then only read; holds no per-request state.
struct API {
  store::Store* st;
  const config::Config* cfg;

  // Sign-in, sign-out and the current user.
  Task<void> handleLogin(http::ResponseWriter& w, http::Request& r) const;
  Task<void> handleLogout(http::ResponseWriter& w, http::Request& r) const;
  Task<void> handleMe(http::ResponseWriter& w, http::Request& r) const;
};

// Answer to store, object-store and other internal failures.
inline constexpr std::string_view kInternalError = "внутренняя ошибка";
// Answer to a request body that cannot be read.
inline constexpr std::string_view kBadRequest = "некорректный запрос";

}  // namespace stowage::httpapi
