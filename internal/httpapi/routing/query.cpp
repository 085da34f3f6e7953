#include "internal/httpapi/routing/query.h"

#include "internal/base/text.h"

namespace stowage::httpapi {

std::string queryValue(std::string_view rawQuery, std::string_view key) {
  // Split by hand: Boost.URL's parse_query refuses a whole query for one bad pair; here only that pair goes.
  while (!rawQuery.empty()) {
    size_t amp = rawQuery.find('&');
    std::string_view pair = rawQuery.substr(0, amp);
    rawQuery = amp == std::string_view::npos ? std::string_view() : rawQuery.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    auto k = percentDecode(pair.substr(0, eq), true);
    if (!k) continue;
    auto v = percentDecode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    if (!v) continue;
    if (*k == key) return std::move(*v);
  }
  return {};
}

}  // namespace stowage::httpapi
