#pragma once
// Values read out of the service's compact JSON answers, enough for tests.
#include <cstdint>
#include <regex>
#include <string>

namespace stowage::testing {

// The first number after "key": in a JSON text.
inline int64_t jsonInt(const std::string& body, const std::string& key) {
  std::smatch m;
  if (!std::regex_search(body, m, std::regex("\"" + key + "\":(-?\\d+)"))) return -1;
  return std::stoll(m[1].str());
}
// The first text value of "key": (without escapes other than \u0026).
inline std::string jsonText(const std::string& body, const std::string& key) {
  std::smatch m;
  if (!std::regex_search(body, m, std::regex("\"" + key + "\":\"([^\"]*)\""))) return "";
  return std::regex_replace(m[1].str(), std::regex(R"(\\u0026)"), "&");
}

}  // namespace stowage::testing
