// The query-string reader. Input: the key, a line feed, the raw query; an
// input without a line feed is a query read for "name", as the file routes
// read it.
//
// Invariant: a value is never longer than the query it came from.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/require.h"
#include "internal/httpapi/routing/query.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t lf = input.find('\n');
  std::string_view key = lf == std::string_view::npos ? "name" : input.substr(0, lf);
  std::string_view query = lf == std::string_view::npos ? input : input.substr(lf + 1);
  std::string value = stowage::httpapi::queryValue(query, key);
  stowage::fuzz::require(value.size() <= query.size(), "a value longer than its query");
  return 0;
}
