/*
 * Finds one value in a raw query by walking its pairs from left to right and decoding name and
 * value separately. Splitting comes before decoding, so an escaped "&" or "=" stays part of the
 * text.
 */
#include "internal/httpapi/query.h"

#include <optional>

namespace stowage::httpapi {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding: "%XX" escapes and "+" for a space; nothing when an escape
// is malformed.
std::optional<std::string> formUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] != '%') {
      out.push_back(s[i]);
    } else {
      // An escape needs three bytes counting the "%", so "%4" at the end fails here before any
      // read past the end.
      if (s.size() - i < 3) return std::nullopt;
      int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // "%2B" gives 2 * 16 + 11 = 43, a "+" that is not turned into a space.
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    }
  }
  return out;
}

}  // namespace

std::string queryValue(std::string_view rawQuery, std::string_view key) {
  while (!rawQuery.empty()) {
    size_t amp = rawQuery.find('&');
    std::string_view pair = rawQuery.substr(0, amp);
    rawQuery = amp == std::string_view::npos ? std::string_view() : rawQuery.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    auto k = formUnescape(pair.substr(0, eq));
    if (!k) continue;
    auto v = formUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!v) continue;
    // Names are compared decoded, so "na%6De" matches "name".
    if (*k == key) return std::move(*v);
  }
  return {};
}

}  // namespace stowage::httpapi
