#include "internal/base/crypto.h"

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "internal/base/text.h"

namespace stowage {

Result<std::vector<unsigned char>> randomBytes(size_t n) {
  std::vector<unsigned char> out(n);
  size_t filled = 0;
  while (filled < n) {
    ssize_t got = getrandom(out.data() + filled, n - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(std::string("getrandom: ") + std::strerror(errno));
    }
    filled += static_cast<size_t>(got);
  }
  return out;
}

// The one-shot digest functions look the algorithm up in OpenSSL's provider
// tables on every call, which costs more than hashing a short text; the
// algorithm is fetched once and each thread keeps its own context.
std::string sha256Hex(std::string_view data) {
  static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  thread_local std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (!sha256 || !ctx || !EVP_DigestInit_ex2(ctx.get(), sha256, nullptr) ||
      !EVP_DigestUpdate(ctx.get(), data.data(), data.size()) || !EVP_DigestFinal_ex(ctx.get(), digest, &size)) {
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
    size = SHA256_DIGEST_LENGTH;
  }
  return hexLower(std::span<const unsigned char>(digest, size));
}

}  // namespace stowage
