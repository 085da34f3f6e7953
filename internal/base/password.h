#pragma once
// bcrypt password hashes (cost 10) through the system's crypt library.
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/task.h"

namespace stowage {

// Refused before hashing: bcrypt only reads the first 72 bytes, and a longer
// password would silently match any password with the same start.
inline const Error ErrPasswordTooLong = Error::make("bcrypt: password length exceeds 72 bytes");

// Both take tens of milliseconds of processor time: off the I/O threads
// only, where they stop the process (thread_role.h).
// The standard 60-character "$2b$10$..." text.
Result<std::string> hashPassword(std::string_view password);
// True when `password` matches `hash` ($2a$, $2b$ or $2y$ form). A hash that
// cannot be read as bcrypt matches nothing.
bool checkPassword(std::string_view hash, std::string_view password);

// The same on the password threads, for coroutines: the caller holds no
// thread while it waits for one, and a job whose context ends before its
// turn never hashes. Checks take the threads by `priority`, lower first.
Task<Result<std::string>> hashPasswordAsync(const Context& ctx, std::string password);
Task<Result<bool>> checkPasswordAsync(const Context& ctx, std::string hash, std::string password, int priority = 0);

}  // namespace stowage
