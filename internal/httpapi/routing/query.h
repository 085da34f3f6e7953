#pragma once
// Reading values from a request's query string by the rules of HTML forms.
#include <string>
#include <string_view>

namespace stowage::httpapi {

// The first value of `key` in the raw query: pairs are split at "&", each is
// percent-decoded with "+" standing for a space; a pair holding a raw ";" or
// a malformed escape is skipped. Empty when the key is missing.
std::string queryValue(std::string_view rawQuery, std::string_view key);

}  // namespace stowage::httpapi
