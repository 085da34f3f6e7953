#include "internal/base/password.h"

#include <crypt.h>
#include <openssl/crypto.h>

#include <memory>

#include "internal/base/crypto.h"

namespace stowage {

namespace {

constexpr size_t kMaxPasswordBytes = 72;
constexpr int kCost = 10;

// crypt(3) reads C strings: a NUL inside would cut the password short.
bool hashable(std::string_view password) { return password.find('\0') == std::string_view::npos; }

}  // namespace

Result<std::string> hashPassword(std::string_view password) {
  if (password.size() > kMaxPasswordBytes) return fail(ErrPasswordTooLong);
  if (!hashable(password)) return fail("bcrypt: password contains a NUL byte");
  auto salt = randomBytes(16);
  if (!salt) return fail(salt.error());
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (!crypt_gensalt_rn("$2b$", kCost, reinterpret_cast<const char*>(salt->data()), static_cast<int>(salt->size()),
                        setting, sizeof setting))
    return fail("bcrypt: cannot make a salt");
  auto data = std::make_unique<crypt_data>();
  std::string pw(password);
  const char* out = crypt_rn(pw.c_str(), setting, data.get(), sizeof *data);
  if (!out || out[0] == '*') return fail("bcrypt: hashing failed");
  return std::string(out);
}

bool checkPassword(std::string_view hash, std::string_view password) {
  if (password.size() > kMaxPasswordBytes || !hashable(password) || !hashable(hash)) return false;
  if (!(hash.starts_with("$2a$") || hash.starts_with("$2b$") || hash.starts_with("$2y$"))) return false;
  auto data = std::make_unique<crypt_data>();
  std::string pw(password), setting(hash);
  const char* out = crypt_rn(pw.c_str(), setting.c_str(), data.get(), sizeof *data);
  if (!out || out[0] == '*') return false;
  std::string_view computed(out);
  return computed.size() == hash.size() && CRYPTO_memcmp(computed.data(), hash.data(), hash.size()) == 0;
}

}  // namespace stowage
