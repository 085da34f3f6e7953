/*
 * Hashes and checks passwords with bcrypt through crypt(3). The synchronous functions are barred
 * from I/O threads; the coroutine versions hand the same work to the password pool and await its
 * result.
 */
#include "internal/base/password.h"

#include <crypt.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <memory>

#include "internal/base/crypto.h"
#include "internal/base/thread_role.h"
#include "internal/base/work_pool.h"

namespace stowage {

namespace {

constexpr size_t kMaxPasswordBytes = 72;
constexpr int kCost = 10;

// crypt(3) reads C strings: a NUL inside would cut the password short.
bool hashable(std::string_view password) { return password.find('\0') == std::string_view::npos; }

}  // namespace

Result<std::string> hashPassword(std::string_view password) {
  forbidOnIoThread("hashPassword");
  if (password.size() > kMaxPasswordBytes) return fail(ErrPasswordTooLong);
  if (!hashable(password)) return fail("bcrypt: password contains a NUL byte");
  auto salt = randomBytes(16);
  if (!salt) return fail(salt.error());
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (!crypt_gensalt_rn("$2b$", kCost, reinterpret_cast<const char*>(salt->data()), static_cast<int>(salt->size()),
                        setting, sizeof setting))
    return fail("bcrypt: cannot make a salt");
  auto data = std::make_unique<crypt_data>();
  const char* out = crypt_rn(std::string(password).c_str(), setting, data.get(), sizeof *data);
  // crypt_rn reports failure by null or by a text starting with '*', which is never a valid hash.
  if (!out || out[0] == '*') return fail("bcrypt: hashing failed");
  return std::string(out);
}

bool checkPassword(std::string_view hash, std::string_view password) {
  forbidOnIoThread("checkPassword");
  if (password.size() > kMaxPasswordBytes || !hashable(password) || !hashable(hash)) return false;
  if (!(hash.starts_with("$2a$") || hash.starts_with("$2b$") || hash.starts_with("$2y$"))) return false;
  auto data = std::make_unique<crypt_data>();
  // The stored hash serves as the setting: crypt_rn takes the cost and salt from its start, so
  // hashes made at another cost still check.
  const char* out = crypt_rn(std::string(password).c_str(), std::string(hash).c_str(), data.get(), sizeof *data);
  if (!out || out[0] == '*') return false;
  std::string_view computed(out);
  // The comparison takes the same time wherever the first difference lies.
  return computed.size() == hash.size() && CRYPTO_memcmp(computed.data(), hash.data(), hash.size()) == 0;
}

Task<Result<std::string>> hashPasswordAsync(const Context& ctx, std::string password) {
  // The lambda borrows password from this coroutine's frame, which stays alive while suspended;
  // ctx is only a reference, so the caller must keep it alive until the task ends.
  co_return co_await passwordPool().run(ctx, [&] { return hashPassword(password); });
}

Task<Result<bool>> checkPasswordAsync(const Context& ctx, std::string hash, std::string password, int priority) {
  co_return co_await passwordPool().run(ctx, [&] { return Result<bool>(checkPassword(hash, password)); }, priority);
}

}  // namespace stowage
