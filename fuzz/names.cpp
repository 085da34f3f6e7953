// The names made from users' text: object keys from file names, the
// Content-Disposition of downloads, and folder slugs. Input: the text.
//
// Invariants: a key is the prefix, "/" and the name, which holds no "/" and no
// control character; a Content-Disposition value holds no control character
// (no line break to add header lines); a slug is one or more runs of ASCII
// lower-case letters and digits joined by single "-".
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/require.h"
#include "internal/base/text.h"
#include "internal/httpapi/admin/admin.h"
#include "internal/s3store/s3store.h"

namespace {

using stowage::fuzz::require;

void checkKey(std::string_view name) {
  constexpr std::string_view kPrefix = "reports-1a2b3c";
  auto key = stowage::s3store::KeyName(kPrefix, name);
  if (!key) return;
  require(*key == std::string(kPrefix) + "/" + std::string(name), "a key other than prefix/name");
  require(name.find('/') == std::string_view::npos, "a key name with a /");
  for (size_t i = 0; i < name.size();) {
    char32_t r;
    i += stowage::decodeRune(name, i, r);
    require(r > 0x1F && (r < 0x7F || r > 0x9F), "a key name with a control character");
  }
}

void checkDisposition(std::string_view name) {
  for (unsigned char c : stowage::s3store::contentDisposition(name))
    require(c >= 0x20 && c != 0x7F, "a Content-Disposition with a control character");
}

void checkSlug(std::string_view name) {
  std::string slug = stowage::httpapi::slugify(name);
  require(!slug.empty() && slug.front() != '-' && slug.back() != '-', "a slug that is empty or starts or ends with -");
  require(slug.find("--") == std::string::npos, "a slug with a run of -");
  for (char c : slug)
    require((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-', "a slug with a character outside [a-z0-9-]");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view name(reinterpret_cast<const char*>(data), size);
  checkKey(name);
  checkDisposition(name);
  checkSlug(name);
  return 0;
}
