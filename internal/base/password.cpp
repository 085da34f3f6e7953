#include "internal/base/password.h"

#include <crypt.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <memory>
#include <semaphore>
#include <thread>

#include "internal/base/crypto.h"

namespace stowage {

namespace {

constexpr size_t kMaxPasswordBytes = 72;
constexpr int kCost = 10;

// crypt(3) reads C strings: a NUL inside would cut the password short.
bool hashable(std::string_view password) { return password.find('\0') == std::string_view::npos; }

// bcrypt is slow on purpose and CPU-bound: at most one hash per core but one
// runs at a time, so a burst of sign-ins leaves a core for everything else.
class HashGate {
 public:
  HashGate() : slots_(static_cast<ptrdiff_t>(std::max(1u, std::thread::hardware_concurrency() - 1))) {}
  void acquire() { slots_.acquire(); }
  void release() { slots_.release(); }

 private:
  std::counting_semaphore<1024> slots_;
};

// crypt_rn under the gate, with its scratch space on the heap.
const char* gatedCrypt(const std::string& phrase, const std::string& setting, crypt_data* data) {
  static HashGate gate;
  gate.acquire();
  const char* out = crypt_rn(phrase.c_str(), setting.c_str(), data, sizeof *data);
  gate.release();
  return out;
}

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
  const char* out = gatedCrypt(std::string(password), setting, data.get());
  if (!out || out[0] == '*') return fail("bcrypt: hashing failed");
  return std::string(out);
}

bool checkPassword(std::string_view hash, std::string_view password) {
  if (password.size() > kMaxPasswordBytes || !hashable(password) || !hashable(hash)) return false;
  if (!(hash.starts_with("$2a$") || hash.starts_with("$2b$") || hash.starts_with("$2y$"))) return false;
  auto data = std::make_unique<crypt_data>();
  const char* out = gatedCrypt(std::string(password), std::string(hash), data.get());
  if (!out || out[0] == '*') return false;
  std::string_view computed(out);
  return computed.size() == hash.size() && CRYPTO_memcmp(computed.data(), hash.data(), hash.size()) == 0;
}

}  // namespace stowage
