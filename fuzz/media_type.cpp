// Header values of a type and parameters (Content-Type, Content-Disposition).
// Input: the header value.
//
// Invariants: an accepted value has a lower-case type of one token or two
// joined by "/", and lower-case, distinct parameter keys; writing the result
// out again (tokens bare, other values quoted, values with a line end in the
// RFC 5987 form) and reading that gives the same type and parameters.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz/require.h"
#include "internal/httpserver/media_type.h"

namespace {

using stowage::fuzz::require;
namespace http = stowage::http;

bool isToken(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), http::isTokenChar); }

bool isLower(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

std::string write(const http::MediaType& mt) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = mt.type;
  for (const auto& [key, value] : mt.params) {
    if (isToken(value)) {
      out += "; " + key + "=" + value;
    } else if (value.find_first_of("\r\n") == std::string::npos) {
      out += "; " + key + "=\"";
      for (char c : value) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
      }
      out.push_back('"');
    } else {
      out += "; " + key + "*=UTF-8''";
      for (char c : value) {
        auto u = static_cast<unsigned char>(c);
        out += {'%', kHex[u >> 4], kHex[u & 0xF]};
      }
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> sorted(std::vector<std::pair<std::string, std::string>> v) {
  std::sort(v.begin(), v.end());
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto mt = http::parseMediaType(input);
  if (!mt) return 0;

  std::string_view type = mt->type;
  size_t slash = type.find('/');
  require(isLower(type), "a type that is not lower case");
  require(isToken(type.substr(0, slash)), "a type that is not a token");
  require(slash == std::string_view::npos || isToken(type.substr(slash + 1)), "a subtype that is not a token");
  std::vector<std::string> keys;
  for (const auto& [key, value] : mt->params) {
    require(isToken(key) && isLower(key), "a parameter key that is not a lower-case token");
    require(mt->param(key) == value, "a parameter that does not read back");
    keys.push_back(key);
  }
  std::sort(keys.begin(), keys.end());
  require(std::adjacent_find(keys.begin(), keys.end()) == keys.end(), "a parameter key given twice");

  // A key ending in "*" would be read as the RFC 5987 form of another key.
  bool plainKeys = std::none_of(keys.begin(), keys.end(), [](const std::string& k) { return k.ends_with('*'); });
  if (plainKeys) {
    auto again = http::parseMediaType(write(*mt));
    require(again.has_value(), "the written form of an accepted value is refused");
    require(again->type == mt->type, "the written form reads as another type");
    require(sorted(again->params) == sorted(mt->params), "the written form reads as other parameters");
  }
  return 0;
}
