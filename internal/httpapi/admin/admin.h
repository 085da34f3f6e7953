#pragma once
// How a new folder gets its key prefix: the readable part made from its
// name, a random suffix, and a retry while the prefix is taken.
#include <functional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/task.h"
#include "internal/httpserver/http.h"
#include "internal/store/store.h"

namespace stowage::httpapi {

// The name lower-cased by Unicode's simple case mapping, with every run of
// characters other than ASCII letters and digits (invalid bytes included)
// turned into one "-", and no "-" at either end; "folder" when nothing is
// left.
std::string slugify(std::string_view name);

// n random bytes as 2n lower-case hex digits.
Result<std::string> randomHex(size_t n);

// Draws the suffix of one prefix; randomHex(3) in service.
using SuffixSource = std::function<Result<std::string>()>;

inline constexpr int kPrefixAttempts = 5;

// Creates the folder under the prefix slug + "-" + suffix(), drawing a new
// suffix while the prefix is taken, at most kPrefixAttempts times, and
// answers: 201 with the folder; 409 when every prefix drawn was taken; 500
// when the suffix source or the store fails otherwise.
Task<void> createFolderUnderFreshPrefix(http::ResponseWriter& w, http::Request& r, store::Store& st, std::string name,
                                        std::string slug, SuffixSource suffix);

}  // namespace stowage::httpapi
