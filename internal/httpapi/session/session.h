#pragma once
// Session tokens and the cookie that carries them.
#include <chrono>
#include <string>

#include "internal/base/error.h"

namespace stowage::httpapi {

// 32 random bytes in URL-safe Base64 without padding: 43 characters.
Result<std::string> newSessionToken();

// The Set-Cookie value: at sign-in the token with the session's lifetime,
// at sign-out an empty value with Max-Age=0.
std::string sessionCookie(const std::string& value, std::chrono::nanoseconds maxAge, bool secure);
std::string clearingCookie(bool secure);

// The bcrypt hash checked for unknown user names; made on first use.
const std::string& unknownUserHash();

}  // namespace stowage::httpapi
